// The dialogue through whole passes: keys and chips in, display and the
// reported event out.
#include <gtest/gtest.h>

#include "support/world.h"

namespace {

// Keys: A arrival, D departure, C work-type change, B absence, W work type,
// X cancel, ? a code without meaning (0x20), digits as they are.
void TypeKeys(World& w, const std::string& keys) {
    for (char k : keys) {
        switch (k) {
            case 'A': w.Press(Key::Arrival); break;
            case 'D': w.Press(Key::Departure); break;
            case 'C': w.Press(Key::WorkTypeChange); break;
            case 'B': w.Press(Key::Absence); break;
            case 'W': w.Press(Key::WorkType); break;
            case 'X': w.Press(Key::Cancel); break;
            case '?': w.PressKeyCode(0x20); break;
            // A digit goes out as its value, '7' - '0' = 7. Other characters land here too: a
            // space would give 32 - 48 = -16, sent as code 240, so a case may hold just the
            // letters above and digits.
            default: w.PressKeyCode(static_cast<uint8_t>(k - '0')); break;
        }
        // A second of passes after the key lets the service take it before the next one comes.
        w.RunFor(1000);
    }
}

struct EntryCase {
    // With labels set, popisabs.txt is written before the start and codes show as words: 3 as
    // Lekar, 5 as Nemoc.
    bool labels;
    std::string keys;
    std::string line1, line2;  // the display before the chip
    std::string event;         // what the request reports after "&typ="
};

// The idle display for a start at 09:10:10. The longest case takes about 6 + 12 + 5 seconds before
// the comparison, so the minute is still 9:10.
const std::string Clock1 = "Ut 7.5.2024", Clock2 = "Cas: 9:10";

// Keys build up one event, and the chip sends it. In "A3W2D", A picks arrival, 3 is its code, W
// turns the digits to the work type, 2 fills it, and D changes the kind to departure while both
// numbers stay: typ 2, kod 3, typpr 2.
TEST(EventEntry, KeySequencesShowTheirPromptAndReportTheirEvent) {
    // -1 means not chosen. What is shown and what is reported can differ: "42" shows 42 but
    // reports kod=-1. After BB digits overwrite the date from the left, so a lone 3 turns
    // 07.05.2024 into 37.05.2024, reported as it stands, and a ninth digit changes nothing.
    const EntryCase cases[] = {
        {false, "", Clock1, Clock2, "-1&kod=-1&typpr=-1"},
        {false, "A", "Prichod", "", "1&kod=-1&typpr=-1"},
        {false, "A12", "Prichod z 12", "", "1&kod=12&typpr=-1"},
        {false, "A07", "Prichod z 7", "", "1&kod=7&typpr=-1"},
        {false, "D5", "Odchod na 5", "", "2&kod=5&typpr=-1"},
        {false, "42", "Preruseni 42", "", "-1&kod=-1&typpr=-1"},
        {false, "0", Clock1, Clock2, "-1&kod=0&typpr=-1"},
        {false, "W15W", "Typ prace 15", "", "-1&kod=-1&typpr=15"},
        {false, "AW5", "Prichod", "Typ prace 5", "1&kod=-1&typpr=5"},
        {false, "WA", "Prichod", "Typ prace 0", "1&kod=-1&typpr=0"},
        {false, "A3W2D", "Odchod na 3", "Typ prace 2", "2&kod=3&typpr=2"},
        {false, "C", "Zmena typu prace", "na novy typ 0", "3&kod=-1&typpr=0"},
        {false, "C7AD", "Zmena typu prace", "na novy typ 7", "3&kod=-1&typpr=7"},
        {false, "A25C", "Zmena typu prace", "na novy typ 0", "3&kod=-1&typpr=0"},
        {false, "00C", "Zmena typu prace", "na novy typ 0", "3&kod=0&typpr=0"},
        {false, "B", "Celodenni", "absence 0", "4&kod=0&typpr=-1&datumod=07.05.2024"},
        {false, "B3", "Celodenni", "absence 3", "4&kod=3&typpr=-1&datumod=07.05.2024"},
        {false, "BCWA", "Celodenni", "absence 0", "4&kod=0&typpr=-1&datumod=07.05.2024"},
        {false, "AW3B", "Celodenni", "absence 0", "4&kod=0&typpr=3&datumod=07.05.2024"},
        {false, "CB", "Celodenni", "absence 0", "4&kod=0&typpr=0&datumod=07.05.2024"},
        {false, "BB", "Datum absence", "07.05.2024", "5&kod=0&typpr=-1&datumod=07.05.2024"},
        {false, "BB3105", "Datum absence", "31.05.2024", "5&kod=0&typpr=-1&datumod=31.05.2024"},
        {false, "BB3", "Datum absence", "37.05.2024", "5&kod=0&typpr=-1&datumod=37.05.2024"},
        {false, "BB120620249", "Datum absence", "12.06.2024", "5&kod=0&typpr=-1&datumod=12.06.2024"},
        {false, "B12B", "Datum absence", "07.05.2024", "5&kod=12&typpr=-1&datumod=07.05.2024"},
        {false, "BBAWCB1", "Datum absence", "17.05.2024", "5&kod=0&typpr=-1&datumod=17.05.2024"},
        {false, "A?", "Prichod", "", "1&kod=-1&typpr=-1"},
        {false, "A12X", Clock1, Clock2, "-1&kod=-1&typpr=-1"},
        {false, "A99999999999", "Prichod z 999999", "999", "1&kod=-1&typpr=-1"},
        {true, "D3", "Odchod Lekar", "", "2&kod=3&typpr=-1"},
        {true, "D3W7", "Odchod Lekar", "Typ prace 7", "2&kod=3&typpr=7"},
        {true, "A25", "Prichod z 25", "", "1&kod=-1&typpr=-1"},
        {true, "3", "Prerus. Lekar", "", "-1&kod=3&typpr=-1"},
        {true, "4", "Prerus. 4", "", "-1&kod=4&typpr=-1"},
        {true, "B", "Celodenni", "absence", "4&kod=0&typpr=-1&datumod=07.05.2024"},
        {true, "B5", "Celodenni", "absence Nemoc", "4&kod=5&typpr=-1&datumod=07.05.2024"},
        {true, "B25", "Celodenni", "absence 25", "4&kod=-1&typpr=-1&datumod=07.05.2024"},
        {true, "C3", "Zmena typu prace", "na novy typ 3", "3&kod=-1&typpr=3"},
        {true, "BB", "Datum absence", "07.05.2024", "5&kod=0&typpr=-1&datumod=07.05.2024"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.labels ? "labels, keys '" : "keys '") + c.keys + "'");
        // A fresh world for the case, so that no entry, file or request of the one before is left
        // in it.
        World w("2024-05-07 09:10:10");
        w.ConfigureOnline();
        // Pairs of lines, a code and then its label; codes without a pair, such as 4, are shown as
        // numbers.
        if (c.labels) WriteFile("popisabs.txt", "3\nLekar\n5\nNemoc\n");
        w.StartService();
        // The banner gives way to the clock five seconds after the start, at 09:10:15, so the keys
        // meet the idle dialogue.
        w.RunFor(6000);
        TypeKeys(w, c.keys);
        w.RunFor(5000);  // a cancel has given way to the clock by now
        EXPECT_EQ(w.Display(), World::Lines(c.line1, c.line2));
        w.PresentChip("abcdefghijklmn");
        w.RunFor(1000);
        // Asserted because the next check indexes the first request; a failure here ends the whole
        // test, not just this case.
        ASSERT_EQ(w.server.Requests.size(), 1u);
        // karta is the chip as read. ibutton is its character pairs in reverse order without the
        // first: ab cd ef gh ij kl mn becomes mn kl ij gh ef cd.
        EXPECT_EQ(w.server.Requests[0].Url,
                  "http://localhost/tarvenikplus/zapiszterm.php?karta=abcdefghijklmn&ibutton=mnklijghefcd&typ=" +
                      c.event);
    }
}

