#include "core/wait.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <stdexcept>

#include "core/line_output.h"
#include "core/stop_request.h"

namespace {

// The watchdog of the service's waits (PingWatchdogWhileWaiting).
struct WaitWatchdog {
    Operator* Op = nullptr;
    int64_t EveryMs = 0;
    int64_t NextMs = INT64_MIN;  // the next call is due then
    bool Calling = false;        // an operator that waits itself pings no further
    Clock* Steps = nullptr;      // the clock of a step between waits
} watchdog;

// One poll of fds beside the stop descriptor, after the outputs had their
// turn. 0 with interrupted set when a signal cut it short.
int PollOnce(std::span<WaitFd> fds, int timeoutMs, bool& interrupted) {
    if (fds.size() > MaxWaitFds) throw std::logic_error("WaitReady: too many descriptors");
    DrainLineOutputs();
    pollfd all[MaxWaitFds + 1];
    for (size_t i = 0; i < fds.size(); ++i) {
        fds[i].Ready = 0;
        all[i] = {fds[i].Fd, fds[i].Events, 0};
    }
    const int stop = StopDescriptor();
    size_t count = fds.size();
    if (stop >= 0) all[count++] = {stop, POLLIN, 0};
    const int n = ::poll(all, count, timeoutMs < 0 ? 0 : timeoutMs);
    interrupted = n < 0 && errno == EINTR;
    if (n < 0) return interrupted ? 0 : -1;
    if (stop >= 0 && all[fds.size()].revents != 0) ThrowIfStopRequested();
    int ready = 0;
    for (size_t i = 0; i < fds.size(); ++i) {
        fds[i].Ready = all[i].revents;
        ready += all[i].revents != 0;
    }
    return ready;
}

// The ping when it is due at now; the point until which a wait may go
// without the next one. A wait no longer than the step runs to its end:
// waking an idle pass's pause for a ping its next pass sends anyway would
// make it two polls.
int64_t PingIfDue(int64_t now, int64_t deadline) {
    WaitWatchdog& w = watchdog;
    if (w.Op == nullptr || w.Calling) return deadline;
    if (now >= w.NextMs) {
        w.Calling = true;
        try {
            w.Op->Watchdog();
        } catch (...) {
            w.Calling = false;
            throw;
        }
        w.Calling = false;
        w.NextMs = now + w.EveryMs;
    }
    if (deadline - now <= w.EveryMs) return deadline;
    return std::min(deadline, w.NextMs);
}

}  // namespace

int WaitReadyUntil(Clock& clock, std::span<WaitFd> fds, int64_t deadlineMs, int64_t nowMs) {
    int64_t now = nowMs >= 0 ? nowMs : clock.MonotonicMs();
    for (;;) {
        const int64_t until = PingIfDue(now, deadlineMs);
        const int64_t left = until - now;
        bool interrupted = false;
        const int n = PollOnce(fds, static_cast<int>(left <= 0 ? 0 : left > INT_MAX ? INT_MAX : left), interrupted);
        if (n != 0) return n;
        // poll timed the wait to its deadline; else the clock tells what is left.
        if (!interrupted && until == deadlineMs) return 0;
        now = clock.MonotonicMs();
        if (now >= deadlineMs) return 0;
    }
}

int WaitReadyFor(Clock& clock, std::span<WaitFd> fds, int ms) {
    const int64_t now = clock.MonotonicMs();
    return WaitReadyUntil(clock, fds, now + ms, now);
}

int LookReady(std::span<WaitFd> fds) {
    bool interrupted = false;
    return PollOnce(fds, 0, interrupted);
}

void PingWatchdogIfDue() {
    if (watchdog.Op == nullptr || watchdog.Steps == nullptr) return;
    const int64_t now = watchdog.Steps->MonotonicMs();
    PingIfDue(now, now);
}

void PingWatchdogWhileWaiting(Operator* op, int64_t everyMs, Clock* steps) {
    watchdog = WaitWatchdog{};
    watchdog.Op = op;
    watchdog.Steps = steps;
    watchdog.EveryMs = std::max<int64_t>(1, everyMs);
}
