#include "report/status.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "core/queue_hold.h"
#include "core/service.h"
#include "core/text_lines.h"
#include "report/event_words.h"

namespace {

constexpr int64_t StatusEveryMs = 1000;

void SendStatus(Service& s, std::string text) {
    OperatorReport& r = s.report;
    r.Status = std::move(text);
    r.StatusMs = s.platform.clock.MonotonicMs();
    r.StatusDue = false;
    s.platform.notify.Status(r.Status);
}

// The second remainder keeps the index in range for a negative second: with n = 600, second -1
// gives -1, then 599.
size_t SlotOf(int64_t second) {
    const int64_t n = static_cast<int64_t>(RecentSends::Seconds);
    return static_cast<size_t>((second % n + n) % n);
}

// "; 2 of 3 sends failed in the last 10 min" while some failed, the
// application's refusals apart ("3 of 9 sends refused", "2 of 9 sends
// failed, 3 refused"); "" else.
std::string RecentFailuresText(const RecentSends& recent) {
    if (recent.FailedInAll == 0 && recent.RefusedInAll == 0) return "";
    const std::string of = " of " + Plural(static_cast<size_t>(recent.SentInAll), "send", "sends");
    const std::string failed = std::to_string(recent.FailedInAll) + of + " failed";
    const std::string refused = recent.FailedInAll == 0 ? std::to_string(recent.RefusedInAll) + of + " refused"
                                                        : ", " + std::to_string(recent.RefusedInAll) + " refused";
    return "; " + (recent.FailedInAll > 0 ? failed : "") + (recent.RefusedInAll > 0 ? refused : "") +
           " in the last " + std::to_string(RecentSends::Minutes) + " min";
}

// "2024-05-07 09:10:17" at the start of a place in the queue
// (ListedEntry::Happened); Year 0 when it is not such a time.
ClockReading ReadingOfHappened(const std::string& happened) {
    ClockReading r;
    unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    if (happened.size() < 19 || std::sscanf(happened.c_str(), "%4u-%2u-%2u %2u:%2u:%2u", &y, &mo, &d, &h, &mi, &sec) != 6)
        return r;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 59) return r;
    r.Year = static_cast<uint16_t>(y);
    r.Month = static_cast<uint16_t>(mo);
    r.Day = static_cast<uint16_t>(d);
    r.Hour = static_cast<uint16_t>(h);
    r.Minute = static_cast<uint16_t>(mi);
    r.Second = static_cast<uint16_t>(sec);
    return r;
}

// "0.3" sends a second, to a tenth.
std::string RateText(double rate) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", rate);
    return text;
}

// "; 1 event refused by the server since 05:54:06" while the application
// refuses some, apart from the server's own trouble.
std::string RefusedText(const Service& s) {
    size_t refused = 0;
    const ClockReading* first = nullptr;
    for (const auto& [id, e] : s.queue.Rhythm.Events) {
        // Year 0 marks an event that has a rhythm of its own but was never refused; it is not
        // counted.
        if (e.Since.Year == 0) continue;
        ++refused;
        if (first == nullptr || ReadingMilliseconds(e.Since) < ReadingMilliseconds(*first)) first = &e.Since;
    }
    if (refused == 0) return "";
    return "; " + Plural(refused, "event", "events") + " refused by the server since " + WhenText(s, *first);
}

}  // namespace

std::string WhenText(const Service& s, const ClockReading& r) {
    const ClockReading now = s.platform.clock.Now();
    const bool today = r.Year == now.Year && r.Month == now.Month && r.Day == now.Day;
    return today ? TimeText(r) : DateText(r) + " " + TimeText(r);
}

// At most one status a second while a backlog drains; the one that empties
// the queue goes at once, so the last word is never late.
void UpdateStatus(Service& s) {
    OperatorReport& r = s.report;
    std::string text = StatusText(s);
    // A change that was undone before its turn leaves nothing to send, so the due mark goes too.
    if (text == r.Status) {
        r.StatusDue = false;
        return;
    }
    // The first status has no earlier one to wait for and goes at once.
    if (!r.Status.empty() && r.Waiting > 0 && s.platform.clock.MonotonicMs() - r.StatusMs < StatusEveryMs) {
        r.StatusDue = true;
        return;
    }
    SendStatus(s, std::move(text));
}

