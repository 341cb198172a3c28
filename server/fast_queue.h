#pragma once
// The FAST queue: events wait in files of the working directory until the
// server confirms them.
//
// An event's life, one name at every moment:
//   QueueEvent writes "<time>.dat" (temporary name, synced, renamed into
//   place without replacing, directory synced): from then on it counts.
//   The sender takes a queue file by renaming it to send.tmp (no replacing),
//   sends the URL of its line, and then removes send.tmp (confirmed by
//   "--OK--") or renames it to "err<time>.dat" (failed), which a later send
//   takes up again. A send.tmp found at start or before a send becomes a
//   failed file.
// Only a new queue file is synced: it is the event's first name on the disk.
// Nothing else in a send needs a sync: every request is rebuilt from the
// line's part after "?" with the settings in force, so whichever name a
// power cut keeps, the event is sent again (at worst once more). The one
// exception: a line rewritten after a change of address is synced before it
// replaces the old one, which is gone after the rename.
// A stopping signal waits while an event is put on the disk and during the
// sender's file steps; never while the send waits for the server.
// A disk that refuses writes: an event whose queue file it refuses is held
// in memory (oldest first, at most MaxHeldEvents, core/service.h), sent before any file,
// and written to the disk as soon as it takes it; replies are judged from
// memory; an entry that cannot be read or taken is passed over until the
// next start, one that cannot be renamed is sent where it lies.
//
// The sender's states: nothing under way (QueueStage 0), a send under way
// (1) until it has ended, judged in the pass in which it ends (3 when it
// failed, 0 again at the end of that pass).
#include <cstddef>
#include <set>
#include <string>

struct Service;
struct Settings;

inline constexpr const char* InFlightFile = "send.tmp";
// How long a pass waits for the send under way: enough for a server that
// answers at once, little enough that the terminal never waits on a slow one.
inline constexpr int QueueSendWaitMs = 10;

// "<h><m><s><ms>.dat" (prefix "err" for a failed one), no leading zeros.
std::string QueueFileName(const char* prefix, int hour, int minute, int second, int msec);
// Stores the event query as a new queue file; the clock reading that named it
// stays in the session's Now fields.
void QueueEvent(Service& s, const std::string& query);
// Turns a send.tmp that is there into a failed queue file, never replacing a
// file; false when send.tmp is still there afterwards.
bool RecoverInFlightFile(Service& s);
// "err*.dat": a failed queue file.
bool IsFailedQueueFile(const std::string& name);
// The first "err*.dat", else the first "*.dat" regular file, in listing
// order, from one scan of the working directory (plain before failed when
// plainFirst); "" when there is none. Names in passedOver are not taken;
// a failed file in triedThisRound only when every failed file is there.
std::string FindQueueFile(bool plainFirst = false, const std::set<std::string>& passedOver = {},
                          const std::set<std::string>& triedThisRound = {});
// In FAST mode: advances the send under way and judges it once it has
// ended; else starts the send of one queued event, failed ones first,
// while no terminal error notice shows.
void SendQueuedEvent(Service& s);
// At a stop: the held events go to the disk if it takes them; the operator
// is told of those it does not.
void StoreOrNameHeldEvents(Service& s);
// The request URL for a stored query line, with the current server and host.
std::string RebuildRequestUrl(const std::string& line, const Settings& settings);
