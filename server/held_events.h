#pragma once
// Events whose queue file the disk refused, held in memory (oldest first,
// at most HeldEvents::Bound, core/service.h) until it takes files again:
// sent before any file, written to the disk in batches once it takes them,
// and written or named at a stop.
#include <string>

struct Service;

// Holds the event of the query line whose queue file the disk refused, or,
// past the bound, tells that its log line is its only record.
void HoldEvent(Service& s, const std::string& line);
// In a pass: the oldest held events that are not under way go to the disk
// when it takes them again; a refusing disk is asked again a second later.
void StoreHeldEvents(Service& s);
// At a stop: the held events go to the disk if it takes them; the operator
// is told of those it does not.
void StoreOrNameHeldEvents(Service& s);
