// What the operator hears, in simulated time: the status line follows the
// queue and the sends, warnings mark an outage once, its end and an hourly
// reminder, frame errors at most once a minute.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/absence_labels.h"
#include "core/errors.h"
#include "core/service.h"
#include "report/at_the_end.h"
#include "report/event_words.h"
#include "report/outage.h"
#include "report/status.h"
#include "terminal/open_terminal.h"
#include "support/world.h"

namespace {

using Texts = std::vector<std::string>;

class Report : public ::testing::Test {
protected:
    void StartFast() {
        w.ConfigureFast();
        w.StartService();
        w.service->queue.Rhythm.EveryPass = true;  // the outage's figures at one try a pass
        w.server.Answer = [this](const std::string&) { return confirm ? std::string("--OK--\n") : std::string(); };
    }
    void Chips(int n) {
        for (int i = 0; i < n; ++i) {
            w.PresentChip(std::string(14, static_cast<char>('a' + i)));
            w.RunFor(1000);
        }
    }
    // The identity of chip a's event: its queue line's, the request without the FAST mark.
    std::string FirstId() const {
        const std::string& url = w.server.Requests.front().Url;
        return EventId(url.substr(0, url.rfind("&terfast=1")));
    }
    World w{"2024-05-07 07:58:10"};
    bool confirm = false;
};

TEST_F(Report, StatusFollowsTheQueueAndIsSentOnlyWhenItChanges) {
    StartFast();
    EXPECT_EQ(w.notices.Only("STATUS="), Texts{"STATUS=" + Unheard + "FAST: 0 waiting"});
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
    // Until the trouble is declared over, a minute later.
    EXPECT_EQ(status.back().rfind("STATUS=FAST: 0 waiting; confirmed again at 08:01:15; ", 0), 0u) << status.back();
    EXPECT_NE(status.back().find(" sends failed in the last 10 min"), std::string::npos) << status.back();
    EXPECT_EQ(std::count_if(status.begin(), status.end(),
                            [](const std::string& t) {
                                return t.rfind("STATUS=FAST: 2 waiting since 07:58:13; confirmed again at 08:01:15", 0) == 0;
                            }),
              1);
    w.RunFor(61000);
    // The failures of the last ten minutes stay told for those ten minutes.
    EXPECT_TRUE(w.notices.Only("STATUS=").back().starts_with("STATUS=FAST: 0 waiting; confirmed 08:01:15; "));
    EXPECT_TRUE(w.notices.Only("STATUS=").back().ends_with(" sends failed in the last 10 min"));
    w.RunFor(10 * 60000);
    EXPECT_EQ(w.notices.Only("STATUS=").back(), "STATUS=FAST: 0 waiting; confirmed 08:01:15");
}

// A server that fails now and then: the status says so while failures are
// in the last ten minutes, and no more once they have left it.
TEST_F(Report, SendsThatFailNowAndThenAreToldInTheStatus) {
    StartFast();
    int answers = 0;
    // Every third send fails, and is sent again: six events, eight sends; never
    // two failures in a row, so no outage is declared.
    w.server.Reply = [&](const std::string&) { return ++answers % 3 == 0 ? FakeReply{500, "no\n"} : FakeReply{200, "--OK--\n"}; };
    for (int i = 0; i < 6; ++i) {
        Chips(1);
        w.RunFor(20000);
    }
    EXPECT_EQ(w.notices.Only("<4>"), Texts{});
    const std::string last = w.notices.Only("STATUS=").back();
    EXPECT_TRUE(last.starts_with("STATUS=FAST: 0 waiting; confirmed ")) << last;
    EXPECT_TRUE(last.ends_with("; 2 of 8 sends failed in the last 10 min")) << last;
    w.RunFor(11 * 60000);
    EXPECT_EQ(w.notices.Only("STATUS=").back().find(" failed"), std::string::npos) << w.notices.Only("STATUS=").back();
}

// A failure is told for ten minutes exactly: from its second to the same
// second ten minutes on, when the status drops it at once.
TEST_F(Report, AFailureLeavesTheStatusTenMinutesAfterItsSecond) {
    StartFast();
    bool failed = false;
    w.server.Reply = [&](const std::string&) {
        if (failed) return FakeReply{200, "--OK--\n"};
        failed = true;
        return FakeReply{500, "no\n"};
    };
    Chips(1);
    ASSERT_EQ(w.server.Requests.size(), 2u);
    const int64_t edge = (w.server.Requests[0].At / 1000 + 600) * 1000;
    EXPECT_TRUE(w.notices.Only("STATUS=").back().ends_with("; 1 of 2 sends failed in the last 10 min"))
        << w.notices.Only("STATUS=").back();
    w.RunFor(edge + 5000 - w.clock.Ms());
    const Notice* told = nullptr;
    const Notice* dropped = nullptr;
    for (const Notice& n : w.notices.Heard) {
        if (!n.What.starts_with("STATUS=") || n.At <= w.server.Requests[0].At) continue;
        if (n.What.find(" failed in the last 10 min") != std::string::npos) told = &n;
        else if (dropped == nullptr) dropped = &n;
    }
    ASSERT_NE(told, nullptr);
    ASSERT_NE(dropped, nullptr);
    EXPECT_LT(told->At, edge);
    EXPECT_GE(dropped->At, edge) << dropped->What;
    EXPECT_LE(dropped->At, edge + 2 * 200) << dropped->What;
    EXPECT_EQ(dropped->What.find("failed"), std::string::npos) << dropped->What;

    // Ten minutes and more without a pass (a long wait) right after a
    // failure in that second: all of it is gone at the next pass.
    for (const int64_t gap : {600000, 601000, 3600000}) {
        SCOPED_TRACE(gap);
        failed = false;
        w.PresentChip("bbbbbbbbbbbbbb");
        const size_t before = w.server.Requests.size();
        for (int i = 0; i < 20 && w.server.Requests.size() == before; ++i) w.RunPasses(1);
        ASSERT_EQ(w.server.Requests.size(), before + 1);
        w.clock.Set(w.server.Requests.back().At / 1000 * 1000 + gap);
        w.RunPasses(3);
        EXPECT_EQ(w.notices.Only("STATUS=").back().find("failed"), std::string::npos) << w.notices.Only("STATUS=").back();
    }
}

TEST_F(Report, AnOutageIsOneWarningAHourlyReminderAndOneNotice) {
    w.server.DelayMs = 30000;  // a server that never answers: each attempt ends after 30 s
    StartFast();
    Chips(2);
    w.RunFor(2 * 3600 * 1000 + 120000);
    const Texts warnings = w.notices.Only("<4>");
    ASSERT_EQ(warnings.size(), 3u) << "the first failure and two reminders";
    EXPECT_EQ(warnings[0], "<4>FAST: the server does not confirm the event 2024-05-07 07:58:10 no kind chosen, chip aaaaaaaaaaaa "
                           "(karta aaaaaaaaaaaaaa), id " + FirstId() + ": Connection refused; 2 waiting since 07:58:10");
    // Dated from the start of the first send that waited for nothing,
    // whose end began the outage.
    EXPECT_EQ(warnings[1].substr(0, 52), "<4>FAST: the server has not confirmed since 07:58:10");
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
    EXPECT_NE(notices[0].find(" of trouble (241 of 242 sends failed); 1 sent since, 1 waiting since 07:58:11"), std::string::npos)
        << notices[0];

    // A new failure after a confirmation is a new outage.
    confirm = false;
    Chips(1);
    w.RunFor(60000);
    EXPECT_EQ(w.notices.Only("<4>").size(), 4u);
}

// One event the application refuses, while it confirms the others of a
// backlog: told as that event's, apart from the server's trouble; an outage
// that begins meanwhile is warned of as an outage, dated from its own first
// failure, and ends with its own length.
TEST_F(Report, AnEventTheApplicationRefusesIsNoOutage) {
    WriteFile("err1.dat", "?karta=nevernevernever\n");
    for (int i = 0; i < 20; ++i) WriteFile(std::to_string(100 + i) + ".dat", "?karta=plain" + std::to_string(i) + "\n");
    StartFast();
    w.service->queue.Rhythm.EveryPass = false;
    bool up = true;
    w.server.Answer = [&](const std::string& url) {
        if (!up) return std::string();
        return url.find("never") == std::string::npos ? std::string("--OK--\n") : std::string("Neznamy cip\n");
    };
    w.RunFor(20000);
    const auto never = std::count_if(w.server.Requests.begin(), w.server.Requests.end(),
                                     [](const RecordedRequest& r) { return r.Url.find("never") != std::string::npos; });
    EXPECT_EQ(w.server.Requests.size() - never, 20u) << "the backlog went out beside the refused one";
    EXPECT_LE(never, 12) << "which waits for its own rhythm";
    EXPECT_EQ(w.notices.Only("<4>"), Texts{}) << "told once it has been refused for a while";
    w.RunFor(RefusalToldAfterMs);
    Texts warnings = w.notices.Only("<4>");
    ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
    EXPECT_NE(warnings[0].find("FAST: the server refuses the event (no date) (no time) no kind chosen, chip  (karta nevernevernever), id " +
                               EventId("?karta=nevernevernever") + ": HTTP 200: Neznamy cip (since 07:58:"),
              std::string::npos)
        << "it names the event it cannot send: " << warnings[0];
    EXPECT_NE(warnings[0].find(": HTTP 200: Neznamy cip (since "), std::string::npos) << warnings[0];
    const std::string refused = w.notices.Only("STATUS=").back();
    EXPECT_TRUE(std::regex_search(refused, std::regex("^STATUS=(nothing heard from the terminal on port 2 yet; )?FAST: 1 waiting since .*; 1 event refused by the server since "
                                                      "07:58:1\\d(; next try at [0-9:]+ \\(a refused event's own rhythm\\))?; confirmed (again at )?07:58:\\d\\d; "
                                                      "\\d+ of \\d+ sends refused in the last 10 min$")))
        << refused;
    EXPECT_EQ(w.notices.Only("<5>"), Texts{});

    // The server goes away for 20 minutes, once the trouble the failed
    // file showed at start is over.
    w.RunFor(60000);
    up = false;
    const std::string outageStart = w.Now().substr(0, 8);
    w.RunFor(20 * 60000);
    warnings = w.notices.Only("<4>");
    ASSERT_EQ(warnings.size(), 2u) << ::testing::PrintToString(warnings);
    EXPECT_NE(warnings[1].find("FAST: the server does not confirm"), std::string::npos) << warnings[1];
    const std::string failing = w.notices.Only("STATUS=").back();
    EXPECT_NE(failing.find("; 1 event refused by the server since 07:58:1"), std::string::npos) << failing;
    // Its own first failure: the first send after the server went.
    const size_t since = failing.find("; failing since ");
    ASSERT_NE(since, std::string::npos) << failing;
    EXPECT_GE(failing.substr(since + 16, 8), outageStart) << failing;
    EXPECT_LE(failing.substr(since + 16, 8), "08:09:31") << failing << " (within its own rhythm's bound)";
    up = true;
    w.RunFor(3 * 60000);
    const Texts notices = w.notices.Only("<5>");
    ASSERT_FALSE(notices.empty()) << ::testing::PrintToString(w.notices.Only("<"));
    EXPECT_TRUE(std::regex_search(notices.back(), std::regex("confirms again after (1[5-9]|20) min .* of trouble"))) << notices.back();
}

// One confirmation amid failures is no end of the trouble; a new kind of
// reason is told once, as a notice.
TEST_F(Report, OneConfirmationAmidFailuresIsOneTroubleAndANewReasonIsANotice) {
    StartFast();
    Chips(3);
    w.RunFor(5000);
    int answers = 0;
    w.server.Reply = [&](const std::string&) { return ++answers == 1 ? FakeReply{200, "--OK--\n"} : FakeReply{500, "busy\n"}; };
    w.RunFor(120000);
    const Texts heard = w.notices.Only("<");
    ASSERT_EQ(heard.size(), 3u) << ::testing::PrintToString(heard);
    EXPECT_EQ(heard[0].substr(0, 3), "<6>");
    EXPECT_EQ(heard[1], "<4>FAST: the server does not confirm the event 2024-05-07 07:58:10 no kind chosen, chip aaaaaaaaaaaa "
                        "(karta aaaaaaaaaaaaaa), id " + FirstId() + ": Connection refused; 1 waiting since 07:58:10");
    EXPECT_EQ(heard[2], "<5>FAST: the sends fail otherwise now: HTTP 500: busy (before: Connection refused)");
    EXPECT_NE(w.notices.Only("STATUS=").back().find("FAST: 2 waiting since 07:58:11; failing since 07:58:10: HTTP 500: busy"),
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
    EXPECT_EQ(w.notices.Heard[1].What.substr(0, 25 + Unheard.size()), "STATUS=" + Unheard + "FAST: 3 waiting si");
}

TEST(ReportOnline, AFailedSubmissionNamesTheChipTimeAndReason) {
    World w("2024-05-07 08:00:00");
    w.ConfigureOnline();
    w.StartService();
    EXPECT_EQ(w.notices.Only("STATUS="), Texts{"STATUS=" + Unheard + "online"});
    w.RunFor(6000);
    w.PresentChip("abc\x01" "defghijklm");
    w.RunFor(8000);
    // Its identity: its request's, with its log line's time and date as a FAST line carries them.
    ASSERT_EQ(w.server.Requests.size(), 1u);
    const std::string id = EventId(w.server.Requests[0].Url + "&termcas=08:00:06&termdatum=2024-05-07");
    EXPECT_EQ(w.notices.Only("<4>"),
              Texts{"<4>online: the server did not record the event 2024-05-07 08:00:06 no kind chosen, chip lmjkhifgdec\\x01 (karta abc\\x01defghijklm), "
                    "id " + id + ": Connection refused"});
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

namespace {

using Texts = std::vector<std::string>;

std::string Cwd() {
    char buffer[4096];
    return ::getcwd(buffer, sizeof buffer) != nullptr ? buffer : "";
}

// A file's modification time set to a simulated moment of the local clock.
void SetFileTime(const std::string& name, const std::string& when) {
    const int64_t ms = ParseTime(when);
    const std::time_t utc = static_cast<std::time_t>(ms / 1000);
    tm local{};
    ::gmtime_r(&utc, &local);
    local.tm_isdst = -1;
    const std::time_t t = ::mktime(&local);
    const timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, name.c_str(), times, 0), 0);
}

// The kind of each event as the display named it, in the line of an event
// that the server did not record.
TEST(EventNames, EachKindAsTheDisplayNamedIt) {
    const struct {
        std::vector<uint8_t> keys;
        std::string kind;
    } cases[] = {
        {{0x0A}, "arrival"},
        {{0x0B}, "departure"},
        {{0x0A, 0x0E, 3}, "arrival, work type 3"},
        {{0x0B, 2, 5}, "departure, code 25"},
        {{0x0C, 4}, "work-type change to 4"},
        {{0x0D, 1, 2}, "all-day absence, code 12"},
        {{0x0D, 0x0D, 3, 1, 0, 5}, "absence from 31.05.2024, code 0"},
        {{4, 2}, "interruption, code 42"},
        {{}, "no kind chosen"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        World w("2024-05-07 08:00:00");
        w.ConfigureOnline();
        w.StartService();
        w.RunFor(6000);
        for (uint8_t key : c.keys) {
            w.PressKeyCode(key);
            w.RunFor(600);
        }
        w.PresentChip("abcdefghijklmn");
        w.RunFor(8000);
        const Texts warnings = w.notices.Only("<4>");
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].substr(0, 60), "<4>online: the server did not record the event 2024-05-07 08");
        ASSERT_FALSE(w.server.Requests.empty());
        const std::string id = EventId(w.server.Requests.back().Url + "&termcas=" + warnings[0].substr(58, 8) + "&termdatum=2024-05-07");
        EXPECT_NE(warnings[0].find(" " + c.kind + ", chip mnklijghefcd (karta abcdefghijklmn), id " + id + ": Connection refused"),
                  std::string::npos)
            << warnings[0];
    }
}

// Every lost event named, each with what it takes to enter it by hand, in
// few enough lines for the journal's rate limit: one a line for the first
// hundred, then several a line.
TEST(EventNames, LostEventsAtAStopAreEachNamedInFewLines) {
    for (const size_t n : {size_t{1}, size_t{150}, size_t{10000}}) {
        SCOPED_TRACE(n);
        World w("2024-05-07 08:00:00");
        w.ConfigureFast();
        w.StartService();
        std::deque<HeldEvent> events;
        std::vector<const HeldEvent*> unwritten;
        for (size_t i = 0; i < n; ++i)
            events.push_back({"?karta=k" + std::to_string(i) + "&ibutton=chip" + std::to_string(i) +
                              "&termcas=08:00:00&termdatum=2024-05-07&typ=1&kod=-1&typpr=-1",
                              "arrival"});
        for (const HeldEvent& e : events) unwritten.push_back(&e);
        const size_t before = w.notices.Heard.size();
        ReportHeldEventsAtStop(*w.service, n + 2, unwritten);
        Texts lines;
        for (size_t i = before; i < w.notices.Heard.size(); ++i) lines.push_back(w.notices.Heard[i].What);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], "<4>stopping: " + std::to_string(n) + " of " + std::to_string(n + 2) +
                                " held events could not be written to the disk and " + (n == 1 ? "is" : "are") + " lost:");
        const size_t expected = 1 + std::min(n, LostOneALine) + (n > LostOneALine ? (n - LostOneALine + LostPerLine - 1) / LostPerLine : 0);
        EXPECT_EQ(lines.size(), expected);
        EXPECT_LE(lines.size(), 1000u) << "far below 10,000 lines in 30 s";
        std::string all;
        for (const std::string& l : lines) all += l + "\n";
        for (size_t i = 0; i < n; i += (n > 200 ? 97 : 1)) {
            const std::string name = "2024-05-07 08:00:00 arrival, chip chip" + std::to_string(i) + " (karta k" + std::to_string(i) +
                                     "), id " + EventId(events[i].Line);
            EXPECT_NE(all.find(name + ";"), all.find(name + "\n")) << name;
        }
        if (n > LostOneALine) {
            EXPECT_EQ(lines[LostOneALine + 1].rfind("<4>lost: 2024-05-07 08:00:00 arrival, chip chip100 (karta k100), id " +
                                                        EventId(events[100].Line) + "; 2024",
                                                    0),
                      0u)
                << lines[LostOneALine + 1];
        }
    }
}

