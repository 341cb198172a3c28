#pragma once
// The status line for the service manager: the queue, the sends and the
// disk as the record holds them, at most one a second while a backlog
// drains, and the failures of the last ten minutes.
#include <cstdint>
#include <string>

#include "core/platform.h"

struct Service;
struct RecentSends;

// The status line of what the record holds.
std::string StatusText(const Service& s);
// Sends StatusText when it changed: at once, or once a second while events wait.
void UpdateStatus(Service& s);
// Once a pass: a status that waited for its second, once the second is over.
void UpdateDueStatus(Service& s);
// "3 waiting since 07:58:00", the date too when that is not today: since
// the oldest event still waiting.
std::string WaitingText(const Service& s);
// When the oldest event still waiting happened, as far as the sender knows
// it (Year 0: not known).
ClockReading OldestWaiting(const Service& s);
// What holds the whole queue now and until when, in words: "; next try at
// 09:12:30 (the server's Retry-After)", "; next try within 10 s (the
// server's trouble)"; "" when a send may go or nothing waits.
std::string HoldText(const Service& s);
// When the queue may go but every event that waits waits for its own
// rhythm (refused by the application): the first one's next try
// (monotonic); 0 else.
int64_t EventsHoldUntil(const Service& s);
// The wall clock's reading at a monotonic point.
ClockReading WallAt(const Service& s, int64_t monotonicMs);
// The time of r, with its date when that is not today.
std::string WhenText(const Service& s, const ClockReading& r);
// "45 s", "12 min 3 s", "2 h 5 min".
std::string DurationText(int64_t ms);

// The window of recent sends: a send counted in this second, by how it ended.
enum class SendEnd { Confirmed, Failed, Refused };
void CountSend(Service& s, SendEnd end);
// Moves the window on to the second of ms; true when that dropped failures
// or refusals.
bool AdvanceRecent(RecentSends& recent, int64_t ms);
