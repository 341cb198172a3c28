// The event query, the log line, the reply display and the online submission.
#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/files.h"
#include "core/text_lines.h"
#include "report/event_words.h"
#include "server/event_query.h"
#include "server/server_reply.h"
#include "report/at_the_end.h"
#include "server/submission.h"
#include "support/world.h"

namespace {

// Exercises the path of one chip event: the query built from the session and settings, the log
// line, the two display lines cut from the reply, then whole service passes on a simulated clock.
// Small tables drive the text functions directly, with a fresh World for each query, so nothing
// set by one case reaches the next. The later tests start a service, deliver keys and chip frames
// to its terminal and compare requests, files, console, notices and display. Their order matters:
// configure, start, let time run, then send input, since many checks depend on what has already
// arrived at a given moment.
struct QueryCase {
    std::string name;
    // Runs after the shared defaults are in place, so a case states only what differs from them.
    std::function<void(Service&)> set;
    std::string expected;
};

// karta carries ChipId and ibutton carries CardText. In the tests that present a real frame, the
// second follows from the first: split abcdefghijklmn into pairs, drop the leading ab and reverse
// the order of the rest, which gives mn kl ij gh ef cd.
const std::string Base = "http://localhost/tarvenikplus/zapiszterm.php?karta=abcdefghijklmn&ibutton=mnklijghefcd";

// The parts have a fixed order: karta, ibutton, the FAST time and date, typ, kod, typpr, datumod,
// httphost. The optional ones vanish whole, while typ, kod and typpr stay and go out as -1 when
// unset. A code of 21 also goes out as -1, though 20 and 0 pass unchanged.
TEST(EventQuery, BuiltPartByPart) {
    const QueryCase cases[] = {
        {"arrival online", [](Service& s) { s.session.EventKind = 1; }, Base + "&typ=1&kod=-1&typpr=-1"},
        {"FAST time and date from one reading",
         [](Service& s) {
             // FAST mode puts termcas and termdatum between the chip and typ. The milliseconds are
             // dropped, not rounded: 00:00:07.999 gives 00:00:07.
             s.settings.FastMode = 1;
             s.session.EventKind = 2;
         },
         Base + "&termcas=00:00:07&termdatum=2024-02-01&typ=2&kod=-1&typpr=-1"},
        {"code 20", [](Service& s) { s.session.EventCode = 20; }, Base + "&typ=-1&kod=20&typpr=-1"},
        {"code 21", [](Service& s) { s.session.EventCode = 21; }, Base + "&typ=-1&kod=-1&typpr=-1"},
        {"code 0 and work type", [](Service& s) { s.session.EventCode = 0; s.session.WorkType = 12; },
         Base + "&typ=-1&kod=0&typpr=12"},
        {"kind 3 keeps no date", [](Service& s) { s.session.EventKind = 3; }, Base + "&typ=3&kod=-1&typpr=-1"},
        {"kind 4 date", [](Service& s) { s.session.EventKind = 4; s.session.EventCode = 0; },
         Base + "&typ=4&kod=0&typpr=-1&datumod=31.05.2024"},
        {"kind 5 date", [](Service& s) { s.session.EventKind = 5; }, Base + "&typ=5&kod=-1&typpr=-1&datumod=31.05.2024"},
        {"httphost empty", [](Service& s) { s.settings.HttpHost = ""; }, Base + "&typ=-1&kod=-1&typpr=-1"},
        {"httphost other case", [](Service& s) { s.settings.HttpHost = "LocalHost"; },
         Base + "&typ=-1&kod=-1&typpr=-1&httphost=LocalHost"},
        {"httphost last after date",
         [](Service& s) {
             // A host other than the exact text localhost is appended. The comparison heeds case,
             // so LocalHost is sent as well, and the part stays last even when a date precedes it.
             s.settings.HttpHost = "10.1.2.3";
             s.session.EventKind = 4;
         },
         Base + "&typ=4&kod=-1&typpr=-1&datumod=31.05.2024&httphost=10.1.2.3"},
        {"address without slash", [](Service& s) { s.settings.ServerUrl = "http://h/app"; },
         "http://h/appzapiszterm.php?karta=abcdefghijklmn&ibutton=mnklijghefcd&typ=-1&kod=-1&typpr=-1"},
        {"chip bytes are encoded",
         [](Service& s) {
             // The explicit length of 15 keeps the zero byte and what follows it; built from the
             // literal alone, the string would end after the # sign. Letters and the marks - . _ ~
             // pass as they are, and every other byte here becomes a percent sign with two
             // upper-case hex digits.
             s.session.ChipId = std::string("a b&c\r\n#\0z%-._~", 15);
             s.session.CardText = "x y";
         },
         "http://localhost/tarvenikplus/zapiszterm.php?karta=a%20b%26c%0D%0A%23%00z%25-._~&ibutton=x%20y"
         "&typ=-1&kod=-1&typpr=-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w("2024-02-01 00:00:07.999");
        Service& s = *w.service;
        s.settings.ServerUrl = "http://localhost/tarvenikplus/";
        s.settings.HttpHost = "localhost";
        s.session.ChipId = "abcdefghijklmn";
        s.session.CardText = "mnklijghefcd";
        s.session.EventKind = s.session.EventCode = s.session.WorkType = -1;
        // Set for every case, so the kinds whose expected text has no datumod show that the kind
        // decides about the date, not whether a date is present.
        s.session.AbsenceDate = "31.05.2024";
        c.set(s);
        EXPECT_EQ(BuildEventQuery(s), c.expected);
    }
}

// A clock that moves on by a millisecond at every reading.
class TickingClock : public Clock {
public:
    explicit TickingClock(const std::string& start) : clock_(ParseTime(start)) {}
    ClockReading Now() override {
        ClockReading r = clock_.Now();
        // The step comes after the reading is taken, so the first caller gets the start time
        // itself. From 23:59:59.999 the second reading is already 00:00:00.000 of the next day.
        clock_.Sleep(1);
        return r;
    }
    // Passes through without a step; only wall-clock readings move the time by themselves.
    int64_t MonotonicMs() override { return clock_.MonotonicMs(); }
    void Sleep(int ms) override { clock_.Sleep(ms); }

private:
    SimClock clock_;
};

TEST(EventQuery, FastTimeAndDateComeFromOneReading) {
    World w;
    // One millisecond before the year ends. Two readings would pair 23:59:59 with 2025-01-01, or
    // 00:00:00 with 2024-12-31, and either would put the event a day off.
    TickingClock ticking("2024-12-31 23:59:59.999");
    Platform platform{w, w.server, ticking};
    // The service is built by hand because the one in World would read World's own clock instead
    // of the ticking one.
    Service s(platform, w.console);
    s.settings.FastMode = 1;
    s.session.ChipId = "abcdefghijklmn";
    s.session.CardText = "mnklijghefcd";
    s.session.EventKind = s.session.EventCode = s.session.WorkType = -1;
    // No server address is set on this service, so the text begins with the script name.
    EXPECT_EQ(BuildEventQuery(s), "zapiszterm.php?karta=abcdefghijklmn&ibutton=mnklijghefcd"
                                  "&termcas=23:59:59&termdatum=2024-12-31&typ=-1&kod=-1&typpr=-1");
}

TEST(EventQuery, TwoDigitsAndTheLogLine) {
    EXPECT_EQ(TwoDigits(0), "00");
    EXPECT_EQ(TwoDigits(7), "07");
    EXPECT_EQ(TwoDigits(59), "59");
    // Two is a minimum width: longer numbers are neither cut nor padded.
    EXPECT_EQ(TwoDigits(2024), "2024");
    // One line whatever the chip holds; printable chips exactly as they are.
    const std::pair<std::string, std::string> chips[] = {
        {"mnklijghefcd", "mnklijghefcd"},
        {"01A2B3C4D5E6F7", "01A2B3C4D5E6F7"},
        {" !\"#$%&'()*+,-./:;<=>?@[]^_`{|}~", " !\"#$%&'()*+,-./:;<=>?@[]^_`{|}~"},
        // A typed "\x0A" and an escaped LF never read alike.
        {"a\\x0A b&#%~", "a\\x5Cx0A b&#%~"},
        {std::string("ab\ncd\r\0\x1B\x7F\xC8\x80\xFF", 12), "ab\\x0Acd\\x0D\\x00\\x1B\\x7F\\xC8\\x80\\xFF"},
    };
    for (const auto& [card, logged] : chips) {
        World w("2024-05-07 07:03:09");
        // Bytes below 0x20 and from 0x7F up are written as \x and two hex digits. The backslash is
        // escaped too, as \x5C, which is what keeps a typed \x0A apart from a real line feed.
        w.service->session.CardText = card;
        LogEvent(*w.service);
        // The whole console is compared, so a chip holding line ends cannot add a second line
        // unnoticed.
        EXPECT_EQ(w.Console(), "Cas: 07:03:09  Cip: " + logged + "\n");
    }
}

struct ReplyCase {
    std::string name;
    std::string reply;
    // A backslash divides the two display lines: the text before it is the upper line, the text
    // after it the lower one.
    std::string shown;
};

// The markup line before Obdobi also matters for length, since a reply of thirty bytes or fewer
// counts as no reply.
const std::string Summary = "<html><body>\nObdobi: 05/2024\nFond: 168:00 hod\nRozdil+/-: +2:30 hod\nCelkem za mesic\n</body>\n";

// The expected texts fix the cuts. The upper line keeps at most 13 characters, or ends with its
// first space when that is the ninth or later: Fond:123 45678 becomes Fond:123 with its space,
// while Fond:12 345678 has its space at 8 and keeps 13, giving Fond:12 34567. The balance is up to
// seven characters after the colon, or from the start of the line when it has no colon.
TEST(ServerReply, SummaryOrTransferError) {
    // The two characters before ebo are a backslash, the line divider, and a plain n. They are not
    // a line feed, and the display shows nebo spatny cip on its lower line.
    const std::string error = "Chyba prenosu\\nebo spatny cip";
    const ReplyCase cases[] = {
        {"period form", Summary, "Fond: 168:00 \\Balanc: +2:30 "},
        {"CR LF line ends", "<html><body>\r\nObdobi: 05/2024\r\nFond: 168:00 hod\r\nRozdil+/-: +2:30 hod\r\nCelkem\r\n",
         "Fond: 168:00 \\Balanc: +2:30 "},
        {"totals form",
         "Obdobi 05/2024\nPrehled\nCELKEM: mesic\nFond: 160:00\nRozdil+: 1:15\nCelkem\nkonec\n",
         "Fond: 160:00\\Balanc: 1:15"},
        {"lines after Celkem dropped without totals", "<p>\nCelkem\nObdobi\nFond: 1:00\nRozdil+: 2:00\n", error},
        {"dates dropped", "Obdobi 05/2024\nDatum 1.5.2024\nFond: 9:00\nDatum 2.5.\nRozdil+: 0:30\nCelkem\n",
         "Fond: 9:00\\Balanc: 0:30"},
        {"entities become one space", "<p>\nObdobi:&nbsp;5\nFond:&nbsp;168:00\nRozdil+:&nbsp;&nbsp;1:00\n",
         "Fond: 168:00\\Balanc:  1:00"},
        {"# starts a new line", "<p>padding padding\nObdobi 5#Fond: 7:00#Rozdil+: 3:00\n",
         "Fond: 7:00\\Balanc: 3:00"},
        {"first space at 9 cuts", "Obdobi ..................\nFond:123 45678\nRozdil+:1\n", "Fond:123 \\Balanc:1"},
        {"first space at 8 keeps", "Obdobi ..................\nFond:12 345678\nRozdil+:1\n", "Fond:12 34567\\Balanc:1"},
        {"no Fond: from the line start", "Obdobi ..................\nabc def ghi jkl mno\nRozdil+:1\n",
         "abc def ghi j\\Balanc:1"},
        {"no colon in balance", "Obdobi ..................\nFond: 1\nRozdil+ 123456789\n", "Fond: 1\\Balanc:Rozdil+"},
        {"marker at the end", "<html><body>some text here</body>\nObdobi", "\\Balanc:"},
        {"@ line is a marker", "<html><body>some text here</body>\n@\nFond: 2\nRozdil+: 3\n", "Fond: 2\\Balanc: 3"},
        {"@@ line is not", "<html><body>some text here</body>\n@@\nFond: 2\nRozdil+: 3\n", error},
        {"thirty bytes are no reply", "Obdob\nFond:1\nRozdil+:2\nCelkem\n", error},
        {"thirty-one bytes are", "Obdob\nFond:12\nRozdil+:2\nCelkem\n", "Fond:12\\Balanc:2"},
        {"more than 64 KiB counts in full", Summary + std::string(65600 - Summary.size(), 'x'),
         "Fond: 168:00 \\Balanc: +2:30 "},
        {"& among the last five bytes", "<html><body>some text here</body>\nObdobi\nFond: 1&nb", "Fond: 1 \\Balanc:"},
        {"no summary", "<html><body>Neznamy cip</body></html>\n", error},
        {"empty", "", error},
    };
    // Guards the boundary cases in the table: 6 + 7 + 10 + 7 bytes make 30, and the next case has
    // one digit more, so 31. An edit to the text that shifted the count would otherwise test
    // nothing.
    ASSERT_EQ(std::string("Obdob\nFond:1\nRozdil+:2\nCelkem\n").size(), 30u);
    for (const auto& c : cases) EXPECT_EQ(ComposeReplyText(c.reply), c.shown) << c.name;
}

TEST(ServerReply, LeavesNoFileBehind) {
    // An empty reply takes the error path and a summary the normal one; both must remove the reply
    // file and the stale temporary file.
    for (const std::string& reply : {Summary, std::string()}) {
        World w;
        WriteFile("get.txt", reply);
        WriteFile("get.tmp", "old");
        ShowServerReply(*w.service);
        EXPECT_EQ(ListFiles(), std::vector<std::string>{});
    }
}

// Online submission through whole passes.
class Online : public ::testing::Test {
protected:
    // The configuration has to be in place before the service starts. The six seconds then let the
    // start-up go by before a test sends input.
    void SetUp() override {
        w.ConfigureOnline();
        w.StartService();
        w.RunFor(6000);
    }
    World w{"2024-05-07 09:10:10"};
};

TEST_F(Online, SummaryShownThenTheClock) {
    w.server.Answer = [](const std::string&) { return Summary; };
    // A leftover from an earlier transfer must neither be shown nor survive; the file list below
    // holds just the configuration.
    WriteFile("get.tmp", "left over");
    w.Press(Key::Arrival);
    w.RunFor(1000);
    // Second 57 makes the five seconds of display cross the minute: 57 + 5 = 62, so the wait must
    // end at second 02 of 09:11. Adding to the seconds without a carry would fail here.
    w.RunUntil("2024-05-07 09:10:57");
    w.PresentChip("abcdefghijklmn");
    // A chip needs three passes: the first sees the marker, the second holds, the third handles
    // the event.
    w.RunPasses(3);
    EXPECT_EQ(w.Urls(), std::vector<std::string>{Base + "&typ=1&kod=-1&typpr=-1"});
    EXPECT_EQ(w.Display(), World::Lines("Fond: 168:00", "Balanc: +2:30"));
    // The end falls on a whole second, which lets the two display checks below sit closely on
    // either side of it, at 01.900 and 02.300.
    EXPECT_EQ(FormatTime(w.State().WaitUntilMs), "09:11:02.000") << "shown at second 57";
    EXPECT_EQ(ListFiles(), std::vector<std::string>{"terminal.cfg"});
    EXPECT_EQ(w.Console(), "\nObsluha terminalu spustena ...\nCas: 09:10:57  Cip: mnklijghefcd\n");
    w.RunUntil("2024-05-07 09:11:01.900");
    EXPECT_EQ(w.Display(), World::Lines("Fond: 168:00", "Balanc: +2:30"));
    w.RunUntil("2024-05-07 09:11:02.300");
    EXPECT_EQ(w.Display(), World::Lines("Ut 7.5.2024", "Cas: 9:11"));
}

// With no Answer set the server gives no reply. Online mode writes no queue file for such an
// event, so the further minute must bring no second request.
TEST_F(Online, UnreachableServerShowsTheTransferErrorAndQueuesNothing) {
    w.PresentChip("abcdefghijklmn");
    w.RunFor(1000);
    EXPECT_EQ(w.server.Requests.size(), 1u);
    EXPECT_EQ(w.Display(), World::Lines("Chyba prenosu", "nebo spatny cip"));
    EXPECT_EQ(ListFiles(), std::vector<std::string>{"terminal.cfg"});
    EXPECT_NE(w.Console().find("Cip: mnklijghefcd\n"), std::string::npos);
    w.RunFor(60000);
    EXPECT_EQ(w.server.Requests.size(), 1u) << "not sent again";
}

// A key pressed while the display says to wait (by anyone) chooses
// nothing: when the answer comes it is dropped, and the next chip goes
// with no kind, as the first one did.
TEST_F(Online, InputDuringTheWaitIsDroppedWhenItEnds) {
    w.server.Answer = [](const std::string&) { return Summary; };
    // The reply takes twenty simulated seconds, so the key scheduled five seconds after the chip
    // arrives well inside the wait, and the thirty-second run reaches past its end.
    w.server.DelayMs = 20000;
    w.PresentChip("abcdefghijklmn");
    w.terminal.Deliver(w.clock.Ms() + 5000, KeyFrame(static_cast<uint8_t>(Key::Departure)));
    w.RunFor(30000);
    ASSERT_EQ(w.server.Requests.size(), 1u);
    EXPECT_EQ(w.Display(), World::Lines("Ut 7.5.2024", "Cas: 9:10")) << "no kind shown";
    w.server.DelayMs = 0;
    w.PresentChip("abcdefghijklmn");
    w.RunFor(1000);
    ASSERT_EQ(w.server.Requests.size(), 2u);
    // Had the dropped key been kept, the second request would carry the departure kind and differ
    // from the first.
    EXPECT_EQ(w.Urls()[1], w.Urls()[0]) << "sent with no kind";
    EXPECT_EQ(w.Urls()[1], Base + "&typ=-1&kod=-1&typpr=-1");
}

// A chip presented while the display says to wait is an event all the
// same: each one is handled after the wait, in order, with no kind and a
// log line of its own; keys pressed meanwhile still choose nothing. The
// summary of the event that waited shows its five seconds before the next
// chip's notice replaces it; a frame whose rest has not come within a
// frame's collection time is named as cut short.
TEST_F(Online, AChipPresentedDuringTheWaitIsAnEventAfterIt) {
    const std::string B = "opqrstuvwxyz01", C = "ABCDEFGHIJKLMN";
    // The ibutton here is worked out by the same pair rule: op is dropped and 01 yz wx uv st qr
    // remain.
    const std::string sentB = "http://localhost/tarvenikplus/zapiszterm.php?karta=opqrstuvwxyz01&ibutton=01yzwxuvstqr&typ=-1&kod=-1&typpr=-1";
    const std::string sentC = "http://localhost/tarvenikplus/zapiszterm.php?karta=ABCDEFGHIJKLMN&ibutton=MNKLIJGHEFCD&typ=-1&kod=-1&typpr=-1";
    const std::string departure = KeyFrame(static_cast<uint8_t>(Key::Departure));
    const struct {
        const char* meanwhile;
        std::vector<std::string> during;  // delivered one by one in the wait
        std::string atTheEnd;             // the part of a frame that has come when the wait ends
        std::string afterTheEnd;          // its rest, restMs later
        int64_t restMs;
        std::vector<std::string> after;   // the requests after the first one
        bool cutShort;                    // a frame is named as cut short
    } cases[] = {
        {"a chip", {ChipFrame(B)}, "", "", 40, {sentB}, false},
        {"keys and chips", {departure, ChipFrame(B), KeyFrame(static_cast<uint8_t>(Key::Arrival)), ChipFrame(C)}, "", "",
         40, {sentB, sentC}, false},
        {"a chip as one packet with keys", {departure + ChipFrame(B) + departure}, "", "", 40, {sentB}, false},
        {"a chip under way when the wait ends", {}, ChipFrame(B).substr(0, 9), ChipFrame(B).substr(9), 40, {sentB}, false},
        {"a chip whose rest comes 1.5 s after the wait", {ChipFrame(C)}, ChipFrame(B).substr(0, 9),
         ChipFrame(B).substr(9), 1500, {sentC, sentB}, false},
        {"a chip whose rest never comes", {}, ChipFrame(B).substr(0, 9), "", 40, {}, true},
        {"a key under way when the wait ends", {}, departure.substr(0, 9), departure.substr(9), 40, {}, false},
        {"noise and a key", {"\x01\x02" + departure}, "", "", 40, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.meanwhile);
        World w("2024-05-07 09:10:10");
        w.ConfigureOnline();
        w.StartService();
        w.RunFor(6000);
        w.server.DelayMs = 2000;
        int answered = 0;
        w.server.Answer = [&](const std::string&) {
            // Only the first request schedules the partial frame and its rest. Without the counter
            // each later request would deliver the chip again and add events without end.
            if (answered++ == 0) {
                w.terminal.Deliver(w.clock.Ms(), c.atTheEnd);
                w.terminal.Deliver(w.clock.Ms() + c.restMs, c.afterTheEnd);
            }
            return Summary;
        };
        w.Press(Key::Arrival);
        w.RunFor(1000);
        const int64_t presented = w.clock.Ms();
        w.PresentChip("abcdefghijklmn");
        // The request goes about 400 ms after the chip and ends 2 s later.
        for (size_t i = 0; i < c.during.size(); ++i)
            w.terminal.Deliver(presented + 1000 + static_cast<int64_t>(i) * 200, c.during[i]);
        // Each summary until the fifth second after it, then the next chip's
        // request; the test ends while the last summary shows.
        w.RunFor(4500 + 6100 * static_cast<int64_t>(c.after.size()));
        ASSERT_GE(w.server.Requests.size(), 1u);
        // This check and the next prove the premise of the test, that all the input falls inside
        // the wait. With four frames the last comes at 1600 ms and the bound is 1800 ms, while a
        // request sent at 400 ms ends at 2400 ms.
        EXPECT_LT(w.server.Requests[0].At, presented + 1000) << "the wait began before the input came";
        EXPECT_GT(w.server.Requests[0].At + 2000, presented + 1000 + 200 * static_cast<int64_t>(c.during.size()));
        std::vector<std::string> expected{Base + "&typ=1&kod=-1&typpr=-1"};
        // Only the first request carries the arrival kind; the key's choice is used up by that
        // event, so the waiting chips go with -1.
        expected.insert(expected.end(), c.after.begin(), c.after.end());
        EXPECT_EQ(w.Urls(), expected);
        if (w.server.Requests.size() >= 2) {
            // The first summary is drawn when the first reply comes and shows
            // until the fifth second after it.
            EXPECT_GE(w.server.Requests[1].At, w.server.Requests[0].At + 2000 + 4000)
                << "the summary was replaced at once";
        }
        const std::string console = w.Console();
        for (const std::string& url : c.after)
            EXPECT_NE(console.find("  Cip: " + QueryParameter(url, "ibutton") + "\n"), std::string::npos) << console;
        EXPECT_EQ(w.Display(), World::Lines("Fond: 168:00", "Balanc: +2:30"));
        EXPECT_TRUE(w.service->ChipsMeanwhile.empty());
        EXPECT_EQ(w.State().EventKind, -1) << "no key chose a kind";
        const std::vector<std::string> cut = w.notices.Only("<4>a frame from the terminal was cut short");
        if (c.cutShort) {
            // Stops this test before the index below if no notice came. Nine bytes were delivered,
            // the marker and eight more, and the notice counts only those after the marker: 8 of
            // 16.
            ASSERT_EQ(cut.size(), 1u);
            EXPECT_EQ(cut[0], "<4>a frame from the terminal was cut short (8 of 16 bytes came): a chip presented "
                              "then was not read; if it was, enter its event by hand");
        } else {
            EXPECT_EQ(cut.size(), 0u);
        }
    }
}

// The end of the service with a chip on the line whose frame is under
// collection: in FAST mode queued with its log line, online named; the
// entry chosen before it is its kind. A part of a frame is named as cut
// short.
TEST(ChipsAtTheEnd, AChipUnderCollectionIsQueuedOrNamed) {
    // Queued means a file and a notice, Named a warning to enter the event by hand, CutShort a
    // warning that a chip may have gone unread.
    enum class End { Queued, Named, CutShort };
    const struct {
        const char* line;
        bool fast, whole;
        End end;
    } cases[] = {
        {"FAST", true, true, End::Queued},
        {"online", false, true, End::Named},
        {"a part of a frame", true, false, End::CutShort},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        World w("2024-05-07 09:10:10");
        if (c.fast) w.ConfigureFast();
        else w.ConfigureOnline();
        w.StartService();
        w.RunFor(6000);
        w.Press(Key::Arrival);
        w.RunFor(1000);
        const std::string frame = ChipFrame("abcdefghijklmn");
        w.Send(c.whole ? frame : frame.substr(0, 9));
        // Exactly one pass: with more, the service would handle the chip in the normal way and
        // leave nothing for the end to rescue.
        w.RunPasses(1);  // the marker: the frame is under collection
        ASSERT_EQ(w.service->session.RxHoldCount, 3) << "not under collection";
        // Keeping comes before reporting, because the report has to say what became of the chip,
        // queued or not sent.
        KeepChipsAtEnd(*w.service);
        ReportChipEventsAtEnd(*w.service);
        const std::string event = " arrival, chip mnklijghefcd (karta abcdefghijklmn), id ";
        const std::vector<std::string> warnings = w.notices.Only("<4>"), notices = w.notices.Only("<5>stopping: ");
        std::vector<std::string> files;
        for (const std::string& n : ListFiles("."))
            if (n.ends_with(".dat")) files.push_back(n);
        switch (c.end) {
            case End::Queued:
                ASSERT_EQ(files.size(), 1u);
                EXPECT_NE(ReadFile(files[0]).find("karta=abcdefghijklmn&"), std::string::npos);
                EXPECT_NE(ReadFile(files[0]).find("&typ=1&"), std::string::npos) << "the kind chosen before it";
                ASSERT_EQ(notices.size(), 1u);
                EXPECT_NE(notices[0].find(event), std::string::npos) << notices[0];
                EXPECT_NE(notices[0].find(" was read from its chip at the stop and is queued"), std::string::npos);
                EXPECT_NE(w.Console().find("Cip: mnklijghefcd"), std::string::npos) << "its log line";
                break;
            case End::Named:
                EXPECT_TRUE(files.empty());
                // Other warnings may stand beside this one, so it is searched for; the chip and
                // the advice must be in the same line.
                EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [&](const std::string& l) {
                    return l.find(event) != std::string::npos &&
                           l.ends_with(" was read from its chip and not sent: enter it by hand");
                })) << ::testing::PrintToString(warnings);
                break;
            case End::CutShort:
                EXPECT_TRUE(files.empty());
                // The full list is compared, so a cut frame gives this one warning and no event is
                // claimed for it.
                EXPECT_EQ(warnings, std::vector<std::string>{"<4>stopping: a frame from the terminal was cut short (8 of 16 bytes "
                                                             "came): a chip presented then was not read; if it was, enter "
                                                             "its event by hand"});
                break;
        }
    }
}

