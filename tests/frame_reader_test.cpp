// The framing rules alone: byte strings and the moments of the looks that
// found them, as the reception feeds them, without a port or a clock.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "terminal/frame_reader.h"

namespace {

const std::string Sixteen = "abcdefghijklmn\x01\xFE";

struct Look {
    int64_t At;
    std::string Bytes;
};

struct Outcome {
    bool Marker = false;  // a frame's collection began
    FrameState State = FrameState::Collecting;
    std::string Text;
    int64_t EndedAt = -1;  // the look that ended the collection
};

// As the reception does: looks go to the marker search until one holds a
// "Z", then to a collection due three seconds later; when the looks run out
// first, the line is looked at again every 5 ms up to the deadline.
Outcome Read(const std::vector<Look>& looks) {
    Outcome out;
    std::optional<FrameCollector> frame;
    int64_t last = 0;
    for (const Look& look : looks) {
        last = look.At;
        if (!frame) {
            if (std::optional<std::string> start = FrameStart(look.Bytes)) frame.emplace(*start, look.At + 3000);
            if (frame && frame->State() != FrameState::Collecting) out.EndedAt = look.At;
            continue;
        }
        frame->Feed(look.Bytes, look.At);
        if (out.EndedAt < 0 && frame->State() != FrameState::Collecting) out.EndedAt = look.At;
    }
    if (!frame) return out;
    for (int64_t at = last + 5; frame->State() == FrameState::Collecting; at += 5) {
        frame->Feed("", at);
        if (frame->State() != FrameState::Collecting) out.EndedAt = at;
    }
    out.Marker = true;
    out.State = frame->State();
    out.Text = frame->Text();
    return out;
}

TEST(FrameReader, ByteStringsAndTheirMoments) {
    struct Case {
        const char* Name;
        std::vector<Look> Looks;
        bool Marker;
        FrameState State;
        std::string Text;
        int64_t EndedAt;
    };
    const std::string flood(1 << 20, 'x');
    const Case cases[] = {
        {"whole frame", {{0, "Z" + Sixteen}}, true, FrameState::Whole, Sixteen, 0},
        {"split over passes",
         {{0, "Z" + Sixteen.substr(0, 5)}, {205, Sixteen.substr(5, 4)}, {410, Sixteen.substr(9)}},
         true, FrameState::Whole, Sixteen, 410},
        {"noise before the marker", {{0, "noise"}, {5, "xx"}, {10, "qqZ" + Sixteen}}, true, FrameState::Whole, Sixteen, 10},
        {"no marker", {{0, "noise"}, {5, "zzz\xFE"}}, false, FrameState::Collecting, "", -1},
        {"packet ending in the marker, a marker inside the frame",
         {{0, "xxZ"}, {5, "aZcdefghijklmn\x01\xFF"}}, true, FrameState::Whole, "aZcdefghijklmn\x01\xFF", 5},
        {"15 bytes", {{0, "Z" + Sixteen.substr(0, 15)}}, true, FrameState::Error, Sixteen.substr(0, 15), 3000},
        {"17 bytes", {{0, "Z" + Sixteen + "y"}}, true, FrameState::Error, Sixteen + "y", 3000},
        {"17 bytes over two looks", {{0, "Z" + Sixteen.substr(0, 10)}, {5, Sixteen.substr(10) + "y"}},
         true, FrameState::Error, Sixteen + "y", 3000},
        {"two frames back to back", {{0, "Z" + Sixteen + "Z" + Sixteen}}, true, FrameState::Error,
         Sixteen + "Z" + Sixteen, 3000},
        {"two frames in two looks", {{0, "Z" + Sixteen.substr(0, 8)}, {5, Sixteen.substr(8) + "Z" + Sixteen}},
         true, FrameState::Error, Sixteen + "Z" + Sixteen, 3000},
        {"sixteen reached just before the deadline", {{0, "Z" + Sixteen.substr(0, 10)}, {2999, Sixteen.substr(10)}},
         true, FrameState::Whole, Sixteen, 2999},
        {"sixteen reached by the look at the deadline", {{0, "Z" + Sixteen.substr(0, 10)}, {3000, Sixteen.substr(10)}},
         true, FrameState::Error, Sixteen, 3000},
        {"a marker packet keeps 200 bytes", {{0, "Z" + std::string(300, 'q')}}, true, FrameState::Error,
         std::string(200, 'q'), 3000},
        {"a flood keeps 4096 bytes", {{0, "Z"}, {5, flood}, {10, flood}}, true, FrameState::Error,
         std::string(CollectedTextLimit, 'x'), 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const Outcome out = Read(c.Looks);
        EXPECT_EQ(out.Marker, c.Marker);
        EXPECT_EQ(out.State, c.State);
        EXPECT_EQ(out.Text, c.Text);
        EXPECT_EQ(out.EndedAt, c.EndedAt);
    }
}

// A whole frame is final: bytes after it belong to the next search.
TEST(FrameReader, AWholeFrameTakesNoMoreBytes) {
    FrameCollector frame(Sixteen.substr(0, 4), 3000);
    frame.Feed(Sixteen.substr(4), 100);
    ASSERT_EQ(frame.State(), FrameState::Whole);
    frame.Feed("Z" + Sixteen, 200);
    frame.Feed("", 5000);
    EXPECT_EQ(frame.State(), FrameState::Whole);
    EXPECT_EQ(frame.Text(), Sixteen);
}

}  // namespace

// What came during a wait, in the packets it came in: whole frames one
// after another, a "Z" inside a frame as its data, noise before a marker
// dropped, and a last frame still under way told as unfinished.
TEST(FrameSplitter, FramesOneAfterAnother) {
    const std::string chip = "Zabcdefghijklmn\x01\xFF", key = "Z\x0A" + std::string(14, '\0') + "\xFE";
    const struct {
        const char* name;
        std::vector<std::string> packets;
        std::vector<std::string> whole;
        bool unfinished;
    } cases[] = {
        {"nothing", {}, {}, false},
        {"noise alone", {"xyz\x01"}, {}, false},
        {"one frame", {chip}, {chip.substr(1)}, false},
        {"two frames in one packet", {key + chip}, {key.substr(1), chip.substr(1)}, false},
        {"noise between frames", {"xx" + key + "y", "y" + chip}, {key.substr(1), chip.substr(1)}, false},
        {"a frame over three packets", {chip.substr(0, 1), chip.substr(1, 7), chip.substr(8)}, {chip.substr(1)}, false},
        {"a Z in the data", {"ZZZZZZZZZZZZZZZ\x01\xFF" + key}, {"ZZZZZZZZZZZZZZ\x01\xFF", key.substr(1)}, false},
        {"a last frame under way", {chip + key.substr(0, 5)}, {chip.substr(1)}, true},
        {"a marker alone", {"Z"}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameSplitter frames;
        for (const std::string& p : c.packets) frames.Feed(p);
        EXPECT_EQ(frames.Whole(), c.whole);
        EXPECT_EQ(frames.Unfinished(), c.unfinished);
    }
}
