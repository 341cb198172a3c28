#pragma once
#include "core/platform.h"

// The machine's local time and a plain millisecond sleep.
class SystemClock : public Clock {
public:
    ClockReading Now() override;
    void Sleep(int ms) override;
};