// A line that takes no byte (a wedged adapter) fails the write of the
// sending notice: in FAST mode the event is in its queue file and its log
// line is out before the notice is tried; online nothing has it yet. Either
// way the record names it for the end of the service.
TEST(WedgedLine, AChipReadIsKeptOrNamedWhenItsNoticeCannotBeDrawn) {
    for (const bool fast : {true, false}) {
        SCOPED_TRACE(fast ? "FAST" : "online");
        World w("2024-05-07 09:10:10");
        if (fast) w.ConfigureFast();
        else w.ConfigureOnline();
        w.StartService();
        w.RunFor(6000);
        w.PresentChip("abcdefghijklmn");
        w.RunPasses(2);  // the marker, the hold
        // The line is stalled only after the frame has been read, so the first thing to fail is
        // the drawing of the notice in the third pass.
        w.terminal.Stalled = true;
        const size_t shown = w.terminal.Frames.size();
        EXPECT_THROW(w.RunPasses(1), CommunicationError);
        EXPECT_EQ(w.terminal.Frames.size(), shown) << "nothing was drawn";
        EXPECT_NE(w.service->ChipEvent.find("no kind chosen, chip mnklijghefcd (karta abcdefghijklmn)"), std::string::npos)
            << w.service->ChipEvent;
        // True only in FAST mode, where the queue file already holds the event when the write
        // throws; online the event exists in the record alone.
        EXPECT_EQ(w.service->ChipEventKept, fast);
        std::vector<std::string> queued;
        for (const std::string& n : ListFiles())
            if (n.ends_with(".dat")) queued.push_back(ReadFile(n));
        // Zero in both modes: online the request comes after the notice, so the failed write also
        // prevents the sending.
        EXPECT_EQ(w.server.Requests.size(), 0u);
        if (fast) {
            ASSERT_EQ(queued.size(), 1u);
            EXPECT_EQ(QueryParameter(queued[0], "karta"), "abcdefghijklmn");
            EXPECT_NE(w.Console().find("Cip: mnklijghefcd\n"), std::string::npos);
        } else {
            EXPECT_EQ(queued.size(), 0u);
        }
    }
}

