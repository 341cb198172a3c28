#pragma once
// The queue as the operator's queue tool changes it, and what the service
// knows of those changes. The tool moves files only in these ways:
//   hold:    a queue file into hold/ beside the queue (never sent from
//            there: the sender lists the working directory alone), synced;
//   release: a file of hold/ back under a new plain queue name, never
//            replacing one, synced;
//   remove:  a queue file (or a held one) under a "being removed" name in
//            its directory, synced, read, named and journalled, unlinked,
//            synced. A removal cut short there is finished by the next
//            start, which names the event removed.
// After each change it leaves changed.request, so that the service counts
// its queue again; retry.request asks it to try every waiting event now
// (at most once in RetryLeastApartMs). Both are made new (O_EXCL), never
// through what is under the name.
// The service takes a request when its directory watch sees it arrive, and
// looks for one once a second while events wait (the watch is not read
// while the sends back off or one is under way).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct Service;

inline constexpr const char* HoldDirectory = "hold";
inline constexpr const char* BeingRemovedPrefix = ".tarvenik-removing-";
inline constexpr const char* RetryRequestFile = "retry.request";
inline constexpr const char* ChangedRequestFile = "changed.request";
inline constexpr int64_t RequestLookMs = 1000;
// Retries at most this far apart: requests made faster (a loop, a script)
// are taken and come to one retry, so that they cannot undo the back-off.
inline constexpr int64_t RetryLeastApartMs = 5000;
// The most queue names that are links named at a start (the rest counted).
inline constexpr size_t QueueLinksNamed = 5;

// A "being removed" name of this process in directory ("." or "hold").
std::string BeingRemovedName(const std::string& directory);
bool IsBeingRemovedName(const std::string& name);
// The queue files held aside (names in hold/, by the queue's rule of a
// queue file), in listing order; none when there is no hold/.
std::vector<std::string> ListHeldAside();

// At start, before the first send: finishes the removals cut short (each
// named), keeps one name of a file left both in hold/ and in the queue
// (the held one), names queue names that are links (never followed nor
// sent), drops requests left from before (a start tries every event and
// counts everything anyway), counts what is held aside.
void FinishQueueToolsWork(Service& s);
// A name the directory watch saw arrive (nullptr: not known which).
void NoteQueueToolRequest(Service& s, const char* arrived);
// Once a pass in FAST mode: takes what the queue tool asked, when the watch
// saw a request or a look is due.
void TakeQueueToolRequests(Service& s);
// Every waiting event is tried now, as after a confirmation.
void RetryEveryEventNow(Service& s);