TEST(EventEntry, AChipCompletesTheEventInTheSamePassAndTheDialogueReturnsToIdle) {
    World w("2024-05-07 09:10:10");
    w.ConfigureOnline();
    w.StartService();
    w.RunFor(6000);
    TypeKeys(w, "A12W3");
    w.PresentChip("abcdefghijklmn");
    // These two passes find the marker and hold; the third collects the chip, and its frames are
    // counted on their own.
    w.RunPasses(2);
    const size_t shown = w.terminal.Frames.size();
    w.RunPasses(1);
    ASSERT_EQ(w.terminal.Frames.size(), shown + 2) << "the sending notice, then the reply";
    // The frame is the byte A5 and two rows of 16 characters. World::Lines has one more character
    // between the rows, at index 16, which is taken out for the comparison.
    EXPECT_EQ(w.terminal.Frames[shown].Bytes, "\xA5" + World::Lines("Posilam data,", "cekejte ...").erase(16, 1));
    EXPECT_EQ(w.server.Requests.size(), 1u);
    const SessionState& st = w.State();
    EXPECT_EQ(st.ChipId, "");
    // Back to -1, or the next chip would report this arrival with code 12 and work type 3.
    EXPECT_EQ(st.EventKind, -1);
    EXPECT_EQ(st.EventCode, -1);
    EXPECT_EQ(st.WorkType, -1);
    EXPECT_EQ(st.EntryMode, 1);
    EXPECT_EQ(st.SubmitStage, 0);
    EXPECT_EQ(st.CardText, "mnklijghefcd") << "kept until the next chip";
}

