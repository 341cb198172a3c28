/*
 * Holds the flags through which signal handlers and the service agree on a stop, and blocks the
 * stopping signals for a scope's lifetime.
 */
#include "core/stop_signals.h"

#include <initializer_list>
#include <pthread.h>

namespace {

volatile sig_atomic_t waitForCycle = 0;
volatile sig_atomic_t requested = 0;

}  // namespace

void SetStopsWaitForCycle(bool wait) { waitForCycle = wait ? 1 : 0; }

bool StopsWaitForCycle() { return waitForCycle != 0; }

void RequestStop(int signal) { requested = signal; }

int RequestedStop() { return requested; }

sigset_t StopSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGTERM, SIGINT, SIGQUIT, SIGHUP}) sigaddset(&set, signal);
    return set;
}

StopsDeferred::StopsDeferred() {
    const sigset_t stops = StopSignalSet();
    pthread_sigmask(SIG_BLOCK, &stops, &saved_);
}

// Puts back the saved mask instead of unblocking, so an inner scope leaves the signals blocked.
StopsDeferred::~StopsDeferred() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
