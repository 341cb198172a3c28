#include "server/send_rhythm.h"

#include <algorithm>

#include "core/platform.h"
#include "core/service.h"

namespace {

// Between half and all of bound.
int64_t Draw(SendRhythm& r, int64_t bound) {
    const int64_t half = bound / 2;
    return bound - half + static_cast<int64_t>(r.Spread() % static_cast<uint64_t>(half + 1));
}

int64_t Doubled(int64_t step, int64_t bound) { return step <= 0 ? RhythmPassMs : std::min(2 * step, bound); }

constexpr double OnePassRate = 1000.0 / RhythmPassMs;

// The next send of the pace, from a send that starts now.
void DrawPace(SendRhythm& r, int64_t now) {
    if (r.Rate <= 0) {
        r.PaceNextMs = 0;
        return;
    }
    const int64_t gap = static_cast<int64_t>(1000.0 / r.Rate);
    r.PaceNextMs = now + gap / 2 + static_cast<int64_t>(r.Spread() % static_cast<uint64_t>(gap + 1));
}

// The server answered: its trouble is over.
void EndTrouble(SendRhythm& r) {
    r.FailingSinceMs = -1;
    r.StepMs = 0;
    r.NextTryMs = 0;
    r.RetryAfterUntilMs = 0;
    r.TroubleSlowed = false;
}

// The throttle's tokens at now.
double TokensAt(const RequestThrottle& t, int64_t now) {
    if (t.AtMs < 0) return t.Tokens;
    return std::min(ThrottleBurst, t.Tokens + static_cast<double>(now - t.AtMs) / ThrottleRefillMs);
}

// A new event's try at once may go with no token: it leaves none, and
// no debt that would hold the queue after the server is back.
void Count(RequestThrottle& t, double tokens, int64_t now) {
    t.Tokens = std::clamp(TokensAt(t, now) + tokens, 0.0, ThrottleBurst);
    t.AtMs = now;
}

// Until when the throttle holds the queue (0: it does not).
int64_t ThrottleUntil(const RequestThrottle& t, int64_t now) {
    const double tokens = TokensAt(t, now);
    if (tokens >= 1) return 0;
    return now + static_cast<int64_t>((1 - tokens) * ThrottleRefillMs) + 1;
}

void Confirmed(SendRhythm& r, int64_t now) {
    const bool inTrouble = r.FailingSinceMs >= 0;
    const bool outage = inTrouble && !r.TroubleSlowed && now - r.FailingSinceMs >= OutageRateAfterMs;
    EndTrouble(r);
    r.ApplicationTrouble = false;
    r.RefusedFirst.clear();
    if (outage) {
        r.Rate = OutageEndRate;
        r.Rising = true;
    } else if (r.Rate > 0) {
        // Failures between confirmations do not stop the rise; the time
        // since the last one counts up to two of the pace's gaps.
        const int64_t gap = static_cast<int64_t>(1000.0 / r.Rate);
        const int64_t since = r.LastConfirmedMs < 0 ? 0 : std::min(now - r.LastConfirmedMs, 2 * gap);
        if (r.Rising) r.Rate *= 1 + RisingGrowth;
        else r.Rate = r.Rate * (1 + RateGrowth) + RateGrowthPerSecond * static_cast<double>(since) / 1000;
        if (r.Rate >= OnePassRate) {
            r.Rate = 0;
            r.Rising = false;
        }
        // The next send was drawn at this one's start: the new pace holds now.
        r.PaceNextMs = r.Rate <= 0 ? 0 : std::min(r.PaceNextMs, now + static_cast<int64_t>(1000.0 / r.Rate));
    }
    // The pace holds from the trouble's end: the next send after it waits too.
    if (inTrouble) DrawPace(r, now);
    r.LastConfirmedMs = now;
    Count(r.Throttle, ThrottleK, now);
}

// A reply of the application: guesses taken up at start may each show
// what they are.
void ForgetGuesses(SendRhythm& r, int64_t now) {
    for (auto& [id, e] : r.Events) {
        if (!e.Guessed) continue;
        e.Guessed = false;
        e.StepMs = 0;
        e.NextTryMs = now;
        e.SinceMs = -1;
        e.Since = ClockReading{};
        r.EventDueMs = std::min(r.EventDueMs, now);
    }
}

// The whole queue waits: the server's trouble (slowed: it asks for fewer)
// or the application's.
void Failed(SendRhythm& r, bool slowed, int64_t retryAfterMs, int64_t now) {
    const double current = r.Rate > 0 ? r.Rate : OnePassRate;
    // A new kind of answer starts a new trouble; a trouble of no answer
    // that was an outage leaves the pace at its end's.
    const bool begins = r.FailingSinceMs < 0 || r.TroubleSlowed != slowed;
    if (begins && r.FailingSinceMs >= 0 && !r.TroubleSlowed && now - r.FailingSinceMs >= OutageRateAfterMs)
        r.Rate = OutageEndRate;
    const bool paced = begins && r.Rate > 0;
    if (begins) {
        r.FailingSinceMs = now;
        r.StepMs = 0;
        r.TroubleSlowed = slowed;
        r.FailedInARow = 0;
    }
    // A server that asks for fewer lowers the pace at each 503 with no
    // floor but MinRate; no answer lowers it from its second in a row (one
    // alone is a hiccup), to OutageEndRate at least: the trouble's waits
    // spare the server then.
    ++r.FailedInARow;
    if (slowed) r.Rate = std::max(MinRate, (r.Rate > 0 ? r.Rate : current) / 2);
    else if (r.FailedInARow == 2) r.Rate = std::max(std::min(OutageEndRate, current), current / 2);
    r.Rising = false;
    const int64_t gap = r.Rate > 0 ? static_cast<int64_t>(1000.0 / r.Rate) : RhythmPassMs;
    // The application's trouble keeps the short bound: the throttle spares
    // the server, and its recovery is seen soon.
    const bool longTrouble = now - r.FailingSinceMs >= LongTroubleMs && !r.ApplicationTrouble;
    const int64_t bound = std::max(longTrouble ? LongTroubleBoundMs : TroubleBoundMs, gap);
    // A failure amid a paced drain waits at least the pace's gap; one more
    // in a row doubles it, as every wait of the trouble.
    // A 503 halved the pace already: its wait is the pace's gap, not doubled.
    r.StepMs = paced || slowed ? std::clamp(gap, RhythmPassMs, bound) : Doubled(r.StepMs, bound);
    r.NextTryMs = now + Draw(r, r.StepMs);
    r.PaceNextMs = 0;
    if (retryAfterMs > 0) r.RetryAfterUntilMs = now + std::min(retryAfterMs, RetryAfterMostMs);
}

}  // namespace

