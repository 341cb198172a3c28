// When the FAST sender tries next, in simulated time: an event the
// application refuses has its own rhythm, a server in trouble holds the
// queue, a drain after it goes at a pace, and the queue goes out oldest first.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/service.h"
#include "server/queue_files.h"
#include "server/queue_order.h"
#include "server/send_rhythm.h"
#include "support/world.h"

namespace {

constexpr int64_t Second = 1000, Minute = 60 * Second;
// A wait ends at the first pass after it: a pass and a little more.
constexpr int64_t PassSlack = 210;

std::string Karta(const std::string& url) {
    const size_t at = url.find("karta=") + 6;
    return url.substr(at, url.find('&', at) - at);
}

// "?karta=<karta>&...&termcas=<time>&termdatum=2024-05-07...", as the service stores it.
std::string EventLine(const std::string& karta, const std::string& time, const std::string& date = "2024-05-07") {
    return "http://localhost/tarvenikplus/zapiszterm.php?karta=" + karta + "&ibutton=x&termcas=" + time +
           "&termdatum=" + date + "&typ=1&kod=-1&typpr=-1";
}

class Rhythm : public ::testing::Test {
protected:
    void SetUp() override {
        w.ConfigureFast();
        w.StartService();
        w.RunFor(6000);
        w.service->queue.Rhythm.Spread.seed(7);
    }
    // The request times of one karta, and of all others.
    std::vector<int64_t> TimesOf(const std::string& karta, bool others = false) const {
        std::vector<int64_t> at;
        for (const RecordedRequest& r : w.server.Requests)
            if ((Karta(r.Url) == karta) != others) at.push_back(r.At);
        return at;
    }
    std::vector<std::string> QueueFiles() const {
        std::vector<std::string> names;
        for (const std::string& n : ListFiles())
            if (n.ends_with(".dat") || n == "send.tmp") names.push_back(n);
        return names;
    }
    World w{"2024-05-07 09:10:10"};
};

TEST(SendOutcomes, AWholeReplyOfTheApplicationJudgesOnlyItsEvent) {
    struct Case {
        long Status;
        const char* Failure;
        const char* Body;
        bool Confirmed;
        SendOutcome Outcome;
    } cases[] = {
        {200, "", "--OK--\n", true, SendOutcome::Confirmed},
        {200, "", "Neznamy cip\n", false, SendOutcome::Refused},
        {200, "Transfer closed with 10 bytes remaining", "Nezn", false, SendOutcome::Trouble},
        {200, "", "", false, SendOutcome::Trouble},
        {0, "Connection refused", "", false, SendOutcome::Trouble},
        {0, "Operation timed out after 300000 ms", "", false, SendOutcome::Trouble},
        {404, "", "Not Found", false, SendOutcome::Trouble},
        {500, "", "Fatal error", false, SendOutcome::Trouble},
        {503, "", "busy", false, SendOutcome::Slowed},
        {429, "", "", false, SendOutcome::Slowed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.Status) + " " + c.Body);
        EXPECT_EQ(JudgeOutcome(c.Status, c.Failure, c.Body, c.Confirmed), c.Outcome);
    }
}

