// The status as the operator reads it: what holds the queue and until
// when, the application's refusals apart from the server's failures,
// nothing dated from a reading never taken; and the same figures in the
// runtime directory for the queue tool, which shows them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <regex>
#include <string>

#include "core/files.h"
#include "core/runtime_store.h"
#include "core/service.h"
#include "report/status.h"
#include "report/event_words.h"
#include "report/status_file.h"
#include "support/process.h"
#include "support/world.h"

namespace {

constexpr int64_t Second = 1000, Minute = 60 * Second;

class StatusTexts : public ::testing::Test {
protected:
    void SetUp() override {
        w.ConfigureFast();
        w.StartService();
        w.RunFor(2000);
    }
    std::string Text() const { return StatusText(*w.service); }
    int64_t Now() const { return w.clock.Ms(); }
    World w{"2024-05-07 09:10:10"};
};

TEST_F(StatusTexts, TellWhatHoldsTheQueueAndHowTheSendsEnded) {
    struct Case {
        const char* What;
        std::function<void(Service&, int64_t)> Set;
        std::string Holds;  // a part of the text
        std::string Lacks;  // never in it ("" for none)
    } cases[] = {
        {"a Retry-After", [](Service& s, int64_t now) { s.queue.Rhythm.RetryAfterUntilMs = now + 30 * Second; },
         "FAST: 2 waiting since 09:00:00; next try at 09:10:42 (the server's Retry-After)", ""},
        {"the trouble's wait",
         [](Service& s, int64_t now) {
             s.queue.Rhythm.FailingSinceMs = now - 5 * Second;
             s.queue.Rhythm.NextTryMs = now + 3 * Second;
             s.report.Sends = FastSends::Failing;
             s.report.TroubleSince = s.platform.clock.Now();
             s.report.Reason = "Connection refused";
         },
         "; failing since 09:10:12: Connection refused; next try within 10 s (the server's trouble)", ""},
        {"a long trouble's wait",
         [](Service& s, int64_t now) {
             s.queue.Rhythm.FailingSinceMs = now - 11 * Minute;
             s.queue.Rhythm.NextTryMs = now + 30 * Second;
         },
         "; next try within 1 min 0 s (the server's trouble)", ""},
        {"the pace",
         [](Service& s, int64_t now) {
             s.queue.Rhythm.Rate = 0.3;
             s.queue.Rhythm.PaceNextMs = now + 2 * Second;
         },
         "; sending at a pace of 0.3 a second", ""},
        {"a refused event's own rhythm",
         [](Service& s, int64_t now) {
             s.queue.Listing.Candidates.clear();
             EventRhythm& e = s.queue.Rhythm.Events["0123456789abcdef"];
             e.Happened = "2024-05-07 08:00:00|0";
             e.Name = "err1.dat";
             e.NextTryMs = now + Minute;
             e.Since = s.platform.clock.Now();
         },
         "FAST: 2 waiting since 08:00:00; 1 event refused by the server since 09:10:12; next try at 09:11:12 (a "
         "refused event's own rhythm)",
         ""},
        {"nothing waits: nothing holds", [](Service& s, int64_t now) {
             s.report.Waiting = 0;
             s.queue.Rhythm.RetryAfterUntilMs = now + 30 * Second;
         }, "FAST: 0 waiting", "next try"},
        {"refusals only",
         [](Service& s, int64_t) {
             s.report.Recent.SentInAll = 28;
             s.report.Recent.RefusedInAll = 8;
         },
         "; 8 of 28 sends refused in the last 10 min", "failed"},
        {"failures and refusals",
         [](Service& s, int64_t) {
             s.report.Recent.SentInAll = 2130;
             s.report.Recent.FailedInAll = 1929;
             s.report.Recent.RefusedInAll = 200;
         },
         "; 1929 of 2130 sends failed, 200 refused in the last 10 min", ""},
        {"a confirmation of an earlier process", [](Service& s, int64_t) { s.report.Sends = FastSends::ConfirmedAfterOutage; },
         "FAST: 2 waiting since 09:00:00", "confirmed"},
        {"a trouble of an earlier process",
         [](Service& s, int64_t) {
             s.report.Sends = FastSends::Failing;
             s.report.Reason = "HTTP 500: busy";
         },
         "; failing: HTTP 500: busy", "0-00-00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        Service& s = *w.service;
        // Two waiting, the oldest of 09:00:00, the queue free to go.
        s.queue.Rhythm = SendRhythm{};
        s.report.Sends = FastSends::NoneYet;
        s.report.SendsSince = ClockReading{};
        s.report.TroubleSince = ClockReading{};
        s.report.Reason.clear();
        s.report.Recent = RecentSends{};
        s.report.Waiting = 2;
        s.queue.Listing.Candidates = {{"2024-05-07 09:00:00|0", "1.dat"}, {"2024-05-07 09:05:00|0", "2.dat"}};
        c.Set(s, Now());
        const std::string text = Text();
        EXPECT_NE(text.find(c.Holds), std::string::npos) << text;
        if (!c.Lacks.empty()) {
            EXPECT_EQ(text.find(c.Lacks), std::string::npos) << text;
        }
    }
}

// The oldest event still waiting dates the queue, not one already confirmed.
TEST_F(StatusTexts, TheQueueIsDatedByTheOldestEventStillWaiting) {
    w.server.Answer = [](const std::string& url) {
        return url.find("karta=old&") != std::string::npos ? std::string("--OK--\n") : std::string();
    };
    WriteFile("1.dat", "?karta=old&termcas=08:00:00&termdatum=2024-05-07\n");
    WriteFile("2.dat", "?karta=new&termcas=08:30:00&termdatum=2024-05-07\n");
    w.Restart();
    w.RunFor(5 * Second);
    const std::string status = w.notices.Only("STATUS=").back();
    EXPECT_NE(status.find("FAST: 1 waiting since 08:30:00"), std::string::npos) << status;
}

// The service's status file, read by the real tool in another process:
// the rows of a running service, and the queue without one.
TEST_F(StatusTexts, TheQueueToolShowsWhatTheServiceSaysOfItself) {
    w.RuntimeDirectory = "runtime";
    ASSERT_EQ(::mkdir("runtime", 0750), 0);
    // The application refuses r once; then the server fails every send, so
    // that the trouble is what holds the queue a minute on, whichever
    // event the rhythm tried last.
    w.server.Answer = [refused = false](const std::string& url) mutable {
        if (refused || url.find("karta=r&") == std::string::npos) return std::string();
        refused = true;
        return std::string("Neznamy cip\n");
    };
    WriteFile("1.dat", "?karta=r&termcas=08:00:00&termdatum=2024-05-07\n");
    WriteFile("2.dat", "?karta=g&termcas=08:10:00&termdatum=2024-05-07\n");
    w.Restart();
    w.RunFor(Minute);
    const std::string file = ReadFile("runtime/state/status");
    EXPECT_NE(file.find("\nsends failing\n"), std::string::npos) << file;
    EXPECT_NE(file.find("\npid " + std::to_string(::getpid()) + "\n"), std::string::npos) << file;
    const ProcessResult r = RunProcess(std::vector<std::string>{TARVENIK_QUEUE, "status"}, w.dir.Path(), 5000);
    EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    for (const char* row : {"Service         : running \\(pid \\d+\\), FAST mode\n",
                            "Sends           : the server is in trouble since 2024-05-07 09:10:1\\d: [^\n]+\n",
                            "Next try        : 2024-05-07 09:1\\d:\\d\\d, for the server's trouble\n",
                            "Pace            : [^\n]+\n", "Waiting         : 2, the oldest of 2024-05-07 08:00:00\n",
                            "Refused         : 1 event the application refuses, since 2024-05-07 09:10:1\\d\n",
                            "Last 10 min     : \\d+ sends, \\d+ failed, \\d+ refused\n",
                            "Since the start : 0 confirmed, \\d+ refused, \\d+ failed\n",
                            "Last confirmed  : not since the start\n",
                            "Queue           : 2 events wait, 2 of them failed\n"})
        EXPECT_TRUE(std::regex_search(r.Out, std::regex(row))) << row << "\n" << r.Out;

    // Bytes of a hostile writer are shown as visible text.
    WriteFile("runtime/state/status", "tarvenik-status 1\npid " + std::to_string(::getpid()) +
                                          "\nmode fast\nstatus \x1b]0;owned\x07\n");
    const ProcessResult hostile = RunProcess(std::vector<std::string>{TARVENIK_QUEUE, "status"}, w.dir.Path(), 5000);
    EXPECT_EQ(hostile.Out.find('\x1b'), std::string::npos) << hostile.Out;

    // A link in its place is not followed; nor is a file of a process gone.
    ::unlink("runtime/state/status");
    WriteFile("elsewhere", file);
    ASSERT_EQ(::symlink("../../elsewhere", "runtime/state/status"), 0);
    for (int round = 0; round < 2; ++round) {
        const ProcessResult gone = RunProcess(std::vector<std::string>{TARVENIK_QUEUE, "status"}, w.dir.Path(), 5000);
        EXPECT_EQ(gone.ExitCode, 3) << gone.Out << gone.Err;
        EXPECT_EQ(gone.Out, "Service         : not running\nQueue           : 2 events wait, 2 of them failed\n");
        ::unlink("runtime/state/status");
        WriteFile("runtime/state/status", "tarvenik-status 1\npid 999999999\nmode fast\n");
    }
}

// The JSON listing's next try of each event, as the running service's file
// has it: the trouble's wait for the event the server fails, the refused
// one's own rhythm where it ends later.
TEST_F(StatusTexts, TheJsonListingSaysEachEventsNextTryAsTheServiceHoldsIt) {
    w.RuntimeDirectory = "runtime";
    ASSERT_EQ(::mkdir("runtime", 0750), 0);
    w.server.Answer = [](const std::string& url) {
        return url.find("karta=r&") != std::string::npos ? std::string("Neznamy cip\n") : std::string();
    };
    const std::string refused = "?karta=r&termcas=08:00:00&termdatum=2024-05-07", failed = "?karta=g&termcas=08:10:00&termdatum=2024-05-07";
    WriteFile("1.dat", refused + "\n");
    WriteFile("2.dat", failed + "\n");
    w.Restart();
    w.RunFor(Minute);
    const std::string file = ReadFile("runtime/state/status");
    // By the line's label here; the file names an event by its queue id.
    const auto listing = [&] {
        const ProcessResult r = RunProcess(std::vector<std::string>{TARVENIK_QUEUE, "--json"}, w.dir.Path(), 5000);
        EXPECT_EQ(r.ExitCode, 0) << r.Err;
        std::map<std::string, nlohmann::json> byLabel;
        std::istringstream lines(r.Out);
        for (std::string line; std::getline(lines, line);) {
            const nlohmann::json o = nlohmann::json::parse(line);
            byLabel[o["label"].get<std::string>()] = o;
        }
        return byLabel;
    };
    std::map<std::string, nlohmann::json> o = listing();
    ASSERT_EQ(o.size(), 2u);
    const std::string refusedId = o[EventId(refused)]["id"].get<std::string>();
    // Whatever holds the queue now, each event as the file has it.
    const std::map<std::string, std::string> words{{"trouble", "the server's trouble"},
                                                   {"retry-after", "Retry-After"},
                                                   {"pace", "pace"},
                                                   {"event", "a refused event's own rhythm"},
                                                   {"application", "the application's trouble"},
                                                   {"throttle", "throttle"},
                                                   {"other", "other"}};
    std::smatch queue, own;
    const bool held = std::regex_search(file, queue, std::regex("\nnext-try (\\d\\S+ \\S+) (\\S+)\n"));
    const bool due = file.find("\nnext-try - now\n") != std::string::npos;
    ASSERT_TRUE(held || due) << file;
    const std::string queueAt = held ? queue[1].str() : "", queueWhy = held ? words.at(queue[2].str()) : "due";
    const auto expect = [&](const nlohmann::json& e, const std::string& at, const std::string& why) {
        if (at.empty()) {
            EXPECT_TRUE(e["next_try"].is_string()) << e;  // the time of the question
        } else {
            EXPECT_EQ(e["next_try"], at) << e << file;
        }
        EXPECT_EQ(e["next_try_reason"], why) << e << file;
    };
    expect(o[EventId(failed)], queueAt, queueWhy);
    // The refused one by its own rhythm, unless the queue is held longer.
    if (std::regex_search(file, own, std::regex("\nevent " + refusedId + " (\\S+ \\S+)\n"))) {
        const std::string ownAt = own[1].str() == "- now" ? "" : own[1].str();
        if (held && (ownAt.empty() || queueAt > ownAt)) expect(o[EventId(refused)], queueAt, queueWhy);
        else expect(o[EventId(refused)], ownAt, ownAt.empty() ? "due" : "its own rhythm");
    } else {
        expect(o[EventId(refused)], queueAt, queueWhy);
    }

    // The plain listing tells the queue's hold once, below the count.
    const ProcessResult plain = RunProcess(std::vector<std::string>{TARVENIK_QUEUE}, w.dir.Path(), 5000);
    if (held) {
        EXPECT_TRUE(plain.Out.ends_with(" wait, 2 of them failed\nnext try at " + queueAt + " (" + queueWhy + ")\n"))
            << plain.Out;
    } else {
        EXPECT_TRUE(plain.Out.ends_with(" wait, 2 of them failed\n")) << plain.Out;
    }

    // The file of a process gone says nothing of the next try.
    WriteFile("runtime/state/status", "tarvenik-status 1\npid 999999999\nmode fast\nnext-try 2024-05-07 09:20:00 trouble\n");
    for (const auto& [id, e] : listing()) {
        EXPECT_TRUE(e["next_try"].is_null()) << e;
        EXPECT_TRUE(e["next_try_reason"].is_null()) << e;
    }
}

}  // namespace
