/*
 * Turns the service's record into the text of one small status file and keeps that file current.
 * StatusFileText only reads: it composes the lines from the operator report, the send rhythm, the
 * held events and the session, with the helpers above it turning times, enumerators and free text
 * into words. KeepStatusFile limits how often that happens and compares the result with the last
 * text written, which the report remembers. DropStatusFile relies on the same remembered text to
 * know whether this process wrote a file.
 */
#include "report/status_file.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "core/errors.h"
#include "core/files.h"
#include "core/queue_hold.h"
#include "core/runtime_store.h"
#include "core/service.h"
#include "core/text_lines.h"
#include "report/event_words.h"
#include "report/status.h"

namespace {

constexpr int64_t StatusFileEveryMs = 1000;
constexpr size_t TextMostBytes = 400;

std::string TimeOf(const ClockReading& r) { return r.Year == 0 ? "-" : DateText(r) + " " + TimeText(r); }

std::string Text(const std::string& text) {
    // The cut comes before VisibleText, so the bound counts the bytes of the raw text.
    return text.empty() ? "-" : VisibleText(text.substr(0, TextMostBytes));
}

const char* SendsWord(FastSends sends) {
    switch (sends) {
        case FastSends::NoneYet:
            return "none-yet";
        case FastSends::Confirmed:
            return "confirmed";
        case FastSends::Failing:
            return "failing";
        case FastSends::ConfirmedAfterOutage:
            return "confirmed-after-trouble";
    }
    // Reached only by a value outside the named enumerators; the switch has no default.
    return "none-yet";
}

const char* WaitWord(QueueWait why) {
    switch (why) {
        case QueueWait::Nothing:
            return "now";
        case QueueWait::Trouble:
            return "trouble";
        case QueueWait::RetryAfter:
            return "retry-after";
        case QueueWait::Pace:
            return "pace";
        case QueueWait::ApplicationTrouble:
            return "application";
        case QueueWait::Throttle:
            return "throttle";
        default:
            return "other";
    }
}

std::string FilePath(const Service& s) { return s.RuntimeDirectory + "/" + StateFolder + "/" + StatusFileName; }

}  // namespace

std::string StatusFileText(const Service& s) {
    const OperatorReport& r = s.report;
    const SendRhythm& rhythm = s.queue.Rhythm;
    const int64_t now = s.platform.clock.MonotonicMs();
    std::string text = "tarvenik-status 1\npid " + std::to_string(::getpid()) + "\n";
    text += std::string("mode ") + (s.settings.FastMode == 1 ? "fast" : "online") + "\n";
    text += std::string("sends ") + SendsWord(r.Sends) + "\n";
    // Once sends are no longer Failing, this line and the next show "-", even if the report still
    // holds an earlier time or reason.
    text += "trouble-since " + (r.Sends == FastSends::Failing ? TimeOf(r.TroubleSince) : "-") + "\n";
    text += "reason " + (r.Sends == FastSends::Failing ? Text(r.Reason) : "-") + "\n";
    QueueHold hold = WhatHoldsTheQueue(rhythm, now);
    std::string why = WaitWord(hold.Why);
    // Nothing holds the queue as a whole, yet each waiting event may wait for its own rhythm; then
    // the earliest of those tries stands in as the hold.
    if (hold.Why == QueueWait::Nothing) {
        if (const int64_t due = EventsHoldUntil(s); due != 0) {
            hold.UntilMs = due;
            why = "event";
        }
    }
    // A time only for a hold, so that the file does not change with the clock.
    const bool held = r.Waiting > 0 && hold.UntilMs > now;
    // With events waiting, a hold until 65000 gives its wall time and reason at 60000, but "- now"
    // at 65000, since the hold must lie strictly ahead.
    text += "next-try " + (held ? TimeOf(WallAt(s, hold.UntilMs)) + " " + why : r.Waiting > 0 ? "- now" : "- -") + "\n";
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.2f", rhythm.Rate);
    text += std::string("pace ") + rate + "\n";
    ClockReading oldest = OldestWaiting(s);
    // The sender may not know the oldest event's time; the report's own start of waiting then
    // stands in.
    if (oldest.Year == 0) oldest = r.WaitingSince;
    text += "waiting " + std::to_string(r.Waiting) + " " + (r.Waiting > 0 ? TimeOf(oldest) : "-") + "\n";
    text += "held-in-memory " + std::to_string(s.held.Events.size()) + "\n";
    text += "held-aside " + std::to_string(r.HeldAside) + "\n";
    size_t refused = 0;
    const ClockReading* first = nullptr;
    for (const auto& [id, e] : rhythm.Events) {
        // An entry without a Since time is not counted as refused.
        if (e.Since.Year == 0) continue;
        ++refused;
        // Keeps the earliest Since: entries from 08:02:40 and 07:58:00 of one day give a count of
        // 2 and 07:58:00.
        if (first == nullptr || ReadingMilliseconds(e.Since) < ReadingMilliseconds(*first)) first = &e.Since;
    }
    text += "refused " + std::to_string(refused) + " " + (first == nullptr ? "-" : TimeOf(*first)) + "\n";
    text += "last-10-min " + std::to_string(r.Recent.SentInAll) + " " + std::to_string(r.Recent.FailedInAll) + " " +
            std::to_string(r.Recent.RefusedInAll) + "\n";
    text += "since-start " + std::to_string(r.Totals.Confirmed) + " " + std::to_string(r.Totals.Refused) + " " +
            std::to_string(r.Totals.Failed) + "\n";
    text += "last-confirmed " + TimeOf(r.SendsSince) + "\n";
    text += "disk " + Text(r.DiskRefusal) + "\n";
    const std::string device = VisibleText(s.platform.serial.DeviceName(s.settings.PortNumber));
    text += std::string("device ") + (!s.TerminalPort ? "missing" : s.session.RxHeard ? "heard" : "unheard") + " " + device + "\n";
    text += "status " + VisibleText(r.Status) + "\n";
    size_t events = 0;
    for (const auto& [id, e] : rhythm.Events) {
        // The count is compared before it is raised, so entries 0 to 99 are written and the next
        // one ends the loop.
        if (events++ == StatusFileEventsMost) break;
        text += "event " + id + " " + (e.NextTryMs > now ? TimeOf(WallAt(s, e.NextTryMs)) : "- now") + "\n";
    }
    return text;
}

void KeepStatusFile(Service& s) {
    OperatorReport& r = s.report;
    if (!s.KeepsState) return;
    const int64_t now = s.platform.clock.MonotonicMs();
    // Zero means no text was composed yet, so the first pass goes straight on. After a stamp of
    // 5000, a pass at 5999 returns and one at 6000 continues.
    if (r.StatusFileMs != 0 && now - r.StatusFileMs < StatusFileEveryMs) return;
    // Stamped before the outcome is known, so an unchanged text or a refused write also waits out
    // the interval.
    r.StatusFileMs = now;
    std::string text = StatusFileText(s);
    if (text == r.StatusFile) return;
    try {
        WriteRuntimeFile(s.RuntimeDirectory, StateFolder, TemporaryNameBeside(StatusFileName), StatusFileName, text, true);
        // Remembered only after the write succeeded; after a refused one the text still differs
        // from it and is tried again in a later interval.
        r.StatusFile = std::move(text);
    } catch (const InOutError&) {
    }
}

void DropStatusFile(const Service& s) {
    // An empty remembered text means this process wrote no file, so one left by an earlier process
    // is not removed here.
    if (!s.KeepsState || s.report.StatusFile.empty()) return;
    ::unlink(FilePath(s).c_str());
}
