#include "core/stop_signals.h"

#include <initializer_list>
#include <pthread.h>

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

StopsDeferred::~StopsDeferred() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