SendOutcome JudgeOutcome(long status, const std::string& failure, const std::string& body, bool confirmed) {
    if (confirmed) return SendOutcome::Confirmed;
    if (status == 503 || status == 429) return SendOutcome::Slowed;
    // Only a whole reply is the application's word on this event.
    return status == 200 && failure.empty() && !body.empty() ? SendOutcome::Refused : SendOutcome::Trouble;
}

int64_t RetryAfterMs(const HttpTransfer& transfer) {
    const int64_t seconds = transfer.RetryAfterSeconds();
    if (seconds <= 0) return 0;
    return std::min(seconds, RetryAfterMostMs / 1000) * 1000;
}

bool QueueMaySend(const SendRhythm& r, int64_t now) { return WhatHoldsTheQueue(r, now).Why == QueueWait::Nothing; }

QueueHold WhatHoldsTheQueue(const SendRhythm& r, int64_t now) {
    if (r.EveryPass) return {};
    // The latest of the waits that hold decides; the trouble's own wait
    // and the throttle give way to a new event.
    QueueHold hold;
    const auto consider = [&](QueueWait why, int64_t until) {
        if (until > now && until > hold.UntilMs) hold = {why, until};
    };
    consider(QueueWait::RetryAfter, r.RetryAfterUntilMs);
    consider(QueueWait::Pace, r.PaceNextMs);
    if (r.TryAtOnce) return hold;
    // In a trouble the throttle is the trouble's own spacing.
    const int64_t throttle = ThrottleUntil(r.Throttle, now);
    const QueueWait trouble = r.ApplicationTrouble ? QueueWait::ApplicationTrouble : QueueWait::Trouble;
    consider(trouble, r.NextTryMs);
    consider(r.FailingSinceMs >= 0 ? trouble : QueueWait::Throttle, throttle);
    return hold;
}

bool PlainEventFirst(const SendRhythm& r) { return r.TryAtOnce || r.OwnTurn; }

bool EventWaits(const SendRhythm& r, const std::string& id, int64_t now) {
    if (r.EveryPass) return false;
    const auto it = r.Events.find(id);
    return it != r.Events.end() && now < it->second.NextTryMs;
}

