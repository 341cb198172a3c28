#pragma once
// The FAST queue: events wait in files of the working directory until the
// server confirms them.
//
// An event's life, one name at every moment:
//   WriteQueuedEvent writes its line under a temporary name and syncs it;
//   QueueEvent renames it to "<time>.dat" without replacing and syncs the
//   directory: from then on it counts, and only then is its log line
//   written (the file's own sync does not make its name durable). A kill
//   before the rename leaves it whole under its temporary name, which the
//   next start turns into a queue file; a kill before the log line leaves
//   an event that is sent without one.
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
// The operator's queue tool moves files only as server/queue_by_hand.h
// tells (hold/, a "being removed" name, a new queue name on release), and
// a confirmed or failed send updates the event's record of its tries
// (server/send_records.h).
// A stop lands only where the service waits: an event being put on the disk
// and the sender's file steps run to their end, a wait for the server ends
// at once (send.tmp then becomes a failed file at the next start).
// A disk that refuses writes: an event whose queue file it refuses is held
// in memory (server/held_events.h), its copy in the runtime directory
// written before its log line, sent before any file but in turns with
// them (after a failed held send a file goes next), in the order the events
// happened; replies are judged from memory; an entry that cannot be read or
// taken is passed over until the next start, one that cannot be renamed is
// sent where it lies, and so is every entry while a send.tmp stays that
// cannot become a failed file. A confirmed event whose file the disk keeps
// is not sent again by this process, and its file goes as soon as the disk
// takes changes again.
// A "*.dat" whose line has no final LF yet and that still changes is a
// writer's at work: passed over, looked at again once it has been quiet
// for WriterQuietMs, never rewritten.
// One listing of the directory serves a round of sends (queue_order.h), so
// that a backlog of failed files costs no more a send than one file does;
// the oldest event goes first, by when it happened, failed or not.
// When each send may go is the rhythm's (send_rhythm.h): an event the
// application refuses waits for its own, a server in trouble holds the
// whole queue, a drain after it goes at a pace; a new event brings a try at once.
//
// The sender's stages, once named QueueIdle, QueueSending and
// QueueSendFailed: idle while nothing is under way (QueueSender::Sending
// empty); sending while a send is under way, until it has ended; the send
// that ended is judged in the pass in which it ends, and a failure is kept
// (a failed file, the next held event's turn) within that judgement, not
// until the end of the pass.
#include <exception>
#include <functional>
#include <string>

struct Service;
struct Settings;

// How long a pass waits for the send under way: enough for a server that
// answers at once, little enough that the terminal never waits on a slow one.
inline constexpr int QueueSendWaitMs = 10;

// The first step of queueing an event: its queue file's bytes on the disk
// under a temporary name, so that a kill from then on leaves one whole
// copy, which the next start names.
struct WrittenEvent {
    std::string Temporary;       // "" when the write failed
    std::exception_ptr Failure;  // why, for QueueEvent to judge
};
WrittenEvent WriteQueuedEvent(const std::string& query);
// Gives the written event its queue file's name and syncs the directory (or
// holds it when the disk refuses; any other failure holds it too and then
// ends the service, whose end writes or names it); then logLine writes its
// log line (a held one's after its copy in the runtime directory).
void QueueEvent(Service& s, const std::string& query, const WrittenEvent& written,
                const std::function<void()>& logLine = {});
// Both steps at once, for an event without a log line in between.
void QueueEvent(Service& s, const std::string& query);
// At start: a scratch copy of a reply that a crash left.
void RemoveLeftReplyCopy();
// In FAST mode: advances the send under way and judges it once it has
// ended; else starts the send of one queued event, the oldest that is due,
// while no terminal error notice shows.
void SendQueuedEvent(Service& s);
// The request URL for a stored query line, with the current server and host.
std::string RebuildRequestUrl(const std::string& line, const Settings& settings);
