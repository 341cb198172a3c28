#include "terminal/open_terminal.h"

#include "core/service.h"
#include "terminal/display.h"

bool OpenTerminal(Service& s) {
    s.TerminalPort = s.platform.serial.Connect(s.settings.PortNumber);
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
    if (!writable) return false;
    s.DisplayText = Banner;
    ShowText(s);
    StartWait(st, s.platform.clock, 5);
    st.ClockMode = 1;
    s.TerminalPort->Flush();
    return true;
}