// A chip the application does not know, among chips every 20 s that it
// confirms: each of those goes at once, the refused one waits ever longer
// (up to five minutes), and its file stays.
TEST_F(Rhythm, AnEventTheApplicationRefusesWaitsOnItsOwn) {
    w.server.Answer = [](const std::string& url) {
        return Karta(url) == "unknown" ? std::string("Neznamy cip\n") : std::string("--OK--\n");
    };
    WriteFile("1.dat", EventLine("unknown", "09:10:16") + "\n");
    std::vector<int64_t> queued;
    for (int i = 0; i < 33; ++i) {
        w.RunFor(20 * Second);
        queued.push_back(w.clock.Ms());
        WriteFile(std::to_string(100 + i) + ".dat", EventLine("k" + std::to_string(i), w.Now().substr(0, 8)) + "\n");
    }
    w.RunFor(20 * Second);
    const std::vector<int64_t> others = TimesOf("unknown", true);
    ASSERT_EQ(others.size(), queued.size()) << "each confirmed once";
    for (size_t i = 0; i < queued.size(); ++i) EXPECT_LE(others[i] - queued[i], 2 * PassSlack) << "held back: " << i;

    const std::vector<int64_t> tries = TimesOf("unknown");
    EXPECT_LE(tries.size(), 16u) << "11 minutes; at one try a pass it would be 3,000";
    EXPECT_GE(tries.size(), 8u);
    int64_t bound = RhythmPassMs;
    for (size_t i = 1; i < tries.size(); ++i, bound = std::min(2 * bound, EventRhythmBoundMs)) {
        EXPECT_GE(tries[i] - tries[i - 1], bound / 2) << i;
        EXPECT_LE(tries[i] - tries[i - 1], bound + PassSlack) << i;
    }
    EXPECT_GE(tries.back() - tries[tries.size() - 2], EventRhythmBoundMs / 4) << "the bound grew";
    const std::vector<std::string> files = QueueFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(IsFailedQueueFile(files[0]));
    EXPECT_EQ(w.service->queue.Rhythm.Events.size(), 1u) << "only the refused event has a rhythm";

    // Its own confirmation ends its rhythm.
    w.server.Answer = [](const std::string&) { return std::string("--OK--\n"); };
    w.RunFor(EventRhythmBoundMs + PassSlack);
    EXPECT_EQ(QueueFiles(), std::vector<std::string>{});
    EXPECT_TRUE(w.service->queue.Rhythm.Events.empty());
}

// A server that does not answer: from the first failure the waits double
// from one pass to 10 s, each drawn between half and all of its bound; a new
// event brings one try at once; the first confirmation ends it, and the
// backlog drains at a pace that starts low.
TEST_F(Rhythm, AServerInTroubleIsSparedFromTheFirstFailure) {
    bool up = false;
    w.server.Answer = [&](const std::string&) { return up ? std::string("--OK--\n") : std::string(); };
    for (int i = 0; i < 3; ++i) WriteFile(std::to_string(i + 1) + ".dat", EventLine("w" + std::to_string(i), "09:10:1" + std::to_string(i)) + "\n");
    const int64_t start = w.clock.Ms();
    // Nine minutes: past ten the bound grows.
    w.RunFor(9 * Minute);
    const std::vector<int64_t> tries = TimesOf("", true);
    EXPECT_LE(tries.size(), 2927u * 9 / 10 / 20) << "at most 5 % of the tries at one a pass";
    EXPECT_LE(std::count_if(tries.begin(), tries.end(), [&](int64_t t) { return t - start < Minute; }), 16);
    std::vector<int64_t> gaps;
    int64_t bound = RhythmPassMs;
    for (size_t i = 1; i < tries.size(); ++i, bound = std::min(2 * bound, TroubleBoundMs)) {
        gaps.push_back(tries[i] - tries[i - 1]);
        EXPECT_GE(gaps.back(), bound / 2) << i;
        EXPECT_LE(gaps.back(), bound + PassSlack) << i;
    }
    EXPECT_GT(*std::max_element(gaps.begin() + 8, gaps.end()) - *std::min_element(gaps.begin() + 8, gaps.end()), 2000)
        << "spread at random";

    // A new event: one try at once, for the oldest waiting one; the wait
    // goes on after it.
    const size_t before = w.server.Requests.size();
    w.PresentChip("abcdefghijklmn");
    w.RunFor(1000);
    ASSERT_EQ(w.server.Requests.size(), before + 1);
    EXPECT_EQ(Karta(w.server.Requests.back().Url), "w0") << "the queue keeps its order";
    w.RunFor(4000);
    EXPECT_EQ(w.server.Requests.size(), before + 1);

    // The recovery is seen within the bound; the drain starts slow.
    up = true;
    const int64_t recovered = w.clock.Ms();
    w.RunFor(40 * Second);
    EXPECT_EQ(QueueFiles(), std::vector<std::string>{});
    ASSERT_EQ(w.server.Requests.size(), before + 1 + 4);
    std::vector<std::string> order;
    for (size_t i = before + 1; i < w.server.Requests.size(); ++i) order.push_back(Karta(w.server.Requests[i].Url));
    EXPECT_EQ(order, (std::vector<std::string>{"w0", "w1", "w2", "abcdefghijklmn"}));
    EXPECT_LE(w.server.Requests[before + 1].At - recovered, TroubleBoundMs + PassSlack)
;
    EXPECT_GE(w.server.Requests[before + 2].At - w.server.Requests[before + 1].At, 1000) << "not at once";
}

