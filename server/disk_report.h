#pragma once
// What the operator hears of a disk that refuses the service's files: once
// per change of state, never per attempt.
#include <string>
#include <vector>

struct Service;
struct HeldEvent;

// Whether a scratch copy of a reply was written.
void NoteScratchCopy(Service& s, bool saved);
// A queue file was refused; the event is held in memory (or, past the
// bound, not kept at all).
void NoteQueueFileRefused(Service& s, const std::string& reason);
void NoteEventNotHeld(Service& s);
// A held event became a queue file.
void NoteHeldEventStored(Service& s);
// A queue entry cannot be read: it is passed over until the next start.
void NoteUnreadableEntry(Service& s, const std::string& entry, const std::string& reason);
// The start-up check: whether the working directory takes a new file.
void NoteWritableDirectory(Service& s, const std::string& refusal);
// The events that a stop could not write to the disk.
void NoteHeldEventsLostAtStop(Service& s, const std::vector<const HeldEvent*>& unwritten);
