/*
 * Keeps the operator informed through journal lines and one status text, both sent by
 * s.platform.notify. The reports of queued, confirmed and failed sends update counters in s.report
 * and then refresh the status. Sends move through r.Sends: two failures in a row lead to Failing,
 * the next confirmation to ConfirmedAfterOutage, and a minute without a failure back to Confirmed.
 * ReportStart sets the state that is found at start, and ReportPass has to run regularly, because
 * it carries out what only the passing of time brings about.
 */
#include "report/operator_report.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "core/absence_labels.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/service.h"
#include "core/text_lines.h"

#ifndef TARVENIK_VERSION
// A build that does not define the version still compiles, and its start line says "unknown".
#define TARVENIK_VERSION "unknown"
#endif

namespace {

// These are the syslog severities, which the journal uses as well.
constexpr int Warning = 4, Notice = 5, Info = 6;
// The least time between two reminders of the same trouble.
constexpr int64_t ReminderMs = 3600 * 1000;
// Within this time after a line about an incomplete frame, further ones are only counted.
constexpr int64_t FrameErrorLineMs = 60 * 1000;
// A period of trouble, and a disk's refusal, end after this long without a failure.
constexpr int64_t QuietMs = 60 * 1000;
// A refusing disk is asked again this often when nothing else asks it.
constexpr int64_t DiskAskMs = 60 * 1000;
constexpr int64_t StatusEveryMs = 1000;
constexpr size_t ReplyLineChars = 100;
// Bounds KindsTold and with it the lines about changed reasons, so a server that fails in ever new
// ways cannot fill the journal.
constexpr size_t KindsToldMost = 8;

// The reading for intervals.
int64_t IntervalMs(Service& s) { return s.platform.clock.MonotonicMs(); }

std::string TimeText(const ClockReading& r) {
    return TwoDigits(r.Hour) + ":" + TwoDigits(r.Minute) + ":" + TwoDigits(r.Second);
}

std::string DateText(const ClockReading& r) {
    return std::to_string(r.Year) + "-" + TwoDigits(r.Month) + "-" + TwoDigits(r.Day);
}

// The time, with its date when that is not today.
std::string WhenText(const Service& s, const ClockReading& r) {
    // Today is judged at the moment of wording, so a text made from the same reading gains its
    // date after midnight.
    const ClockReading now = s.platform.clock.Now();
    const bool today = r.Year == now.Year && r.Month == now.Month && r.Day == now.Day;
    return today ? TimeText(r) : DateText(r) + " " + TimeText(r);
}

ClockReading ReadingOf(std::time_t t) {
    tm local{};
    ::localtime_r(&t, &local);
    ClockReading r;
    r.Year = static_cast<uint16_t>(local.tm_year + 1900);
    r.Month = static_cast<uint16_t>(local.tm_mon + 1);
    r.Day = static_cast<uint16_t>(local.tm_mday);
    r.Hour = static_cast<uint16_t>(local.tm_hour);
    r.Minute = static_cast<uint16_t>(local.tm_min);
    // tm_sec can be 60 in a leap second; it is held at 59 to stay within a clock's usual range.
    r.Second = static_cast<uint16_t>(local.tm_sec > 59 ? 59 : local.tm_sec);
    return r;
}

// The local reading as seconds since the epoch (in the hour that the autumn
// change repeats, one of its two readings).
int64_t EpochSeconds(const ClockReading& r) {
    tm local{};
    local.tm_year = r.Year - 1900;
    local.tm_mon = r.Month - 1;
    local.tm_mday = r.Day;
    local.tm_hour = r.Hour;
    local.tm_min = r.Minute;
    local.tm_sec = r.Second;
    // -1 leaves it to mktime to find out whether summer time applies to this date.
    local.tm_isdst = -1;
    return static_cast<int64_t>(::mktime(&local));
}

// Takes the time stored in the session and does not ask the clock, so the lines about an event
// agree with the session's own time.
ClockReading SessionReading(const SessionState& st) {
    ClockReading r;
    r.Year = st.NowYear;
    r.Month = st.NowMonth;
    r.Day = st.NowDay;
    r.Hour = st.NowHour;
    r.Minute = st.NowMinute;
    r.Second = st.NowSecond;
    return r;
}

// Both forms are passed whole because more than the noun can change: "1 FAST queue file waits", "2
// FAST queue files wait". Zero takes the second form.
std::string Plural(size_t n, const std::string& one, const std::string& many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Without a journal the line is dropped, so a line that has to arrive in any case goes through
// SayEvent.
void Say(Service& s, int priority, const std::string& text) {
    if (s.platform.notify.Journal()) s.platform.notify.Line(priority, text);
}

// A line that names an event the server did not get: it reaches a person
// without a journal too.
void SayEvent(Service& s, int priority, const std::string& text) { s.platform.notify.Line(priority, text); }

// The text sent, its time and the cleared StatusDue are stored together, since UpdateStatus
// decides from all three whether the next text goes out.
void SendStatus(Service& s, std::string text) {
    OperatorReport& r = s.report;
    r.Status = std::move(text);
    r.StatusMs = IntervalMs(s);
    r.StatusDue = false;
    s.platform.notify.Status(r.Status);
}

// At most one status a second while a backlog drains; the one that empties
// the queue goes at once, so the last word is never late.
void UpdateStatus(Service& s) {
    OperatorReport& r = s.report;
    std::string text = StatusText(s);
    // An unchanged text is not sent again, and it also cancels a delayed one: a count that goes
    // from 5 to 6 and back within a second leaves nothing to say.
    if (text == r.Status) {
        r.StatusDue = false;
        return;
    }
    // An empty Status means that none was sent yet, so the first one is not delayed. The held back
    // text is not stored; StatusDue makes ReportPass word it afresh, with the counts of that
    // moment.
    if (!r.Status.empty() && r.Waiting > 0 && IntervalMs(s) - r.StatusMs < StatusEveryMs) {
        r.StatusDue = true;
        return;
    }
    SendStatus(s, std::move(text));
}

std::string WaitingText(const Service& s) {
    const OperatorReport& r = s.report;
    // A year of 0 marks a reading that is not set, in which case the time is left out.
    return std::to_string(r.Waiting) + " waiting" +
           (r.Waiting > 0 && r.WaitingSince.Year != 0 ? " since " + WhenText(s, r.WaitingSince) : "");
}

// ConfirmedAfterOutage still belongs to the trouble: a failure within the quiet minute continues
// the old period, so a server that confirms now and then does not start a new one each time.
bool InTrouble(const OperatorReport& r) {
    return r.Sends == FastSends::Failing || r.Sends == FastSends::ConfirmedAfterOutage;
}

std::string ShareText(const OperatorReport& r) {
    return std::to_string(r.TroubleFailures) + " of " + Plural(static_cast<size_t>(r.TroubleSends), "send", "sends") +
           " failed";
}

constexpr int64_t MinuteMs = 60 * 1000;

// The minutes share a ring of slots. The second remainder keeps the index from going negative:
// with 10 slots, minute -3 gives slot 7, where a plain % would give -3.
size_t SlotOf(int64_t minute) {
    const int64_t n = static_cast<int64_t>(RecentSends::Minutes);
    return static_cast<size_t>((minute % n + n) % n);
}

// Moves the window of recent sends on to this minute; true when that
// dropped failures.
bool AdvanceRecent(RecentSends& recent, int64_t ms) {
    const int64_t minute = ms / MinuteMs;
    const long before = recent.FailedInAll;
    // Each minute entered takes over the slot of the one that leaves the window, so its old counts
    // are removed first. The second bound stops after one full round: with 10 slots, a step from
    // minute 100 to 500 clears the slots of 101 to 110 and no more.
    for (int64_t m = recent.Minute + 1; m <= minute && m <= recent.Minute + static_cast<int64_t>(RecentSends::Minutes); ++m) {
        const size_t slot = SlotOf(m);
        recent.FailedInAll -= recent.Failed[slot];
        recent.Sends[slot] = recent.Failed[slot] = 0;
    }
    recent.Minute = minute;
    return recent.FailedInAll != before;
}

void CountSend(Service& s, bool failed) {
    RecentSends& recent = s.report.Recent;
    // The window has to be moved on before counting; otherwise the slot could still hold the
    // counts of a minute one round earlier.
    AdvanceRecent(recent, IntervalMs(s));
    const size_t slot = SlotOf(recent.Minute);
    ++recent.Sends[slot];
    if (failed) {
        ++recent.Failed[slot];
        ++recent.FailedInAll;
    }
}

// "; 2 of 3 sends failed in the last 10 min" while some failed; "" else.
std::string RecentFailuresText(const RecentSends& recent) {
    if (recent.FailedInAll == 0) return "";
    long sends = 0;
    // CountSend enters failed sends here too, so the sum is the total that the failures are a
    // share of.
    for (long n : recent.Sends) sends += n;
    return "; " + std::to_string(recent.FailedInAll) + " of " + Plural(static_cast<size_t>(sends), "send", "sends") +
           " failed in the last " + std::to_string(RecentSends::Minutes) + " min";
}

// A period of trouble is over after a minute of confirmations without a failure.
void EndTroubleAfterQuiet(Service& s) {
    OperatorReport& r = s.report;
    // While the state is Failing, silence proves nothing, as there may simply have been no send;
    // only a confirmation opens the way to this end.
    if (r.Sends != FastSends::ConfirmedAfterOutage || IntervalMs(s) - r.LastFailureMs < QuietMs) return;
    // The length runs to the confirmation at TroubleEndMs and leaves out the quiet minute: a
    // trouble from 0 to 10 min that is closed at 11 min is told as "10 min 0 s".
    Say(s, Notice, "FAST: the server confirms again after " + DurationText(r.TroubleEndMs - r.TroubleStartMs) +
                       " of trouble (" + ShareText(r) + "); " + std::to_string(r.SentAfterOutage) + " sent since, " +
                       WaitingText(s));
    r.Sends = FastSends::Confirmed;
    // Its failures were told with its end; later ones count anew.
    r.Recent = RecentSends{};
    // With the reason and the told kinds emptied, the next trouble tells its reasons anew, even
    // those that were heard in this one.
    r.Reason.clear();
    r.ReasonKind.clear();
    r.KindsTold.clear();
    UpdateStatus(s);
}

// The date, time, kind and card text were stored with the held event; only karta has to be read
// out of its query line.
std::string HeldText(const HeldEvent& e) {
    return EventLine({e.Date, e.Time, e.Kind, e.CardText, QueryParameter(e.Line, "karta")});
}

std::string DirectoryText(Service& s) {
    OperatorReport& r = s.report;
    // An empty Directory means not yet asked. The "." used when getcwd fails is kept just like a
    // real answer.
    if (r.Directory.empty()) {
        char buffer[4096];
        r.Directory = ::getcwd(buffer, sizeof buffer) != nullptr ? VisibleText(buffer) : ".";
    }
    return r.Directory;
}

// Said once the pass that met the refusal is over, when it is known whether
// events are held because of it.
void SayDiskRefusal(Service& s) {
    OperatorReport& r = s.report;
    r.DiskRefusalTold = true;
    Say(s, Warning, "the working directory " + DirectoryText(s) + " refuses files: " + r.DiskRefusal +
                        (s.held.Events.empty() ? "; replies are judged from memory"
                                               : "; replies are judged from memory, new events are held in memory"));
}

void SayDiskTakesFiles(Service& s) {
    OperatorReport& r = s.report;
    // HeldStoredSince is read here, so the line comes before the reset, and the status is
    // refreshed only after it.
    Say(s, Notice, "the working directory " + DirectoryText(s) + " takes files again" +
                       (r.HeldStoredSince == 0 ? std::string()
                                               : "; " + Plural(r.HeldStoredSince, "held event", "held events") +
                                                     " written to the disk"));
    r.DiskRefusal.clear();
    r.DiskRefusalTold = false;
    r.DiskTookFile = false;
    r.HeldStoredSince = 0;
    UpdateStatus(s);
}

// A file operation's message without its file: "<name>: <reason>".
std::string WithoutFile(const std::string& message) {
    // Searching from the end passes over a ": " inside the file's name; a message without one is
    // returned whole.
    const size_t colon = message.rfind(": ");
    return colon == std::string::npos ? message : message.substr(colon + 2);
}

// The hint for the most common mistake behind a 404.
std::string WithHint(const Service& s, const std::string& reason) {
    const std::string& url = s.settings.ServerUrl;
    // rfind with position 0 tests only the beginning of the text. The hint goes after the status
    // and its colon, so ReasonKind still finds "HTTP 404".
    if (reason.rfind("HTTP 404", 0) != 0 || url.empty() || url.back() == '/') return reason;
    return reason + " (the server address in terminal.cfg, line 4, does not end in \"/\")";
}

}  // namespace

// Parts are cut off, not rounded: 59,999 ms gives "59 s", and 3,725,000 ms gives "1 h 2 min"
// without its 5 seconds. A negative length counts as 0.
std::string DurationText(int64_t ms) {
    const int64_t seconds = ms < 0 ? 0 : ms / 1000;
    if (seconds < 60) return std::to_string(seconds) + " s";
    if (seconds < 3600) return std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s";
    return std::to_string(seconds / 3600) + " h " + std::to_string(seconds / 60 % 60) + " min";
}

std::string ReplyFailure(long status, const std::string& failure, const std::string& body) {
    // Status 0 stands for a transfer without an HTTP reply, so the failure text is all there is to
    // tell.
    if (status == 0) return VisibleText(failure.empty() ? "no reply" : failure);
    // The body is cut to 4096 bytes before its first line is sought, so that a large page without
    // line breaks is not worked through. VisibleText comes last, so the cut at 100 does not split
    // what it writes for a control byte.
    return "HTTP " + std::to_string(status) + ": " + VisibleText(FirstLine(body.substr(0, 4096)).substr(0, ReplyLineChars));
}

std::string ReplyFailure(const HttpTransfer& transfer) {
    return ReplyFailure(transfer.Status(), transfer.Failure(), transfer.Body());
}

// Two failures of one kind count as the same reason, which decides whether a change is told and
// whether the status takes the new text.
std::string ReasonKind(const std::string& reason) {
    // A reply is of the kind of its status; the page's text may change.
    if (reason.rfind("HTTP ", 0) == 0) return reason.substr(0, reason.find(':'));
    // libcurl's counts ("after 3001 ms", "with 0 out of 12 bytes") change with every attempt.
    std::string kind;
    for (size_t i = 0; i < reason.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(reason[i]))) {
            kind += reason[i];
            continue;
        }
        while (i + 1 < reason.size() && std::isdigit(static_cast<unsigned char>(reason[i + 1]))) ++i;
        // A whole run of digits becomes one mark, so "after 3001 ms" and "after 29 ms" both give
        // "after # ms".
        kind += '#';
    }
    return kind;
}

