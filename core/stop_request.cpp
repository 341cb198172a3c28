#include "core/stop_request.h"

#include <cerrno>
#include <csignal>
#include <initializer_list>
#include <stdexcept>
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
    if (::read(stopFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        throw StopRequested(static_cast<int>(info.ssi_signo));
}

int PollOrStop(pollfd* fds, size_t count, int ms) {
    if (count > MaxPolledFds) throw std::logic_error("PollOrStop: too many descriptors");
    pollfd all[MaxPolledFds + 1];
    for (size_t i = 0; i < count; ++i) {
        fds[i].revents = 0;
        all[i] = fds[i];
    }
    const bool stops = StopDescriptor() >= 0;
    if (stops) all[count] = {stopFd, POLLIN, 0};
    const int n = ::poll(all, count + (stops ? 1 : 0), ms < 0 ? 0 : ms);
    if (n < 0) return errno == EINTR ? 0 : -1;
    if (stops && (all[count].revents & POLLIN)) ThrowIfStopRequested();
    int ready = 0;
    for (size_t i = 0; i < count; ++i) {
        fds[i].revents = all[i].revents;
        ready += all[i].revents != 0;
    }
    return ready;
}
