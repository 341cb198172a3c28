/*
 * Turns four stopping signals into a StopRequested exception, raised where the caller asks for it.
 * BlockStopSignals comes first: it opens the descriptor and sets watching, which
 * ThrowIfStopRequested and StopDescriptor consult. StopWatchingForStops only clears that flag, so
 * the signals stay blocked and the descriptor open.
 */
#include "core/stop_request.h"

#include <cerrno>
#include <csignal>
#include <initializer_list>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

int stopFd = -1;
bool watching = false;

const char* SignalName(int signal) {
    switch (signal) {
        case SIGTERM: return "SIGTERM";
        case SIGINT: return "SIGINT";
        case SIGQUIT: return "SIGQUIT";
        case SIGHUP: return "SIGHUP";
        default: return "a signal";
    }
}

}  // namespace

StopRequested::StopRequested(int signal)
    : ServiceError("Interrupted", std::string(SignalName(signal)) + " received"), Signal(signal) {}

void BlockStopSignals() {
    sigset_t stops;
    sigemptyset(&stops);
    for (int signal : {SIGTERM, SIGINT, SIGQUIT, SIGHUP}) {
        // An ignored signal is never pending, so no descriptor would see it.
        std::signal(signal, SIG_DFL);
        sigaddset(&stops, signal);
    }
    if (::sigprocmask(SIG_BLOCK, &stops, nullptr) != 0) RaiseFileError("sigprocmask", errno);
    stopFd = ::signalfd(-1, &stops, SFD_NONBLOCK | SFD_CLOEXEC);
    if (stopFd < 0) RaiseFileError("signalfd", errno);
    watching = true;
}

void StopWatchingForStops() { watching = false; }

int StopDescriptor() { return watching ? stopFd : -1; }

void ThrowIfStopRequested() {
    if (!watching) return;
    signalfd_siginfo info{};
    // The descriptor does not block, so with no signal pending the read fails and the call simply
    // returns. One read takes one signal.
    if (::read(stopFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        throw StopRequested(static_cast<int>(info.ssi_signo));
}
