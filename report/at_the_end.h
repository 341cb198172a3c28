#pragma once
// What the end of the service names: the held events written at a stop,
// how many the runtime directory keeps, and each one neither took, within
// the journal's rate limit; a chip's event that is not yet sent, or whose
// notice the terminal did not show.
#include <cstddef>
#include <string>
#include <vector>

struct Service;
struct HeldEvent;

// At a stop: how many held events there were, and those the disk did not
// take: kept of them in the runtime directory (counted, not named: the next
// start takes them up), the others (unwritten) named.
void ReportHeldEventsAtStop(Service& s, size_t held, const std::vector<const HeldEvent*>& unwritten, size_t kept = 0);
// Lost events named this many a line after the first LostOneALine, so that
// 10,000 of them stay far below the journal's rate limit.
inline constexpr size_t LostOneALine = 100, LostPerLine = 20;
// At the end: the chip's event under way (Service::ChipEvent) and the chips
// kept from an online wait (Service::ChipsMeanwhile).
void ReportChipEventsAtEnd(Service& s);
// A chip read at the end, in FAST mode, now in the queue.
void ReportChipQueuedAtEnd(Service& s, const std::string& event);
// A frame of which only bytes of its sixteen came: after an online wait,
// or at the end (stopping).
void ReportFrameCutShort(Service& s, size_t bytes, bool stopping);
