#pragma once
// When the FAST sender tries next, judged from all the server's answers
// together.
//
// An event that the application refuses (a whole HTTP 200 reply without
// "--OK--") while it confirms others has a rhythm of its own: it waits one
// pass, then twice as long at each refusal, up to EventRhythmBoundMs,
// while the others go; its file keeps its place, and only its own
// confirmation ends its rhythm. Refusals of different events with no
// confirmation between them are the application's trouble, which holds
// the whole queue as a server's does, until it confirms again.
// A server in trouble (no connection, no reply or one cut short, any status
// but 200) holds the whole queue: from the first failure in a row a wait
// that doubles from one pass to TroubleBoundMs (LongTroubleBoundMs once the
// trouble is LongTroubleMs old); 503 and 429 are trouble too, and a
// Retry-After (at most RetryAfterMostMs) is kept. An answer of another kind
// (a reply after no answer, a 503 after a refused connection) starts a new
// trouble. The sends go at a pace: each 503 or 429 halves it, down to
// MinRate, and so does a trouble of no answer at its second failure, down
// to OutageEndRate; each
// confirmation raises it, failures between or not (by RateGrowth of
// itself and RateGrowthPerSecond for each second since the last one; by
// RisingGrowth after an outage until the first failure), until it is
// one send a pass again; an outage ends at OutageEndRate. So a fleet of
// any size that finds its server back settles below what it takes, as
// each terminal is told no, and comes back as it is told yes.
// Whatever the answers, over any few minutes the requests stay below
// ThrottleK times the confirmations plus a small allowance (the client
// side's adaptive throttling, as a bucket of tokens: ThrottleBurst, one
// back each ThrottleRefillMs), so that refusals cost the server a few
// requests a minute.
// Every wait is drawn between half and all of its bound.
// A new event brings one try at once, past the trouble's wait and the
// throttle (never past a Retry-After or a pace): it goes to the oldest
// waiting event that has no wait of its own, so that the queue keeps the
// order in which its events happened; and an event with a rhythm of its
// own never takes two sends in a row while others wait.
#include <cstdint>
#include <string>

#include "core/platform.h"
#include "core/queue_hold.h"

struct SendRhythm;
struct QueueSender;
class HttpTransfer;

inline constexpr double OutageEndRate = 0.3;  // sends a second
inline constexpr double MinRate = 1.0 / 60;
inline constexpr double RisingGrowth = 1.0;
inline constexpr double ThrottleK = 2;
inline constexpr int64_t ThrottleRefillMs = 8000;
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
// Whether the next send goes to an event without a rhythm of its own when
// there is one: a new event's try, or the turn after an event's own.
bool PlainEventFirst(const SendRhythm& r);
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
// The refused event's request and why, for the lines, and since when it
// is refused (clock: the wall clock's reading now); true at its first
// refusal in this process.
bool NoteRefusal(SendRhythm& r, const std::string& id, const std::string& query, const std::string& reason,
                 const ClockReading& clock, int64_t now);
// At start, a failed file of an event that has no rhythm yet: its rhythm
// taken up from what the file says, how long it had failed when it last
// failed (from its writing to that failure) and how long ago that was.
void TakeUpEvent(SendRhythm& r, const std::string& id, const std::string& happened, const std::string& name,
                 int64_t writtenToFailedMs, int64_t failedAgoMs, int64_t now);
// Every event may go at once, past its own wait and the trouble's (the
// queue tool's retry); the waits' steps are kept.
void ResetRhythms(QueueSender& q);