// The first answer after a minute of connection failures is the
// application's refusal of one event: the server answers, so its trouble is
// over. A connection that drops right after is a new trouble, asked about
// again at a new trouble's first wait, not at the old one's of 5 to 10 s;
// then the others are confirmed, and the refused one keeps its own rhythm.
TEST_F(Rhythm, ARefusalEndsTheServersTrouble) {
    for (int i = 0; i < 4; ++i)
        WriteFile(std::to_string(i + 1) + ".dat", EventLine(i == 0 ? "refused" : "c" + std::to_string(i), "09:10:1" + std::to_string(i)) + "\n");
    enum { Down, RefuseOnce, DropOnce, Up } server = Down;
    std::vector<std::string> said;  // what each request after the outage was answered
    w.server.Answer = [&](const std::string& url) {
        std::string answer;
        if (server == Down) return answer;
        if (server == DropOnce) server = Up;
        else answer = Karta(url) == "refused" ? "Neznamy cip\n" : "--OK--\n";
        if (server == RefuseOnce) server = DropOnce;
        said.push_back(Karta(url) + ":" + (answer.empty() ? "failed" : answer.substr(0, answer.size() - 1)));
        return answer;
    };
    // A minute of connection failures: the trouble's wait is at its bound.
    w.RunFor(Minute);
    const size_t before = w.server.Requests.size();
    ASSERT_GE(before, 5u);
    EXPECT_GE(w.server.Requests[before - 1].At - w.server.Requests[before - 2].At, TroubleBoundMs / 2);

    server = RefuseOnce;
    w.RunFor(TroubleBoundMs + PassSlack);
    ASSERT_GE(w.server.Requests.size(), before + 3) << ::testing::PrintToString(said);
    EXPECT_EQ(said[0], "refused:Neznamy cip");
    EXPECT_TRUE(said[1].ends_with(":failed")) << said[1];
    const int64_t dropped = w.server.Requests[before + 1].At, again = w.server.Requests[before + 2].At;
    EXPECT_LE(dropped - w.server.Requests[before].At, 2 * PassSlack) << "the next try went at once";
    EXPECT_LE(again - dropped, 2 * Second) << "the old trouble's wait went on: " << ::testing::PrintToString(said);

    w.RunFor(Minute);
    EXPECT_EQ(QueueFiles().size(), 1u) << ::testing::PrintToString(said);
    for (const std::string karta : {"c1", "c2", "c3"}) EXPECT_EQ(std::count(said.begin(), said.end(), karta + ":--OK--"), 1) << karta;
    EXPECT_EQ(w.service->queue.Rhythm.Events.size(), 1u) << "the refused one waits on its own";
}

// Past ten minutes of trouble the bound grows to a minute.
TEST_F(Rhythm, ALongOutageIsAskedAboutOnceAMinute) {
    WriteFile("1.dat", EventLine("w", "09:10:10") + "\n");
    w.RunFor(10 * Minute);
    const size_t before = w.server.Requests.size();
    w.RunFor(20 * Minute);
    const size_t tries = w.server.Requests.size() - before;
    EXPECT_GE(tries, 20u);
    EXPECT_LE(tries, 20u * 60 / 25);
}

