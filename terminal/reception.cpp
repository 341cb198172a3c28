#include "terminal/reception.h"

#include <algorithm>

#include "core/service.h"
#include "terminal/frame_reader.h"

namespace {

// The marker search gives up after this long without a "Z", so noise on the
// line cannot hold the service for ever.
constexpr int64_t MarkerSearchLimitMs = 3000;
// A frame takes about 80 ms at 2400 baud: the rest of one under way when a
// wait ends comes well within this.
constexpr int64_t FrameRestMs = 1000;
// What came during a wait is read within this many packets, so that a
// line that never stops sending cannot hold the pass there.
constexpr int PacketsMeanwhile = 64;

// Bytes 1 to 16 of a frame from the line's text of it (byte 0 is unused).
void CopyFrameBytes(const std::string& text, std::array<uint8_t, 17>& frame) {
    for (size_t i = 1; i <= FrameBytes; ++i) frame[i] = static_cast<uint8_t>(text[i - 1]);
}

}  // namespace

void ReceiveMarker(Service& s) {
    SessionState& st = s.session;
    SerialPort& port = *s.TerminalPort;
    if (st.RxHoldCount > 1) --st.RxHoldCount;
    if (!port.CanRead(PortPollMs) || st.RxHoldCount != 0 || !st.ChipId.empty() || !s.ChipsMeanwhile.empty()) return;
    const int64_t start = s.platform.clock.MonotonicMs();
    for (;;) {
        if (port.CanRead(5)) {
            const std::string packet = port.RecvPacket(2000);
            st.RxHeard = true;
            if (std::optional<std::string> rest = FrameStart(packet)) {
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
    if (!st.ChipId.empty()) return false;
    if (st.RxHoldCount == 0 && !s.ChipsMeanwhile.empty()) {
        st.Frame = s.ChipsMeanwhile.front().Frame;
        st.FrameError = 0;
        s.ChipsMeanwhile.pop_front();
        return true;
    }
    if (st.RxHoldCount != 1) return false;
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
    if (st.FrameError == 0) CopyFrameBytes(frame.Text(), st.Frame);
    else std::fill(st.Frame.begin() + 1, st.Frame.end(), uint8_t{0});
    return true;
}

std::vector<std::array<uint8_t, 17>> ChipFramesReadMeanwhile(Service& s) {
    SerialPort& port = *s.TerminalPort;
    FrameSplitter frames;
    int64_t restUntil = -1;
    for (int packets = 0; packets < PacketsMeanwhile; ++packets) {
        int ms = 0;
        if (frames.Unfinished()) {
            const int64_t now = s.platform.clock.MonotonicMs();
            if (restUntil < 0) restUntil = now + FrameRestMs;
            ms = static_cast<int>(std::max<int64_t>(restUntil - now, 0));
        }
        if (!port.CanRead(ms)) break;
        frames.Feed(port.RecvPacket(0));
        s.session.RxHeard = true;
    }
    std::vector<std::array<uint8_t, 17>> chips;
    for (const std::string& whole : frames.Whole()) {
        if (static_cast<uint8_t>(whole[FrameBytes - 1]) != 0xFF) continue;
        std::array<uint8_t, 17> frame{};
        CopyFrameBytes(whole, frame);
        chips.push_back(frame);
    }
    return chips;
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
