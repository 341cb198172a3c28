#pragma once
// When the FAST sender tries next.
//
// Each event that the application refuses (a whole HTTP 200 reply without
// "--OK--") has a rhythm of its own: it waits one pass, then twice as long
// at each refusal, up to EventRhythmBoundMs, while the others go; its file
// keeps its place, and only its own confirmation ends its rhythm.
// A server in trouble (no connection, no reply or one cut short, any status
// but 200) holds the whole queue: from the first failure in a row a wait
// that doubles from one pass to TroubleBoundMs (LongTroubleBoundMs once the
// trouble is LongTroubleMs old); 503 and 429 are trouble too, and a
// Retry-After (at most RetryAfterMostMs) is kept. The first reply (a
// confirmation or a refusal) ends the trouble. The sends go at a pace: each
// trouble halves it (from
// one send a pass, down to LeastRate a second; to LeastRate once it has
// lasted OutageRateAfterMs), each confirmation raises it
// (by RateGrowth of itself, and RateGrowthPerSecond for each second since the
// last one) until it is one send a pass again. So a fleet of terminals that
// finds its server back does not bury it under every backlog at once, and
// a drain that meets a server's limit settles below it.
// Every wait is drawn between half and all of its bound.
// A new event brings one try at once, past the trouble's wait
// (never past a Retry-After or a pace): it goes to the oldest waiting event,
// so that the queue keeps the order in which its events happened.
#include <cstdint>
#include <string>

#include "core/queue_hold.h"

struct SendRhythm;
struct QueueSender;
class HttpTransfer;

inline constexpr double LeastRate = 0.3;  // sends a second
inline constexpr int64_t OutageRateAfterMs = 2 * 60 * 1000;
inline constexpr double RateGrowth = 0.05;
inline constexpr double RateGrowthPerSecond = 0.005;

// What a send's end says.
enum class SendOutcome {
    Confirmed,  // "--OK--" on the reply's first line
    Refused,    // a whole HTTP 200 reply without it: the application refuses this event
    Slowed,     // HTTP 503 or 429: the server asks for fewer requests
    Trouble,    // anything else: the server is in trouble
};
SendOutcome JudgeOutcome(long status, const std::string& failure, const std::string& body, bool confirmed);
// The transfer's Retry-After in milliseconds, bounded to RetryAfterMostMs; 0 when none.
int64_t RetryAfterMs(const HttpTransfer& transfer);

// Whether the queue may start a send now (the trouble's wait, a
// Retry-After, the pace).
bool QueueMaySend(const SendRhythm& r, int64_t now);
// What holds the whole queue now: WhatHoldsTheQueue (core/queue_hold.h).
// Whether the event of this id waits for its own rhythm.
bool EventWaits(const SendRhythm& r, const std::string& id, int64_t now);
// A new event is queued or held: the next try goes at once.
void NoteNewEvent(SendRhythm& r);
// A send starts now.
void NoteSendStarted(SendRhythm& r, int64_t now);
// A send of the event (id; its place and where it waits now, "" for a held
// event) ended so.
void CountSendOutcome(SendRhythm& r, SendOutcome outcome, const std::string& id, const std::string& happened,
                      const std::string& name, int64_t retryAfterMs, int64_t now);
// At start, a failed file of an event that has no rhythm yet: its rhythm
// taken up from what the file says, how long it had failed when it last
// failed (from its writing to that failure) and how long ago that was.
void TakeUpEvent(SendRhythm& r, const std::string& id, const std::string& happened, const std::string& name,
                 int64_t writtenToFailedMs, int64_t failedAgoMs, int64_t now);
// Everything afresh: every event may go at once (the queue tool's retry).
void ResetRhythms(QueueSender& q);
