// What the operator hears, in simulated time: the status line follows the
// queue and the sends, warnings mark an outage once, its end and an hourly
// reminder, frame errors at most once a minute.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/errors.h"
#include "core/service.h"
#include "report/operator_report.h"
#include "support/world.h"

namespace {

using Texts = std::vector<std::string>;

class Report : public ::testing::Test {
protected:
    void StartFast() {
        w.ConfigureFast();
        w.StartService();
        w.server.Answer = [this](const std::string&) { return confirm ? std::string("--OK--\n") : std::string(); };
    }
    void Chips(int n) {
        for (int i = 0; i < n; ++i) {
            w.PresentChip(std::string(14, static_cast<char>('a' + i)));
            w.RunFor(1000);
        }
    }
    World w{"2024-05-07 07:58:10"};
    bool confirm = false;
};

TEST_F(Report, StatusFollowsTheQueueAndIsSentOnlyWhenItChanges) {
    StartFast();
    EXPECT_EQ(w.notices.Only("STATUS="), Texts{"STATUS=FAST: 0 waiting"});
    EXPECT_EQ(w.notices.Heard.back().What, "READY=1") << "ready after the first status";
    w.RunFor(2000);
    Chips(3);
    w.RunFor(60000);
    const Texts failing = w.notices.Only("STATUS=");
    ASSERT_FALSE(failing.empty());
    EXPECT_EQ(failing.back(), "STATUS=FAST: 3 waiting since 07:58:12; failing since 07:58:12: Connection refused");
    const size_t heard = w.notices.Heard.size();
    w.RunFor(120000);
    EXPECT_EQ(w.notices.Heard.size(), heard) << "every attempt fails alike: nothing new to say";
    EXPECT_GT(w.notices.Watchdogs, 900) << "one call a pass";

    confirm = true;
    w.RunPasses(3);
    const Texts status = w.notices.Only("STATUS=");
    EXPECT_EQ(status.back(), "STATUS=FAST: 0 waiting; confirmed 08:01:15");
    EXPECT_EQ(std::count(status.begin(), status.end(), "STATUS=FAST: 2 waiting since 07:58:12; confirmed 08:01:15"), 1);
}

TEST_F(Report, AnOutageIsOneWarningAHourlyReminderAndOneNotice) {
    w.server.DelayMs = 30000;  // a server that never answers: each attempt ends after 30 s
    StartFast();
    Chips(2);
    w.RunFor(2 * 3600 * 1000 + 120000);
    const Texts warnings = w.notices.Only("<4>");
    ASSERT_EQ(warnings.size(), 3u) << "the first failure and two reminders";
    EXPECT_EQ(warnings[0], "<4>FAST: the server does not confirm: Connection refused; 2 waiting since 07:58:10");
    EXPECT_EQ(warnings[1].substr(0, 52), "<4>FAST: the server has not confirmed since 07:58:40");
    EXPECT_NE(warnings[1].find("(1 h 0 min): Connection refused; 2 waiting since 07:58:10"), std::string::npos) << warnings[1];
    for (size_t i = 1; i < 3; ++i) {
        const auto& heard = w.notices.Heard;
        auto at = std::find_if(heard.begin(), heard.end(), [&](const Notice& n) { return n.What == warnings[i]; });
        auto before = std::find_if(heard.begin(), heard.end(), [&](const Notice& n) { return n.What == warnings[i - 1]; });
        EXPECT_GE(at->At - before->At, 3600 * 1000);
        EXPECT_LT(at->At - before->At, 3600 * 1000 + 60000);
    }
    confirm = true;
    w.RunFor(120000);
    EXPECT_EQ(w.notices.Only("<4>").size(), 3u);
    const Texts notices = w.notices.Only("<5>");
    ASSERT_EQ(notices.size(), 1u) << "once a minute has passed without a failure";
    EXPECT_EQ(notices[0].substr(0, 40), "<5>FAST: the server confirms again after");
    EXPECT_NE(notices[0].find(" of trouble (241 of 242 sends failed); 1 sent since, 1 waiting since 07:58:10"), std::string::npos)
        << notices[0];

    // A new failure after a confirmation is a new outage.
    confirm = false;
    Chips(1);
    w.RunFor(60000);
    EXPECT_EQ(w.notices.Only("<4>").size(), 4u);
}

// One event that the server never confirms, while it confirms the others
// of a backlog: no outage to tell while the two alternate.
TEST_F(Report, OneEventNeverConfirmedAmongOthersIsNoOutage) {
    WriteFile("err1.dat", "?karta=nevernevernever\n");
    for (int i = 0; i < 20; ++i) WriteFile(std::to_string(100 + i) + ".dat", "?karta=plain" + std::to_string(i) + "\n");
    StartFast();
    w.server.Answer = [](const std::string& url) {
        return url.find("never") == std::string::npos ? std::string("--OK--\n") : std::string("no\n");
    };
    w.RunFor(20000);
    EXPECT_GT(w.server.Requests.size(), 40u) << "the backlog went out beside the never-confirmed one";
    // Once only it is left, every send fails: that is told, once.
    const Texts warnings = w.notices.Only("<4>");
    ASSERT_LE(warnings.size(), 1u) << ::testing::PrintToString(warnings);
    if (!warnings.empty()) {
        EXPECT_NE(warnings[0].find("; 1 waiting since"), std::string::npos) << warnings[0];
    }
    EXPECT_EQ(w.notices.Only("<5>"), Texts{});
    EXPECT_NE(w.notices.Only("STATUS=").back().find("FAST: 1 waiting"), std::string::npos) << w.notices.Only("STATUS=").back();
}

// One confirmation amid failures is no end of the trouble; a new kind of
// reason is told once, as a notice.
TEST_F(Report, OneConfirmationAmidFailuresIsOneTroubleAndANewReasonIsANotice) {
    StartFast();
    Chips(3);
    w.RunFor(5000);
    int answers = 0;
    w.server.Answer = [&](const std::string&) { return ++answers == 1 ? std::string("--OK--\n") : std::string("busy\n"); };
    w.RunFor(120000);
    const Texts heard = w.notices.Only("<");
    ASSERT_EQ(heard.size(), 3u) << ::testing::PrintToString(heard);
    EXPECT_EQ(heard[0].substr(0, 3), "<6>");
    EXPECT_EQ(heard[1], "<4>FAST: the server does not confirm: Connection refused; 1 waiting since 07:58:10");
    EXPECT_EQ(heard[2], "<5>FAST: the sends fail otherwise now: HTTP 200: busy (before: Connection refused)");
    EXPECT_NE(w.notices.Only("STATUS=").back().find("FAST: 2 waiting since 07:58:10; failing since 07:58:10: HTTP 200: busy"),
              std::string::npos)
        << w.notices.Only("STATUS=").back();
}

TEST_F(Report, QueueFilesAtStartAreCountedOnce) {
    WriteFile("1.dat", "?karta=a\n");
    WriteFile("err2.dat", "?karta=b\n");
    WriteFile("send.tmp", "?karta=c\n");  // becomes a failed file at start
    WriteFile("notes.txt", "x\n");
    StartFast();
    ASSERT_GE(w.notices.Heard.size(), 2u);
    EXPECT_EQ(w.notices.Heard[0].What.substr(0, 3), "<6>");
    EXPECT_NE(w.notices.Heard[0].What.find("device port 2, server http://localhost/tarvenikplus/, FAST mode, 3 waiting since"),
              std::string::npos)
        << w.notices.Heard[0].What;
    EXPECT_EQ(w.notices.Heard[1].What.substr(0, 25), "STATUS=FAST: 3 waiting si");
}

TEST(ReportOnline, AFailedSubmissionNamesTheChipTimeAndReason) {
    World w("2024-05-07 08:00:00");
    w.ConfigureOnline();
    w.StartService();
    EXPECT_EQ(w.notices.Only("STATUS="), Texts{"STATUS=online"});
    w.RunFor(6000);
    w.PresentChip("abc\x01" "defghijklm");
    w.RunFor(8000);
    EXPECT_EQ(w.notices.Only("<4>"),
              Texts{"<4>online: the server did not record the event 2024-05-07 08:00:06 no kind chosen, chip lmjkhifgdec\\x01: "
                    "Connection refused"});
    w.server.Answer = [](const std::string&) { return std::string("<pre>\nObdobi\nFond: 1\nRozdil+: 2\nCelkem\n</pre>\n"); };
    w.PresentChip("abcdefghijklmn");
    w.RunFor(8000);
    EXPECT_EQ(w.notices.Only("<4>").size(), 1u);
    EXPECT_EQ(w.notices.Only("STATUS=").back(), "STATUS=online: last event 08:00:14 recorded");
}

TEST(ReportOnline, TheWatchdogHearsFromAWaitForTheServer) {
    World w("2024-05-07 08:00:00");
    w.ConfigureOnline();
    w.StartService();
    w.RunFor(6000);
    w.server.DelayMs = 20000;
    w.PresentChip("abcdefghijklmn");
    w.RunPasses(2);
    const long before = w.notices.Watchdogs;
    // The pass that submits waits 20 s for the reply; a second a call.
    w.RunPasses(1);
    EXPECT_GE(w.notices.Watchdogs - before, 19);
}

TEST(ReportFrames, AFrameErrorLineAtMostOnceAMinute) {
    World w("2024-05-07 08:00:00");
    w.ConfigureOnline();
    w.StartService();
    w.RunFor(6000);
    for (int i = 0; i < 36; ++i) {  // a broken frame every five seconds for three minutes
        w.Send("Z");
        w.RunFor(5000);
    }
    const auto& heard = w.notices.Heard;
    std::vector<int64_t> at;
    for (const Notice& n : heard)
        if (n.What.find("frame") != std::string::npos) at.push_back(n.At);
    ASSERT_GE(at.size(), 3u);
    ASSERT_LE(at.size(), 4u);
    for (size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 60000);
    EXPECT_EQ(w.notices.Only("<6>a frame")[0], "<6>a frame from the terminal came incomplete");
    EXPECT_NE(w.notices.Only("<6>a frame")[1].find("; 11 more since the last line"), std::string::npos)
        << w.notices.Only("<6>a frame")[1];
}

TEST(ReportFrames, NothingIsComposedWithoutAJournal) {
    World w("2024-05-07 08:00:00");
    w.notices.JournalOn = false;
    w.ConfigureOnline();
    w.StartService();
    w.RunFor(6000);
    w.Send("Z");
    w.PresentChip("abcdefghijklmn");
    w.RunFor(20000);
    EXPECT_EQ(w.notices.Only("<"), Texts{});
    EXPECT_EQ(w.notices.Only("READY=1").size(), 1u);
}

TEST(ReplyFailures, TheReasonOfAReplyThatDidNotDo) {
    const struct {
        long status;
        std::string failure, body, reason;
    } cases[] = {
        {0, "Failed to connect to 127.0.0.1 port 9: Connection refused", "", "Failed to connect to 127.0.0.1 port 9: Connection refused"},
        {0, "", "", "no reply"},
        {500, "", "Internal error\r\nmore", "HTTP 500: Internal error"},
        {200, "", "", "HTTP 200: "},
        {200, "", "a\x1b[2Jb\n", "HTTP 200: a\\x1B[2Jb"},
        {200, "Failure writing output", std::string(300, 'x'), "HTTP 200: " + std::string(100, 'x')},
    };
    for (const auto& c : cases) EXPECT_EQ(ReplyFailure(c.status, c.failure, c.body), c.reason) << c.body;
    EXPECT_EQ(DurationText(59999), "59 s");
    EXPECT_EQ(DurationText(723000), "12 min 3 s");
    EXPECT_EQ(DurationText(7500000), "2 h 5 min");
}

}  // namespace
