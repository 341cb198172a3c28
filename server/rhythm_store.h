#pragma once
// The sender's rhythm kept in the runtime directory, so that a restart
// within the boot goes on where the last process stopped: the trouble (its
// start, its wait and the next try), a Retry-After, the pace, how the
// answers were judged together (the application's trouble, the throttle), each refused
// event's own rhythm and when it was first refused, and the trouble as the
// operator was told it. Otherwise a restart at a recovery would send at
// once every backlog it has, and one during an outage would ask the server
// at every start.
//
// Its times are monotonic readings (CLOCK_MONOTONIC of the Clock seam),
// which hold across processes of one boot and nothing more; the runtime
// directory is a tmpfs that a reboot empties, and the file names the boot
// it was written in, so that a copy from another boot is never taken up.
// The file ("state/rhythm") is written whole (temporary name, rename),
// never synced, when its text changed and at most once a second; a start
// that finds none, or one it cannot read, begins afresh as before.
//
// Lines, each a word and its values (times in ms, "-1" for none):
//   tarvenik-rhythm 1
//   boot <boot id>
//   trouble <since> <step> <next try> <Retry-After until>
//   pace <sends a second, 0: one a pass> <next send> <last confirmation>
//   judged <rising 0/1> <of 503s 0/1> <failures in the trouble> <the application's trouble 0/1>
//          <throttle tokens, thousandths> <their time> <told as the application's 0/1> <first refused id; "-": none>
//   told <state> <start> <end> <reminder> <last failure> <sends> <failures>
//        <sent since the end> <failures in a row> <first failure> <since, wall> <first failure, wall>
//   reason <text>
//   event <step> <next try> <first refusal, wall; 0: none> <id> <file; "-": held> <place in the queue>
//   complete <0: more events than were kept>
#include <string>

#include "core/runtime_store.h"

struct Service;

inline constexpr const char* RhythmFile = "rhythm";  // in StateFolder (core/runtime_store.h)

// The text of the rhythm as the record holds it (without the boot line).
std::string RhythmText(const Service& s);
// At start, before the first send: takes up a rhythm kept by a process of
// this boot; true when it did. What it cannot read is left alone. Only a
// runtime directory that was there at start keeps it (Service::KeepsState).
bool LoadRhythm(Service& s);
// Once a pass: keeps the rhythm when a send ended since, its text changed
// and the last write is a second old (at the end: at once). A write the
// directory refuses is left out: it keeps no event.
void KeepRhythm(Service& s, bool atTheEnd = false);