// Without a journal the lines of unrecorded and lost events still reach a
// person; the others are not composed. One run, the chip inside a broken
// frame or after it.
TEST(EventNames, WithoutAJournalOnlyTheLinesOfEventsAreWritten) {
    const struct {
        const char* what;
        int chipAfterMs;
        size_t lines;
    } cases[] = {
        {"the chip inside a broken frame: no event, nothing composed", 0, 0},
        {"a broken frame, then an event the server did not record: its line", 6000, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        World w("2024-05-07 08:00:00");
        w.notices.JournalOn = false;
        w.ConfigureOnline();
        w.StartService();
        w.RunFor(6000);
        w.Send("Z");
        if (c.chipAfterMs > 0) w.RunFor(c.chipAfterMs);
        w.PresentChip("abcdefghijklmn");
        w.RunFor(20000);
        const Texts lines = w.notices.Only("<");
        ASSERT_EQ(lines.size(), c.lines) << ::testing::PrintToString(lines);
        if (!lines.empty()) {
            EXPECT_EQ(lines[0].substr(0, 47), "<4>online: the server did not record the event ");
        }
        EXPECT_EQ(w.notices.Only("READY=1").size(), 1u);
    }
}

// Stored query lines named as the journal names their events: both numbers
// decoded, a missing or broken field as the service would send it.
TEST(EventNames, QueueLinesAsTheJournalNamesThem) {
    AbsenceLabels labels;
    labels.LabelsLoaded = 1;
    labels.Entry[5] = "Nemoc";
    const struct {
        std::string line, named;
    } cases[] = {
        {"http://x/zapiszterm.php?karta=01A2B3C4D5E6F7&ibutton=F7E6D5C4B3A2&termcas=08:00:06&termdatum=2024-05-07&typ=1&kod=-1&typpr=-1",
         "2024-05-07 08:00:06 arrival, chip F7E6D5C4B3A2 (karta 01A2B3C4D5E6F7)"},
        {"?karta=a%20b%01&ibutton=%7e&termcas=07:00:00&termdatum=2024-05-06&typ=4&kod=5&typpr=-1&httphost=h",
         "2024-05-06 07:00:00 all-day absence, code 5 (Nemoc), chip ~ (karta a b\\x01)"},
        {"?karta=k&ibutton=i&termcas=07:00:00&termdatum=2024-05-06&typ=5&kod=0&typpr=-1&datumod=31.05.2024",
         "2024-05-06 07:00:00 absence from 31.05.2024, code 0, chip i (karta k)"},
        {"?karta=k&ibutton=i&typ=x2&kod=&typpr=3", "(no date) (no time) no kind chosen, work type 3, chip i (karta k)"},
        {"", "(no date) (no time) no kind chosen, chip  (karta )"},
        {"?karta=k&ibutton=i&termcas=07:00:00&termdatum=2024-05-06&typ=9&kod=-1&typpr=-1",
         "2024-05-06 07:00:00 unknown kind 9, chip i (karta k)"},
        {"?karta=k&ibutton=i&termcas=07:00:00&termdatum=2024-05-06&typ=0&kod=5&typpr=-1",
         "2024-05-06 07:00:00 unknown kind 0, code 5 (Nemoc), chip i (karta k)"},
    };
    for (const auto& c : cases) EXPECT_EQ(EventLine(EventOfQuery(c.line, labels)), c.named + ", id " + EventId(c.line)) << c.line;
}

// A parameter is read from its own field: not from one whose name only
// begins or ends alike, nor from a value that holds its name.
TEST(EventNames, AParameterIsReadFromItsOwnField) {
    const struct {
        const char* Line;
        const char* Karta;
    } cases[] = {
        {"http://x/zapiszterm.php?karta=01A2&ibutton=F7", "01A2"},
        {"?xkarta=bad&karta=good", "good"},
        {"?kartax=bad&karta=good", "good"},
        {"?ibutton=karta=bad&karta=good", "good"},
        {"?karta=a%20b&typ=1", "a b"},
        {"?karta=&typ=1", ""},
        {"?kart=bad&typ=1", ""},
        {"karta=first", "first"},
    };
    for (const auto& c : cases) EXPECT_EQ(QueryParameter(c.Line, "karta"), c.Karta) << c.Line;
}

// One event has one identity in every line that names it, whatever its
// state; two events have two. An online event's comes with its log line's
// date and time, so one chip's arrivals on two days differ.
TEST(EventNames, OneIdentityThroughEveryState) {
    const std::string query = "?karta=01A2B3C4D5E6F7&ibutton=F7E6D5C4B3A2&termcas=08:00:06&termdatum=2024-05-07&typ=1&kod=-1&typpr=-1";
    const std::string next = "?karta=01A2B3C4D5E6F7&ibutton=F7E6D5C4B3A2&termcas=08:00:06&termdatum=2024-05-08&typ=1&kod=-1&typpr=-1";
    const std::string online = "http://x/zapiszterm.php?karta=01A2B3C4D5E6F7&ibutton=F7E6D5C4B3A2&typ=1&kod=-1&typpr=-1";
    ClockReading day1, day2;
    day1.Year = day2.Year = 2024;
    day1.Month = day2.Month = 5;
    day1.Day = 7;
    day2.Day = 8;
    day1.Hour = day2.Hour = 8;
    day1.Second = day2.Second = 6;
    World w("2024-05-07 08:00:00");
    w.ConfigureFast();
    w.StartService();
    AbsenceLabels labels;
    // The lines of one state each: the failure warning, and the lost line at a stop.
    auto warned = [&](const std::string& line) {
        w.notices.Heard.clear();
        w.service->report = OperatorReport{};
        ReportFailed(*w.service, "Connection refused", line);
        ReportFailed(*w.service, "Connection refused", line);
        const Texts warnings = w.notices.Only("<4>FAST: the server does not confirm the event ");
        return warnings.size() == 1 ? warnings[0] : "";
    };
    auto lost = [&](const std::string& line) {
        w.notices.Heard.clear();
        const HeldEvent held{line, "arrival", 1};
        ReportHeldEventsAtStop(*w.service, 1, {&held});
        const Texts lines = w.notices.Only("<4>lost: ");
        return lines.size() == 1 ? lines[0] : "";
    };
    const struct {
        const char* state;
        std::string line;
        bool same;  // as the first event's
    } cases[] = {
        {"the queue line", EventLine(EventOfQuery(query, labels)), true},
        {"after an address change", EventLine(EventOfQuery("http://other:8080/t/zapiszterm.php" + query, labels)), true},
        {"the line with its end of line", EventLine(EventOfQuery(query + "\n", labels)), true},
        {"held, lost at a stop", lost(query), true},
        {"the failure warning", warned(query), true},
        {"the next day's event", EventLine(EventOfQuery(next, labels)), false},
        {"the next day's, lost at a stop", lost(next), false},
        {"online, at its log line's time", EventLine(EventOfQuery(online, labels, day1)), false},
    };
    const std::regex id(", id ([0-9a-f]{10})(:|$)");
    auto idOf = [&](const std::string& line) {
        std::smatch m;
        return std::regex_search(line, m, id) ? m[1].str() : "";
    };
    const std::string first = EventId(query);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        ASSERT_EQ(idOf(c.line).size(), 10u) << c.line;
        EXPECT_EQ(idOf(c.line) == first, c.same) << c.line;
    }
    EXPECT_EQ(idOf(lost(next)), EventId(next));
    const EventNames a = EventOfQuery(online, labels, day1), b = EventOfQuery(online, labels, day2);
    EXPECT_EQ(EventLine(a).substr(0, 20), "2024-05-07 08:00:06 ");
    EXPECT_EQ(a.Id, EventId(online + "&termcas=08:00:06&termdatum=2024-05-07"));
    EXPECT_NE(a.Id, b.Id) << "one chip's arrivals on two days";
}

