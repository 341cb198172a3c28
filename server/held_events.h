#pragma once
// Events whose queue file the disk refused, held in memory (oldest first,
// at most HeldEvents::Bound, core/service.h) until it takes files again:
// sent before any file, written to the disk in batches once it takes them,
// and written, counted or named at a stop. Each is kept in the runtime
// directory too (core/runtime_store.h) until it is in a queue file or
// confirmed, so that only a reboot loses it; the next start takes up what
// is left there.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct Service;
struct HeldEvent;

// Holds the event of the query line whose queue file the disk refused, its
// copy in the runtime directory first; then logLine writes its log line.
// Past the bound, its log line is its only record.
void HoldEvent(Service& s, const std::string& line, const std::function<void()>& logLine = {});
// A held event the server confirmed: gone from memory and its copy too.
void DropHeldEvent(Service& s, uint64_t number);
// At start: the held events that a dead process left in the runtime
// directory, in their order, held again; new numbers go on after theirs.
// One whose line a queue file left under its temporary name holds (onDisk:
// NameLeftQueueFiles) was on its way to the disk: its copy goes.
void AdoptHeldEvents(Service& s, const std::vector<std::string>& onDisk = {});
// The oldest held event that does not wait for its own rhythm (of the
// first few); nullptr when none of those looked at.
HeldEvent* DueHeldEvent(Service& s, int64_t now);
// In a pass: the oldest held events that are not under way go to the disk
// when it takes them again; a refusing disk is asked again a second later.
void StoreHeldEvents(Service& s);
// At a stop: the held events go to the disk if it takes them; the operator
// is told of those it does not.
void StoreOrNameHeldEvents(Service& s);