TEST(EventEntry, CancelKeepsTheDisplayOnePassThenNoticeThenClock) {
    World w("2024-05-07 09:10:10");
    w.ConfigureOnline();
    w.StartService();
    w.RunFor(6000);
    TypeKeys(w, "A12");
    // Far enough from second 0 that the clock seen after the notice cannot be the regular one of
    // 09:11:00.
    w.RunUntil("2024-05-07 09:10:30");
    w.Press(Key::Cancel);
    w.RunPasses(3);  // marker, hold, collection
    EXPECT_EQ(w.Display(), World::Lines("Prichod z 12", "")) << "the display keeps its text in the key's pass";
    EXPECT_EQ(w.State().EntryMode, 3);
    w.RunPasses(1);
    EXPECT_EQ(w.Display(), World::Lines("Zadavani zruseno", "uzivatelem"));
    const int64_t noticeAt = w.terminal.Frames.back().At;
    // Longer than the four seconds allowed below, so the last frame is the clock and no longer the
    // notice.
    w.RunFor(5000);
    const int64_t clockAt = w.terminal.Frames.back().At;
    EXPECT_EQ(w.Display(), World::Lines("Ut 7.5.2024", "Cas: 9:10"));
    EXPECT_GE(clockAt - noticeAt, 3000);
    EXPECT_LE(clockAt - noticeAt, 4000);
}

TEST(EventEntry, AnUnfinishedEntryWaitsForAnyLengthOfTime) {
    World w("2024-05-07 09:10:10");
    w.ConfigureOnline();
    w.StartService();
    w.RunFor(6000);
    TypeKeys(w, "D");
    const size_t frames = w.terminal.Frames.size();
    // Ten minutes pass ten times through second 0, where the idle clock would otherwise be drawn.
    w.RunFor(10 * 60 * 1000);
    EXPECT_EQ(w.terminal.Frames.size(), frames) << "no clock while an entry is under way";
    w.PresentChip("abcdefghijklmn");
    w.RunFor(1000);
    // The departure chosen before the wait is still there for the chip to complete.
    EXPECT_NE(w.server.Requests.at(0).Url.find("&typ=2&"), std::string::npos);
}

// The idle clock: drawn at the armed second, then at every second 0.
TEST(IdleClock, ArmedAtFiftySevenIsDrawnAtTwoThenAtZero) {
    World w("2024-05-06 09:04:57");
    w.ConfigureOnline();
    w.StartService();
    // 57 + 5 seconds is 09:05:02, so second 0 of 09:05 passes while the wait still runs and draws
    // nothing.
    EXPECT_EQ(FormatTime(w.State().WaitUntilMs), "09:05:02.000");
    w.RunUntil("2024-05-06 09:06:01");
    // The banner, the end of the wait and the next full minute.
    ASSERT_EQ(w.terminal.Frames.size(), 3u);
    EXPECT_EQ(FormatTime(w.terminal.Frames[1].At).substr(0, 8), "09:05:02");
    EXPECT_EQ(FormatTime(w.terminal.Frames[2].At).substr(0, 8), "09:06:00");
    EXPECT_EQ(w.Display(), World::Lines("Po 6.5.2024", "Cas: 9:06"));
}

