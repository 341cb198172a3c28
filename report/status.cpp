/*
 * Builds the one-line status from the operator report, held events and refusals, and sends it to
 * the service manager when its text has changed. UpdateStatus compares the new text with the last
 * one sent, then either sends it through SendStatus or marks it due for UpdateDueStatus in a later
 * pass. CountSend and AdvanceRecent keep a ring of one-second slots with running totals.
 * StatusText only reads those totals, so the ring has to be advanced before a status can drop old
 * failures.
 */
#include "report/status.h"

#include <algorithm>
#include <cstdint>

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

// "; 2 of 3 sends failed in the last 10 min" while some failed; "" else.
std::string RecentFailuresText(const RecentSends& recent) {
    if (recent.FailedInAll == 0) return "";
    return "; " + std::to_string(recent.FailedInAll) + " of " +
           Plural(static_cast<size_t>(recent.SentInAll), "send", "sends") + " failed in the last " +
           std::to_string(RecentSends::Minutes) + " min";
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

std::string WaitingText(const Service& s) {
    const OperatorReport& r = s.report;
    return std::to_string(r.Waiting) + " waiting" +
           (r.Waiting > 0 && r.WaitingSince.Year != 0 ? " since " + WhenText(s, r.WaitingSince) : "");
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
    const long before = recent.FailedInAll;
    // One full turn clears every slot, so a longer gap needs no more steps. From Second 100, ms
    // 103500 clears the slots of 101, 102 and 103.
    const int64_t last = std::min(second, recent.Second + static_cast<int64_t>(RecentSends::Seconds));
    for (int64_t t = recent.Second + 1; t <= last; ++t) {
        const size_t slot = SlotOf(t);
        // The totals give up a slot's counts before it is zeroed; in the other order they would
        // never shrink.
        recent.SentInAll -= recent.Sends[slot];
        recent.FailedInAll -= recent.Failed[slot];
        recent.Sends[slot] = recent.Failed[slot] = 0;
    }
    // An ms earlier than the window's second clears nothing and does not move the window back.
    recent.Second = std::max(recent.Second, second);
    return recent.FailedInAll != before;
}

void CountSend(Service& s, bool failed) {
    RecentSends& recent = s.report.Recent;
    AdvanceRecent(recent, s.platform.clock.MonotonicMs());
    const size_t slot = SlotOf(recent.Second);
    // A full slot takes neither count, so it cannot wrap to 0 and the totals stay the sums of the
    // slots.
    if (recent.Sends[slot] == UINT16_MAX) return;
    ++recent.Sends[slot];
    ++recent.SentInAll;
    if (failed) {
        ++recent.Failed[slot];
        ++recent.FailedInAll;
    }
}

std::string StatusText(const Service& s) {
    const OperatorReport& r = s.report;
    const std::string disk = r.DiskRefusal.empty() ? "" : "; disk refuses files: " + r.DiskRefusal;
    const std::string device = s.platform.serial.DeviceName(s.settings.PortNumber);
    // A line that takes nothing (a wedged adapter) shows nothing else wrong
    // while nobody touches the terminal; a terminal is heard at its first key.
    const std::string heard = s.TerminalPort && !s.session.RxHeard ? "nothing heard from the terminal on " + device + " yet; " : "";
    // Online, the queue, refusal and send parts below are left out.
    if (s.settings.FastMode != 1) return heard + "online" + (r.LastSubmission.empty() ? "" : ": " + r.LastSubmission) + disk;
    // No port yet: the device is awaited while the queue goes on.
    std::string text = heard + (s.TerminalPort ? "" : "waiting for the device " + device + "; ") + "FAST: " + WaitingText(s);
    if (!s.held.Events.empty()) text += " (" + std::to_string(s.held.Events.size()) + " held in memory)";
    if (r.HeldAside > 0) text += ", " + std::to_string(r.HeldAside) + " held aside";
    text += RefusedText(s);
    if (r.SendWaitsSince.Year != 0) text += "; a send waits since " + WhenText(s, r.SendWaitsSince);
    // During trouble the start and reason stand in place of the last confirmation and the count of
    // recent failures.
    if (r.Sends == FastSends::Failing)
        return text + "; failing since " + WhenText(s, r.TroubleSince) + (r.Reason.empty() ? "" : ": " + r.Reason) + disk;
    if (r.Sends == FastSends::ConfirmedAfterOutage) text += "; confirmed again at " + WhenText(s, r.SendsSince);
    else if (r.Sends != FastSends::NoneYet) text += "; confirmed " + WhenText(s, r.SendsSince);
    return text + RecentFailuresText(r.Recent) + disk;
}