std::string EventDateText(const SessionState& st) { return DateText(SessionReading(st)); }

std::string EventKindText(int32_t kind, int32_t code, int32_t work, const std::string& absenceDate,
                          const AbsenceLabels& labels) {
    auto codeText = [&] {
        std::string text = ", code " + std::to_string(code);
        // The range is tested before Entry is indexed; any other code keeps its number and gets no
        // label.
        if (labels.LabelsLoaded == 1 && code >= 1 && code <= 20)
            text += " (" + VisibleText(labels.Entry[static_cast<size_t>(code)]) + ")";
        return text;
    };
    std::string text;
    // A code of 0 is shown for absences only, the other kinds that carry a code needing one above
    // 0. Kind 3 names the work type in its place.
    switch (kind) {
        case 1: text = "arrival" + (code > 0 ? codeText() : ""); break;
        case 2: text = "departure" + (code > 0 ? codeText() : ""); break;
        case 3: text = "work-type change to " + std::to_string(work); break;
        case 4: text = "all-day absence" + (code >= 0 ? codeText() : ""); break;
        case 5: text = "absence from " + VisibleText(absenceDate) + (code >= 0 ? codeText() : ""); break;
        default: text = code > 0 ? "interruption" + codeText() : "no kind chosen"; break;
    }
    // Adds to an arrival, for example, ", work type 3". Kind 3 is left out because its words hold
    // the work type already.
    if (kind != 3 && kind < 4 && work != -1) text += ", work type " + std::to_string(work);
    return text;
}

