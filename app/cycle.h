#pragma once
// The two procedures that the entry point runs: LoadSettings once, then
// ServiceCycle for ever.
#include "core/service.h"

// The settings and labels checked, then the start lines, then the rest of
// the start-up (the directory, the queue, the terminal).
void LoadSettings(Service& s);
void ServiceCycle(Service& s);
// The 200 ms pause after each pass, one wait on the port with the next
// pass's poll.
void PauseAfterPass(Service& s);
// LoadSettings, then passes with the pause after each,
// until passes have run (for ever when passes is negative).
void RunService(Service& s, long passes = -1);
