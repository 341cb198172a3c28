#include "terminal/reception.h"

#include "core/service.h"
#include "terminal/frame_reader.h"

namespace {

// The marker search gives up after this long without a "Z", so noise on the
// line cannot hold the service for ever.
constexpr int64_t MarkerSearchLimitMs = 3000;

}  // namespace

void ReceiveMarker(Service& s) {
    SessionState& st = s.session;
    SerialPort& port = *s.TerminalPort;
    if (st.RxHoldCount > 1) --st.RxHoldCount;
    if (!port.CanRead(PortPollMs) || st.RxHoldCount != 0 || !st.ChipId.empty()) return;
    const int64_t start = s.platform.clock.MonotonicMs();
    for (;;) {
        if (port.CanRead(5)) {
            if (std::optional<std::string> rest = FrameStart(port.RecvPacket(2000))) {
                st.RxBuffer = std::move(*rest);
                st.RxHoldCount = 3;
                return;
            }
        }
        if (s.platform.clock.MonotonicMs() - start >= MarkerSearchLimitMs) return;
    }
}

bool CollectFrame(Service& s) {
    SessionState& st = s.session;
    if (st.RxHoldCount != 1 || !st.ChipId.empty()) return false;
    SerialPort& port = *s.TerminalPort;
    StartWait(st, s.platform.clock, 3);
    st.RxHoldCount = 0;
    FrameCollector frame(st.RxBuffer, st.WaitUntilMs);
    // The look that begins at the deadline still reads; the collection ends after it.
    while (frame.State() == FrameState::Collecting) {
        ReadClock(st, s.platform.clock);
        frame.Feed(port.CanRead(5) ? port.RecvPacket(5) : std::string(), st.NowMs);
    }
    st.FrameError = frame.State() == FrameState::Error ? 1 : 0;
    for (size_t i = 1; i <= FrameBytes; ++i)
        st.Frame[i] = st.FrameError == 0 ? static_cast<uint8_t>(frame.Text()[i - 1]) : 0;
    return true;
}

ChipTexts DecodeChipFrame(const std::array<uint8_t, 17>& frame) {
    ChipTexts texts;
    for (int i = 1; i <= 14; ++i) texts.ChipId.push_back(static_cast<char>(frame[i]));
    for (int position = 14; position >= 4; position -= 2) {
        texts.CardText.push_back(texts.ChipId[position - 2]);
        texts.CardText.push_back(texts.ChipId[position - 1]);
    }
    return texts;
}
