#include "report/running.h"

#include <cstdint>

#include "core/operator_lines.h"
#include "core/service.h"
#include "core/text_lines.h"
#include "report/disk.h"
#include "report/outage.h"
#include "report/status.h"
#include "report/status_file.h"

#ifndef TARVENIK_VERSION
#define TARVENIK_VERSION "unknown"
#endif

namespace {

constexpr int64_t FrameErrorLineMs = 60 * 1000;

ClockReading ReadingOf(std::time_t t) {
    tm local{};
    ::localtime_r(&t, &local);
    return ReadingOfCalendar(local);
}

// The local reading as seconds since the epoch (in the hour that the autumn
// change repeats, one of its two readings).
int64_t EpochSeconds(const ClockReading& r) {
    tm local = CalendarOf(r);
    local.tm_isdst = -1;
    return static_cast<int64_t>(::mktime(&local));
}

}  // namespace

void ReportStart(Service& s, long waiting, std::time_t oldest, std::time_t failedSince) {
    OperatorReport& r = s.report;
    const bool fast = s.settings.FastMode == 1;
    if (fast && waiting > 0) {
        r.Waiting = waiting;
        r.WaitingSince = ReadingOf(oldest);
    }
    // A kept rhythm tells the trouble as it was; only without one do the
    // failed files' age stand for it.
    if (fast && failedSince != 0 && !s.queue.Kept.TakenUp) {
        // The trouble began before this process: its start is the oldest
        // failed file's, so that the notice of its end tells its true length.
        r.Sends = FastSends::Failing;
        r.TroubleSince = ReadingOf(failedSince);
        // Its age now, from the clock's reading and the file's time on one
        // scale (seconds since the epoch), so that a change of the local
        // offset between them does not count; on the monotonic clock from here on.
        const int64_t age = (EpochSeconds(s.platform.clock.Now()) - static_cast<int64_t>(failedSince)) * 1000;
        r.ReminderMs = r.LastFailureMs = s.platform.clock.MonotonicMs();
        r.TroubleStartMs = r.TroubleEndMs = r.LastFailureMs - (age > 0 ? age : 0);
    }
    Say(s, Info, std::string("tarvenik-terminal ") + TARVENIK_VERSION + ": device " +
                     s.platform.serial.DeviceName(s.settings.PortNumber) + ", server " + VisibleText(s.settings.ServerUrl) +
                     (fast ? ", FAST mode, " + WaitingText(s) : ", online mode"));
    if (s.settings.FastLine != "0" && s.settings.FastLine != "1")
        Say(s, Warning, std::string(ConfigurationFile) + ", line 8: the FAST line is \"" +
                            VisibleText(s.settings.FastLine.substr(0, 20)) + "\", neither 0 nor 1: online mode");
    if (!fast && waiting > 0)
        Say(s, Warning, "online mode: " + Plural(static_cast<size_t>(waiting), "FAST queue file waits", "FAST queue files wait") +
                            " in " + DirectoryText(s) + " and " + (waiting == 1 ? "is" : "are") +
                            " not sent in this mode (FAST 1 in " + ConfigurationFile + " sends them)");
    r.Started = true;
    if (!r.DiskRefusal.empty()) SayDiskRefusal(s);
    UpdateStatus(s);
    if (!r.ReadyTold) s.platform.notify.Ready();
    r.ReadyTold = true;
}

void ReportPass(Service& s) {
    OperatorReport& r = s.report;
    if (s.session.RxHeard && !r.TerminalHeard) {
        r.TerminalHeard = true;
        UpdateStatus(s);
    }
    EndTroubleAfterQuiet(s);
    // Failures leave the window a minute at a time; without them the pass reads no clock here.
    if (r.Recent.FailedInAll + r.Recent.RefusedInAll > 0 && AdvanceRecent(r.Recent, s.platform.clock.MonotonicMs())) UpdateStatus(s);
    ReportDiskInPass(s);
    UpdateDueStatus(s);
    KeepStatusFile(s);
}

void ReportQueued(Service& s) {
    OperatorReport& r = s.report;
    if (r.Waiting++ == 0) r.WaitingSince = s.session.Now;
    UpdateStatus(s);
}

void ReportNothingToSend(Service& s, long stillWaiting) {
    OperatorReport& r = s.report;
    if (r.Waiting == stillWaiting) return;
    r.Waiting = stillWaiting;
    if (r.Waiting == 0) r.WaitingSince = ClockReading{};
    UpdateStatus(s);
}

void ReportFrameError(Service& s) {
    OperatorReport& r = s.report;
    if (s.session.FrameError == 0 || !s.platform.notify.Journal()) return;
    const int64_t ms = s.platform.clock.MonotonicMs();
    if (r.FrameErrorsUnsaid >= 0 && ms - r.FrameErrorLineMs < FrameErrorLineMs) {
        ++r.FrameErrorsUnsaid;
        return;
    }
    Say(s, Info, "a frame from the terminal came incomplete" +
                     (r.FrameErrorsUnsaid > 0 ? "; " + std::to_string(r.FrameErrorsUnsaid) + " more since the last line" : ""));
    r.FrameErrorLineMs = ms;
    r.FrameErrorsUnsaid = 0;
}