std::string EventKindText(const Service& s) {
    const SessionState& st = s.session;
    return EventKindText(st.EventKind, st.EventCode, st.WorkType, st.AbsenceDate, s.labels);
}

std::string ChipText(const std::string& cardText, const std::string& chipId) {
    return "chip " + VisibleText(cardText) + " (karta " + VisibleText(chipId) + ")";
}

std::string EventLine(const EventNames& event) {
    return VisibleText(event.Date) + " " + VisibleText(event.Time) + " " + event.Kind + ", " +
           ChipText(event.CardText, event.ChipId);
}

// Describes the event now in the session, so a caller needs it before the session moves on to
// another event.
std::string EventText(const Service& s) {
    const SessionState& st = s.session;
    return EventLine({EventDateText(st), NowTimeText(st), EventKindText(s), st.CardText, st.ChipId});
}

std::string QueryParameter(const std::string& line, const std::string& name) {
    const size_t question = line.find('?');
    size_t at = question == std::string::npos ? 0 : question + 1;
    // The comparison includes the end itself, where substr still gives an empty pair; end + 1 then
    // lies past the line and stops the search.
    while (at <= line.size()) {
        size_t end = line.find('&', at);
        if (end == std::string::npos) end = line.size();
        const std::string pair = line.substr(at, end - at);
        // Comparing the name and then the "=" keeps a short name from matching a longer one, such
        // as "typ" and "typpr".
        if (pair.size() > name.size() && pair.compare(0, name.size(), name) == 0 && pair[name.size()] == '=') {
            std::string value;
            for (size_t i = name.size() + 1; i < pair.size(); ++i) {
                auto hex = [](char c) {
                    return std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                           : (c >= 'A' && c <= 'F')                   ? c - 'A' + 10
                           : (c >= 'a' && c <= 'f')                   ? c - 'a' + 10
                                                                      : -1;
                };
                // Decodes only a complete escape, "%41" to "A" for one; a "%" near the end or
                // before other characters is copied unchanged.
                if (pair[i] == '%' && i + 2 < pair.size() && hex(pair[i + 1]) >= 0 && hex(pair[i + 2]) >= 0) {
                    value += static_cast<char>(hex(pair[i + 1]) * 16 + hex(pair[i + 2]));
                    i += 2;
                } else {
                    value += pair[i];
                }
            }
            return value;
        }
        at = end + 1;
    }
    return "";
}

