#pragma once
// The real clock, but each monotonic reading is LeapMs later than the last:
// a bound timed on the Clock seam passes within a few looks while the waits
// stay real, so a test sees which clock a step is timed on.
#include <cstdint>

#include "core/system_clock.h"

struct LeapingClock : Clock {
    explicit LeapingClock(int64_t leapMs) : LeapMs(leapMs) {}
    ClockReading Now() override { return real.Now(); }
    int64_t MonotonicMs() override { return real.MonotonicMs() + (lead += LeapMs); }
    void Sleep(int ms) override { real.Sleep(ms); }
    const int64_t LeapMs;
    SystemClock real;
    int64_t lead = 0;
};