void UpdateDueStatus(Service& s) {
    const OperatorReport& r = s.report;
    // The text is built anew here, so a delayed status tells the state of now, not that of the
    // moment it was put off.
    if (r.StatusDue && s.platform.clock.MonotonicMs() - r.StatusMs >= StatusEveryMs) UpdateStatus(s);
}

ClockReading OldestWaiting(const Service& s) {
    const QueueSender& q = s.queue;
    // Places in the queue sort as their times do.
    std::string oldest;
    // Only a place that begins with a date and a time: a line without
    // them dates nothing.
    const auto consider = [&oldest](const std::string& happened) {
        if (ReadingOfHappened(happened).Year != 0 && (oldest.empty() || happened < oldest)) oldest = happened;
    };
    if (q.Sending) consider(q.Sending->Happened);
    if (!q.Listing.Candidates.empty()) consider(q.Listing.Candidates.front().Happened);
    for (const auto& [id, e] : q.Rhythm.Events) consider(e.Happened);
    if (!s.held.Events.empty()) {
        const std::string& line = s.held.Events.front().Line;
        consider(QueryParameter(line, "termdatum") + " " + QueryParameter(line, "termcas"));
    }
    return ReadingOfHappened(oldest);
}

std::string WaitingText(const Service& s) {
    const OperatorReport& r = s.report;
    if (r.Waiting <= 0) return std::to_string(r.Waiting) + " waiting";
    // What the sender knows of the queue goes first: an event since
    // confirmed no longer dates it.
    ClockReading since = OldestWaiting(s);
    if (since.Year == 0) since = r.WaitingSince;
    return std::to_string(r.Waiting) + " waiting" + (since.Year != 0 ? " since " + WhenText(s, since) : "");
}

ClockReading WallAt(const Service& s, int64_t monotonicMs) {
    const int64_t ahead = monotonicMs - s.platform.clock.MonotonicMs();
    return ReadingOfMilliseconds(ReadingMilliseconds(s.platform.clock.Now()) + ahead);
}

std::string HoldText(const Service& s) {
    const SendRhythm& rhythm = s.queue.Rhythm;
    // A hold of nothing is no news.
    if (s.report.Waiting <= 0) return "";
    const int64_t now = s.platform.clock.MonotonicMs();
    const QueueHold hold = WhatHoldsTheQueue(rhythm, now);
    const auto at = [&](int64_t ms) { return WhenText(s, WallAt(s, ms)); };
    switch (hold.Why) {
        case QueueWait::Nothing:
            break;
        case QueueWait::Trouble: {
            // The trouble's bound, not the moment, which moves with every
            // attempt: attempts that fail alike leave the status as it is.
            const bool longTrouble = rhythm.FailingSinceMs >= 0 && now - rhythm.FailingSinceMs >= LongTroubleMs;
            return "; next try within " + DurationText(longTrouble ? LongTroubleBoundMs : TroubleBoundMs) +
                   " (the server's trouble)";
        }
        case QueueWait::RetryAfter:
            return "; next try at " + at(hold.UntilMs) + " (the server's Retry-After)";
        case QueueWait::Pace:
            // The next send moves with every send: the pace is what stays.
            return "; sending at a pace of " + RateText(rhythm.Rate) + " a second";
        case QueueWait::ApplicationTrouble:
            return "; next try within " + DurationText(TroubleBoundMs) + " (the application's trouble)";
        case QueueWait::Throttle:
            // Its moment moves with every request, as the trouble's does.
            return "; requests held to about twice the confirmations";
        default:
            return "; next try at " + at(hold.UntilMs);
    }
    const int64_t due = EventsHoldUntil(s);
    return due == 0 ? "" : "; next try at " + at(due) + " (a refused event's own rhythm)";
}

int64_t EventsHoldUntil(const Service& s) {
    const SendRhythm& rhythm = s.queue.Rhythm;
    if (s.report.Waiting <= 0 || rhythm.Events.empty() || !s.queue.Listing.Candidates.empty() || s.queue.Sending ||
        !s.held.Events.empty())
        return 0;
    int64_t due = INT64_MAX;
    for (const auto& [id, e] : rhythm.Events) due = std::min(due, e.NextTryMs);
    return due <= s.platform.clock.MonotonicMs() || due == INT64_MAX ? 0 : due;
}

