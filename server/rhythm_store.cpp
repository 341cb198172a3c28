/*
 * Turns the sender's rhythm and the operator's report into lines of text and back again.
 * RhythmText renders both; KeepRhythm writes that text below a heading and a boot line when it
 * differs from Kept.Text, the last text kept; LoadRhythm parses such a file into local copies and
 * hands them to the service only after the checks have passed. What RhythmText renders therefore
 * also decides when a write is due. LoadRhythm looks up held events in s.held, so that list has to
 * be filled before it runs.
 */
#include "server/rhythm_store.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <set>
#include <sstream>

#include "core/errors.h"
#include "core/files.h"
#include "core/runtime_store.h"
#include "core/service.h"
#include "core/text_lines.h"
#include "report/event_words.h"
#include "report/outage.h"
#include "server/send_rhythm.h"

namespace {

// LoadRhythm compares the whole first line with this, so a change of the line format needs a new
// number here, or files in the old format would be parsed as the new one.
constexpr const char* Heading = "tarvenik-rhythm 1";
constexpr int64_t KeepEveryMs = 1000;
// Refused events past it are guessed again at start from their files.
constexpr size_t KeptEventsMost = 1000;
// The limit LoadRhythm reads up to. A text cut there has lost its complete line and is refused.
constexpr size_t FileMostBytes = 512 * 1024;
constexpr size_t ReasonMostBytes = 300;

// The kernel draws this id anew at each boot and keeps it until the next. An id that cannot be
// read becomes "", so that neither keeping nor loading throws for it.
std::string BootId() {
    try {
        return FirstLine(ReadFileHead("/proc/sys/kernel/random/boot_id", 64));
    } catch (const InOutError&) {
        return "";
    }
}

// Year 0 marks a reading that was never set. It is kept as 0 and ReadingOf turns 0 back into an
// empty reading, so an unset time does not come back as a date.
int64_t WallOf(const ClockReading& r) { return r.Year == 0 ? 0 : ReadingMilliseconds(r); }
ClockReading ReadingOf(int64_t wall) { return wall == 0 ? ClockReading{} : ReadingOfMilliseconds(wall); }

// Each value brings its own leading space: {5, -1} gives " 5 -1", which can follow a line's word
// directly.
std::string Numbers(std::initializer_list<int64_t> values) {
    std::string text;
    for (int64_t v : values) text += " " + std::to_string(v);
    return text;
}

// A word of a line, then numbers; false when they are not all there.
bool ReadNumbers(std::istringstream& in, std::initializer_list<int64_t*> values) {
    // Values read before a missing one are already stored. LoadRhythm passes only locals, so a
    // broken line leaves the service as it was.
    for (int64_t* v : values)
        if (!(in >> *v)) return false;
    return true;
}

}  // namespace

// Values are known by their position alone: the order on each line must be the order in which
// LoadRhythm reads them.
std::string RhythmText(const Service& s) {
    const SendRhythm& r = s.queue.Rhythm;
    const OperatorReport& t = s.report;
    std::string text;
    text += "trouble" + Numbers({r.FailingSinceMs, r.StepMs, r.NextTryMs, r.RetryAfterUntilMs}) + "\n";
    char rate[32];
    // With six decimals a rate of 0.3333333 is kept as 0.333333, and a change too small to show
    // there causes no write.
    std::snprintf(rate, sizeof rate, "%.6f", r.Rate);
    // The last confirmation counts only for a pace's growth.
    text += std::string("pace ") + rate + Numbers({r.PaceNextMs, r.Rate > 0 ? r.LastConfirmedMs : -1}) + "\n";
    // A full throttle's time is no news: a drain that is confirmed leaves
    // the text as it is.
    const bool full = r.Throttle.Tokens >= ThrottleBurst;
    // How the answers were judged together: a pace rising after an outage,
    // a trouble of 503s, its failures, the application's trouble, the
    // throttle's tokens (thousandths).
    text += "judged" + Numbers({r.Rising ? 1 : 0, r.TroubleSlowed ? 1 : 0, r.FailedInARow, r.ApplicationTrouble ? 1 : 0,
                                static_cast<int64_t>(r.Throttle.Tokens * 1000), full ? -1 : r.Throttle.AtMs, t.OfApplication ? 1 : 0}) +
            " " + (r.RefusedFirst.empty() ? "-" : r.RefusedFirst) + "\n";
    // Sends goes out as the number of its enum value, so the numbering of FastSends is part of the
    // file's format.
    text += "told" + Numbers({static_cast<int64_t>(t.Sends), t.TroubleStartMs, t.TroubleEndMs, t.ReminderMs,
                              t.LastFailureMs, t.TroubleSends, t.TroubleFailures, t.SentAfterOutage,
                              t.FailuresInARow, t.FirstFailureMs, WallOf(t.TroubleSince), WallOf(t.FirstFailure)}) +
            "\n";
    // The reason has to stay on one line: a break in it would start a line with an unknown word,
    // for which LoadRhythm refuses the whole file.
    text += "reason " + VisibleText(t.Reason).substr(0, ReasonMostBytes) + "\n";
    // Guesses taken up at start are guessed again by the next start: the
    // file is then not complete.
    size_t kept = 0;
    for (const auto& [id, e] : r.Events) {
        if (kept == KeptEventsMost) break;
        if (e.Guessed) continue;
        ++kept;
        // An empty name is written as "-" so that the words after it keep their positions. The
        // place comes last because it may hold a space.
        text += "event" + Numbers({e.StepMs, e.NextTryMs, WallOf(e.Since)}) + " " + id + " " +
                (e.Name.empty() ? "-" : e.Name) + " " + e.Happened + "\n";
    }
    // Also the end mark without which LoadRhythm refuses the file. Of 3 events with 1 guessed,
    // kept is 2 and the line says 0; exactly 1000 events, none guessed, still give 1.
    text += std::string("complete ") + (kept == r.Events.size() ? "1" : "0") + "\n";
    return text;
}

