#include "report/outage.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "core/operator_lines.h"
#include "core/service.h"
#include "core/text_lines.h"
#include "report/event_words.h"
#include "report/status.h"

namespace {

constexpr int64_t ReminderMs = 3600 * 1000;
// A period of trouble ends after this long without a failure.
constexpr int64_t QuietMs = 60 * 1000;
constexpr size_t ReplyLineChars = 100;
constexpr size_t KindsToldMost = 8;

bool InTrouble(const OperatorReport& r) {
    return r.Sends == FastSends::Failing || r.Sends == FastSends::ConfirmedAfterOutage;
}

std::string ShareText(const OperatorReport& r) {
    return std::to_string(r.TroubleFailures) + " of " + Plural(static_cast<size_t>(r.TroubleSends), "send", "sends") +
           " failed";
}

// A failed send within a trouble already told: a new kind of reason once,
// and a reminder an hour.
void ReportFailureInTrouble(Service& s, const std::string& reason, const std::string& kind, int64_t ms) {
    OperatorReport& r = s.report;
    r.Sends = FastSends::Failing;
    ++r.TroubleSends;
    ++r.TroubleFailures;
    r.LastFailureMs = ms;
    // Each new kind of reason once: refused connections, then HTTP 500.
    if (!r.ReasonKind.empty() && kind != r.ReasonKind &&
        std::find(r.KindsTold.begin(), r.KindsTold.end(), kind) == r.KindsTold.end() &&
        r.KindsTold.size() < KindsToldMost) {
        Say(s, Notice, "FAST: the sends fail otherwise now: " + reason + " (before: " + r.Reason + ")");
    }
    if (ms - r.ReminderMs >= ReminderMs) {
        r.ReminderMs = ms;
        const std::string since = WhenText(s, r.TroubleSince);
        const std::string length = DurationText(ms - r.TroubleStartMs);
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
    r.TroubleSince = r.FirstFailure;
    r.TroubleStartMs = r.TroubleEndMs = r.FirstFailureMs;
    r.ReminderMs = r.LastFailureMs = ms;
    r.TroubleSends = r.TroubleFailures = r.FailuresInARow;
    r.KindsTold = {kind};
    // The event is named: it may be one that the server will never take.
    Say(s, Warning, "FAST: the server does not confirm" +
                        (query.empty() ? std::string() : " the event " + EventLine(EventOfQuery(query, s.labels))) +
                        ": " + reason + "; " + WaitingText(s));
}

// The reason of the last failure, when it is of a new kind.
void RememberReason(OperatorReport& r, const std::string& reason, const std::string& kind) {
    if (kind == r.ReasonKind) return;
    if (r.KindsTold.size() < KindsToldMost && std::find(r.KindsTold.begin(), r.KindsTold.end(), kind) == r.KindsTold.end())
        r.KindsTold.push_back(kind);
    r.Reason = reason;
    r.ReasonKind = kind;
}

// A reply of the server, confirming or refusing: a trouble under way ends
// (told after a quiet minute), and no send waits any more.
void ServerAnswered(Service& s) {
    OperatorReport& r = s.report;
    if (r.Sends == FastSends::Failing) {
        r.Sends = FastSends::ConfirmedAfterOutage;
        r.TroubleEndMs = s.platform.clock.MonotonicMs();
        r.SentAfterOutage = 0;
    }
    r.FailuresInARow = 0;
    r.SendWaitsSince = ClockReading{};
}

}  // namespace

std::string ReplyFailure(long status, const std::string& failure, const std::string& body) {
    if (status == 0) return VisibleText(failure.empty() ? "no reply" : failure);
    return "HTTP " + std::to_string(status) + ": " + VisibleText(FirstLine(body.substr(0, 4096)).substr(0, ReplyLineChars));
}

std::string ReplyFailure(const HttpTransfer& transfer) {
    return ReplyFailure(transfer.Status(), transfer.Failure(), transfer.Body());
}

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
        kind += '#';
    }
    return kind;
}

void EndTroubleAfterQuiet(Service& s) {
    OperatorReport& r = s.report;
    if (r.Sends != FastSends::ConfirmedAfterOutage || s.platform.clock.MonotonicMs() - r.LastFailureMs < QuietMs) return;
    // A trouble taken up at start that no send of this process met was
    // never one to tell.
    if (r.TroubleFailures > 0)
        Say(s, Notice, std::string(r.OfApplication ? "FAST: the application confirms again after "
                                                   : "FAST: the server confirms again after ") +
                           DurationText(r.TroubleEndMs - r.TroubleStartMs) + " of trouble (" + ShareText(r) +
                           "); " + std::to_string(r.SentAfterOutage) + " sent since, " + WaitingText(s));
    ForgetTrouble(s, FastSends::Confirmed);
    UpdateStatus(s);
}

void ForgetTrouble(Service& s, FastSends after) {
    OperatorReport& r = s.report;
    r.Sends = after;
    r.OfApplication = false;
    r.Reason.clear();
    r.ReasonKind.clear();
    r.KindsTold.clear();
}

void ReportConfirmed(Service& s) {
    OperatorReport& r = s.report;
    const ClockReading now = s.platform.clock.Now();
    if (r.Waiting > 0) --r.Waiting;
    if (r.Waiting == 0) r.WaitingSince = ClockReading{};
    ServerAnswered(s);
    if (r.Sends == FastSends::ConfirmedAfterOutage) {
        ++r.SentAfterOutage;
        ++r.TroubleSends;
    }
    if (r.Sends == FastSends::NoneYet) r.Sends = FastSends::Confirmed;
    r.SendsSince = now;
    CountSend(s, SendEnd::Confirmed);
    if (!InTrouble(r)) {
        r.Reason.clear();
        r.ReasonKind.clear();
    }
    EndTroubleAfterQuiet(s);
    UpdateStatus(s);
}

