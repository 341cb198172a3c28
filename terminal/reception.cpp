#include "terminal/reception.h"

#include "core/service.h"

namespace {

// The marker search gives up after this long without a "Z", so noise on the
// line cannot hold the service for ever.
constexpr int64_t MarkerSearchLimitMs = 3000;

// Longer than any valid frame could make the collected text: bytes past it
// are read and dropped, so a flood on the line cannot grow it.
constexpr size_t CollectedTextLimit = 4096;

}  // namespace

void ReceiveMarker(Service& s) {
    SessionState& st = s.session;
    SerialPort& port = *s.TerminalPort;
    if (st.RxHoldCount > 1) --st.RxHoldCount;
    if (!port.CanRead(PortPollMs) || st.RxHoldCount != 0 || !st.ChipId.empty()) return;
    const int64_t start = s.platform.clock.MonotonicMs();
    for (;;) {
        if (port.CanRead(5)) {
            std::string packet = port.RecvPacket(2000);
            if (size_t marker = packet.find('Z'); marker != std::string::npos) {
                st.RxBuffer = packet.substr(marker + 1, 200);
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
    st.FrameError = 0;
    std::string frame = st.RxBuffer;
    // The pass that sees the deadline second still reads; the loop ends after it.
    while (frame.size() != 16 && st.FrameError == 0) {
        ReadClock(st, s.platform.clock);
        if (st.NowSecond == st.TimeoutSecond) st.FrameError = 1;
        if (port.CanRead(5)) {
            const std::string packet = port.RecvPacket(5);
            if (frame.size() < CollectedTextLimit) frame += packet.substr(0, CollectedTextLimit - frame.size());
        }
    }
    for (int i = 1; i <= 16; ++i)
        st.Frame[i] = st.FrameError == 0 ? static_cast<uint8_t>(frame[i - 1]) : 0;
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