// A server down 55 s and up 5 s, in step with that minute: spared in every
// down time, and the events still go out in the windows it is up.
TEST_F(Rhythm, AFlappingServerIsSparedAndStillGetsTheEvents) {
    const int64_t start = w.clock.Ms();
    w.server.Answer = [&](const std::string&) {
        return (w.clock.Ms() - start) % Minute >= 55 * Second ? std::string("--OK--\n") : std::string();
    };
    int chips = 0;
    for (int i = 0; i < 33; ++i, ++chips) {
        WriteFile(std::to_string(100 + i) + ".dat", EventLine("k" + std::to_string(i), w.Now().substr(0, 8)) + "\n");
        w.RunFor(20 * Second);
    }
    std::vector<int> perMinute(11);
    for (const RecordedRequest& r : w.server.Requests) ++perMinute[std::min<size_t>(10, (r.At - start) / Minute)];
    for (int n : perMinute) EXPECT_LE(n, 30) << ::testing::PrintToString(perMinute);
    EXPECT_LE(static_cast<int>(QueueFiles().size()), chips * 2 / 3) << "the events go out in the windows";
}

// 503 and 429 are trouble; a Retry-After is kept, bounded to ten minutes.
TEST_F(Rhythm, TheServersRetryAfterIsKept) {
    struct Case {
        long Status;
        int64_t RetryAfterSeconds;
        int64_t NoneBeforeMs, OneBeforeMs;
    } cases[] = {
        {503, 120, 120 * Second, 120 * Second + PassSlack},
        {429, 30, 30 * Second, 30 * Second + PassSlack},
        {503, 24 * 3600, RetryAfterMostMs, RetryAfterMostMs + PassSlack},
        {503, 0, RhythmPassMs / 2, RhythmPassMs + PassSlack},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.Status) + " Retry-After " + std::to_string(c.RetryAfterSeconds));
        ResetRhythms(w.service->queue);
        bool answered = false;
        w.server.Reply = [&](const std::string&) {
            if (answered) return FakeReply{200, "--OK--\n", 0};
            answered = true;
            return FakeReply{c.Status, "busy\n", c.RetryAfterSeconds};
        };
        WriteFile("1.dat", EventLine("a", "09:10:10") + "\n");
        const size_t before = w.server.Requests.size();
        w.RunPasses(1);
        ASSERT_EQ(w.server.Requests.size(), before + 1);
        const int64_t first = w.server.Requests.back().At;
        WriteFile("2.dat", EventLine("b", "09:10:11") + "\n");  // a new event waits for the server's word too
        // The second goes at the pace of a drain after trouble: at worst the
        // least rate's interval, drawn with its spread.
        w.RunFor(c.OneBeforeMs + static_cast<int64_t>(2 * Second / OutageEndRate));
        ASSERT_EQ(w.server.Requests.size(), before + 3) << "both went once it had passed";
        EXPECT_GE(w.server.Requests[before + 1].At - first, c.NoneBeforeMs);
        EXPECT_LE(w.server.Requests[before + 1].At - first, c.OneBeforeMs);
        EXPECT_EQ(QueueFiles(), std::vector<std::string>{});
    }
}

