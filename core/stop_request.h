#pragma once
// A stop by SIGTERM, SIGINT, SIGQUIT or SIGHUP. The signals are blocked from
// the start and read from a signalfd that the one wait of the service
// (core/wait.h) polls beside what it waits for; a wait that sees one raises
// StopRequested, which ends the service at the entry point as an error does.
// So a stop lands where the service waits (at once in any wait, a write that
// has to wait included, at the end of any other step), never inside a step.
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
// The descriptor that becomes readable on a stop; -1 where nobody blocked
// the signals (tests that drive the service in their own process).
int StopDescriptor();
