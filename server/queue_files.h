#pragma once
// The FAST queue files of the working directory: their names, their
// creation, the count and list of entries, the take and setting send.tmp
// aside; the order in which they go is server/queue_order.h.
//
// One rule says what is a queue entry, for the sender, for the count of
// waiting events and (in words) for the package's purge: a regular file
// (never a link: one is passed over, and named at the start) named "*.dat" ("err*.dat" when
// a send of it failed) or "send.tmp" (the one being sent).
#include <cstdint>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <sys/stat.h>

struct Service;
struct QueueListing;
struct SendRhythm;

inline constexpr const char* InFlightFile = "send.tmp";

// "<h><m><s><ms>.dat" (prefix "err" for a failed one), no leading zeros.
std::string QueueFileName(const char* prefix, int hour, int minute, int second, int msec);
// The same of a millisecond of the day.
std::string QueueFileNameAt(const char* prefix, int64_t dayMs);
// "err*.dat": a failed queue file.
bool IsFailedQueueFile(const std::string& name);
// A name that the queue takes: "*.dat" or send.tmp (the rule above, less
// the kind of file).
bool IsQueueEntryName(const std::string& name);
// How many names a queue file is offered at most: a directory that says
// every name is taken refuses the file.
inline constexpr int TriedNamesMost = 100000;
// Renames from to a queue name of its kind (prefix "" or "err"): of the
// millisecond of the day firstMs, or of the next one free after it, never
// replacing a file; last: the millisecond of the name offered last. 0 with
// named set, or the errno of a refused rename (EEXIST when every name
// offered was taken); from stays where it was then.
int RenameToFreeQueueName(const std::string& from, const char* prefix, int64_t firstMs, int64_t& last,
                          std::string& named);
// A new queue file in two steps, so that an event's bytes are on the disk
// before its log line: the line (and LF) under a new temporary name that
// says it is a queue file, synced; then that file under a name from a
// fresh clock reading (left in the session's Now); on a clash, or while
// the reading is not past the last name given, under the next
// millisecond's name, without waiting for the clock. Its name is synced
// when durable (a batch syncs the directory once). Each step raises
// InOutError naming the directory or the name; a failed naming removes the
// temporary file (EEXIST when every name offered was taken). The name given.
std::string WriteQueueFile(const std::string& line);
std::string NameWrittenQueueFile(Service& s, const std::string& temporary, bool durable);
// At start, after a stop: removes what was left under temporary names, and
// gives a whole new queue file left there (the stop came between its write
// and its rename) a name as above, never replacing a file. So the event has
// one copy, neither lost nor sent twice. Their lines, for the held events'
// copies (server/held_events.h).
std::vector<std::string> NameLeftQueueFiles(Service& s);
// At start: a queue file under two or more queue names (a move by link and
// unlink, where the disk has no rename without replacing, cut short in an
// order that the disk reordered) keeps one and loses the others, each told,
// so that the event is sent once. The plain name stays where there is one
// (the event's first name, the one whose entry was synced), else the first
// listed. Names of other files are left alone, links outside the queue too.
void RemoveSecondQueueNames(Service& s);
// send.tmp under a new failed file's name (named as above); "" when it
// stays send.tmp.
std::string SetInFlightFileAside(Service& s);
// What became of a send.tmp that was there.
enum class InFlight {
    Absent,    // none there, or a second name of a queue file that was removed
    SetAside,  // it is a new failed queue file
    Stays,     // the disk refused the rename: it is still send.tmp
};
// Turns a send.tmp that is there into a failed queue file, never replacing a
// file. One that is a second link of a queue file (the link fallback of a
// take cut short) is removed instead: the event has its name already.
InFlight RecoverInFlightFile(Service& s);
// The queue entries in the working directory (queue files, failed ones,
// send.tmp); oldest gets the modification time of the oldest one.
long CountWaitingEvents(std::time_t* oldest = nullptr);
// The failed queue files among them, for the metrics; -1 when the
// directory cannot be read now (a figure is no reason to end the service).
long CountFailedQueueFiles();
// Their names, in listing order (the operator's queue tool).
std::vector<std::string> ListQueueEntries();
// The modification time of the oldest failed queue file, 0 when there is none.
std::time_t OldestFailedFile();

// What a queue file's end says of its writer: whole when its line has its
// final LF; else its size and change times, so that a writer still at work
// can be told from one that is done. nullopt when it cannot be looked at
// (the take then says why).
struct EntryEnd {
    bool Whole = false;
    int64_t Size = 0, Modified = 0, Changed = 0;  // bytes; nanoseconds of the wall clock
    bool operator==(const EntryEnd&) const = default;
};
std::optional<EntryEnd> LookAtEntryEnd(const std::string& entry);

// The queue identity (QueueId) of the file under a queue name, from what
// lstat says of it; "" when it cannot be looked at or is no regular file.
std::string QueueEntryId(const std::string& path);
std::string QueueEntryId(const struct stat& st);

// How an entry was taken for its send.
enum class Taken {
    Renamed,  // it is send.tmp now
    InPlace,  // it is sent where it lies: send.tmp itself, or the disk refused the rename
    // It went since the listing, or a send.tmp came in its way since (while
    // one stays, no rename is tried): the next pass lists again.
    Gone,
};
// Takes the entry by one rename to send.tmp: the event has one name at
// every moment, so a stop anywhere leaves exactly one copy. While send.tmp
// stays (inFlightStays), every entry is taken in place.
Taken TakeQueueFile(const std::string& entry, bool inFlightStays = false);