EventNames EventOfQuery(const std::string& line, const AbsenceLabels& labels) {
    // A number the query does not hold is "not entered", as the service sends it.
    auto number = [&](const char* name) {
        const std::string text = QueryParameter(line, name);
        int32_t value = -1;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        // Text after the digits makes the value invalid as a whole, so "3a" gives -1 and not 3.
        return error == std::errc() && end == text.data() + text.size() ? value : -1;
    };
    EventNames event;
    event.Date = QueryParameter(line, "termdatum");
    event.Time = QueryParameter(line, "termcas");
    if (event.Date.empty()) event.Date = "(no date)";
    if (event.Time.empty()) event.Time = "(no time)";
    event.Kind = EventKindText(number("typ"), number("kod"), number("typpr"), QueryParameter(line, "datumod"), labels);
    event.CardText = QueryParameter(line, "ibutton");
    event.ChipId = QueryParameter(line, "karta");
    return event;
}

// Only reads the state. UpdateStatus compares the result with the last text sent, so whatever is
// put in here decides how often a status goes out.
std::string StatusText(const Service& s) {
    const OperatorReport& r = s.report;
    const std::string disk = r.DiskRefusal.empty() ? "" : "; disk refuses files: " + r.DiskRefusal;
    // Outside FAST mode no queue is being sent, so the outcome of the last submission takes the
    // place of the queue's counts.
    if (s.settings.FastMode != 1) return "online" + (r.LastSubmission.empty() ? "" : ": " + r.LastSubmission) + disk;
    // No port yet: the device is awaited while the queue goes on.
    std::string text = (s.TerminalPort ? "" : "waiting for the device " + s.platform.serial.DeviceName(s.settings.PortNumber) + "; ") +
                       "FAST: " + WaitingText(s);
    if (!s.held.Events.empty()) text += " (" + std::to_string(s.held.Events.size()) + " held in memory)";
    if (r.HeldAside > 0) text += ", " + std::to_string(r.HeldAside) + " held aside";
    // During an outage the start and the reason stand in place of the share of recent failures;
    // the disk's refusal closes the text in either case.
    if (r.Sends == FastSends::Failing)
        return text + "; failing since " + WhenText(s, r.TroubleSince) + (r.Reason.empty() ? "" : ": " + r.Reason) + disk;
    if (r.Sends == FastSends::ConfirmedAfterOutage) text += "; confirmed again at " + WhenText(s, r.SendsSince);
    else if (r.Sends != FastSends::NoneYet) text += "; confirmed " + WhenText(s, r.SendsSince);
    return text + RecentFailuresText(r.Recent) + disk;
}