TEST(IdleClock, ArmedAtFiftyFiveIsDrawnOnceAtZero) {
    World w("2024-05-06 09:04:55");
    w.ConfigureOnline();
    w.StartService();
    // 55 + 5 seconds falls on second 0 itself, where the end of the wait and the regular minute
    // meet; they must give one frame, not two.
    EXPECT_EQ(FormatTime(w.State().WaitUntilMs), "09:05:00.000");
    w.RunUntil("2024-05-06 09:05:00.150");
    EXPECT_EQ(w.State().ClockMode, 2) << "straight to 2";
    // Runs through the rest of second 0, whose later passes could draw the clock again.
    w.RunUntil("2024-05-06 09:05:59.900");
    EXPECT_EQ(w.terminal.Frames.size(), 2u) << "once in second 0, not again in it";
    w.RunUntil("2024-05-06 09:06:00.900");
    EXPECT_EQ(w.terminal.Frames.size(), 3u);
}

TEST(IdleClock, TextOfDatesAndTimes) {
    // Starts at second 55 put the first clock on the next full minute, 23:58:55 giving 23:59. Day,
    // month and hour have no leading zero, minutes do. With the Tuesday of the other tests, the
    // seven weekday names are covered.
    const std::pair<const char*, std::string> cases[] = {
        {"2024-01-01 00:00:55", World::Lines("Po 1.1.2024", "Cas: 0:01")},
        {"2024-05-05 23:58:55", World::Lines("Ne 5.5.2024", "Cas: 23:59")},
        {"2024-12-28 10:09:55", World::Lines("So 28.12.2024", "Cas: 10:10")},
        {"2024-05-08 09:04:55", World::Lines("St 8.5.2024", "Cas: 9:05")},
        {"2024-05-09 09:04:55", World::Lines("Ct 9.5.2024", "Cas: 9:05")},
        {"2024-05-10 09:04:55", World::Lines("Pa 10.5.2024", "Cas: 9:05")},
    };
    for (const auto& [start, shown] : cases) {
        World w(start);
        w.ConfigureOnline();
        w.StartService();
        w.RunFor(6000);
        EXPECT_EQ(w.Display(), shown) << start;
    }
}

TEST(IdleClock, NothingIsDrawnWhileAChipWaits) {
    World w("2024-05-06 09:04:55");
    w.ConfigureOnline();
    w.StartService();
    w.State().ChipId = "abcdefghijklmn";  // read, not yet submitted
    // From 09:04:55 this crosses 09:05:00 and 09:06:00, so both the end of the wait and a regular
    // minute go by undrawn.
    w.RunFor(70000);
    EXPECT_EQ(w.terminal.Frames.size(), 1u) << "only the banner";
}

// The wait ends at a moment, not in a second that must be seen: a pass held
// past it draws the clock as soon as it ends.
TEST(IdleClock, AWaitEndedDuringAHeldPassIsDrawnByTheNextPass) {
    World w("2024-05-06 09:04:55");
    w.ConfigureFast();
    w.StartService();
    w.RunUntil("2024-05-06 09:05:10");
    w.server.Answer = [](const std::string&) { return std::string("--OK--\n"); };
    w.PresentChip("abcdefghijklmn");
    w.RunPasses(3);  // marker, hold, the chip's frame and its queue file
    // The chip has set a new wait, which ends one second after 09:05:10; the noise below must come
    // before that.
    ASSERT_EQ(FormatTime(w.State().WaitUntilMs), "09:05:11.000");
    // Noise right after it holds the next pass in the marker search, past
    // the clock's second.
    w.Send("x");
    // This one pass lasts until 09:05:13 or later, so no pass begins within second 11.
    w.RunPasses(1);
    EXPECT_GE(w.clock.Ms(), ParseTime("2024-05-06 09:05:13")) << "held in the marker search";
    // The held pass itself draws nothing, though the wait ran out during it.
    EXPECT_EQ(w.Display(), World::Lines("Posilam data,", "cekejte ..."));
    const int64_t held = w.clock.Ms();
    w.RunPasses(1);
    EXPECT_EQ(w.Display(), World::Lines("Po 6.5.2024", "Cas: 9:05"));
    // The short bound shows that the clock came from the overdue wait and not from the next second
    // 0, at 09:06:00.
    EXPECT_LE(w.clock.Ms() - held, 300);
}

}  // namespace
