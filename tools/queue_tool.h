#pragma once
// The operator's queue tool: what it reads of a working directory and what
// it does there, with the service's own rules (server/queue_files.h,
// server/queue_by_hand.h).
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/absence_labels.h"
#include "report/event_words.h"

// Where the tool works: the service's working directory (its current
// directory by then), the instance when named, the runtime directory where
// the service keeps what its files do not say ("" when there is none).
struct QueueTool {
    std::string Directory = ".";  // as given, for messages
    std::string Instance;   // "" without --instance
    std::string Runtime;
    AbsenceLabels labels;
};

// One waiting event, where it lies.
struct Entry {
    std::string Path;  // "80006123.dat", "send.tmp", "hold/4f3a9c01b2.dat"
    bool Held = false;  // in hold/: held aside, never sent
    // Held in memory by the service (the disk refused its file): its copy in
    // the runtime directory, which only the service moves.
    bool InMemory = false;
    // Its queue identity (QueueId of its file, HeldEventId of a copy held in
    // memory); "" when it cannot be looked at. Event.Id is its line's label.
    std::string Id;
    EventNames Event;
    std::string Unreadable;  // why it cannot be read; "" when it can
    std::string Unsendable;  // why its line cannot go whole (the service sets it aside); "" when it can
    std::time_t Modified = 0;
};

Entry ReadEntry(const std::string& path, bool held, const AbsenceLabels& labels);
// The queue, the events held in memory and what is held aside, oldest first.
std::vector<Entry> ReadQueue(const QueueTool& tool);
// The event in the journal's words, with its identity.
std::string EventWords(const Entry& e);
// "80006123.dat, waiting", "hold/4f3a9c01b2.dat, held aside".
std::string PlaceText(const Entry& e);
int List(const QueueTool& tool);
// The same for scripts: one JSON object an entry, a line each.
int ListJson(const QueueTool& tool);

// The verbs; each returns the exit status (0 all done, 1 not all).
int Remove(const QueueTool& tool, const std::vector<std::string>& names);
int Hold(const QueueTool& tool, const std::vector<std::string>& names);
int Release(const QueueTool& tool, const std::vector<std::string>& names);
int Retry(const QueueTool& tool);
// When the running service tries an event next and why, from its status
// file: At is "2024-05-07 09:10:17", Why in words ("the server's trouble",
// "Retry-After", "pace", "its own rhythm", "due" when it may go now); both
// "" when the service says nothing of it.
struct NextTry {
    std::string At;
    std::string Why;
};
struct NextTries {
    NextTry Queue;                          // what holds the whole queue
    std::map<std::string, NextTry> Events;  // refused events' own rhythm, by identity
};
// nullopt when the service does not run or its file is not there.
std::optional<NextTries> ReadNextTries(const QueueTool& tool);
// The event's next try: its own, unless the whole queue is held longer.
NextTry NextTryOf(const NextTries& tries, const Entry& e);
// Whether a service works in the current directory now (it holds its lock).
bool ServiceRuns();

// What the running service says of itself and what the queue holds; 3 when
// the service does not run (as systemctl status).
int ShowStatus(const QueueTool& tool);
