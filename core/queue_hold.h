#pragma once
// What holds the whole FAST queue now, and until when (monotonic): one
// question, one answer, for the status, the queue tool and the metrics.
// Declared here, on the ground, so that the report reads it without
// reaching up into the sender; its rules are the sender's
// (server/send_rhythm.cpp).
#include <cstdint>

struct SendRhythm;

enum class QueueWait {
    Nothing,     // a send may start now
    Trouble,     // the server's trouble: its wait
    RetryAfter,  // the server's Retry-After
    Pace,        // the pace of a drain
    ApplicationTrouble,  // the application refuses every event: the trouble's wait
    Throttle,    // requests past twice the confirmations and the allowance
};
struct QueueHold {
    QueueWait Why = QueueWait::Nothing;
    int64_t UntilMs = 0;
};
QueueHold WhatHoldsTheQueue(const SendRhythm& r, int64_t now);