// After an outage the pace rises with the confirmations to one send a
// pass, and halves at a refusal of the server.
TEST_F(Rhythm, ARecoveredServerIsDrainedAtARisingPace) {
    bool up = false, refuseOnce = false;
    w.server.Reply = [&](const std::string&) {
        if (refuseOnce) {
            refuseOnce = false;
            return FakeReply{503, "busy\n", 0};
        }
        return up ? FakeReply{200, "--OK--\n", 0} : FakeReply{500, "down\n", 0};
    };
    for (int i = 0; i < 600; ++i) WriteFile(std::to_string(100000 + i) + ".dat", EventLine("d" + std::to_string(i), "09:00:00") + "\n");
    w.RunFor(OutageRateAfterMs + Minute);
    up = true;
    const size_t before = w.server.Requests.size();
    w.RunFor(30 * Second);
    std::vector<int64_t> at;
    for (size_t i = before; i < w.server.Requests.size(); ++i) at.push_back(w.server.Requests[i].At);
    ASSERT_GE(at.size(), 6u);
    EXPECT_LE(at.size(), 120u) << "no burst of one send a pass at once";
    EXPECT_LE(std::count_if(at.begin(), at.end(), [&](int64_t t) { return t - at[0] < 5 * Second; }), 5)
        << "the first seconds after the recovery at the outage's end pace";
    EXPECT_GE(at[2] - at[1], 1000) << "slow at first";
    EXPECT_LT(at.back() - at[at.size() - 2], at[2] - at[1]) << "faster with confirmations";
    w.RunFor(50 * Second);
    const size_t late = w.server.Requests.size();
    w.RunFor(5 * Second);
    EXPECT_GE(w.server.Requests.size() - late, 20u) << "one a pass again" << late << " " << QueueFiles().size();

    // A 503 halves the pace, for a while.
    const double rate = w.service->queue.Rhythm.Rate > 0 ? w.service->queue.Rhythm.Rate : 1000.0 / RhythmPassMs;
    refuseOnce = true;
    w.RunPasses(3);
    EXPECT_GT(w.service->queue.Rhythm.Rate, 0);
    EXPECT_LE(w.service->queue.Rhythm.Rate, rate / 2 * (1 + RateGrowth) + 0.02);
    w.RunFor(2 * Minute);
    EXPECT_EQ(QueueFiles(), std::vector<std::string>{});
}

// A day's events in files named in no useful order, failed and not: after
// the outage they go out in the order they happened, and so does each
// try while it lasts.
TEST_F(Rhythm, ABacklogGoesOutInTheOrderItHappened) {
    std::vector<std::string> times;
    for (int m = 0; m < 60; ++m) {
        char t[9];
        std::snprintf(t, sizeof t, "%02d:%02d:14", 5 + m / 6, (m * 10 + 7) % 60);
        times.push_back(t);
    }
    std::sort(times.begin(), times.end());
    // Names from a shuffled order; every third a failed file.
    std::vector<size_t> order(times.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = (i * 37) % order.size();
    for (size_t i = 0; i < order.size(); ++i) {
        const size_t e = order[i];
        WriteFile((i % 3 == 0 ? "err" : "") + std::to_string(900 - i) + ".dat",
                  EventLine("e" + std::to_string(e), times[e]) + "\n");
    }
    bool up = false;
    w.server.Answer = [&](const std::string&) { return up ? std::string("--OK--\n") : std::string(); };
    w.RunFor(3 * Minute);
    for (const RecordedRequest& r : w.server.Requests) EXPECT_EQ(Karta(r.Url), "e0") << "the oldest is the one tried";
    up = true;
    const size_t before = w.server.Requests.size();
    w.RunFor(3 * Minute);
    std::vector<std::string> sent;
    for (size_t i = before; i < w.server.Requests.size(); ++i) sent.push_back(Karta(w.server.Requests[i].Url));
    std::vector<std::string> expected;
    for (size_t e = 0; e < times.size(); ++e) expected.push_back("e" + std::to_string(e));
    EXPECT_EQ(sent, expected);
}

// An event's place is its own termdatum and termcas: a parameter whose
// name only ends so, or a value that holds the words, is no field of its.
TEST(QueueOrder, AnEventsPlaceIsReadFromItsOwnFields) {
    const struct {
        const char* Line;
        const char* Happened;
    } cases[] = {
        {"http://x/zapiszterm.php?karta=k&ibutton=i&termcas=09:10:17&termdatum=2024-05-07&typ=1", "2024-05-07 09:10:17"},
        {"?termdatum=2024-05-07&termcas=09:10:17", "2024-05-07 09:10:17"},
        {"termdatum=2024-05-07&termcas=09:10:17", "2024-05-07 09:10:17"},
        {"?karta=k&xtermcas=23:59:59&termcas=09:10:17&oldtermdatum=1999-01-01&termdatum=2024-05-07", "2024-05-07 09:10:17"},
        {"?karta=termdatum=1999-01-01&ibutton=termcas=00:00:00&termcas=09:10:17&termdatum=2024-05-07&typ=1",
         "2024-05-07 09:10:17"},
        {"?karta=k&mytermcas=09:10:17&mytermdatum=2024-05-07", ""},
        {"?karta=k&ibutton=i&typ=1", ""},
        {"?karta=k&termdatum=2024-05-07", "2024-05-07 "},
        {"?karta=k&termcas=09:10:17&typ=1", " 09:10:17"},
    };
    for (const auto& c : cases) EXPECT_EQ(HappenedOf(c.Line), c.Happened) << c.Line;
}

// Files still being written take no send's turn, however many there are.
TEST_F(Rhythm, FilesBeingWrittenDoNotStopTheQueue) {
    w.server.Answer = [](const std::string&) { return std::string("--OK--\n"); };
    for (int i = 0; i < 50; ++i) WriteFile("w" + std::to_string(i) + ".dat", "?karta=slow" + std::to_string(i));
    const auto grow = [](int i) {
        const int fd = ::open(("w" + std::to_string(i) + ".dat").c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "x", 1), 1);
        ::close(fd);
    };
    // Whole events of a later day than the files being written (their
    // place is their file's time), so that those come first.
    for (int i = 0; i < 20; ++i)
        WriteFile(std::to_string(100 + i) + ".dat", EventLine("whole" + std::to_string(i), "09:10:1" + std::to_string(i % 10), "2999-01-01") + "\n");
    for (int second = 0; second < 20; ++second) {
        for (int i = 0; i < 50; ++i) grow(i);
        w.RunFor(Second);
    }
    size_t whole = 0;
    for (const RecordedRequest& r : w.server.Requests) whole += Karta(r.Url).starts_with("whole");
    EXPECT_EQ(whole, 20u);
    for (const RecordedRequest& r : w.server.Requests) EXPECT_FALSE(Karta(r.Url).starts_with("slow")) << r.Url;
}

