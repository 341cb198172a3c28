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
}

void Confirmed(SendRhythm& r, int64_t now) {
    const bool inTrouble = r.FailingSinceMs >= 0;
    if (inTrouble && now - r.FailingSinceMs >= OutageRateAfterMs) r.Rate = LeastRate;
    EndTrouble(r);
    // The pace holds from the trouble's end: the next send after it waits too.
    if (inTrouble) DrawPace(r, now);
    if (!inTrouble && r.Rate > 0) {
        const double seconds = r.LastConfirmedMs < 0 ? 0 : static_cast<double>(now - r.LastConfirmedMs) / 1000;
        r.Rate = r.Rate * (1 + RateGrowth) + RateGrowthPerSecond * seconds;
        if (r.Rate >= OnePassRate) r.Rate = 0;
    }
    r.LastConfirmedMs = now;
    // Guesses taken up at start: the server answers, so each one may show
    // what it is.
    for (auto& [id, e] : r.Events) {
        if (!e.Guessed) continue;
        e.Guessed = false;
        e.StepMs = 0;
        e.NextTryMs = now;
        r.EventDueMs = std::min(r.EventDueMs, now);
    }
}

void Failed(SendRhythm& r, int64_t retryAfterMs, int64_t now) {
    // A failure amid a paced drain waits at least the halved pace's gap;
    // one more in a row doubles it, as every wait of the trouble.
    const bool paced = r.FailingSinceMs < 0 && r.Rate > 0;
    // Halved once a trouble; a long one is an outage, after which the
    // pace begins at its least.
    if (r.FailingSinceMs < 0) {
        r.Rate = std::max(LeastRate, (r.Rate > 0 ? r.Rate : OnePassRate) / 2);
        r.FailingSinceMs = now;
    }
    if (now - r.FailingSinceMs >= OutageRateAfterMs) r.Rate = LeastRate;
    const int64_t bound = now - r.FailingSinceMs >= LongTroubleMs ? LongTroubleBoundMs : TroubleBoundMs;
    r.StepMs = paced ? std::clamp(static_cast<int64_t>(1000 / r.Rate), RhythmPassMs, bound) : Doubled(r.StepMs, bound);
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
    // gives way to a new event.
    QueueHold hold;
    const auto consider = [&](QueueWait why, int64_t until) {
        if (until > now && until > hold.UntilMs) hold = {why, until};
    };
    consider(QueueWait::RetryAfter, r.RetryAfterUntilMs);
    consider(QueueWait::Pace, r.PaceNextMs);
    if (!r.TryAtOnce) consider(QueueWait::Trouble, r.NextTryMs);
    return hold;
}

bool EventWaits(const SendRhythm& r, const std::string& id, int64_t now) {
    if (r.EveryPass) return false;
    const auto it = r.Events.find(id);
    return it != r.Events.end() && now < it->second.NextTryMs;
}

void NoteNewEvent(SendRhythm& r) { r.TryAtOnce = true; }

void NoteSendStarted(SendRhythm& r, int64_t now) {
    r.TryAtOnce = false;
    // In trouble, the trouble's wait is the pace.
    if (r.FailingSinceMs < 0) DrawPace(r, now);
    else r.PaceNextMs = 0;
}

void CountSendOutcome(SendRhythm& r, SendOutcome outcome, const std::string& id, const std::string& happened,
                      const std::string& name, int64_t retryAfterMs, int64_t now) {
    switch (outcome) {
        case SendOutcome::Confirmed:
            r.Events.erase(id);
            Confirmed(r, now);
            return;
        case SendOutcome::Refused: {
            EndTrouble(r);
            EventRhythm& e = r.Events[id];
            e.Happened = happened;
            e.Name = name;
            e.Guessed = false;
            e.StepMs = Doubled(e.StepMs, EventRhythmBoundMs);
            e.NextTryMs = now + Draw(r, e.StepMs);
            r.EventDueMs = std::min(r.EventDueMs, e.NextTryMs);
            return;
        }
        case SendOutcome::Slowed:
        case SendOutcome::Trouble:
            // This event's own rhythm stays as it was: the server did not judge it.
            if (const auto it = r.Events.find(id); it != r.Events.end()) it->second.Name = name;
            Failed(r, retryAfterMs, now);
            return;
    }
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
    EndTrouble(r);
    r.Rate = 0;
    r.PaceNextMs = 0;
    r.Events.clear();
    r.EventDueMs = INT64_MAX;
    r.TryAtOnce = true;
}