void KeepRhythm(Service& s, bool atTheEnd) {
    KeptRhythm& k = s.queue.Kept;
    if (!k.Due || !s.KeepsState) return;
    const int64_t now = s.platform.clock.MonotonicMs();
    // Due stays set on this return, so a later pass makes up for it: after a write at 5000, a call
    // at 5600 leaves here and one at 6000 goes on. WrittenMs 0 means no write yet.
    if (!atTheEnd && k.WrittenMs != 0 && now - k.WrittenMs < KeepEveryMs) return;
    // Cleared before the comparison, so that an unchanged text is not rendered again on every
    // pass.
    k.Due = false;
    std::string text = RhythmText(s);
    if (text == k.Text) return;
    k.WrittenMs = now;
    try {
        WriteRuntimeFile(s.RuntimeDirectory, StateFolder, TemporaryNameBeside(RhythmFile), RhythmFile,
                         std::string(Heading) + "\nboot " + BootId() + "\n" + text, true);
        // Only after a write that succeeded: after a failed one the old text stays, and the next
        // due pass still sees the difference and tries again.
        k.Text = std::move(text);
    } catch (const InOutError&) {
    }
}

// Parses into r and t alone, so each return of false leaves the rhythm and the report untouched;
// only Kept.Text has been set by then.
bool LoadRhythm(Service& s) {
    // What a fresh start holds needs no file.
    s.queue.Kept.Text = RhythmText(s);
    if (!s.KeepsState) return false;
    std::string content;
    try {
        content = ReadFileHead(s.RuntimeDirectory + "/" + StateFolder + "/" + RhythmFile, FileMostBytes);
    } catch (const InOutError&) {
        return false;
    }
    const int64_t now = s.platform.clock.MonotonicMs();
    SendRhythm r;
    OperatorReport t;
    std::istringstream lines(content);
    std::string line;
    if (!std::getline(lines, line) || line != Heading) return false;
    if (!std::getline(lines, line) || line != "boot " + BootId()) return false;
    bool complete = false, ended = false;
    std::set<std::string> heldIds;
    for (const HeldEvent& h : s.held.Events) heldIds.insert(HeldEventId(h.Number));
    // The lines may come in any order up to the complete line, and nothing after it is read. An
    // unknown word or a blank line refuses the file.
    while (!ended && std::getline(lines, line)) {
        std::istringstream in(line);
        std::string word;
        in >> word;
        if (word == "trouble") {
            if (!ReadNumbers(in, {&r.FailingSinceMs, &r.StepMs, &r.NextTryMs, &r.RetryAfterUntilMs})) return false;
        } else if (word == "pace") {
            if (!(in >> r.Rate) || !ReadNumbers(in, {&r.PaceNextMs, &r.LastConfirmedMs})) return false;
        } else if (word == "judged") {
            int64_t rising = 0, slowed = 0, inARow = 0, application = 0, tokens = 0, told = 0;
            std::string first;
            if (!ReadNumbers(in, {&rising, &slowed, &inARow, &application, &tokens, &r.Throttle.AtMs, &told}) ||
                !(in >> first))
                return false;
            t.OfApplication = told == 1;
            r.Rising = rising == 1;
            r.TroubleSlowed = slowed == 1;
            r.FailedInARow = inARow;
            r.ApplicationTrouble = application == 1;
            // Tokens are kept in whole thousandths: 2.3456 is written as 2345 and comes back as
            // 2.345.
            r.Throttle.Tokens = std::clamp(static_cast<double>(tokens) / 1000, 0.0, ThrottleBurst);
            r.RefusedFirst = first == "-" ? "" : first;
        } else if (word == "told") {
            int64_t state = 0, sends = 0, failures = 0, after = 0, inARow = 0, since = 0, first = 0;
            if (!ReadNumbers(in, {&state, &t.TroubleStartMs, &t.TroubleEndMs, &t.ReminderMs, &t.LastFailureMs, &sends,
                                  &failures, &after, &inARow, &t.FirstFailureMs, &since, &first}))
                return false;
            // Checked before the cast, so that no number outside the enum becomes a state. A state
            // numbered above ConfirmedAfterOutage would be refused here until this bound is moved.
            if (state < 0 || state > static_cast<int64_t>(FastSends::ConfirmedAfterOutage)) return false;
            t.Sends = static_cast<FastSends>(state);
            t.TroubleSends = sends;
            t.TroubleFailures = failures;
            t.SentAfterOutage = after;
            t.FailuresInARow = inARow;
            t.TroubleSince = ReadingOf(since);
            t.FirstFailure = ReadingOf(first);
        } else if (word == "reason") {
            // "reason " is 7 characters long; the rest is taken as it stands, spaces included.
            t.Reason = line.size() > 7 ? line.substr(7) : "";
        } else if (word == "event") {
            EventRhythm e;
            int64_t since = 0;
            std::string id, name;
            if (!ReadNumbers(in, {&e.StepMs, &e.NextTryMs, &since}) || !(in >> id >> name)) return false;
            std::getline(in >> std::ws, e.Happened);
            if (e.Happened.empty()) return false;
            e.Name = name == "-" ? "" : name;
            // A held event's rhythm only while it is held again.
            if (e.Name.empty() && !heldIds.contains(id)) continue;
            e.Since = ReadingOf(since);
            e.NextTryMs = std::min(e.NextTryMs, now + EventRhythmBoundMs);
            // The earliest next try of the events taken up. It uses the capped value, so the cap
            // above has to come first.
            r.EventDueMs = std::min(r.EventDueMs, e.NextTryMs);
            r.Events.emplace(id, std::move(e));
        } else if (word == "complete") {
            int64_t all = 0;
            if (!ReadNumbers(in, {&all})) return false;
            complete = all == 1;
            ended = true;
        } else {
            return false;
        }
    }
    // A file cut short, or readings ahead of this clock: not of this boot.
    if (!ended || r.FailingSinceMs > now || r.LastConfirmedMs > now || t.TroubleStartMs > now || r.Throttle.AtMs > now)
        return false;
    // Waits past their bounds cannot have been drawn by a sender of this boot.
    r.NextTryMs = std::min(r.NextTryMs, now + LongTroubleBoundMs);
    r.RetryAfterUntilMs = std::min(r.RetryAfterUntilMs, now + RetryAfterMostMs);
    // The longest gap is that of the slowest pace; the cast drops a fraction and the 1 makes up
    // for it, so a gap of 3333.3 ms would allow 3334.
    r.PaceNextMs = std::min(r.PaceNextMs, now + static_cast<int64_t>(1000 / MinRate) + 1);
    SendRhythm& mine = s.queue.Rhythm;
    // Copied field by field: a value added to the file needs its line here as well as in
    // RhythmText and in the parsing.
    mine.FailingSinceMs = r.FailingSinceMs;
    mine.StepMs = r.StepMs;
    mine.NextTryMs = r.NextTryMs;
    mine.RetryAfterUntilMs = r.RetryAfterUntilMs;
    mine.Rate = r.Rate;
    mine.PaceNextMs = r.PaceNextMs;
    mine.LastConfirmedMs = r.LastConfirmedMs;
    mine.Rising = r.Rising;
    mine.TroubleSlowed = r.TroubleSlowed;
    mine.FailedInARow = r.FailedInARow;
    mine.ApplicationTrouble = r.ApplicationTrouble;
    mine.RefusedFirst = r.RefusedFirst;
    mine.Throttle = r.Throttle;
    mine.Events = std::move(r.Events);
    mine.EventDueMs = r.EventDueMs;
    // Every refused event is known: the failed files of the others failed
    // for the server's trouble, which the rhythm holds already.
    mine.TakeUp = !complete;
    OperatorReport& told = s.report;
    told.Sends = t.Sends;
    told.TroubleStartMs = t.TroubleStartMs;
    told.TroubleEndMs = t.TroubleEndMs;
    told.ReminderMs = t.ReminderMs;
    told.LastFailureMs = t.LastFailureMs;
    told.TroubleSends = t.TroubleSends;
    told.TroubleFailures = t.TroubleFailures;
    told.SentAfterOutage = t.SentAfterOutage;
    told.FailuresInARow = t.FailuresInARow;
    told.FirstFailureMs = t.FirstFailureMs;
    told.TroubleSince = t.TroubleSince;
    told.FirstFailure = t.FirstFailure;
    told.Reason = t.Reason;
    told.OfApplication = t.OfApplication;
    // The file holds no kind, so it is derived again from the reason. KindsTold then starts with
    // this one kind.
    told.ReasonKind = t.Reason.empty() ? "" : ReasonKind(t.Reason);
    if (!told.ReasonKind.empty()) told.KindsTold = {told.ReasonKind};
    s.queue.Kept.TakenUp = true;
    // Rendered from what was taken up, not copied from the file, because capped waits and dropped
    // held events can make the two differ.
    s.queue.Kept.Text = RhythmText(s);
    s.queue.Kept.WrittenMs = now;
    return true;
}
