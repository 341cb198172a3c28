#include "report/operator_report.h"

#include "core/errors.h"
#include "core/service.h"
#include "core/text_lines.h"

#ifndef TARVENIK_VERSION
#define TARVENIK_VERSION "unknown"
#endif

namespace {

constexpr int Warning = 4, Notice = 5, Info = 6;
constexpr int64_t ReminderMs = 3600 * 1000;
constexpr int64_t FrameErrorLineMs = 60 * 1000;
constexpr size_t ReplyLineChars = 100;

std::string TimeText(const ClockReading& r) {
    return TwoDigits(r.Hour) + ":" + TwoDigits(r.Minute) + ":" + TwoDigits(r.Second);
}

void Say(Service& s, int priority, const std::string& text) {
    if (s.platform.notify.Journal()) s.platform.notify.Line(priority, text);
}

void UpdateStatus(Service& s) {
    std::string text = StatusText(s);
    if (text == s.report.Status) return;
    s.report.Status = std::move(text);
    s.platform.notify.Status(s.report.Status);
}

std::string WaitingText(const OperatorReport& r) {
    return std::to_string(r.Waiting) + " waiting" + (r.Waiting > 0 && !r.WaitingSince.empty() ? " since " + r.WaitingSince : "");
}

// The outage is over once the events it held back have gone out, or when the
// server fails again before that.
void SayOutageOver(Service& s) {
    OperatorReport& r = s.report;
    Say(s, Notice, "FAST: the server confirms again after " + DurationText(r.OutageEndMs - r.OutageStartMs) +
                       " without confirmations; " + std::to_string(r.SentAfterOutage) + " sent since, " +
                       WaitingText(r));
    r.Sends = FastSends::Confirmed;
}

std::string HeldText(const HeldEvent& e) { return "chip " + VisibleText(e.CardText) + " at " + e.Time; }

void SayDiskRefusal(Service& s) {
    Say(s, Warning, "the working directory refuses files: " + s.report.DiskRefusal +
                        (s.settings.FastMode == 1 ? "; replies are judged from memory, new events are held in memory"
                                                  : "; replies are judged from memory"));
}

}  // namespace

std::string DurationText(int64_t ms) {
    const int64_t seconds = ms < 0 ? 0 : ms / 1000;
    if (seconds < 60) return std::to_string(seconds) + " s";
    if (seconds < 3600) return std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s";
    return std::to_string(seconds / 3600) + " h " + std::to_string(seconds / 60 % 60) + " min";
}

std::string ReplyFailure(long status, const std::string& failure, const std::string& body) {
    if (status == 0) return VisibleText(failure.empty() ? "no reply" : failure);
    return "HTTP " + std::to_string(status) + ": " + VisibleText(FirstLine(body.substr(0, 4096)).substr(0, ReplyLineChars));
}

std::string ReplyFailure(const HttpTransfer& transfer) {
    return ReplyFailure(transfer.Status(), transfer.Failure(), transfer.Body());
}

std::string StatusText(const Service& s) {
    const OperatorReport& r = s.report;
    const std::string disk = r.DiskRefusal.empty() ? "" : "; disk refuses files: " + r.DiskRefusal;
    if (s.settings.FastMode != 1) return "online" + (r.LastSubmission.empty() ? "" : ": " + r.LastSubmission) + disk;
    std::string text = "FAST: " + WaitingText(r);
    if (!s.held.Events.empty()) text += " (" + std::to_string(s.held.Events.size()) + " held in memory)";
    if (r.Sends == FastSends::Failing) text += "; failing since " + r.SendsSince + ": " + r.Reason;
    else if (r.Sends != FastSends::NoneYet) text += "; confirmed " + r.SendsSince;
    return text + disk;
}

void ReportStart(Service& s, long waiting, std::time_t oldest) {
    OperatorReport& r = s.report;
    const bool fast = s.settings.FastMode == 1;
    if (fast && waiting > 0) {
        r.Waiting = waiting;
        tm local{};
        ::localtime_r(&oldest, &local);
        ClockReading reading;
        reading.Hour = static_cast<uint16_t>(local.tm_hour);
        reading.Minute = static_cast<uint16_t>(local.tm_min);
        reading.Second = static_cast<uint16_t>(local.tm_sec);
        r.WaitingSince = TimeText(reading);
    }
    Say(s, Info, std::string("tarvenik-terminal ") + TARVENIK_VERSION + ": device " +
                     s.platform.serial.DeviceName(s.settings.PortNumber) + ", server " + VisibleText(s.settings.ServerUrl) +
                     (fast ? ", FAST mode, " + WaitingText(r) : ", online mode"));
    r.Started = true;
    if (!r.DiskRefusal.empty()) SayDiskRefusal(s);
    UpdateStatus(s);
    s.platform.notify.Ready();
}

void ReportQueued(Service& s) {
    OperatorReport& r = s.report;
    const SessionState& st = s.session;
    if (r.Waiting++ == 0) r.WaitingSince = NowTimeText(st);
    UpdateStatus(s);
}