void NoteNewEvent(SendRhythm& r) { r.TryAtOnce = true; }

void NoteSendStarted(SendRhythm& r, int64_t now) {
    r.TryAtOnce = false;
    Count(r.Throttle, -1, now);
    // In trouble, the trouble's wait is the pace.
    if (r.FailingSinceMs < 0) DrawPace(r, now);
    else r.PaceNextMs = 0;
}

void CountSendOutcome(SendRhythm& r, SendOutcome outcome, const std::string& id, const std::string& happened,
                      const std::string& name, int64_t retryAfterMs, int64_t now) {
    const auto own = r.Events.find(id);
    r.OwnTurn = own != r.Events.end() && !own->second.Guessed;
    switch (outcome) {
        case SendOutcome::Confirmed:
            r.Events.erase(id);
            Confirmed(r, now);
            ForgetGuesses(r, now);
            return;
        case SendOutcome::Refused: {
            // A second event refused with no confirmation between: the
            // application's trouble, which the whole queue waits for.
            if (r.RefusedFirst.empty()) {
                r.RefusedFirst = id;
            } else if (r.RefusedFirst != id && !r.ApplicationTrouble) {
                r.ApplicationTrouble = true;
                // The first of them was not refused on its own either.
                if (const auto first = r.Events.find(r.RefusedFirst); first != r.Events.end())
                    first->second.Guessed = true;
            }
            // The application answers: a server's trouble is over, and
            // each guess may show what it is.
            if (!r.ApplicationTrouble) {
                EndTrouble(r);
                ForgetGuesses(r, now);
            }
            EventRhythm& e = r.Events[id];
            e.Happened = happened;
            e.Name = name;
            // Refused in the application's trouble, it may be none of its
            // own: forgotten at the next confirmation.
            e.Guessed = r.ApplicationTrouble && (e.StepMs == 0 || e.Guessed);
            e.StepMs = Doubled(e.StepMs, EventRhythmBoundMs);
            e.NextTryMs = now + Draw(r, e.StepMs);
            r.EventDueMs = std::min(r.EventDueMs, e.NextTryMs);
            if (r.ApplicationTrouble) Failed(r, false, 0, now);
            return;
        }
        case SendOutcome::Slowed:
        case SendOutcome::Trouble:
            // This event's own rhythm stays as it was: the server did not judge it.
            if (own != r.Events.end()) own->second.Name = name;
            if (r.ApplicationTrouble) {
                // The server's own trouble now: a new one.
                r.ApplicationTrouble = false;
                r.FailingSinceMs = -1;
            }
            Failed(r, outcome == SendOutcome::Slowed, retryAfterMs, now);
            return;
    }
}

bool NoteRefusal(SendRhythm& r, const std::string& id, const std::string& query, const std::string& reason,
                 const ClockReading& clock, int64_t now) {
    EventRhythm& e = r.Events[id];
    const bool first = e.SinceMs < 0;
    if (first) {
        e.Since = clock;
        e.SinceMs = now;
    }
    e.Query = query;
    e.Reason = reason;
    return first;
}

void TakeUpEvent(SendRhythm& r, const std::string& id, const std::string& happened, const std::string& name,
                 int64_t writtenToFailedMs, int64_t failedAgoMs, int64_t now) {
    EventRhythm& e = r.Events[id];
    e.Happened = happened;
    e.Name = name;
    e.Guessed = true;
    // It had failed for about as long as its wait had grown to.
    e.StepMs = std::clamp<int64_t>(writtenToFailedMs, RhythmPassMs, EventRhythmBoundMs);
    e.NextTryMs = std::max(now, now - failedAgoMs + Draw(r, e.StepMs));
    r.EventDueMs = std::min(r.EventDueMs, e.NextTryMs);
}

void ResetRhythms(QueueSender& q) {
    SendRhythm& r = q.Rhythm;
    // One try at once for each, its wait's step kept: the next failure
    // doubles it as before, so retries asked in a loop cannot undo the
    // back-off; the application's trouble stays too. Only the server's
    // Retry-After and the throttle's count are given up.
    r.RetryAfterUntilMs = 0;
    r.Rate = 0;
    r.Rising = false;
    r.PaceNextMs = 0;
    r.OwnTurn = false;
    r.Throttle = RequestThrottle{};
    for (auto& [id, e] : r.Events) e.NextTryMs = 0;
    r.EventDueMs = r.Events.empty() ? INT64_MAX : 0;
    r.TryAtOnce = true;
}