// A restart takes up the rhythm from the failed files: one try at once to
// see whether the server is back; its answer lets each show what it is.
TEST_F(Rhythm, ARestartTakesUpTheRhythm) {
    w.server.Answer = [](const std::string&) { return std::string("Neznamy cip\n"); };
    for (int i = 0; i < 5; ++i) {
        const std::string name = "err" + std::to_string(i + 1) + ".dat";
        WriteFile(name, EventLine("f" + std::to_string(i), "08:0" + std::to_string(i) + ":00") + "\n");
        // Written an hour ago: failing for that long.
        const struct timespec times[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, name.c_str(), times, 0), 0);
    }
    const size_t before = w.server.Requests.size();
    const int64_t restart = w.clock.Ms();
    w.Restart();
    w.RunPasses(1);
    ASSERT_EQ(w.server.Requests.size(), before + 1) << "one try at once";
    EXPECT_EQ(Karta(w.server.Requests[before].Url), "f0");
    EXPECT_LE(w.server.Requests[before].At - restart, 2 * PassSlack);
    // Each refused in turn, none confirmed: the application's trouble,
    // at the throttle's cost.
    w.RunFor(2 * Minute);
    EXPECT_LE(w.server.Requests.size() - before, static_cast<size_t>(ThrottleBurst + 2 * Minute / ThrottleRefillMs + 1));
    EXPECT_TRUE(w.service->queue.Rhythm.ApplicationTrouble);

    // A confirmation says the server answers: each may show what it is.
    w.server.Answer = [](const std::string&) { return std::string("--OK--\n"); };
    WriteFile("9.dat", EventLine("new", "09:20:00") + "\n");
    // Seen within the trouble's bound and the throttle's refill; the
    // refusals were the application's, so each goes now.
    w.RunFor(TroubleBoundMs + ThrottleRefillMs + 10 * Second);
    EXPECT_EQ(QueueFiles(), std::vector<std::string>{});
    EXPECT_FALSE(w.service->queue.Rhythm.ApplicationTrouble);
}

}  // namespace