TEST(Reasons, TheirKindWithoutTheChangingParts) {
    const struct {
        std::string a, b;
        bool same;
    } cases[] = {
        {"Failed to connect to 127.0.0.1 port 9 after 0 ms: Connection refused",
         "Failed to connect to 127.0.0.1 port 9 after 1012 ms: Connection refused", true},
        {"Operation timed out after 30001 milliseconds with 0 bytes received",
         "Operation timed out after 30002 milliseconds with 12 bytes received", true},
        {"HTTP 500: Internal error at 08:00:01", "HTTP 500: Internal error at 08:00:02", true},
        {"HTTP 500: Internal error", "HTTP 502: Bad gateway", false},
        {"Failed to connect to 127.0.0.1 port 9 after 0 ms: Connection refused", "HTTP 500: x", false},
        {"HTTP 200: busy", "HTTP 200: ", true},
    };
    for (const auto& c : cases) EXPECT_EQ(ReasonKind(c.a) == ReasonKind(c.b), c.same) << c.a << " / " << c.b;
}

// A server that confirms every third send: one warning, no notice while it
// lasts, a status at most once a second, and one notice with the share of
// failed sends after a minute without a failure.
TEST(Flapping, AServerThatConfirmsSomeSendsIsOnePeriodOfTrouble) {
    World w("2024-05-07 08:00:00");
    for (int i = 0; i < 400; ++i) WriteFile(std::to_string(1000 + i) + ".dat", "?karta=plain" + std::to_string(i) + "\n");
    w.ConfigureFast();
    w.StartService();
    int answers = 0;
    bool flapping = true;
    w.server.Reply = [&](const std::string&) {
        return !flapping || ++answers % 3 == 0 ? FakeReply{200, "--OK--\n"} : FakeReply{503, "overloaded\n"};
    };
    const int64_t start = w.clock.Ms();
    w.RunFor(30000);
    // Two 503s for each confirmation: each halves the pace, and the
    // throttle holds the requests near twice the confirmations.
    EXPECT_GT(w.server.Requests.size(), 6u) << "the queue goes on";
    EXPECT_LT(w.server.Requests.size(), 140u) << "at a pace that spares the server";
    EXPECT_EQ(w.notices.Only("<4>").size(), 1u) << ::testing::PrintToString(w.notices.Only("<"));
    EXPECT_EQ(w.notices.Only("<5>"), Texts{});
    std::vector<int64_t> at;
    for (const Notice& n : w.notices.Heard)
        if (n.What.rfind("STATUS=", 0) == 0 && n.At > start) at.push_back(n.At);
    EXPECT_GE(at.size(), 4u) << "the status follows the drain";
    for (size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 1000) << i;

    flapping = false;
    w.RunFor(10000);
    EXPECT_EQ(w.notices.Only("<5>"), Texts{}) << "not yet a minute without a failure";
    // The drain's pace after the trouble grows with confirmations: the rest
    // of the 400 goes within about two minutes, the status looked at after four.
    w.RunFor(240000);
    const Texts notices = w.notices.Only("<5>");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find(" of trouble ("), std::string::npos) << notices[0];
    EXPECT_NE(notices[0].find(" sends failed); "), std::string::npos) << notices[0];
    EXPECT_EQ(w.notices.Only("<4>").size(), 1u);
    EXPECT_EQ(w.notices.Only("STATUS=").back().substr(0, 25 + Unheard.size()), "STATUS=" + Unheard + "FAST: 0 waiting; c")
        << w.notices.Only("STATUS=").back();
}

