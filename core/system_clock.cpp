/*
 * Reads the wall and monotonic clocks, and sleeps by waiting on nothing until a monotonic
 * deadline.
 */
#include "core/system_clock.h"

#include <ctime>

#include "core/wait.h"

ClockReading SystemClock::Now() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    ClockReading& r = reading_;
    r.MSec = static_cast<uint16_t>(ts.tv_nsec / 1000000);
    // Within the same second only the milliseconds, set above, change.
    if (ts.tv_sec == second_) return r;
    second_ = ts.tv_sec;
    tm local{};
    ::localtime_r(&ts.tv_sec, &local);
    // Passes the milliseconds through, since the whole reading is replaced.
    r = ReadingOfCalendar(local, r.MSec);
    return r;
}

int64_t SystemClock::MonotonicMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // 5 s and 250000000 ns give 5250.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void SystemClock::Sleep(int ms) {
    WaitReadyUntil(*this, {}, MonotonicMs() + ms);
}
