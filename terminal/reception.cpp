#include "terminal/reception.h"

#include <algorithm>

#include "core/errors.h"
#include "core/service.h"
#include "terminal/frame_reader.h"

namespace {

// Bytes 1 to 16 of a frame from the line's text of it (byte 0 is unused).
void CopyFrameBytes(const std::string& text, std::array<uint8_t, 17>& frame) {
    for (size_t i = 1; i <= FrameBytes; ++i) frame[i] = static_cast<uint8_t>(text[i - 1]);
}

// The marker search gives up after this long without a "Z", so noise on the
// line cannot hold the service for ever.
constexpr int64_t MarkerSearchLimitMs = 3000;
// A frame takes about 80 ms at 2400 baud, but a terminal may send it in
// parts: the rest of one under way when a wait ends is waited for as long
// as a frame's collection may take.
constexpr int64_t FrameRestMs = 3000;
// What came during a wait is read within this many packets, so that a
// line that never stops sending cannot hold the pass there.
constexpr int PacketsMeanwhile = 64;
// At the end: a few packets, and the rest of a begun frame only as long as
// its bytes take at the line's speed, with room.
constexpr int PacketsAtEnd = 4;
constexpr int64_t FrameRestAtEndMs = 150;

// Reads into frames what the port holds, at most packets of it, waiting
// only for the rest of a frame under way, restMs from the first such look;
// each packet also goes to unread, for an end that comes meanwhile.
void ReadWhatWaits(Service& s, FrameSplitter& frames, int64_t restMs, int packets, std::string& unread) {
    SerialPort& port = *s.TerminalPort;
    int64_t restUntil = -1;
    for (int n = 0; n < packets; ++n) {
        int ms = 0;
        if (frames.Unfinished()) {
            const int64_t now = s.platform.clock.MonotonicMs();
            if (restUntil < 0) restUntil = now + restMs;
            ms = static_cast<int>(std::max<int64_t>(restUntil - now, 0));
        }
        if (!port.CanRead(ms)) break;
        const std::string packet = port.RecvPacket(0);
        unread += packet;
        frames.Feed(packet);
        s.session.RxHeard = true;
    }
}

ChipFrames ChipsOf(const FrameSplitter& frames) {
    ChipFrames chips;
    for (const std::string& whole : frames.Whole()) {
        if (static_cast<uint8_t>(whole[FrameBytes - 1]) != 0xFF) continue;
        std::array<uint8_t, 17> frame{};
        CopyFrameBytes(whole, frame);
        chips.Chips.push_back(frame);
    }
    chips.Part = frames.Unfinished();
    chips.PartBytes = frames.UnfinishedBytes();
    return chips;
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
                st.RxUnread = st.RxBuffer.size() <= FrameBytes ? "Z" + st.RxBuffer : std::string();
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
    // The summary after an online wait keeps its time before the next
    // chip's notice replaces it.
    if (st.RxHoldCount == 0 && !s.ChipsMeanwhile.empty() && WaitOver(st)) {
        st.Frame = s.ChipsMeanwhile.front().Frame;
        st.FrameError = 0;
        s.ChipsMeanwhile.pop_front();
        return true;
    }
    if (st.RxHoldCount != 1) return false;
    SerialPort& port = *s.TerminalPort;
    StartWait(st, s.platform.clock, 3);
    FrameCollector frame(st.RxBuffer, st.WaitUntilMs);
    // The look that begins at the deadline still reads; the collection ends after it.
    while (frame.State() == FrameState::Collecting) {
        ReadClock(st, s.platform.clock);
        frame.Feed(port.CanRead(5) ? port.RecvPacket(5) : std::string(), st.NowMs);
        st.RxUnread = frame.Text().size() <= FrameBytes ? "Z" + frame.Text() : std::string();
    }
    st.RxHoldCount = 0;
    st.RxUnread.clear();
    st.FrameError = frame.State() == FrameState::Error ? 1 : 0;
    if (st.FrameError == 0) CopyFrameBytes(frame.Text(), st.Frame);
    else std::fill(st.Frame.begin() + 1, st.Frame.end(), uint8_t{0});
    return true;
}

ChipFrames ChipFramesReadMeanwhile(Service& s) {
    FrameSplitter frames;
    s.session.RxUnread.clear();
    ReadWhatWaits(s, frames, FrameRestMs, PacketsMeanwhile, s.session.RxUnread);
    s.session.RxUnread.clear();
    return ChipsOf(frames);
}

ChipFrames ChipFramesLeftAtEnd(Service& s) {
    SessionState& st = s.session;
    FrameSplitter frames;
    frames.Feed(st.RxUnread);
    std::string unread;
    if (s.TerminalPort) {
        try {
            ReadWhatWaits(s, frames, FrameRestAtEndMs, PacketsAtEnd, unread);
        } catch (const CommunicationError&) {
            // A port that fails has given what it can.
        }
    }
    st.RxUnread.clear();
    st.RxHoldCount = 0;
    return ChipsOf(frames);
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
