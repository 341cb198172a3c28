#pragma once
// What the end of the service names: the held events written at a stop,
// and each one the disk did not take, within the journal's rate limit.
#include <cstddef>
#include <vector>

struct Service;
struct HeldEvent;

// At a stop: how many held events there were, and those the disk did not take.
void ReportHeldEventsAtStop(Service& s, size_t held, const std::vector<const HeldEvent*>& unwritten);
// Lost events named this many a line after the first LostOneALine, so that
// 10,000 of them stay far below the journal's rate limit.
inline constexpr size_t LostOneALine = 100, LostPerLine = 20;
