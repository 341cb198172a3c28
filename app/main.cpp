// Process entry: the start lines, LoadSettings, then the cycle for ever.
// Every error ends up here: one diagnostic line and exit status 1.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <unistd.h>

#include "app/cycle.h"
#include "core/errors.h"
#include "core/stop_signals.h"
#include "core/system_clock.h"
#include "core/system_notify.h"
#include "server/http_client.h"
#include "terminal/lock_file.h"
#include "terminal/serial_port.h"

#ifndef TARVENIK_VERSION
#define TARVENIK_VERSION "unknown"
#endif
#ifndef TARVENIK_DEVICE_PREFIX
#define TARVENIK_DEVICE_PREFIX "/dev/ttyS"
#endif
#ifndef TARVENIK_LOCK_DIRECTORY
#define TARVENIK_LOCK_DIRECTORY "/var/lock"
#endif

namespace {

// Only async-signal-safe calls in the handlers. The lock file goes, so the
// next start finds no stale one whose number a later process may have taken.
void EndOnSignal(int signal) {
    if (StopsWaitForCycle()) return RequestStop(signal);
    const char* text = signal == SIGINT ? "Interrupted: SIGINT received\n" : "Interrupted: SIGQUIT received\n";
    ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
    NotifyStoppingFromSignal();
    RemoveHeldLockFile();
    ::_exit(1);
}

// A stop by the supervisor (or a hang-up) ends by the signal itself: a
// clean stop for it. The signal is held while this runs, and strikes with
// its default action once the handler returns.
void StopOnSignal(int signal) {
    if (StopsWaitForCycle()) return RequestStop(signal);
    NotifyStoppingFromSignal();
    RemoveHeldLockFile();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

void OnStopSignal(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_mask = StopSignalSet();
    ::sigaction(signal, &action, nullptr);
}

// Arguments are for people, never for the service: any but these two would
// otherwise start it in whatever directory the command was given.
int CommandLine(int argc, char** argv) {
    const std::string argument = argv[1];
    if (argc == 2 && argument == "--version") {
        std::printf("tarvenik-terminal %s\n", TARVENIK_VERSION);
        return 0;
    }
    if (argc == 2 && argument == "--help") {
        std::printf("Usage: tarvenik-terminal\n"
                    "Runs one attendance terminal on a serial line. It takes no arguments: its\n"
                    "configuration is terminal.cfg in the working directory, written with its\n"
                    "defaults at the first start, and every file it uses lies there.\n"
                    "Port n of terminal.cfg is the device %s<n-1>; its lock file is\n"
                    "%s/LCK..<the device's name>.\n"
                    "  --help     this text\n"
                    "  --version  the version\n"
                    "See tarvenik-terminal(8).\n",
                    TARVENIK_DEVICE_PREFIX, TARVENIK_LOCK_DIRECTORY);
        return 0;
    }
    // The first argument that is no option, or the one after the only one taken.
    int bad = 1;
    while (bad < argc - 1 && (std::strcmp(argv[bad], "--help") == 0 || std::strcmp(argv[bad], "--version") == 0)) ++bad;
    const bool known = std::strcmp(argv[bad], "--help") == 0 || std::strcmp(argv[bad], "--version") == 0;
    std::fprintf(stderr, "tarvenik-terminal: %s: %s (see --help)\n", argv[bad],
                 known ? "one option at a time" : "no such option");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) return CommandLine(argc, argv);
    // Before the handlers: they send the stop message it prepares.
    SystemNotify notify;
    // Each handler runs with every stopping signal held, so one stop never
    // interrupts another; the steps that put an event on the disk hold them too.
    OnStopSignal(SIGINT, EndOnSignal);
    OnStopSignal(SIGQUIT, EndOnSignal);
    OnStopSignal(SIGTERM, StopOnSignal);
    OnStopSignal(SIGHUP, StopOnSignal);
    // A closed socket or standard output is then a failed write, not a silent death.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        SystemClock clock;
        CurlHttpClient http;
        TermiosConnector serial(TARVENIK_DEVICE_PREFIX, TARVENIK_LOCK_DIRECTORY);
        Platform platform{serial, http, clock, notify};
        Service service(platform, stdout);
        RunService(service);
    } catch (const ServiceError& e) {
        std::fprintf(stderr, "%s%s: %s\n", notify.Journal() ? "<3>" : "", e.Kind, e.what());
        return e.ExitStatus();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%sError: %s\n", notify.Journal() ? "<3>" : "", e.what());
    }
    return 1;
}
