#pragma once
#include "core/platform.h"

// The machine's local time, its monotonic clock, and a millisecond sleep
// that a stop ends.
class SystemClock : public Clock {
public:
    ClockReading Now() override;
    int64_t MonotonicMs() override;
    void Sleep(int ms) override;

private:
    // The local time of the last second read: converted again only when
    // the second changes.
    long long second_ = -1;
    ClockReading reading_;
};
