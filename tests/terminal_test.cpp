// The display frame, OpenTerminal, and the reception of input frames in
// simulated time.
#include <gtest/gtest.h>

#include "core/files.h"
#include "support/world.h"
#include "terminal/display.h"
#include "terminal/reception.h"

namespace {

TEST(DisplayFrame, SplitsPadsAndSendsThirtyTwoCharacters) {
    // A backslash pads the first line to sixteen characters; past that point it is just dropped,
    // as in "x\y\z". Text without one runs on into the second line, and whatever exceeds 32
    // characters is cut.
    const std::pair<std::string, std::string> cases[] = {
        {"Tarvenik Plus\\Kamil Tvorek", "Tarvenik Plus   Kamil Tvorek    "},
        {"", std::string(32, ' ')},
        {"x\\y\\z", "x               yz              "},
        {"abc\\", "abc" + std::string(29, ' ')},
        {"12345678901234567890", "12345678901234567890            "},
        {"123456789012345678\\abc", "123456789012345678abc           "},
        {"\\" + std::string(20, 'b'), std::string(16, ' ') + std::string(16, 'b')},
        {"\xC8\x01\\\x7F", "\xC8\x01              \x7F               "},
        // The frame's start byte would start a frame of its own on the terminal.
        {"\xA5\xA5" "Fond\\x\xA5", "  Fond" + std::string(10, ' ') + "x " + std::string(14, ' ')},
    };
    for (const auto& [text, shown] : cases) {
        std::string frame = DisplayFrame(text);
        ASSERT_EQ(frame.size(), 33u) << text;
        EXPECT_EQ(static_cast<uint8_t>(frame[0]), 0xA5);
        EXPECT_EQ(frame.substr(1), shown) << text;
    }
}

TEST(OpenTerminal, BannerStartValuesAndClockFiveSecondsLater) {
    World w("2024-05-06 09:04:55.300");
    w.ConfigureOnline();
    WriteFile("send.tmp", "http://old/zapiszterm.php?karta=x\n");
    w.StartService();
    EXPECT_EQ(w.ConnectedPort, 2);
    ASSERT_EQ(w.terminal.Frames.size(), 1u);
    EXPECT_EQ(w.Display(), World::Lines("Tarvenik Plus", "Kamil Tvorek"));
    EXPECT_EQ(w.terminal.Flushes, 1) << "the banner has left the port";
    const SessionState& st = w.State();
    // The wait ends on a whole second: five seconds after 09:04:55.300 is 09:05:00.300, and the
    // milliseconds are dropped.
    EXPECT_EQ(FormatTime(st.WaitUntilMs), "09:05:00.000");
    EXPECT_EQ(st.ClockMode, 1);
    EXPECT_EQ(st.EventKind, -1);
    EXPECT_EQ(st.EventCode, -1);
    EXPECT_EQ(st.WorkType, -1);
    EXPECT_EQ(st.EntryMode, 1);
    EXPECT_EQ(st.SubmitStage, 0);
    // The event of an unfinished send is kept as a failed queue file.
    EXPECT_EQ(ListFiles(), (std::vector<std::string>{"err9455300.dat", "terminal.cfg"}));
    // The file's name is the start time 9, 4, 55 and 300 run together without padding; its content
    // is unchanged.
    EXPECT_EQ(ReadFile("err9455300.dat"), "http://old/zapiszterm.php?karta=x\n");
    w.RunUntil("2024-05-06 09:05:01");
    ASSERT_EQ(w.terminal.Frames.size(), 2u);
    EXPECT_EQ(w.Display(), World::Lines("Po 6.5.2024", "Cas: 9:05"));
    // Compared to the second only, because the frame goes out in the first pass after the wait
    // ends, some milliseconds into it.
    EXPECT_EQ(FormatTime(w.terminal.Frames[1].At).substr(0, 8), "09:05:00");
}

TEST(OpenTerminal, FailedProbeLeavesSendTmpAlone) {
    World w;
    w.ConfigureOnline();
    WriteFile("send.tmp", "x\n");
    // The port never becomes ready, so the start stops before the banner is flushed and before the
    // unfinished send is taken up.
    w.terminal.Writable = false;
    w.StartService();
    EXPECT_TRUE(EntryExists("send.tmp"));
    EXPECT_EQ(w.terminal.Flushes, 0);
}

TEST(ChipFrame, DecodesIdAndReversedPairs) {
    std::array<uint8_t, 17> frame{};
    // The length is given because the literal would otherwise end at its zero byte.
    const std::string id = std::string("ab\0defghijklmn", 14);
    for (int i = 0; i < 14; ++i) frame[i + 1] = static_cast<uint8_t>(id[i]);
    frame[16] = 0xFF;
    ChipTexts t = DecodeChipFrame(frame);
    EXPECT_EQ(t.ChipId, id);
    EXPECT_EQ(t.ChipId.size(), 14u) << "a zero byte is one of its characters";
    // The card text leaves out the first two characters and takes the other six pairs from last to
    // first: "mn", "kl", down to the pair with the zero byte.
    EXPECT_EQ(t.CardText, std::string("mnklijghef\0d", 12));
    for (int i = 0; i < 14; ++i) frame[i + 1] = static_cast<uint8_t>("abcdefghijklmn"[i]);
    EXPECT_EQ(DecodeChipFrame(frame).CardText, "mnklijghefcd");
}

// Reception: the frame is handed on two passes after its marker.
class Reception : public ::testing::Test {
protected:
    void SetUp() override {
        w.ConfigureOnline();
        w.StartService();
        // Ten seconds let the banner's wait run out, so each test starts with the clock on display
        // and an idle line.
        w.RunFor(10000);
    }
    World w{"2024-05-06 09:04:55"};
};

TEST_F(Reception, NoiseBeforeTheMarkerIsDroppedAndTheFrameIsCollectedAtOnce) {
    w.Send("noise" + KeyFrame(0x0A));
    w.RunPasses(1);
    // The marker sets the count to 3, the second pass lowers it to 2, and the third collects the
    // frame and leaves 0.
    EXPECT_EQ(w.State().RxHoldCount, 3);
    EXPECT_EQ(w.State().RxBuffer, KeyFrame(0x0A).substr(1));
    w.RunPasses(1);
    EXPECT_EQ(w.State().RxHoldCount, 2);
    EXPECT_EQ(w.State().EventKind, -1) << "not yet handled";
    const int64_t before = w.clock.Ms();
    w.RunPasses(1);
    EXPECT_EQ(w.State().RxHoldCount, 0);
    EXPECT_EQ(w.State().FrameError, 0);
    EXPECT_EQ(w.State().EventKind, 1);
    EXPECT_EQ(w.Display(), World::Lines("Prichod", ""));
    // One 5 ms poll and the 200 ms pause are all the time that passes, as the sixteen bytes were
    // already in the buffer.
    EXPECT_EQ(w.clock.Ms() - before, 5 + 200) << "collected without reading again";
}

TEST_F(Reception, PacketEndingInTheMarkerAndAMarkerInsideTheFrame) {
    w.Send("xxZ");
    w.RunPasses(1);
    // The marker itself is not stored, so the buffer is empty although a frame has begun.
    EXPECT_EQ(w.State().RxBuffer, "");
    // The chip id holds a "Z": frame data, since no marker is looked for now.
    w.Send(ChipFrame("aZcdefghijklmn").substr(1, 6));
    w.RunPasses(1);
    // The rest is there before the third pass, the one that collects, so a frame in three pieces
    // is still complete.
    w.Send(ChipFrame("aZcdefghijklmn").substr(7));
    w.RunPasses(1);
    EXPECT_EQ(w.State().FrameError, 0);
    EXPECT_EQ(w.State().CardText, "mnklijghefcd");
    EXPECT_EQ(w.server.Requests.size(), 1u);
}

TEST_F(Reception, TwoFramesBeforeTheCollectionAreAFrameError) {
    w.Press(Key::Arrival);
    // Both frames fall due at the same moment and are read as one run, which leaves more bytes
    // behind the first marker than a frame has.
    w.Press(Key::Departure);
    const int64_t start = w.clock.Ms();
    w.RunPasses(3);
    EXPECT_EQ(w.State().FrameError, 1);
    EXPECT_EQ(w.State().Frame, (std::array<uint8_t, 17>{}));
    EXPECT_EQ(w.Display(), World::Lines("Chyba terminalu,", "resetuji ..."));
    // Too many bytes do not end the collection early; it lasts until its deadline.
    EXPECT_GE(w.clock.Ms() - start, 2000);
    EXPECT_EQ(w.State().EventKind, -1);
}

TEST_F(Reception, FifteenBytesGiveAFrameErrorTwoToThreeSecondsLater) {
    w.RunUntil("2024-05-06 09:05:20.100");
    // Sixteen characters with the marker, so one byte short of a frame.
    w.Send(KeyFrame(0x0A).substr(0, 16));
    w.RunPasses(2);
    const int64_t collectionStart = w.clock.Ms();
    w.RunPasses(1);
    // Takes off the pause that follows the cycle, leaving the time of the collection alone.
    const int64_t held = w.clock.Ms() - 200 - collectionStart;
    EXPECT_EQ(w.State().FrameError, 1);
    EXPECT_GE(held, 2000);
    // The deadline is a whole second, three after the one in which the collection starts. A start
    // late in its second waits little more than two seconds, a start at its beginning three, plus
    // one 5 ms poll.
    EXPECT_LE(held, 3005);
    EXPECT_EQ(w.Now().substr(0, 8), "09:05:23") << "gave up at the deadline second";
    // The clock follows three seconds after the deadline second.
    w.RunUntil("2024-05-06 09:05:25.900");
    EXPECT_EQ(w.Display(), World::Lines("Chyba terminalu,", "resetuji ..."));
    w.RunUntil("2024-05-06 09:05:26.300");
    EXPECT_EQ(w.Display(), World::Lines("Po 6.5.2024", "Cas: 9:05"));
}

TEST_F(Reception, SixteenBytesReachedInTheDeadlinePassAreAFrameError) {
    w.RunUntil("2024-05-06 09:05:20.100");
    w.Send(KeyFrame(0x0A).substr(0, 10));
    w.RunPasses(2);
    // The collection starts after this pass's 5 ms poll and polls every 5 ms;
    // its deadline is second 23. The rest arrives during the first poll of
    // that second.
    const int64_t deadline = ParseTime("2024-05-06 09:05:23.000");
    // Steps along the 5 ms polls to the first that begins at or after the deadline. From 20.512
    // the polls run 20.517, 20.522 and so on to 23.002, and the bytes come at 23.004, inside that
    // poll.
    int64_t poll = w.clock.Ms() + 5;
    while (poll < deadline) poll += 5;
    w.terminal.Deliver(poll + 2, KeyFrame(0x0A).substr(10));
    w.RunPasses(1);
    EXPECT_EQ(w.State().FrameError, 1);
}

TEST_F(Reception, SixteenBytesJustBeforeTheDeadlineAreAFrame) {
    w.RunUntil("2024-05-06 09:05:20.100");
    w.Send(KeyFrame(0x0A).substr(0, 10));
    w.RunPasses(2);
    // Ten milliseconds earlier than second 23, so the count is complete while the collection is
    // still in time.
    w.terminal.Deliver(ParseTime("2024-05-06 09:05:22.990"), KeyFrame(0x0A).substr(10));
    w.RunPasses(1);
    EXPECT_EQ(w.State().FrameError, 0);
    EXPECT_EQ(w.State().EventKind, 1);
}

TEST_F(Reception, AFrameOfNeitherKindIsHandedOnWithoutEffect) {
    std::string frame = KeyFrame(0x0A);
    // The last byte tells the kinds of frame apart; with this one the length is right, so there is
    // no error, but no event follows either.
    frame.back() = '\x01';
    w.Send(frame);
    w.RunPasses(3);
    EXPECT_EQ(w.State().FrameError, 0);
    EXPECT_EQ(w.State().EventKind, -1);
    EXPECT_EQ(w.State().ChipId, "");
}

TEST_F(Reception, NoiseWithoutMarkerGivesUpAndStaysIdle) {
    // Noise keeps arriving for five seconds, then a real key.
    for (int ms = 0; ms < 5000; ms += 50) w.terminal.Deliver(w.clock.Ms() + ms, "noise");
    w.RunPasses(1);
    EXPECT_EQ(w.State().RxHoldCount, 0);
    // Comparing as text works because the time has a fixed width.
    EXPECT_LE(w.Now(), "09:05:08.300") << "the search ends after about three seconds";
    // Lets the last two seconds of noise go by, so that the key arrives on a quiet line.
    w.RunFor(3000);
    w.Press(Key::Departure);
    w.RunFor(1000);
    EXPECT_EQ(w.State().EventKind, 2);
}

}  // namespace