void ReportConfirmed(Service& s) {
    OperatorReport& r = s.report;
    const ClockReading now = s.platform.clock.Now();
    if (r.Waiting > 0) --r.Waiting;
    if (r.Waiting == 0) r.WaitingSince.clear();
    if (r.Sends == FastSends::Failing) {
        r.Sends = FastSends::ConfirmedAfterOutage;
        r.OutageEndMs = s.platform.clock.MonotonicMs();
        r.Backlog = r.Waiting + 1;
        r.SentAfterOutage = 0;
    }
    if (r.Sends == FastSends::ConfirmedAfterOutage && ++r.SentAfterOutage >= r.Backlog) SayOutageOver(s);
    if (r.Sends == FastSends::NoneYet) r.Sends = FastSends::Confirmed;
    r.FailuresInARow = 0;
    r.SendsSince = TimeText(now);
    r.Reason.clear();
    UpdateStatus(s);
}

void ReportFailed(Service& s, const std::string& reason) {
    OperatorReport& r = s.report;
    const ClockReading now = s.platform.clock.Now();
    const int64_t ms = s.platform.clock.MonotonicMs();
    if (r.Sends == FastSends::ConfirmedAfterOutage) SayOutageOver(s);
    if (++r.FailuresInARow == 1) {
        r.FirstFailureMs = ms;
        r.FirstFailure = TimeText(now);
    }
    if (r.Sends != FastSends::Failing && r.FailuresInARow >= 2) {
        // Two failed sends in a row after start or after a confirmation: one
        // event that is never confirmed among others that are is no outage.
        // The attempts after it are not told one by one.
        r.Sends = FastSends::Failing;
        r.SendsSince = r.FirstFailure;
        r.OutageStartMs = r.FirstFailureMs;
        r.ReminderMs = ms;
        Say(s, Warning, "FAST: the server does not confirm: " + reason + "; " + WaitingText(r));
    } else if (r.Sends == FastSends::Failing && ms - r.ReminderMs >= ReminderMs) {
        r.ReminderMs = ms;
        Say(s, Warning, "FAST: the server has not confirmed since " + r.SendsSince + " (" +
                            DurationText(ms - r.OutageStartMs) + "): " + reason + "; " + WaitingText(r));
    }
    r.Reason = reason;
    UpdateStatus(s);
}

void ReportSubmission(Service& s, const HttpResult& reply, bool recorded) {
    OperatorReport& r = s.report;
    const SessionState& st = s.session;
    const std::string at = NowTimeText(st);
    if (recorded) {
        r.LastSubmission = "last event " + at + " recorded";
    } else {
        const std::string reason = ReplyFailure(reply.Status, reply.Failure, reply.Body);
        r.LastSubmission = "last event " + at + " failed: " + reason;
        Say(s, Warning, "online: the server did not record the event of chip " + VisibleText(st.CardText) + " at " + at +
                            ": " + reason);
    }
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

void ReportDiskRefusal(Service& s, const std::string& reason) {
    OperatorReport& r = s.report;
    if (reason.empty() || !r.DiskRefusal.empty()) return;
    r.DiskRefusal = VisibleText(reason);
    if (!r.Started) return;  // the start says it
    SayDiskRefusal(s);
    UpdateStatus(s);
}

void ReportDiskTakesFiles(Service& s, size_t heldStored) {
    OperatorReport& r = s.report;
    if (r.DiskRefusal.empty()) return;
    r.DiskRefusal.clear();
    Say(s, Notice, "the working directory takes files again" +
                       (heldStored == 0 ? std::string()
                                        : "; " + std::to_string(heldStored) + " held events written to the disk"));
    UpdateStatus(s);
}

void ReportEventNotHeld(Service& s) {
    OperatorReport& r = s.report;
    ++r.NotHeld;
    const SessionState& st = s.session;
    Say(s, Warning, "FAST: " + std::to_string(s.held.Events.size()) +
                        " events are held in memory already: the event of chip " + VisibleText(st.CardText) + " at " +
                        NowTimeText(st) +
                        " is kept only in its log line (" + std::to_string(r.NotHeld) + " since start)");
}

void ReportUnreadableEntry(Service& s, const std::string& entry, const std::string& reason) {
    Say(s, Warning, "FAST: " + VisibleText(entry) + " cannot be read (" + VisibleText(reason) +
                        "): passed over until the next start");
}

void ReportHeldEventsAtStop(Service& s, size_t held, const std::vector<const HeldEvent*>& unwritten) {
    if (held == 0) return;
    if (unwritten.empty()) {
        Say(s, Notice, "stopping: " + std::to_string(held) + " held events written to the disk");
        return;
    }
    Say(s, Warning, "stopping: " + std::to_string(unwritten.size()) + " of " + std::to_string(held) +
                        " held events could not be written to the disk and are lost:");
    for (const HeldEvent* e : unwritten) Say(s, Warning, "lost: " + HeldText(*e));
}

void ReportHeldStored(Service& s) { UpdateStatus(s); }

void ReportNothingToSend(Service& s, long stillWaiting) {
    OperatorReport& r = s.report;
    if (r.Waiting == stillWaiting) return;
    r.Waiting = stillWaiting;
    if (r.Waiting == 0) r.WaitingSince.clear();
    UpdateStatus(s);
}
