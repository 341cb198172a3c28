// The sender's rhythm across a restart within the boot, in simulated time:
// a restart at a recovery keeps the drain's pace, one in an outage keeps
// the trouble's wait, a refused event stays its own story, and a kept file
// that is not this boot's whole one is never taken up.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/service.h"
#include "server/rhythm_store.h"
#include "server/send_rhythm.h"
#include "support/world.h"

namespace {

constexpr int64_t Second = 1000, Minute = 60 * Second;

std::string EventLine(const std::string& karta, const std::string& time) {
    return "http://localhost/tarvenikplus/zapiszterm.php?karta=" + karta + "&ibutton=x&termcas=" + time +
           "&termdatum=2024-05-07&typ=1&kod=-1&typpr=-1";
}

struct Scene {
    void Start(bool kept) {
        if (kept) {
            w.RuntimeDirectory = w.dir / "runtime";
            ::mkdir(w.RuntimeDirectory.c_str(), 0750);
        }
        w.ConfigureFast();
        w.StartService();
        w.service->queue.Rhythm.Spread.seed(7);
    }
    void Restart() {
        w.Restart();
        w.service->queue.Rhythm.Spread.seed(11);
    }
    size_t RequestsWithin(int64_t ms) {
        const size_t before = w.server.Requests.size();
        w.RunFor(ms);
        return w.server.Requests.size() - before;
    }
    // A backlog of 600, an outage past OutageRateAfterMs, then a server
    // that confirms; restarted a few seconds into the recovery or not: the
    // requests of the 20 s after that moment (a pace that begins at
    // LeastRate and rises with each confirmation).
    size_t StartOfARecovery(bool kept, bool restart) {
        Start(kept);
        bool up = false;
        w.server.Reply = [&](const std::string&) { return up ? FakeReply{200, "--OK--\n", 0} : FakeReply{500, "down\n", 0}; };
        for (int i = 0; i < 600; ++i)
            WriteFile(std::to_string(100000 + i) + ".dat", EventLine("d" + std::to_string(i), "09:00:00") + "\n");
        w.RunFor(OutageRateAfterMs + Minute);
        up = true;
        w.RunFor(5 * Second);
        if (restart) Restart();
        rateAtRestart = w.service->queue.Rhythm.Rate;
        return RequestsWithin(20 * Second);
    }
    World w{"2024-05-07 09:10:10"};
    double rateAtRestart = 0;
};

class KeptRhythm : public ::testing::Test, public Scene {};

TEST_F(KeptRhythm, ARestartAtARecoveryKeepsThePace) {
    size_t unbroken = 0;
    {
        Scene other;
        unbroken = other.StartOfARecovery(true, false);
    }
    const size_t restarted = StartOfARecovery(true, true);
    EXPECT_LE(restarted, unbroken * 2 + 2) << "unbroken: " << unbroken;
    // The pace taken up, not one a pass; it may have risen to that since.
    EXPECT_GT(rateAtRestart, 0) << "a pace at the restart";
}

TEST_F(KeptRhythm, WithoutARuntimeDirectoryARestartBeginsAfresh) {
    // The fault the kept rhythm mends, so that the test above means something.
    const size_t restarted = StartOfARecovery(false, true);
    EXPECT_GT(restarted, 60u);
}

// Restarted every 5 s in an outage of 12 minutes: the minute's one or two
// tries, not one at every start.
TEST_F(KeptRhythm, RestartsInAnOutageKeepItsWait) {
    Start(true);
    WriteFile("1.dat", EventLine("w", "09:10:10") + "\n");
    w.RunFor(12 * Minute);
    const int64_t since = w.service->queue.Rhythm.FailingSinceMs;
    ASSERT_GE(since, 0);
    size_t tries = 0;
    for (int i = 0; i < 24; ++i) {
        Restart();
        tries += RequestsWithin(5 * Second);
    }
    EXPECT_LE(tries, 3u);
    EXPECT_GE(tries, 1u);
    EXPECT_EQ(w.service->queue.Rhythm.FailingSinceMs, since) << "the same trouble";
    const std::vector<std::string> status = w.notices.Only("STATUS=");
    ASSERT_FALSE(status.empty());
    EXPECT_NE(status.back().find("failing since 09:10:1"), std::string::npos) << status.back();
}

// A server's Retry-After holds over a restart, and the status tells it.
TEST_F(KeptRhythm, ARetryAfterHoldsOverARestart) {
    Start(true);
    bool asked = false;
    w.server.Reply = [&](const std::string&) {
        if (asked) return FakeReply{200, "--OK--\n", 0};
        asked = true;
        return FakeReply{503, "busy\n", 120};
    };
    WriteFile("1.dat", EventLine("w", "09:10:10") + "\n");
    w.RunFor(10 * Second);
    ASSERT_EQ(w.server.Requests.size(), 1u);
    const int64_t first = w.server.Requests[0].At;
    Restart();
    w.RunFor(2 * Minute);
    ASSERT_EQ(w.server.Requests.size(), 2u);
    EXPECT_GE(w.server.Requests[1].At - first, 120 * Second);
    bool told = false;
    for (const std::string& status : w.notices.Only("STATUS="))
        told = told || std::regex_search(status, std::regex("; next try at 09:12:1\\d \\(the server's Retry-After\\)"));
    EXPECT_TRUE(told) << ::testing::PrintToString(w.notices.Only("STATUS="));
}

// A refused event over a restart: warned once, no trouble of the server,
// and its confirmation dates nothing from a zero reading.
// An application that refuses every event: its trouble, its one warning
// and the throttle hold over a restart, so the start neither asks at once
// nor warns again.
TEST_F(KeptRhythm, TheApplicationsTroubleHoldsOverARestart) {
    Start(true);
    w.server.Answer = [](const std::string&) { return std::string("Chyba: databaze\n"); };
    for (int i = 0; i < 20; ++i)
        WriteFile(std::to_string(100 + i) + ".dat", EventLine("a" + std::to_string(i), "09:10:10") + "\n");
    w.RunFor(3 * Minute);
    ASSERT_TRUE(w.service->queue.Rhythm.ApplicationTrouble);
    const double tokens = w.service->queue.Rhythm.Throttle.Tokens;
    const size_t before = w.server.Requests.size();
    Restart();
    EXPECT_TRUE(w.service->queue.Rhythm.ApplicationTrouble);
    EXPECT_LE(w.service->queue.Rhythm.Throttle.Tokens, tokens + 1);
    w.RunFor(Minute);
    EXPECT_LE(w.server.Requests.size() - before, 12u);
    size_t warned = 0;
    for (const std::string& line : w.notices.Only("<4>"))
        if (line.find("the application refuses every event") != std::string::npos) ++warned;
    EXPECT_EQ(warned, 1u);
}

TEST_F(KeptRhythm, ARefusedEventIsItsOwnStoryOverARestart) {
    Start(true);
    bool refuse = true;
    w.server.Answer = [&](const std::string& url) {
        return refuse && url.find("karta=r&") != std::string::npos ? std::string("Neznamy cip\n") : std::string("--OK--\n");
    };
    WriteFile("1.dat", EventLine("r", "09:10:10") + "\n");
    WriteFile("2.dat", EventLine("g", "09:10:11") + "\n");
    w.RunFor(20 * Second);
    Restart();
    w.RunFor(20 * Minute);
    refuse = false;
    w.RunFor(6 * Minute);
    size_t warned = 0;
    for (const std::string& line : w.notices.Only("<4>"))
        if (line.find("refuses the event") != std::string::npos) ++warned;
    EXPECT_EQ(warned, 1u);
    for (const std::string& status : w.notices.Only("STATUS=")) {
        EXPECT_EQ(status.find("failing since"), std::string::npos) << status;
        EXPECT_EQ(status.find("0-00-00"), std::string::npos) << status;
    }
    EXPECT_TRUE(w.service->queue.Rhythm.Events.empty());
}

TEST_F(KeptRhythm, OnlyThisBootsWholeFileIsTakenUp) {
    Start(true);
    WriteFile("1.dat", EventLine("w", "09:10:10") + "\n");
    w.RunFor(2 * Minute);
    const std::string path = w.RuntimeDirectory + "/" + StateFolder + "/" + RhythmFile;
    const std::string kept = ReadFile(path);
    ASSERT_NE(kept.find("complete 1\n"), std::string::npos) << kept;
    const std::string future = std::to_string(w.clock.Ms() + Minute);
    const size_t trouble = kept.find("trouble ");
    const std::string ahead =
        kept.substr(0, trouble) + "trouble " + future + kept.substr(kept.find(' ', trouble + 8));
    struct Case {
        const char* Name;
        std::string Content;
        bool TakenUp;
    } cases[] = {
        {"as kept", kept, true},
        {"another boot", "tarvenik-rhythm 1\nboot 00000000-0000\n" + kept.substr(kept.find("trouble")), false},
        {"cut short", kept.substr(0, kept.find("complete")), false},
        {"another heading", "tarvenik-rhythm 2" + kept.substr(kept.find('\n')), false},
        {"a trouble ahead of the clock", ahead, false},
        {"a word it does not know", kept + "more 1\n", true},  // after the end: never read
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        WriteFile(path, c.Content);
        Restart();
        EXPECT_EQ(w.service->queue.Kept.TakenUp, c.TakenUp);
        EXPECT_EQ(w.service->queue.Rhythm.FailingSinceMs >= 0, c.TakenUp);
    }
}

// Written when it changed, not at every pass or send.
TEST_F(KeptRhythm, WrittenOnlyWhenItChanges) {
    Start(true);
    w.server.Answer = [](const std::string&) { return std::string("--OK--\n"); };
    for (int i = 0; i < 50; ++i)
        WriteFile(std::to_string(100 + i) + ".dat", EventLine("k" + std::to_string(i), "09:10:10") + "\n");
    w.RunFor(Minute);
    ASSERT_EQ(w.server.Requests.size(), 50u);
    // The first confirmation is news; the others of a drain at one a pass are not.
    const int64_t confirmed = w.service->queue.Kept.WrittenMs;
    for (int i = 0; i < 50; ++i)
        WriteFile(std::to_string(200 + i) + ".dat", EventLine("l" + std::to_string(i), "09:10:10") + "\n");
    w.RunFor(Minute);
    ASSERT_EQ(w.server.Requests.size(), 100u);
    EXPECT_EQ(w.service->queue.Kept.WrittenMs, confirmed);
    w.server.Answer = [](const std::string&) { return std::string(); };
    WriteFile("1.dat", EventLine("w", "09:11:10") + "\n");
    w.RunFor(Minute);
    EXPECT_GT(w.service->queue.Kept.WrittenMs, confirmed) << "a trouble is";
}

}  // namespace
