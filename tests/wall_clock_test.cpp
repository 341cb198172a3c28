// The wall clock set forth by a few seconds (a correction by NTP) or by an
// hour, or back by an hour (a clock kept in local time at the change of
// season), in simulated time: every interval and every wait of the dialogue
// runs on the monotonic clock, so none is skipped or delayed and none comes
// early; the times shown and named follow the wall clock.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <time.h>
#include <unistd.h>

#include "core/service.h"
#include "core/system_clock.h"
#include "support/small_disk.h"
#include "support/world.h"

namespace {

using Texts = std::vector<std::string>;

constexpr int64_t Hour = 3600 * 1000;
// A step of a second lets a wait in seconds of the wall clock end early,
// one of two or more skips its second.
constexpr int64_t Steps[] = {1000, 2000, 5000, Hour, -Hour};

std::string StepName(int64_t step) { return "wall clock set by " + std::to_string(step) + " ms"; }

// Runs passes until a pass draws the display; the moment and the text of
// the last frame it drew ({-1, ""} when none came within limitMs).
std::pair<int64_t, std::string> NextDrawing(World& w, int64_t limitMs) {
    const size_t shown = w.terminal.Frames.size();
    const int64_t until = w.clock.Ms() + limitMs;
    while (w.terminal.Frames.size() == shown && w.clock.Ms() < until) w.RunPasses(1);
    if (w.terminal.Frames.size() == shown) return {-1, ""};
    return {w.terminal.Frames.back().At, w.Display()};
}

int64_t SecondStart(int64_t ms) { return ms / 1000 * 1000; }

// A partial frame ends in the frame error notice at the collection's
// deadline, and the clock follows three seconds later, however the wall
// clock is set half a second before the deadline.
TEST(WallClockSteps, MoveNoDeadlineOfAFrame) {
    for (const int64_t step : Steps) {
        SCOPED_TRACE(StepName(step));
        World w("2024-05-07 08:00:00");
        w.ConfigureOnline();
        w.StartService();
        w.RunUntil("2024-05-07 08:00:20.300");
        w.Send(KeyFrame(0x0A).substr(0, 12));
        w.RunPasses(2);  // the marker, the hold
        ASSERT_EQ(w.Now().substr(0, 8), "08:00:20") << "the collection begins in second 20";
        const int64_t deadline = ParseTime("2024-05-07 08:00:23");
        w.clock.StepWallAt(deadline - 500, step);
        const auto [errorAt, error] = NextDrawing(w, 70000);
        EXPECT_EQ(error, World::Lines("Chyba terminalu,", "resetuji ..."));
        EXPECT_GE(errorAt, deadline) << "the collection ended early";
        EXPECT_LE(errorAt, deadline + 10) << "the collection ended late";
        const auto [clockAt, clock] = NextDrawing(w, 70000);
        EXPECT_EQ(clock.substr(0, 12), "Ut 7.5.2024 ") << clock;
        EXPECT_GE(clockAt, deadline + 3000) << "the notice ended early";
        EXPECT_LT(clockAt, deadline + 3000 + 300) << "the notice ended late";
    }
}

// The cancel notice (four seconds) and the reply of an online send (five)
// give way to the clock at the start of the wall clock's second that they
// name, as it was when they were shown, however the wall clock is set half
// a second before.
TEST(WallClockSteps, MoveNoEndOfANotice) {
    struct Notice {
        const char* Name;
        std::function<void(World&)> Show;
        int Seconds;
    };
    const Notice notices[] = {
        {"cancel", [](World& w) { w.Press(Key::Arrival); w.RunFor(1000); w.Press(Key::Cancel); }, 4},
        {"reply", [](World& w) { w.PresentChip("abcdefghijklmn"); }, 5},
    };
    for (const Notice& n : notices) {
        for (const int64_t step : Steps) {
            SCOPED_TRACE(std::string(n.Name) + ", " + StepName(step));
            World w("2024-05-07 08:00:00");
            w.ConfigureOnline();
            w.StartService();
            w.server.Answer = [](const std::string&) { return std::string("--OK--\n"); };
            w.RunUntil("2024-05-07 08:00:20.300");
            n.Show(w);
            const auto [noticeAt, notice] = NextDrawing(w, 5000);
            ASSERT_GE(noticeAt, 0);
            ASSERT_NE(notice.substr(0, 4), "Ut 7") << notice;
            const int64_t due = SecondStart(noticeAt) + n.Seconds * 1000;
            w.clock.StepWallAt(due - 500, step);
            const auto [clockAt, clock] = NextDrawing(w, 70000);
            EXPECT_EQ(clock.substr(0, 12), "Ut 7.5.2024 ") << clock;
            EXPECT_GE(clockAt, due) << "the notice ended early";
            EXPECT_LT(clockAt, due + 300) << "the notice ended late";
        }
    }
}

// The simulated moments at which lines starting with prefix were heard.
std::vector<int64_t> HeardAt(const World& w, const std::string& prefix) {
    std::vector<int64_t> at;
    for (const Notice& n : w.notices.Heard)
        if (n.What.rfind(prefix, 0) == 0) at.push_back(n.At);
    return at;
}

// The idle clock shows the wall clock's minute: a step that changes it is
// shown by the next pass, not when the next minute begins.
TEST(WallClockSteps, TheIdleClockShowsTheMinuteAfterAStep) {
    const std::pair<int64_t, const char*> cases[] = {
        {1000, "Cas: 8:01"}, {2000, "Cas: 8:01"}, {5000, "Cas: 8:01"}, {Hour, "Cas: 9:00"}, {-Hour, "Cas: 7:00"}};
    for (const auto& [step, shown] : cases) {
        SCOPED_TRACE(StepName(step));
        World w("2024-05-07 08:00:00");
        w.ConfigureOnline();
        w.StartService();
        w.RunUntil("2024-05-07 08:00:58");
        ASSERT_EQ(w.Display(), World::Lines("Ut 7.5.2024", "Cas: 8:00"));
        const int64_t at = ParseTime("2024-05-07 08:00:59.500");
        w.clock.StepWallAt(at, step);
        const auto [drawnAt, text] = NextDrawing(w, 70000);
        EXPECT_EQ(text, World::Lines("Ut 7.5.2024", shown));
        EXPECT_GE(drawnAt, at);
        EXPECT_LT(drawnAt, at + 300);
    }
}

// The outage warning, its hourly reminders and the notice at its end, with
// the wall clock stepped ten minutes into the outage.
TEST(WallClockSteps, MoveNoOutageLine) {
    for (const int64_t step : Steps) {
        SCOPED_TRACE(StepName(step));
        World w("2024-05-07 07:58:10");
        bool confirm = false;
        w.server.DelayMs = 30000;  // each attempt ends after 30 s
        w.ConfigureFast();
        w.StartService();
        w.service->queue.Rhythm.EveryPass = true;  // the outage's lines at one try a pass
        w.server.Answer = [&](const std::string&) { return confirm ? std::string("--OK--\n") : std::string(); };
        w.PresentChip("aaaaaaaaaaaaaa");
        w.RunFor(2 * 60000);
        ASSERT_EQ(w.notices.Only("<4>").size(), 1u) << "the outage began";
        w.RunFor(10 * 60000);
        w.clock.StepWall(step);
        w.RunFor(2 * Hour);
        const std::vector<int64_t> at = HeardAt(w, "<4>");
        ASSERT_EQ(at.size(), 3u) << "the warning and two reminders: " << ::testing::PrintToString(w.notices.Only("<4>"));
        for (size_t i = 1; i < at.size(); ++i) {
            EXPECT_GE(at[i] - at[i - 1], Hour) << "a reminder came early";
            EXPECT_LT(at[i] - at[i - 1], Hour + 60000) << "a reminder was late";
        }
        const Texts warnings = w.notices.Only("<4>");
        // From the start of the first send that waited for nothing, which
        // began the outage: each reminder an hour after it.
        EXPECT_NE(warnings[1].find("(1 h 0 min)"), std::string::npos) << warnings[1];
        EXPECT_NE(warnings[2].find("(2 h 0 min)"), std::string::npos) << warnings[2];
        // Named by the wall clock: that start's time, as it was read.
        EXPECT_EQ(warnings[2].substr(0, 52), "<4>FAST: the server has not confirmed since 07:58:10");

        confirm = true;
        w.RunFor(2 * 60000);
        const Texts notices = w.notices.Only("<5>");
        ASSERT_EQ(notices.size(), 1u);
        // About 2 h 12 min: from the first failure to the confirmation.
        const size_t after = notices[0].find("confirms again after 2 h 1");
        ASSERT_NE(after, std::string::npos) << notices[0];
        EXPECT_TRUE(std::string("0123").find(notices[0][after + 26]) != std::string::npos) << notices[0];
        EXPECT_EQ(notices[0].substr(after + 27, 15), " min of trouble") << notices[0];
    }
}

// One frame-error line a minute: a step forth lets no second line out
// early, a step back holds none back.
TEST(WallClockSteps, MoveNoFrameErrorLine) {
    for (const int64_t step : Steps) {
        SCOPED_TRACE(StepName(step));
        World w("2024-05-07 08:00:00");
        w.ConfigureOnline();
        w.StartService();
        w.RunFor(6000);
        w.Send("Z");
        w.RunFor(5000);
        ASSERT_EQ(HeardAt(w, "<6>a frame").size(), 1u);
        w.clock.StepWall(step);
        for (int i = 0; i < 14; ++i) {  // a broken frame every five seconds for seventy seconds
            w.Send("Z");
            w.RunFor(5000);
        }
        const std::vector<int64_t> at = HeardAt(w, "<6>a frame");
        ASSERT_EQ(at.size(), 2u) << ::testing::PrintToString(w.notices.Only("<6>a frame"));
        EXPECT_GE(at[1] - at[0], 60000);
        EXPECT_LT(at[1] - at[0], 60000 + 6000);
        EXPECT_NE(w.notices.Only("<6>a frame")[1].find("; 11 more since the last line"), std::string::npos)
            << w.notices.Only("<6>a frame")[1];
    }
}

// An event held in memory while the disk refuses files goes to the disk at
// the next retry, a second after the last refusal, however the wall clock
// was set meanwhile.
TEST(WallClockSteps, MoveNoRetryOfHeldEvents) {
    for (const int64_t step : Steps) {
        SCOPED_TRACE(StepName(step));
        World w("2024-05-07 09:10:10");
        SmallDisk disk;
        if (!disk.Mounted()) GTEST_SKIP() << "no tmpfs of the test's own can be mounted here";
        w.ConfigureFast();
        w.StartService();
        w.RunFor(6000);
        disk.Fill();
        w.PresentChip("abcdefghijklmn");
        w.RunFor(3000);
        ASSERT_EQ(w.service->held.Events.size(), 1u);
        // Just after a refused retry: the next one is most of a second away.
        const HeldEvents& held = w.service->held;
        for (int i = 0; i < 10 && held.RetryAtMs - w.clock.Ms() < 600; ++i) w.RunPasses(1);
        ASSERT_GE(held.RetryAtMs - w.clock.Ms(), 600);
        const int64_t retryAt = held.RetryAtMs;
        w.clock.StepWall(step);
        disk.Free();
        while (!held.Events.empty() && w.clock.Ms() < retryAt + 10000) w.RunPasses(1);
        EXPECT_TRUE(held.Events.empty()) << "still held in memory";
        EXPECT_GE(w.clock.Ms(), retryAt) << "the disk was asked again early";
        EXPECT_LT(w.clock.Ms(), retryAt + 500) << "the disk was asked again late";
        EXPECT_EQ(SmallDisk::Files().size(), 1u);
    }
}

// The real clock converts to local time once a second: every reading
// still names the local time of its moment, across second changes.
TEST(SystemClockReading, FollowsTheLocalTimeAcrossSeconds) {
    SystemClock clock;
    const int64_t end = clock.MonotonicMs() + 2100;
    int seconds = 0;
    uint16_t last = 99;
    while (clock.MonotonicMs() < end) {
        timespec before{}, after{};
        ::clock_gettime(CLOCK_REALTIME, &before);
        const ClockReading r = clock.Now();
        ::clock_gettime(CLOCK_REALTIME, &after);
        if (before.tv_sec != after.tv_sec) continue;  // a second changed during the reading
        tm local{};
        ::localtime_r(&before.tv_sec, &local);
        ASSERT_EQ(r.Second, local.tm_sec);
        ASSERT_EQ(r.Minute, local.tm_min);
        ASSERT_EQ(r.Hour, local.tm_hour);
        ASSERT_EQ(r.Day, local.tm_mday);
        ASSERT_GE(r.MSec, before.tv_nsec / 1000000);
        ASSERT_LE(r.MSec, after.tv_nsec / 1000000);
        if (r.Second != last) ++seconds;
        last = r.Second;
        ::usleep(20000);
    }
    EXPECT_GE(seconds, 3);
}

}  // namespace