// The local time zone for one case, put back after it.
class LocalZone {
public:
    explicit LocalZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        had_ = std::getenv("TZ") != nullptr;
        if (zone != nullptr) ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~LocalZone() {
        if (had_) ::setenv("TZ", old_.c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::string old_;
    bool had_ = false;
};

// Times of another day carry their date; the trouble that began before a
// restart is dated from the oldest failed file, and its end tells its true
// length, also across a change of the local offset.
TEST(Restarts, TheOutageStartComesFromTheFailedFiles) {
    const char* central = "CET-1CEST,M3.5.0,M10.5.0/3";
    const struct {
        const char* what;
        const char* zone;  // nullptr: as the tests run
        std::string now, failed, failedLater, waiting, status, length;
    } cases[] = {
        {"the day before", nullptr, "2024-05-07 08:00:00", "2024-05-06 17:30:00", "2024-05-06 18:00:00",
         "2024-05-06 17:00:00", "FAST: 3 waiting since 2024-05-06 17:00:00; failing since 2024-05-06 17:30:00",
         "14 h 30 min"},
        {"across the spring change", central, "2024-03-31 03:30:00", "2024-03-31 01:30:00", "2024-03-31 01:40:00",
         "2024-03-31 01:00:00", "FAST: 3 waiting since 01:00:00; failing since 01:30:00", "1 h 0 min"},
        {"across the autumn change", central, "2024-10-27 03:30:00", "2024-10-27 01:30:00", "2024-10-27 01:40:00",
         "2024-10-27 01:00:00", "FAST: 3 waiting since 01:00:00; failing since 01:30:00", "3 h 0 min"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LocalZone zone(c.zone);
        World w(c.now);
        WriteFile("err1.dat", "?karta=a\n");
        WriteFile("err2.dat", "?karta=b\n");
        WriteFile("5.dat", "?karta=c\n");
        SetFileTime("err1.dat", c.failed);
        SetFileTime("err2.dat", c.failedLater);
        SetFileTime("5.dat", c.waiting);
        w.ConfigureFast();
        w.StartService();
        EXPECT_EQ(w.notices.Only("STATUS=")[0], "STATUS=" + Unheard + c.status);
        w.RunFor(5000);
        // The trouble's wait is told with its end.
        EXPECT_TRUE(std::regex_match(w.notices.Only("STATUS=").back(),
                                     std::regex("STATUS=" + Unheard + c.status +
                                                ": Connection refused; next try within [0-9]+ s \\(the server's trouble\\)")))
            << w.notices.Only("STATUS=").back();
        EXPECT_EQ(w.notices.Only("<4>"), Texts{}) << "told before the restart";
        w.server.Answer = [](const std::string&) { return std::string("--OK--\n"); };
        w.RunFor(70000);
        const Texts notices = w.notices.Only("<5>");
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].rfind("<5>FAST: the server confirms again after " + c.length + " of ", 0), 0u) << notices[0];
        for (const char* name : {"err1.dat", "err2.dat", "5.dat"}) ::unlink(name);
    }
}

// A line that takes nothing (a wedged adapter) shows nothing else wrong
// while nobody touches the terminal: the status says that nothing was
// heard from it since the start, until its first byte, noise too.
TEST(ReportStatus, TheTerminalIsUnheardUntilItsFirstByte) {
    const struct {
        const char* what;
        bool fast, answersTheProbe;
        std::string first;
        const char* afterwards;
    } cases[] = {
        {"FAST, a key", true, true, KeyFrame(static_cast<uint8_t>(Key::Arrival)), "STATUS=FAST: 0 waiting"},
        {"online, noise", false, true, "\x01\x02", "STATUS=online"},
        {"a probe without an answer, then a key", true, false, KeyFrame(static_cast<uint8_t>(Key::Departure)),
         "STATUS=FAST: 0 waiting"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        World w("2024-05-07 08:00:00");
        if (c.fast) w.ConfigureFast();
        else w.ConfigureOnline();
        w.terminal.Writable = c.answersTheProbe;
        w.StartService();
        w.terminal.Writable = true;
        w.RunFor(120000);
        const std::string unheard = "STATUS=" + Unheard + (c.fast ? "FAST: 0 waiting" : "online");
        EXPECT_EQ(w.notices.Only("STATUS="), Texts{unheard});
        w.Send(c.first);
        w.RunFor(1000);
        EXPECT_EQ(w.notices.Only("STATUS="), (Texts{unheard, c.afterwards}));
    }
}

// What waits at the start, and two common mistakes.
TEST(StartLines, WhatTheOperatorShouldKnowAtTheStart) {
    {
        World w("2024-05-07 08:00:00");
        WriteFile("1.dat", "?karta=a\n");
        WriteFile("err1.dat", "?karta=b\n");
        w.ConfigureOnline();
        w.StartService();
        EXPECT_EQ(w.notices.Only("<4>"), Texts{"<4>online mode: 2 FAST queue files wait in " + Cwd() +
                                               " and are not sent in this mode (FAST 1 in terminal.cfg sends them)"});
    }
    {
        World w("2024-05-07 08:00:00");
        w.Configure("2", "http://localhost/tarvenikplus/", "localhost", "yes");
        w.StartService();
        EXPECT_EQ(w.notices.Only("<4>"), Texts{"<4>terminal.cfg, line 8: the FAST line is \"yes\", neither 0 nor 1: online mode"});
        EXPECT_EQ(w.notices.Only("STATUS="), Texts{"STATUS=" + Unheard + "online"});
    }
    {
        World w("2024-05-07 08:00:00");
        w.terminal.Writable = false;
        w.ConfigureFast();
        w.StartService();
        w.RunFor(10000);
        EXPECT_EQ(w.notices.Only("<4>"), Texts{"<4>the terminal on port 2 does not answer the start-up probe (no output taken "
                                               "within 1 s); the service runs on"});
    }
}

// A missing device is waited for with one line when it goes and one when it
// is back; the terminal runs within a retry of its return. Past the bound the
// error ends the service, and the unit starts it again.
TEST(MissingDevice, IsWaitedForWithinItsBound) {
    {
        World w("2024-05-07 08:00:00");
        w.DeviceMissingUntil = w.clock.Ms() + 95000;
        w.ConfigureFast();
        w.StartService();
        EXPECT_EQ(w.Connects, 11);
        EXPECT_LE(w.clock.Ms() - ParseTime("2024-05-07 08:00:00"), 95000 + DeviceRetryMs);
        const Texts lines = w.notices.Only("<");
        ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
        EXPECT_EQ(lines[0].substr(0, 39), "<4>the terminal's device is missing (Co");
        EXPECT_EQ(lines[1], "<5>the terminal's device port 2 is back after 100 s");
        EXPECT_EQ(lines[2].substr(0, 21), "<6>tarvenik-terminal ");
        EXPECT_EQ(w.notices.Only("READY=1").size(), 1u);
        EXPECT_EQ(w.notices.Only("STATUS=")[0], "STATUS=waiting for the device port 2");
        EXPECT_GE(w.notices.Watchdogs, 10);
        EXPECT_EQ(w.Display(), World::Lines("Tarvenik Plus", "Kamil Tvorek"));
    }
    {
        World w("2024-05-07 08:00:00");
        w.DeviceMissingUntil = INT64_MAX;
        w.ConfigureFast();
        EXPECT_THROW(w.StartService(), CommunicationError);
        EXPECT_EQ(w.clock.Ms() - ParseTime("2024-05-07 08:00:00"), DeviceWaitMs);
        EXPECT_EQ(w.notices.Only("<").size(), 1u) << "one line for the whole wait";
    }
    {
        // Each look at a send under way takes time: neither the retries nor
        // the bound stretch by it.
        World w("2024-05-07 08:00:00");
        w.DeviceMissingUntil = INT64_MAX;
        w.ConfigureFast();
        WriteFile("075000.dat", "http://localhost/tarvenikplus/zapiszterm.php?karta=a&typ=1\n");
        w.server.DelayMs = 60000;
        EXPECT_THROW(w.StartService(), CommunicationError);
        EXPECT_GE(w.server.Requests.size(), 20u) << "sends were under way";
        EXPECT_EQ(w.clock.Ms() - ParseTime("2024-05-07 08:00:00"), DeviceWaitMs);
        EXPECT_EQ(w.Connects, DeviceWaitMs / DeviceRetryMs + 1);
    }
}

}  // namespace