void ReportStart(Service& s, long waiting, std::time_t oldest, std::time_t failedSince) {
    OperatorReport& r = s.report;
    const bool fast = s.settings.FastMode == 1;
    // The count is taken over in FAST mode only; in online mode the files found get a warning of
    // their own further down.
    if (fast && waiting > 0) {
        r.Waiting = waiting;
        r.WaitingSince = ReadingOf(oldest);
    }
    if (fast && failedSince != 0) {
        // The trouble began before this process: its start is the oldest
        // failed file's, so that the notice of its end tells its true length.
        r.Sends = FastSends::Failing;
        r.TroubleSince = ReadingOf(failedSince);
        // Its age now, from the clock's reading and the file's time on one
        // scale (seconds since the epoch), so that a change of the local
        // offset between them does not count; on the monotonic clock from here on.
        const int64_t age = (EpochSeconds(s.platform.clock.Now()) - static_cast<int64_t>(failedSince)) * 1000;
        // The first reminder is thus due an hour after this start, however old the trouble is.
        r.ReminderMs = r.LastFailureMs = IntervalMs(s);
        // With a failed file two hours old, the start lies 7,200,000 ms before now. That may be
        // below zero soon after a boot, which does not matter since only differences are taken
        // from it. A file time in the future counts as age 0.
        r.TroubleStartMs = r.TroubleEndMs = r.LastFailureMs - (age > 0 ? age : 0);
    }
    Say(s, Info, std::string("tarvenik-terminal ") + TARVENIK_VERSION + ": device " +
                     s.platform.serial.DeviceName(s.settings.PortNumber) + ", server " + VisibleText(s.settings.ServerUrl) +
                     (fast ? ", FAST mode, " + WaitingText(s) : ", online mode"));
    if (s.settings.FastLine != "0" && s.settings.FastLine != "1")
        Say(s, Warning, std::string(ConfigurationFile) + ", line 8: the FAST line is \"" +
                            VisibleText(s.settings.FastLine.substr(0, 20)) + "\", neither 0 nor 1: online mode");
    // Without this line events left from FAST mode would lie in the directory unnoticed, as this
    // mode does not send them.
    if (!fast && waiting > 0)
        Say(s, Warning, "online mode: " + Plural(static_cast<size_t>(waiting), "FAST queue file waits", "FAST queue files wait") +
                            " in " + DirectoryText(s) + " and " + (waiting == 1 ? "is" : "are") +
                            " not sent in this mode (FAST 1 in " + ConfigurationFile + " sends them)");
    // A refusal met earlier was only stored; it is told below, after the line that introduces the
    // service. From here on ReportDiskRefusal refreshes the status itself.
    r.Started = true;
    if (!r.DiskRefusal.empty()) SayDiskRefusal(s);
    UpdateStatus(s);
    // Readiness is announced after the first status and, thanks to ReadyTold, once only.
    if (!r.ReadyTold) s.platform.notify.Ready();
    r.ReadyTold = true;
}