// While the device is missing the FAST queue goes on, and the status names
// the wait and what waits.
TEST(MissingDevice, TheQueueIsSentMeanwhile) {
    World w("2024-05-07 08:00:00");
    const int64_t start = w.clock.Ms();
    // An absolute time on the simulated clock. A minute is long enough to tell sending during the
    // wait from sending after it.
    w.DeviceMissingUntil = start + 60000;
    w.ConfigureFast();
    // Both files must exist before the start, since the queue is to be sent while StartService is
    // still waiting for the device.
    WriteFile("075000.dat", "http://localhost/tarvenikplus/zapiszterm.php?karta=a&typ=1\n");
    WriteFile("075001.dat", "http://localhost/tarvenikplus/zapiszterm.php?karta=b&typ=1\n");
    // This reply confirms an event, and a confirmed event's file is removed; that is why only the
    // configuration is left afterwards.
    w.server.Answer = [](const std::string&) { return std::string("--OK--\n"); };
    w.StartService();
    ASSERT_EQ(w.server.Requests.size(), 2u);
    for (const RecordedRequest& r : w.server.Requests) EXPECT_LT(r.At, start + 2000) << "sent at once, not after the wait";
    EXPECT_EQ(ListFiles(), std::vector<std::string>{"terminal.cfg"});
    const std::vector<std::string> statuses = w.notices.Only("STATUS=");
    // Statuses 0 and 1 are read by index below, so the count is asserted first.
    ASSERT_GE(statuses.size(), 3u) << ::testing::PrintToString(statuses);
    EXPECT_EQ(statuses[0], "STATUS=waiting for the device port 2");
    EXPECT_EQ(statuses[1], "STATUS=waiting for the device port 2; FAST: 2 waiting");
    // Only the beginning is compared: 7 characters for STATUS=, then the Unheard text, then 9 + 3
    // + 3 = 15 for the words FAST: 0 waiting. Whatever the status says after that is left open.
    EXPECT_EQ(statuses.back().substr(0, 7 + Unheard.size() + 9 + 3 + 3), "STATUS=" + Unheard + "FAST: 0 waiting")
        << "the wait is over";
    EXPECT_EQ(w.Display(), World::Lines("Tarvenik Plus", "Kamil Tvorek"));
}

}  // namespace
