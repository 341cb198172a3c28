// The wall clock set back or forth by an hour (a clock kept in local time at
// the change of season, a correction by NTP), in simulated time: every
// interval runs on the monotonic clock, so none is delayed and none comes
// early; the times shown and named follow the wall clock.
#include <gtest/gtest.h>

#include "core/service.h"
#include "support/small_disk.h"
#include "support/world.h"

namespace {

using Texts = std::vector<std::string>;

constexpr int64_t Hour = 3600 * 1000;
constexpr int64_t Steps[] = {-Hour, Hour};

std::string StepName(int64_t step) { return step < 0 ? "set back an hour" : "set forth an hour"; }

// The simulated moments at which lines starting with prefix were heard.
std::vector<int64_t> HeardAt(const World& w, const std::string& prefix) {
    std::vector<int64_t> at;
    for (const Notice& n : w.notices.Heard)
        if (n.What.rfind(prefix, 0) == 0) at.push_back(n.At);
    return at;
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
        w.service->queue.BackOff.AfterMs = int64_t{1} << 60;  // the outage's lines at one try a pass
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
        EXPECT_NE(warnings[1].find("(1 h 0 min)"), std::string::npos) << warnings[1];
        EXPECT_NE(warnings[2].find("(2 h 0 min)"), std::string::npos) << warnings[2];
        // Named by the wall clock: the first failure's time, as it was read.
        EXPECT_EQ(warnings[2].substr(0, 52), "<4>FAST: the server has not confirmed since 07:58:40");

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

}  // namespace
