#pragma once
// A stop by SIGTERM, SIGINT, SIGQUIT or SIGHUP. The signals are blocked from
// the start and read from a signalfd that every wait of the service polls
// beside what it waits for; a wait that sees one raises StopRequested, which
// ends the service at the entry point as an error does. So a stop lands
// where the service waits (at once in a wait for the server or the
// terminal, at the end of any other step), never inside a step.
#include <cstddef>
#include <poll.h>

#include "core/errors.h"

// "Interrupted: SIGINT received"; exit status 1 unless the signal's own
// default action ends the process (SIGTERM, SIGHUP).
struct StopRequested : ServiceError {
    explicit StopRequested(int signal);
    int Signal;
};

// Blocks the stopping signals (default actions restored, so that an ignored
// SIGHUP still stops) and opens their descriptor. Called before any thread
// exists, so that every thread inherits the mask.
void BlockStopSignals();
// From here on waits no longer look for stops: the end of the service runs
// to its close whatever else comes.
void StopWatchingForStops();
// Raises StopRequested when a stopping signal waits.
void ThrowIfStopRequested();
// poll() of fds (at most MaxPolledFds) and the stopping signals for at
// most ms. StopRequested when a stop came; otherwise as poll(), an
// interruption counting as nothing seen.
inline constexpr size_t MaxPolledFds = 4;
int PollOrStop(pollfd* fds, size_t count, int ms);
// The descriptor that becomes readable on a stop; -1 where nobody blocked
// the signals (tests that drive the service in their own process).
int StopDescriptor();
