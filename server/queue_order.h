#pragma once
// The order of the FAST queue: which entry the sender takes next, oldest
// first by when its event happened, from one listing kept between sends.
#include <cstdint>
#include <set>
#include <string>

struct QueueListing;
struct SendRhythm;

// When the event of a query line happened, as the queue orders its events:
// "2024-05-07 09:10:17" of its termdatum and termcas; "" when it says neither.
std::string HappenedOf(const std::string& line);
// The entry the sender would choose now, from one scan of the working
// directory: the oldest by when its event happened (HappenedOf, else its
// file's time), failed or not, of those not passed over and not waiting
// for their own rhythm (rhythm's, at now; none without it).
std::string FindQueueFile(const std::set<std::string>& passedOver = {}, const SendRhythm* rhythm = nullptr,
                          int64_t now = 0);
// The entry FindQueueFile would choose now, from the listing kept between
// sends where it tells, else from a new scan that fills it again (which
// also keeps rhythm's events' names true, forgets those whose files are
// gone, and at start takes up the rhythm of failed files). happened: the
// chosen one's place. So a round of N sends scans about once, not N times.
// The caller keeps the listing true: UnlistEntry for an entry that goes or
// gets a rhythm of its own, RenameListedEntry for one that failed (it keeps
// its place), ListArrival for a new name, Stale for one it cannot account for.
std::string NextQueueEntry(QueueListing& listing, SendRhythm& rhythm, const std::set<std::string>& passedOver,
                           int64_t now, std::string* happened = nullptr);
void UnlistEntry(QueueListing& listing, const std::string& name);
void RenameListedEntry(QueueListing& listing, const std::string& from, const std::string& to);
void ListArrival(QueueListing& listing, SendRhythm& rhythm, const std::string& name);