void ReportPass(Service& s) {
    OperatorReport& r = s.report;
    EndTroubleAfterQuiet(s);
    // Failures leave the window a minute at a time; without them the pass reads no clock here.
    if (r.Recent.FailedInAll > 0 && AdvanceRecent(r.Recent, IntervalMs(s))) UpdateStatus(s);
    if (!r.DiskRefusal.empty()) {
        const int64_t ms = IntervalMs(s);
        // The refusal is told before the probe below can add a success, so the line of its end
        // cannot come ahead of it.
        if (!r.DiskRefusalTold) SayDiskRefusal(s);
        // Held events ask it once a second; without them it is asked here.
        if (!r.DiskTookFile && s.held.Events.empty() && ms - r.DiskAskedMs >= DiskAskMs) {
            r.DiskAskedMs = ms;
            // Both outcomes go through the ordinary reports: a success sets DiskTookFile and stops
            // further probing, a refusal restarts both intervals.
            const std::string refusal = CheckWritableDirectory();
            if (refusal.empty()) ReportDiskTakesFiles(s);
            else ReportDiskRefusal(s, refusal);
        }
        if (r.DiskTookFile && ms - r.DiskRefusalMs >= QuietMs) SayDiskTakesFiles(s);
    }
    // Sends the status that UpdateStatus held back; without it the last change of a burst would
    // stay unsaid until the next event.
    if (r.StatusDue && IntervalMs(s) - r.StatusMs >= StatusEveryMs) UpdateStatus(s);
}

void ReportQueued(Service& s) {
    OperatorReport& r = s.report;
    // The count is compared before it is raised, so only an event that joins an empty queue sets
    // the start of the waiting.
    if (r.Waiting++ == 0) r.WaitingSince = SessionReading(s.session);
    UpdateStatus(s);
}

void ReportConfirmed(Service& s) {
    OperatorReport& r = s.report;
    const ClockReading now = s.platform.clock.Now();
    // The test keeps the count from going below zero when a confirmation comes for an event that
    // was not counted.
    if (r.Waiting > 0) --r.Waiting;
    if (r.Waiting == 0) r.WaitingSince = ClockReading{};
    // The first confirmation only changes the state and notes the end; the next block runs in the
    // same call and counts it, so SentAfterOutage becomes 1.
    if (r.Sends == FastSends::Failing) {
        r.Sends = FastSends::ConfirmedAfterOutage;
        r.TroubleEndMs = IntervalMs(s);
        r.SentAfterOutage = 0;
    }
    if (r.Sends == FastSends::ConfirmedAfterOutage) {
        ++r.SentAfterOutage;
        // Confirmations within the trouble count among its sends, so that ShareText can tell a
        // partial failure from a complete one.
        ++r.TroubleSends;
    }
    if (r.Sends == FastSends::NoneYet) r.Sends = FastSends::Confirmed;
    r.FailuresInARow = 0;
    r.SendsSince = now;
    CountSend(s, false);
    // A reason left by a single failure is dropped here, while one from a trouble is kept until
    // its end is told.
    if (!InTrouble(r)) {
        r.Reason.clear();
        r.ReasonKind.clear();
    }
    // The end is looked for here too, since this confirmation may be the first thing to happen
    // after the quiet minute.
    EndTroubleAfterQuiet(s);
    UpdateStatus(s);
}

