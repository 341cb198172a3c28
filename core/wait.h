#pragma once
// The one wait of the service. Every wait and every write that could block
// goes through it: it polls the descriptors asked for and, always, the stop
// descriptor (core/stop_request.h), so that a stop ends any wait at once
// without the caller having to remember it; it writes on what the line
// outputs hold (core/line_output.h) before it waits; and it sends the
// watchdog's ping whenever one falls due, whatever waits, so that a pass
// held by a slow line or a slow server never starves the watchdog.
// poll(), not an epoll set: the descriptors change from wait to wait (the
// port, libcurl's sockets of the moment, an output that has to drain), and
// poll takes them in the one system call an epoll set would need beside its
// changes.
//
// One rule for an interruption (EINTR, a signal with a handler): nothing
// seen yet, the wait goes on until its deadline. A stop needs no
// interruption: it comes on the stop descriptor.
#include <cstddef>
#include <cstdint>
#include <poll.h>
#include <span>

#include "core/platform.h"

// A descriptor to wait for: events as poll's (POLLIN, POLLOUT); Ready is
// what came (a hang-up or an error counts too).
struct WaitFd {
    int Fd = -1;
    short Events = 0;
    short Ready = 0;
};

// The most descriptors one wait takes beside the stop descriptor.
inline constexpr size_t MaxWaitFds = 16;

// Waits until deadlineMs on clock.MonotonicMs() for one of fds. Returns how
// many are ready, 0 once the deadline has passed with none (a past one only
// looks), -1 with errno on a failed poll. A stop raises StopRequested, also
// one that came before the call. nowMs: a reading of clock just taken, so
// that the wait need not take another (-1: it reads the clock).
int WaitReadyUntil(Clock& clock, std::span<WaitFd> fds, int64_t deadlineMs, int64_t nowMs = -1);
// The same for ms from now (0: only looks).
int WaitReadyFor(Clock& clock, std::span<WaitFd> fds, int ms);
// Only looks: what is ready now (and a stop that waits), without a clock.
int LookReady(std::span<WaitFd> fds);

// Set once at start, before the first wait: every wait calls op.Watchdog()
// as soon as it begins when one is due, and a wait longer than everyMs at
// least every everyMs on the clock it waits on; a shorter one runs to its
// end, so that calls in waits go at most twice everyMs apart. The operator
// decides what goes out. nullptr: no pings from the waits (a service
// without a watchdog, a test's own process).
// steps: the clock of PingWatchdogIfDue (nullptr: no pings between waits).
void PingWatchdogWhileWaiting(Operator* op, int64_t everyMs, Clock* steps = nullptr);
// After a step that may take long without a wait (a sync on a slow disk):
// the ping a wait would send now, when one is due; so a pass of many syncs
// pings between them.
void PingWatchdogIfDue();