void ReportFailed(Service& s, const std::string& reason, const std::string& query, const ClockReading& started,
                  int64_t startedMs) {
    OperatorReport& r = s.report;
    const ClockReading now = s.platform.clock.Now();
    const int64_t ms = s.platform.clock.MonotonicMs();
    const std::string kind = ReasonKind(reason);
    CountSend(s, SendEnd::Failed);
    r.SendWaitsSince = ClockReading{};
    // A send that waited long for nothing: the trouble was there when it
    // began, and it is told at once.
    const bool waited = started.Year != 0 && ms - startedMs >= SendWaitsToldMs;
    if (++r.FailuresInARow == 1) {
        r.FirstFailureMs = waited ? startedMs : ms;
        r.FirstFailure = waited ? started : now;
    }
    // The server fails now where the application refused: its trouble.
    if (InTrouble(r)) {
        r.OfApplication = false;
        ReportFailureInTrouble(s, reason, kind, ms);
    } else if (r.FailuresInARow >= 2 || waited) {
        BeginTrouble(s, reason, kind, ms, query);
    }
    RememberReason(r, reason, kind);
    UpdateStatus(s);
}

void ReportRefused(Service& s, const std::string& failure, bool application) {
    OperatorReport& r = s.report;
    CountSend(s, SendEnd::Refused);
    if (!application) {
        // The server answers: its trouble, told on its own, is over as
        // after a confirmation; this event's refusal is no failure of it,
        // told once it has lasted (ReportLongRefusals).
        ServerAnswered(s);
        UpdateStatus(s);
        return;
    }
    const int64_t ms = s.platform.clock.MonotonicMs();
    const std::string kind = ReasonKind(failure);
    r.SendWaitsSince = ClockReading{};
    if (InTrouble(r) && r.OfApplication) {
        ReportFailureInTrouble(s, failure, kind, ms);
    } else {
        // Different events refused with no confirmation between: the
        // application's trouble, told once, naming what it answers.
        r.Sends = FastSends::Failing;
        r.OfApplication = true;
        r.TroubleSince = s.platform.clock.Now();
        r.TroubleStartMs = r.TroubleEndMs = r.ReminderMs = r.LastFailureMs = ms;
        r.TroubleSends = r.TroubleFailures = 1;
        r.FailuresInARow = 0;
        r.KindsTold = {kind};
        Say(s, Warning, "FAST: the application refuses every event: " + failure + "; the whole queue waits for it; " +
                            WaitingText(s));
    }
    RememberReason(r, failure, kind);
    UpdateStatus(s);
}

void ReportLongRefusals(Service& s) {
    OperatorReport& r = s.report;
    const int64_t ms = s.platform.clock.MonotonicMs();
    if (s.queue.Rhythm.Events.empty() && s.queue.Rhythm.Gone.empty()) return;
    // Once a second is enough for a rule of minutes.
    if (ms - r.RefusalsLookedMs < 1000) return;
    r.RefusalsLookedMs = ms;
    for (const EventRhythm& e : s.queue.Rhythm.Gone) ReportRefusalEnded(s, e, false);
    s.queue.Rhythm.Gone.clear();
    if (s.queue.Rhythm.ApplicationTrouble) return;
    std::vector<EventRhythm*> due;
    for (auto& [id, e] : s.queue.Rhythm.Events)
        if (!e.Told && !e.Guessed && e.SinceMs >= 0 && ms - e.SinceMs >= RefusalToldAfterMs) due.push_back(&e);
    if (due.empty()) return;
    std::string text;
    for (size_t i = 0; i < due.size(); ++i) {
        EventRhythm& e = *due[i];
        e.Told = true;
        if (i == RefusalsNamedMost) {
            text += "; and " + std::to_string(due.size() - i) + " more";
            for (size_t j = i; j < due.size(); ++j) due[j]->Told = true;
            break;
        }
        text += (i == 0 ? "" : "; ") + EventLine(EventOfQuery(e.Query, s.labels)) + ": " + e.Reason + " (since " +
                WhenText(s, e.Since) + ")";
    }
    Say(s, Warning, (due.size() == 1 ? "FAST: the server refuses the event " : "FAST: the server refuses " +
                                                                                   std::to_string(due.size()) +
                                                                                   " events: ") +
                        text + "; tried again now and then, the others go meanwhile; " + WaitingText(s));
}

void ReportRefusalEnded(Service& s, const EventRhythm& event, bool confirmed) {
    Say(s, Notice, "FAST: the event " + EventLine(EventOfQuery(event.Query, s.labels)) + ", refused since " +
                       WhenText(s, event.Since) +
                       (confirmed ? ", is confirmed" : ", is no longer in the queue (removed or held aside)"));
}

void ReportSendWaits(Service& s, const ClockReading& started) {
    s.report.SendWaitsSince = started;
    UpdateStatus(s);
}

void ReportSubmission(Service& s, const HttpResult& reply, bool recorded, const std::string& event) {
    OperatorReport& r = s.report;
    const std::string at = TimeText(s.session.Now);
    if (recorded) {
        r.LastSubmission = "last event " + at + " recorded";
    } else {
        const std::string reason = ReplyFailure(reply.Status, reply.Failure, reply.Body);
        r.LastSubmission = "last event " + at + " failed: " + reason;
        Tell(s, Warning, "online: the server did not record the event " + event + ": " + reason);
    }
    UpdateStatus(s);
}