namespace {

// A failed send within a trouble already told: a new kind of reason once,
// and a reminder an hour.
void ReportFailureInTrouble(Service& s, const std::string& reason, const std::string& kind, int64_t ms) {
    OperatorReport& r = s.report;
    // After a confirmation this returns to Failing, yet TroubleSince and TroubleStartMs stay, so
    // the period keeps its true beginning.
    r.Sends = FastSends::Failing;
    ++r.TroubleSends;
    ++r.TroubleFailures;
    r.LastFailureMs = ms;
    // Each new kind of reason once: refused connections, then HTTP 500.
    if (!r.ReasonKind.empty() && kind != r.ReasonKind &&
        std::find(r.KindsTold.begin(), r.KindsTold.end(), kind) == r.KindsTold.end() &&
        r.KindsTold.size() < KindsToldMost) {
        // r.Reason still holds the reason before this one, because RememberReason runs only after
        // this function.
        Say(s, Notice, "FAST: the sends fail otherwise now: " + reason + " (before: " + r.Reason + ")");
    }
    // A reminder needs a failed send to carry it; time alone brings none.
    if (ms - r.ReminderMs >= ReminderMs) {
        r.ReminderMs = ms;
        const std::string since = WhenText(s, r.TroubleSince);
        const std::string length = DurationText(ms - r.TroubleStartMs);
        // More sends than failures means that some were confirmed meanwhile, so the line gives the
        // share and does not claim that nothing was confirmed.
        Say(s, Warning, r.TroubleSends > r.TroubleFailures
                            ? "FAST: sends keep failing since " + since + " (" + length + "): " + ShareText(r) +
                                  ", the last: " + reason + "; " + WaitingText(s)
                            : "FAST: the server has not confirmed since " + since + " (" + length + "): " + reason +
                                  "; " + WaitingText(s));
    }
}

// Two failed sends in a row after start or after a confirmation: one
// event that is never confirmed among others that are is no outage. The
// attempts after it are not told one by one.
void BeginTrouble(Service& s, const std::string& reason, const std::string& kind, int64_t ms,
                  const std::string& query) {
    OperatorReport& r = s.report;
    r.Sends = FastSends::Failing;
    // The trouble is dated from the first failure of the row, although it is told only with the
    // second.
    r.TroubleSince = r.FirstFailure;
    r.TroubleStartMs = r.TroubleEndMs = r.FirstFailureMs;
    r.ReminderMs = r.LastFailureMs = ms;
    // The failures of the row are counted in, so a trouble that begins with the second one starts
    // at 2 of 2.
    r.TroubleSends = r.TroubleFailures = r.FailuresInARow;
    // Starts the list over with the kind named in the line below, so that it is not told again as
    // a new one.
    r.KindsTold = {kind};
    // The event is named: it may be one that the server will never take.
    Say(s, Warning, "FAST: the server does not confirm" +
                        (query.empty() ? std::string() : " the event " + EventLine(EventOfQuery(query, s.labels))) +
                        ": " + reason + "; " + WaitingText(s));
}

// The reason of the last failure, when it is of a new kind.
void RememberReason(OperatorReport& r, const std::string& reason, const std::string& kind) {
    // For the same kind the older text stays, so the status does not change with every count in a
    // message, such as 3001 ms and then 3002 ms.
    if (kind == r.ReasonKind) return;
    if (r.KindsTold.size() < KindsToldMost && std::find(r.KindsTold.begin(), r.KindsTold.end(), kind) == r.KindsTold.end())
        r.KindsTold.push_back(kind);
    r.Reason = reason;
    r.ReasonKind = kind;
}

}  // namespace

// The order matters: the failure is counted first, then judged against the state before it, and
// only then does its reason replace the last one. A single failure outside a trouble gets no
// journal line and shows only in the status.
void ReportFailed(Service& s, const std::string& failure, const std::string& query) {
    OperatorReport& r = s.report;
    const std::string reason = WithHint(s, failure);
    const ClockReading now = s.platform.clock.Now();
    const int64_t ms = IntervalMs(s);
    const std::string kind = ReasonKind(reason);
    CountSend(s, true);
    if (++r.FailuresInARow == 1) {
        r.FirstFailureMs = ms;
        r.FirstFailure = now;
    }
    if (InTrouble(r)) {
        ReportFailureInTrouble(s, reason, kind, ms);
    } else if (r.FailuresInARow >= 2) {
        BeginTrouble(s, reason, kind, ms, query);
    }
    RememberReason(r, reason, kind);
    UpdateStatus(s);
}

