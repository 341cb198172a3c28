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
