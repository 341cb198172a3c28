// Process entry: the stopping signals blocked, the working directory's lock,
// LoadSettings, then the cycle for ever. Every stop and every error ends up here, in the
// one end of the service.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <exception>
#include <pthread.h>
#include <string>

#include "app/cycle.h"
#include "core/errors.h"
#include "core/runtime_store.h"
#include "core/stop_request.h"
#include "core/system_clock.h"
#include "core/system_notify.h"
#include "core/line_output.h"
#include "core/wait.h"
#include "core/work_lock.h"
#include "report/at_the_end.h"
#include "report/metrics.h"
#include "report/status_file.h"
#include "server/held_events.h"
#include "server/rhythm_store.h"
#include "server/http_client.h"
#include "server/submission.h"
#include "terminal/lock_file.h"
#include "terminal/serial_port.h"

#ifndef TARVENIK_VERSION
#define TARVENIK_VERSION "unknown"
#endif
#ifndef TARVENIK_DEVICE_PREFIX
#define TARVENIK_DEVICE_PREFIX "/dev/ttyS"
#endif
// The local build keeps its runtime directory in its working directory too.
#ifndef TARVENIK_RUNTIME_FALLBACK
#define TARVENIK_RUNTIME_FALLBACK ""
#endif
#ifndef TARVENIK_LOCK_DIRECTORY
#define TARVENIK_LOCK_DIRECTORY "/var/lock"
#endif

namespace {

// The longest the end waits for standard output and error to take what
// waits, and then for the line begun and the count of those dropped: a
// stalled reader still sees the service end within a second.
constexpr int EndFlushMs = 500, EndLineMs = 400;

// The end of the service, for a stop and for an error alike: the held
// events written, counted (kept in the runtime directory) or named, the
// lock file removed (the unit restarts the service, and a later process
// may get the pid it names, making it look live), STOPPING=1, the final diagnostic, then the exit status, or for
// SIGTERM and SIGHUP the signal's own default action, which the service
// manager counts as a clean stop. s is null when the service was never built.
int EndService(Service* s, SystemNotify& notify, Clock& clock, const std::exception_ptr& why) {
    // A second stop does not cut the end short.
    StopWatchingForStops();
    // Whatever befalls the chips and the held events, the lock file still
    // goes and the diagnostic is still said. Chips that reached the line
    // and were not handled go first: queued, held (and then written with
    // the held events) or named.
    try {
        if (s != nullptr) KeepChipsAtEnd(*s);
    } catch (...) {
    }
    try {
        if (s != nullptr) StoreOrNameHeldEvents(*s);
    } catch (...) {
    }
    // Its log line is out; whether the server recorded it nobody knows.
    if (s != nullptr && !s->OnlineEvent.empty())
        notify.Line(4, "stopping: the online event " + s->OnlineEvent +
                           " got no answer: the server may have it or not; check it there");
    // A chip's event that no line names yet, or whose notice the terminal did not show.
    if (s != nullptr) ReportChipEventsAtEnd(*s);
    // Figures of a service that no longer runs would be read as current.
    if (s != nullptr) RemoveMetricsFile(s->metrics);
    // The queue tool's status goes with the service; the rhythm stays for a
    // restart, as it is now.
    if (s != nullptr) DropStatusFile(*s);
    try {
        if (s != nullptr) KeepRhythm(*s, true);
    } catch (...) {
    }
    RemoveHeldLockFile();
    notify.Stopping();
    int signal = 0, status = 1;
    std::string diagnostic;
    try {
        std::rethrow_exception(why);
    } catch (const StopRequested& stop) {
        signal = stop.Signal;
        status = stop.ExitStatus();
        diagnostic = std::string(stop.Kind) + ": " + stop.what();
    } catch (const ServiceError& e) {
        status = e.ExitStatus();
        diagnostic = std::string(e.Kind) + ": " + e.what();
    } catch (const std::exception& e) {
        diagnostic = std::string("Error: ") + e.what();
    } catch (...) {
        diagnostic = "Error: unknown";
    }
    if (signal != SIGTERM && signal != SIGHUP) {
        if (notify.Journal()) notify.Line(3, diagnostic);
        else StandardError().Put(diagnostic + "\n");
    }
    // Output that a stalled reader holds goes out if it can within a moment.
    FlushStandardOutputs(clock, EndFlushMs, EndLineMs);
    if (signal == SIGTERM || signal == SIGHUP) {
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signal);
        std::raise(signal);  // waits, blocked, until this thread unblocks it
        ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
        return 128 + signal;  // not reached
    }
    return status;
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
    // A closed socket or standard output is then a failed write, not a silent death.
    std::signal(SIGPIPE, SIG_IGN);
    SystemClock clock;
    SystemNotify notify(clock);
    // Every wait pings when a ping is due: a pass that a slow line or server
    // holds still tells the service manager that the service lives. A
    // quarter of the step: calls in waits then go at most half a step apart,
    // and a ping that the notifier declined as too soon after the pass's own
    // is at most that late.
    if (const int64_t step = notify.WatchdogStepMs(); step > 0) PingWatchdogWhileWaiting(&notify, std::max<int64_t>(1, step / 4), &clock);
    try {
        // Before any thread exists: libcurl's resolver thread inherits the mask.
        BlockStopSignals();
        // Before the directory is touched: one service to it.
        const WorkLock workLock(clock, notify);
        CurlHttpClient http(clock);
        TermiosConnector serial(TARVENIK_DEVICE_PREFIX, TARVENIK_LOCK_DIRECTORY, clock);
        Platform platform{serial, http, clock, notify};
        Service service(platform, stdout);
        service.RuntimeDirectory = RuntimeDirectoryPath(std::getenv("RUNTIME_DIRECTORY"), TARVENIK_RUNTIME_FALLBACK);
        // The instance is the runtime directory's name as the unit gives it, not the fallback's.
        SetUpMetrics(service.metrics, std::getenv("TARVENIK_METRICS_DIRECTORY"), std::getenv("RUNTIME_DIRECTORY"));
        try {
            RunService(service);
        } catch (...) {
            return EndService(&service, notify, clock, std::current_exception());
        }
    } catch (...) {
        return EndService(nullptr, notify, clock, std::current_exception());
    }
    return 0;  // the passes never end
}
