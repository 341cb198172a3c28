// The server judged by all its answers together, in simulated time: a page
// that every event gets is the application's trouble, one event's refusal
// is its own while others are confirmed, refusals cost the terminal little,
// and the pace follows what the server says, with no fixed floor.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/service.h"
#include "report/outage.h"
#include "server/send_rhythm.h"
#include "support/world.h"

namespace {

constexpr int64_t Second = 1000, Minute = 60 * Second;
constexpr int64_t PassSlack = 210;

std::string Karta(const std::string& url) {
    const size_t at = url.find("karta=") + 6;
    return url.substr(at, url.find('&', at) - at);
}

std::string EventLine(const std::string& karta, const std::string& time) {
    return "http://localhost/tarvenikplus/zapiszterm.php?karta=" + karta + "&ibutton=x&termcas=" + time +
           "&termdatum=2024-05-07&typ=1&kod=-1&typpr=-1";
}

std::string Time(int seconds) {
    char t[16];  // room for any int the compiler sees
    std::snprintf(t, sizeof t, "%02d:%02d:%02d", 6 + seconds / 3600, seconds / 60 % 60, seconds % 60);
    return t;
}

// A chip of 14 characters, by number.
std::string Chip(int n) {
    std::string chip = "chip" + std::to_string(n);
    chip.resize(14, 'x');
    return chip;
}

class Answers : public ::testing::Test {
protected:
    void SetUp() override {
        w.ConfigureFast();
        w.StartService();
        w.RunFor(6000);
        w.service->queue.Rhythm.Spread.seed(11);
    }
    size_t QueueFiles() const {
        const std::vector<std::string> names = ListFiles();
        return static_cast<size_t>(std::count_if(names.begin(), names.end(), [](const std::string& n) {
            return n.ends_with(".dat") || n == "send.tmp";
        }));
    }
    size_t RequestsSince(int64_t at) const {
        return static_cast<size_t>(std::count_if(w.server.Requests.begin(), w.server.Requests.end(),
                                                 [&](const RecordedRequest& r) { return r.At >= at; }));
    }
    World w{"2024-05-07 09:10:10"};
};

// An application that answers every request with its error page: one
// warning naming the page, the whole queue waits at a few requests a
// minute, its recovery is seen within 12 s and told once.
TEST_F(Answers, APageEveryEventGetsIsTheApplicationsTrouble) {
    bool down = true;
    w.server.Answer = [&](const std::string&) { return down ? std::string("Chyba: databaze\n") : std::string("--OK--\n"); };
    for (int i = 0; i < 300; ++i) WriteFile(std::to_string(1000 + i) + ".dat", EventLine("e" + std::to_string(i), Time(i)) + "\n");
    const int64_t start = w.clock.Ms();
    w.RunFor(15 * Minute);
    const size_t asked = RequestsSince(start);
    EXPECT_LE(asked, static_cast<size_t>(ThrottleBurst + 15 * Minute / ThrottleRefillMs + 2))
        << "a few a minute; one a pass would be 4,500";
    EXPECT_GE(asked, 15u * 4) << "still asked about its recovery";
    const auto warnings = w.notices.Only("<4>");
    ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
    EXPECT_EQ(warnings[0].rfind("<4>FAST: the application refuses every event: HTTP 200: Chyba: databaze; ", 0), 0u)
        << warnings[0];
    EXPECT_EQ(QueueFiles(), 300u);

    down = false;
    const int64_t recovered = w.clock.Ms();
    w.RunFor(3 * Minute);
    ASSERT_GT(RequestsSince(recovered), 0u);
    const auto first = std::find_if(w.server.Requests.begin(), w.server.Requests.end(),
                                    [&](const RecordedRequest& r) { return r.At >= recovered; });
    EXPECT_LE(first->At - recovered, 12 * Second) << "its recovery seen within 12 s";
    EXPECT_EQ(QueueFiles(), 0u);
    EXPECT_EQ(w.notices.Only("<4>").size(), 1u) << ::testing::PrintToString(w.notices.Only("<4>"));
    const auto notices = w.notices.Only("<5>");
    ASSERT_EQ(notices.size(), 1u) << ::testing::PrintToString(notices);
    EXPECT_EQ(notices[0].rfind("<5>FAST: the application confirms again after 15 min", 0), 0u) << notices[0];
    EXPECT_FALSE(w.service->queue.Rhythm.ApplicationTrouble);
}

// 200 events that the application refuses each on its own, each refused
// already, and chips every 20 s that it confirms at once: every chip goes
// at once, the
// refused ones cost a few requests a minute, and the operator hears of
// them in a line or two, not one each.
TEST_F(Answers, RefusedEventsBesideConfirmedOnesHoldNothingBack) {
    w.server.Answer = [](const std::string& url) {
        return Karta(url).starts_with("chip") ? std::string("--OK--\n") : std::string("Neznamy cip\n");
    };
    for (int i = 0; i < 200; ++i) WriteFile(std::to_string(1000 + i) + ".dat", EventLine("r" + std::to_string(i), Time(i)) + "\n");
    // Refused for half an hour: many have a rhythm of their own, and are due.
    w.RunFor(30 * Minute);
    ASSERT_GE(w.service->queue.Rhythm.Events.size(), 10u);
    const int64_t start = w.clock.Ms();
    std::vector<int64_t> presented;
    for (int i = 0; i < 30; ++i) {
        w.RunFor(20 * Second);
        presented.push_back(w.clock.Ms());
        w.PresentChip(Chip(i));
    }
    w.RunFor(20 * Second);
    for (int i = 0; i < 30; ++i) {
        const auto sent = std::find_if(w.server.Requests.begin(), w.server.Requests.end(),
                                       [&](const RecordedRequest& r) { return Karta(r.Url) == Chip(i); });
        ASSERT_NE(sent, w.server.Requests.end()) << i;
        EXPECT_LE(sent->At - presented[static_cast<size_t>(i)], 2 * Second) << "held back: chip " << i;
    }
    const size_t asked = RequestsSince(start);
    // Each chip's own try, and the throttle's twice the confirmations and allowance.
    EXPECT_LE(asked, static_cast<size_t>(30 + 30 * ThrottleK + ThrottleBurst + 10 * Minute / ThrottleRefillMs + 2))
        << "refusals cost the terminal about twice the confirmations";
    EXPECT_EQ(QueueFiles(), 200u);
    EXPECT_LE(w.notices.Only("<4>").size(), 3u) << ::testing::PrintToString(w.notices.Only("<4>"));
}

// One event refused for minutes among others confirmed: told once, when
// it has been refused for a while (its confirmation's closing line is its
// trail's, where a runtime directory keeps one).
TEST_F(Answers, AnEventsOwnRefusalIsToldOnceItHasLastedAndItsEndToo) {
    bool known = false;
    w.server.Answer = [&](const std::string& url) {
        return known || Karta(url) != "unknown" ? std::string("--OK--\n") : std::string("Neznamy cip\n");
    };
    WriteFile("1.dat", EventLine("unknown", "09:10:00") + "\n");
    for (int i = 0; i < 8; ++i) {
        w.PresentChip(Chip(i));
        w.RunFor(30 * Second);
    }
    EXPECT_EQ(w.notices.Only("<4>"), std::vector<std::string>{}) << "not at its first refusal";
    w.RunFor(RefusalToldAfterMs);
    const auto warnings = w.notices.Only("<4>");
    ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
    EXPECT_NE(warnings[0].find("FAST: the server refuses the event 2024-05-07 09:10:00"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find(": HTTP 200: Neznamy cip (since "), std::string::npos) << warnings[0];
    EXPECT_FALSE(w.service->queue.Rhythm.ApplicationTrouble) << "its refusals are its own";

    known = true;
    w.RunFor(EventRhythmBoundMs + PassSlack);
    EXPECT_EQ(QueueFiles(), 0u);
    EXPECT_EQ(w.notices.Only("<4>").size(), 1u) << "told once";
}

// A server that fails every other send: the confirmations raise the pace
// all the same, to far more than a floor's 9-12 events a minute.
TEST_F(Answers, EveryOtherSendConfirmedStillRaisesThePace) {
    int answers = 0;
    w.server.Reply = [&](const std::string&) {
        return ++answers % 2 == 0 ? FakeReply{500, "busy\n", 0} : FakeReply{200, "--OK--\n", 0};
    };
    for (int i = 0; i < 400; ++i) WriteFile(std::to_string(1000 + i) + ".dat", EventLine("e" + std::to_string(i), Time(i)) + "\n");
    w.RunFor(Minute);
    const size_t confirmed = 400 - QueueFiles();
    EXPECT_GE(confirmed, 100u) << "the pace rose";
    EXPECT_EQ(w.notices.Only("<4>"), std::vector<std::string>{}) << "never two failures in a row";
}

// After a restart, the oldest failed file refused at its try at once
// holds back none of the others.
TEST_F(Answers, ARestartsGuessedFailedFileHoldsNothingBack) {
    w.server.Answer = [](const std::string& url) {
        return Karta(url) == "old" ? std::string("Neznamy cip\n") : std::string("--OK--\n");
    };
    const auto aged = [](const std::string& name) {
        const struct timespec times[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 600, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, name.c_str(), times, 0), 0);
    };
    WriteFile("err1.dat", EventLine("old", "08:00:00") + "\n");
    aged("err1.dat");
    for (int i = 0; i < 19; ++i) {
        const std::string name = "err" + std::to_string(100 + i) + ".dat";
        WriteFile(name, EventLine("f" + std::to_string(i), Time(3600 + i)) + "\n");
        aged(name);
    }
    w.Restart();
    w.RunFor(8 * Second);
    EXPECT_EQ(QueueFiles(), 1u) << "all but the refused one went";
    w.RunFor(2 * Minute);
    for (const std::string& line : w.notices.Only("<5>"))
        EXPECT_EQ(line.find("of trouble (0 of 0 sends failed)"), std::string::npos) << line;
}

// A server that hangs: the first send that ends at its bound begins the
// outage's warning.
TEST_F(Answers, AHangingServerIsWarnedOfAtTheFirstTimeout) {
    w.server.DelayMs = 300 * 1000;
    w.server.Answer = [](const std::string&) { return std::string(); };
    w.PresentChip(Chip(1));
    w.RunFor(301 * Second);
    const auto warnings = w.notices.Only("<4>");
    ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(w.notices.Only("<"));
    EXPECT_EQ(warnings[0].rfind("<4>FAST: the server does not confirm", 0), 0u) << warnings[0];
}

// After a long outage, a 503 is a new answer: a new trouble, which waits
// from its own start, not the old trouble's minute.
TEST_F(Answers, ANewAnswerAfterAnOutageStartsANewTrouble) {
    int busy = 0;
    bool back = false;
    w.server.Reply = [&](const std::string&) {
        if (!back) return FakeReply{200, "", 0};
        return ++busy <= 1 ? FakeReply{503, "busy\n", 0} : FakeReply{200, "--OK--\n", 0};
    };
    WriteFile("1.dat", EventLine("a", "09:10:00") + "\n");
    w.RunFor(12 * Minute);
    back = true;
    const int64_t at = w.clock.Ms();
    w.RunFor(2 * Minute);
    std::vector<int64_t> tries;
    for (const RecordedRequest& r : w.server.Requests)
        if (r.At >= at) tries.push_back(r.At);
    ASSERT_EQ(tries.size(), 2u);
    EXPECT_LE(tries[1] - tries[0], TroubleBoundMs + PassSlack) << "waited the old trouble's bound";
}

// A server that takes one request in 20 s from this terminal and answers
// 503 to the rest: the pace settles below the old floor of 0.3 a second
// and most requests are confirmed.
TEST_F(Answers, A503PushesThePaceBelowAnyFixedFloor) {
    int64_t last = -Minute;
    int confirmed = 0, refused = 0;
    w.server.Reply = [&](const std::string&) {
        if (w.clock.Ms() - last >= 20 * Second) {
            last = w.clock.Ms();
            ++confirmed;
            return FakeReply{200, "--OK--\n", 0};
        }
        ++refused;
        return FakeReply{503, "busy\n", 0};
    };
    for (int i = 0; i < 400; ++i) WriteFile(std::to_string(1000 + i) + ".dat", EventLine("e" + std::to_string(i), Time(i)) + "\n");
    w.RunFor(10 * Minute);
    confirmed = refused = 0;
    w.RunFor(20 * Minute);
    EXPECT_GE(confirmed, 30) << "of 60 it would take";
    EXPECT_LE(refused, 5 * confirmed / 2) << "the pace settles near what the server takes; a floor of 0.3 a second "
                                             "would be refused five times for each confirmation";
    const SendRhythm& r = w.service->queue.Rhythm;
    EXPECT_GT(r.Rate, 0);
    EXPECT_LT(r.Rate, OutageEndRate);
}

// What holds the whole queue is one answer, naming the wait that ends last.
TEST(QueueHolds, OneAnswerNamesTheWaitThatHolds) {
    const int64_t now = 1000000;
    SendRhythm r;
    EXPECT_EQ(WhatHoldsTheQueue(r, now).Why, QueueWait::Nothing);
    r.NextTryMs = now + 5000;
    EXPECT_EQ(WhatHoldsTheQueue(r, now).Why, QueueWait::Trouble);
    r.ApplicationTrouble = true;
    EXPECT_EQ(WhatHoldsTheQueue(r, now).Why, QueueWait::ApplicationTrouble);
    EXPECT_EQ(WhatHoldsTheQueue(r, now).UntilMs, now + 5000);
    r.TryAtOnce = true;
    EXPECT_EQ(WhatHoldsTheQueue(r, now).Why, QueueWait::Nothing) << "a new event's try goes past it";
    r.TryAtOnce = false;
    r.RetryAfterUntilMs = now + 30000;
    EXPECT_EQ(WhatHoldsTheQueue(r, now).Why, QueueWait::RetryAfter);
    EXPECT_FALSE(QueueMaySend(r, now));

    // Spent tokens: the throttle holds until one comes back.
    SendRhythm spent;
    for (int i = 0; i < static_cast<int>(ThrottleBurst); ++i) NoteSendStarted(spent, now);
    spent.PaceNextMs = 0;
    const QueueHold hold = WhatHoldsTheQueue(spent, now);
    EXPECT_EQ(hold.Why, QueueWait::Throttle);
    EXPECT_GT(hold.UntilMs, now);
    EXPECT_LE(hold.UntilMs, now + ThrottleRefillMs + 1);
    EXPECT_TRUE(QueueMaySend(spent, hold.UntilMs));
    CountSendOutcome(spent, SendOutcome::Confirmed, "x", "", "", 0, now);
    spent.PaceNextMs = 0;
    EXPECT_EQ(WhatHoldsTheQueue(spent, now).Why, QueueWait::Nothing) << "a confirmation gives tokens back";
}

}  // namespace
