#include "terminal/open_terminal.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

#include "core/errors.h"
#include "core/operator_lines.h"
#include "core/service.h"
#include "core/settings.h"
#include "terminal/display.h"

namespace {

bool DeviceMissing(const CommunicationError& e) {
    return e.Number == ENOENT || e.Number == ENODEV || e.Number == ENXIO;
}

// Something that is no terminal where the device should be: a person must
// mend it, and until then it is waited for as a missing one.
bool NoTerminalThere(const CommunicationError& e) { return e.Number == ENOTTY || e.Number == EISDIR; }

// What lies at path, as the operator is told it; "" when nothing can be said.
std::string WhatIsThere(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return "";
    if (S_ISREG(st.st_mode)) return "a regular file";
    if (S_ISDIR(st.st_mode)) return "a directory";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    if (S_ISCHR(st.st_mode)) return "a character device that is no terminal";
    if (S_ISBLK(st.st_mode)) return "a block device";
    return "";
}

// A missing device (an adapter unplugged) is waited for here, asked again
// every DeviceRetryMs, with one line when it goes and one when it is back;
// after DeviceWaitMs the error ends the service as any other, and the unit
// starts it again. A wait by the manager's restarts instead would cost a
// start's lines every few seconds. Both are points on the monotonic clock,
// so that what the queue's sends take meanwhile stretches neither.
void ConnectWaitingForDevice(Service& s, const std::function<void()>& meanwhile) {
    const std::string device = s.platform.serial.DeviceName(s.settings.PortNumber);
    Clock& clock = s.platform.clock;
    const int64_t start = clock.MonotonicMs();
    bool told = false;
    for (;;) {
        const int64_t tried = clock.MonotonicMs();
        try {
            s.TerminalPort = s.platform.serial.Connect(s.settings.PortNumber);
            break;
        } catch (const CommunicationError& e) {
            if (e.Number == 9993) throw CommunicationError(9993, "Wrong paramter at call", PortRule);
            const bool missing = DeviceMissing(e);
            if ((!missing && !NoTerminalThere(e)) || tried - start >= DeviceWaitMs) throw;
            if (!told) {
                told = true;
                const std::string there = missing ? "" : WhatIsThere(device);
                Tell(s, Warning,
                     (missing ? "the terminal's device is missing ("
                              : "the terminal's device " + device + " is no terminal" +
                                    (there.empty() ? "" : ": " + there + " is there") + " (") +
                         std::string(e.what()) + "): waiting for it, asked every " +
                         std::to_string(DeviceRetryMs / 1000) + " s");
                // Started as far as it can be: the manager's start timeout
                // must not end a wait that is meant.
                s.platform.notify.Status("waiting for the device " + device);
                if (!s.report.ReadyTold) s.platform.notify.Ready();
                s.report.ReadyTold = true;
            }
        }
        s.platform.notify.Watchdog();
        // The last try is due at the bound itself.
        const int64_t next = std::min(tried + DeviceRetryMs, start + DeviceWaitMs);
        for (int64_t now = clock.MonotonicMs(); now < next; now = clock.MonotonicMs()) {
            if (meanwhile) {
                meanwhile();
                now = clock.MonotonicMs();
                if (now >= next) break;
            }
            clock.Sleep(static_cast<int>(std::min<int64_t>(next - now, meanwhile ? WaitStepMs : DeviceRetryMs)));
            s.platform.notify.Watchdog();
        }
    }
    if (told)
        Tell(s, Notice,
             "the terminal's device " + device + " is back after " + std::to_string((clock.MonotonicMs() - start) / 1000) + " s");
}

}  // namespace

bool OpenTerminal(Service& s, const std::function<void()>& meanwhile) {
    ConnectWaitingForDevice(s, meanwhile);
    SessionState& st = s.session;
    const bool writable = s.TerminalPort->CanWrite(1000);
    // Idle entry values either way, so a terminal that answers late starts
    // from a real idle state; only the clock waits for a dialogue step.
    st.EventKind = -1;
    st.EventCode = -1;
    st.WorkType = -1;
    st.ChipId.clear();
    st.EntryMode = 1;
    st.SubmitStage = 0;
    if (!writable) {
        Say(s, Warning, "the terminal on " + s.platform.serial.DeviceName(s.settings.PortNumber) +
                            " does not answer the start-up probe (no output taken within 1 s); the service runs on");
        return false;
    }
    s.DisplayText = Banner;
    ShowText(s);
    StartWait(st, s.platform.clock, 5);
    st.ClockMode = 1;
    s.TerminalPort->Flush();
    return true;
}
