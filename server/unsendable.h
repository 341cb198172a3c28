#pragma once
// A queued line that cannot be made into a whole request is its own
// problem, never the server's: set aside in hold/ (where the queue tool's
// hold puts events, server/queue_by_hand.h) with one warning that says what
// is wrong, never sent cut short, while the rest of the queue goes on.
#include <cstddef>
#include <string>

struct Service;
struct HeldEvent;

// The most bytes of a line's query (from "?" to its stored host, which the
// request replaces) that a request carries.
inline constexpr size_t QueryMostBytes = 999;

// What keeps the stored line from going out whole, in words ("it holds a
// space at byte 41"); "" when it can go. Only the line's own part: the
// address is the settings'.
std::string WhyUnsendable(const std::string& line);

// A queue entry taken for its send (path: send.tmp once taken, else where
// it lies; id: its queue identity) whose line cannot go whole: out of the
// listing, into hold/ under its identity, synced, told; where the disk
// refuses that, passed over until the next start, told as well. false when
// its line can go.
bool SetAsideIfUnsendable(Service& s, const std::string& entry, const std::string& path, const std::string& id,
                          const std::string& line);
// A held event (in memory: the disk refused its file) whose line cannot go
// whole is never sent: it goes to hold/ once the disk takes it as a queue
// file. Told once, as it is held or adopted.
void MarkUnsendableHeldEvent(Service& s, HeldEvent& e);
