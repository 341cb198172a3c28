#include "terminal/open_terminal.h"

#include <cerrno>

#include "core/errors.h"
#include "core/service.h"
#include "terminal/display.h"

namespace {

constexpr int Warning = 4, Notice = 5;

bool DeviceMissing(const CommunicationError& e) {
    return e.Number == ENOENT || e.Number == ENODEV || e.Number == ENXIO;
}

void Say(Service& s, int priority, const std::string& text) {
    if (s.platform.notify.Journal()) s.platform.notify.Line(priority, text);
}

// A missing device (an adapter unplugged) is waited for here, asked again
// every DeviceRetryMs, with one line when it goes and one when it is back;
// after DeviceWaitMs the error ends the service as any other, and the unit
// starts it again. A wait by the manager's restarts instead would cost a
// start's lines every few seconds.
void ConnectWaitingForDevice(Service& s) {
    int64_t waited = 0;
    for (;;) {
        try {
            s.TerminalPort = s.platform.serial.Connect(s.settings.PortNumber);
            break;
        } catch (const CommunicationError& e) {
            if (!DeviceMissing(e) || waited >= DeviceWaitMs) throw;
            if (waited == 0) {
                Say(s, Warning, "the terminal's device is missing (" + std::string(e.what()) +
                                    "): waiting for it, asked every " + std::to_string(DeviceRetryMs / 1000) + " s");
                // Started as far as it can be: the manager's start timeout
                // must not end a wait that is meant.
                s.platform.notify.Status("waiting for the device " + s.platform.serial.DeviceName(s.settings.PortNumber));
                if (!s.report.ReadyTold) s.platform.notify.Ready();
                s.report.ReadyTold = true;
            }
        }
        s.platform.notify.Watchdog();
        s.platform.clock.Sleep(static_cast<int>(DeviceRetryMs));
        waited += DeviceRetryMs;
    }
    if (waited > 0)
        Say(s, Notice, "the terminal's device " + s.platform.serial.DeviceName(s.settings.PortNumber) + " is back after " +
                           std::to_string(waited / 1000) + " s");
}

}  // namespace

bool OpenTerminal(Service& s) {
    ConnectWaitingForDevice(s);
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