// Negative counts as 0, and parts of a unit are cut, not rounded: 3725000 ms is 3725 s, told as "1
// h 2 min".
std::string DurationText(int64_t ms) {
    const int64_t seconds = ms < 0 ? 0 : ms / 1000;
    if (seconds < 60) return std::to_string(seconds) + " s";
    if (seconds < 3600) return std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s";
    return std::to_string(seconds / 3600) + " h " + std::to_string(seconds / 60 % 60) + " min";
}

bool AdvanceRecent(RecentSends& recent, int64_t ms) {
    const int64_t second = ms / 1000;
    const long before = recent.FailedInAll + recent.RefusedInAll;
    const int64_t last = std::min(second, recent.Second + static_cast<int64_t>(RecentSends::Seconds));
    for (int64_t t = recent.Second + 1; t <= last; ++t) {
        const size_t slot = SlotOf(t);
        recent.SentInAll -= recent.Sends[slot];
        recent.FailedInAll -= recent.Failed[slot];
        recent.RefusedInAll -= recent.Refused[slot];
        recent.Sends[slot] = recent.Failed[slot] = recent.Refused[slot] = 0;
    }
    recent.Second = std::max(recent.Second, second);
    return recent.FailedInAll + recent.RefusedInAll != before;
}

void CountSend(Service& s, SendEnd end) {
    RecentSends& recent = s.report.Recent;
    AdvanceRecent(recent, s.platform.clock.MonotonicMs());
    const size_t slot = SlotOf(recent.Second);
    if (recent.Sends[slot] == UINT16_MAX) return;
    ++recent.Sends[slot];
    ++recent.SentInAll;
    if (end == SendEnd::Failed) {
        ++recent.Failed[slot];
        ++recent.FailedInAll;
    } else if (end == SendEnd::Refused) {
        ++recent.Refused[slot];
        ++recent.RefusedInAll;
    }
}

std::string StatusText(const Service& s) {
    const OperatorReport& r = s.report;
    const std::string disk = r.DiskRefusal.empty() ? "" : "; disk refuses files: " + r.DiskRefusal;
    const std::string device = s.platform.serial.DeviceName(s.settings.PortNumber);
    // A line that takes nothing (a wedged adapter) shows nothing else wrong
    // while nobody touches the terminal; a terminal is heard at its first key.
    const std::string heard = s.TerminalPort && !s.session.RxHeard ? "nothing heard from the terminal on " + device + " yet; " : "";
    if (s.settings.FastMode != 1) return heard + "online" + (r.LastSubmission.empty() ? "" : ": " + r.LastSubmission) + disk;
    // No port yet: the device is awaited while the queue goes on.
    std::string text = heard + (s.TerminalPort ? "" : "waiting for the device " + device + "; ") + "FAST: " + WaitingText(s);
    if (!s.held.Events.empty()) text += " (" + std::to_string(s.held.Events.size()) + " held in memory)";
    if (r.HeldAside > 0) text += ", " + std::to_string(r.HeldAside) + " held aside";
    text += RefusedText(s);
    if (r.SendWaitsSince.Year != 0) text += "; a send waits since " + WhenText(s, r.SendWaitsSince);
    // A reading never taken (a trouble or a confirmation of an earlier
    // process) dates nothing.
    const auto since = [&s](const ClockReading& when) { return when.Year == 0 ? "" : " since " + WhenText(s, when); };
    if (r.Sends == FastSends::Failing)
        return text + "; failing" + since(r.TroubleSince) + (r.Reason.empty() ? "" : ": " + r.Reason) + HoldText(s) + disk;
    text += HoldText(s);
    if (r.SendsSince.Year != 0) {
        if (r.Sends == FastSends::ConfirmedAfterOutage) text += "; confirmed again at " + WhenText(s, r.SendsSince);
        else if (r.Sends != FastSends::NoneYet) text += "; confirmed " + WhenText(s, r.SendsSince);
    }
    return text + RecentFailuresText(r.Recent) + disk;
}
