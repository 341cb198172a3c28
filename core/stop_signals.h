#pragma once
// The stopping signals (SIGTERM, SIGINT, SIGQUIT, SIGHUP) land between the
// steps that put an event on the disk, never inside one.
#include <csignal>

// The set of stopping signals.
sigset_t StopSignalSet();

// While one of these lives, a stopping signal waits; when the outermost one
// ends, a signal that came meanwhile takes effect at once.
class StopsDeferred {
public:
    StopsDeferred();
    ~StopsDeferred();
    StopsDeferred(const StopsDeferred&) = delete;
    StopsDeferred& operator=(const StopsDeferred&) = delete;

private:
    sigset_t saved_;
};

// While the service holds events that the disk did not take, a stopping
// signal only asks for the stop: the cycle then writes what it holds, or
// names it, before it ends. Otherwise the handlers end the process at once.
void SetStopsWaitForCycle(bool wait);
bool StopsWaitForCycle();
// The handlers' side: records a signal that asks for the stop.
void RequestStop(int signal);
// The signal that asked for the stop, 0 when none did.
int RequestedStop();