void ReportSubmission(Service& s, const HttpResult& reply, bool recorded, const std::string& event) {
    OperatorReport& r = s.report;
    const std::string at = NowTimeText(s.session);
    if (recorded) {
        r.LastSubmission = "last event " + at + " recorded";
    } else {
        const std::string reason = WithHint(s, ReplyFailure(reply.Status, reply.Failure, reply.Body));
        r.LastSubmission = "last event " + at + " failed: " + reason;
        // This goes past the journal check, because a person may have to enter the event by hand.
        SayEvent(s, Warning, "online: the server did not record the event " + event + ": " + reason);
    }
    UpdateStatus(s);
}

void ReportFrameError(Service& s) {
    OperatorReport& r = s.report;
    if (s.session.FrameError == 0 || !s.platform.notify.Journal()) return;
    const int64_t ms = IntervalMs(s);
    // A count below zero means that no line was written yet, so the first incomplete frame is told
    // at once. Later ones are gathered for a minute and named as "more" in the next line.
    if (r.FrameErrorsUnsaid >= 0 && ms - r.FrameErrorLineMs < FrameErrorLineMs) {
        ++r.FrameErrorsUnsaid;
        return;
    }
    Say(s, Info, "a frame from the terminal came incomplete" +
                     (r.FrameErrorsUnsaid > 0 ? "; " + std::to_string(r.FrameErrorsUnsaid) + " more since the last line" : ""));
    r.FrameErrorLineMs = ms;
    r.FrameErrorsUnsaid = 0;
}

void ReportDiskRefusal(Service& s, const std::string& reason) {
    OperatorReport& r = s.report;
    if (reason.empty()) return;
    // Set before the early return for an open period, so that each further refusal puts off both
    // the next probe and the end.
    r.DiskRefusalMs = r.DiskAskedMs = IntervalMs(s);
    r.DiskTookFile = false;
    if (!r.DiskRefusal.empty()) return;
    r.DiskRefusal = VisibleText(WithoutFile(reason));
    // Told at the start, or once the pass that met it is over.
    if (r.Started) UpdateStatus(s);
}

void ReportDiskTakesFiles(Service& s, size_t heldStored) {
    OperatorReport& r = s.report;
    // Files taken while no refusal is open need no note, and held events stored then do not enter
    // the count for a later end.
    if (r.DiskRefusal.empty()) return;
    r.DiskTookFile = true;
    r.HeldStoredSince += heldStored;
}

void ReportEventNotHeld(Service& s) {
    OperatorReport& r = s.report;
    ++r.NotHeld;
    SayEvent(s, Warning, "FAST: " + std::to_string(s.held.Events.size()) + " events are held in memory already: the event " +
                             EventText(s) + " is kept only in its log line (" + std::to_string(r.NotHeld) +
                             " since start)");
}

void ReportUnreadableEntry(Service& s, const std::string& entry, const std::string& reason) {
    Say(s, Warning, "FAST: " + VisibleText(entry) + " cannot be read (" + VisibleText(reason) +
                        "): passed over until the next start");
}

void ReportHeldEventsAtStop(Service& s, size_t held, const std::vector<const HeldEvent*>& unwritten) {
    if (held == 0) return;
    // An empty list means that the disk took all held events, which a single notice covers;
    // otherwise the losses are counted first and then named.
    if (unwritten.empty()) {
        Say(s, Notice, "stopping: " + Plural(held, "held event", "held events") + " written to the disk");
        return;
    }
    SayEvent(s, Warning, "stopping: " + std::to_string(unwritten.size()) + " of " + Plural(held, "held event", "held events") +
                             " could not be written to the disk and " + (unwritten.size() == 1 ? "is" : "are") +
                             " lost:");
    // One a line first; past them several a line, so that every one is named
    // within the journal's rate limit.
    size_t i = 0;
    for (; i < unwritten.size() && i < LostOneALine; ++i) SayEvent(s, Warning, "lost: " + HeldText(*unwritten[i]));
    // i goes on from where the single lines stopped, and n starts anew on each line to limit its
    // length and to choose between the blank and the "; ".
    while (i < unwritten.size()) {
        std::string line = "lost:";
        for (size_t n = 0; n < LostPerLine && i < unwritten.size(); ++n, ++i)
            line += (n == 0 ? " " : "; ") + HeldText(*unwritten[i]);
        SayEvent(s, Warning, line);
    }
}

// StatusText reads the number of held events from s.held itself, so a refresh is all that is
// needed.
void ReportHeldStored(Service& s) { UpdateStatus(s); }

void ReportNothingToSend(Service& s, long stillWaiting) {
    OperatorReport& r = s.report;
    // The number given replaces the running count, which corrects it when files came or went
    // otherwise. WaitingSince is kept unless nothing is left.
    if (r.Waiting == stillWaiting) return;
    r.Waiting = stillWaiting;
    if (r.Waiting == 0) r.WaitingSince = ClockReading{};
    UpdateStatus(s);
}
