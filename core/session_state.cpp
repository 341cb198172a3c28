/*
 * Times the dialogue's waits on the monotonic clock so that they end on a wall-clock second.
 */
#include "core/session_state.h"

void ReadClock(SessionState& s, Clock& clock) {
    s.Now = clock.Now();
    s.NowMs = clock.MonotonicMs();
}

// With MSec 300 and n 2, the wait is 700 + 1000 = 1700 ms.
void ArmWait(SessionState& s, int n) { s.WaitUntilMs = s.NowMs + (1000 - s.Now.MSec) + (n - 1) * 1000LL; }

void StartWait(SessionState& s, Clock& clock, int n) {
    ReadClock(s, clock);
    ArmWait(s, n);
}

bool WaitOver(const SessionState& s) { return s.NowMs >= s.WaitUntilMs; }

void ResetEntry(SessionState& s) {
    s.EventKind = -1;
    s.EventCode = -1;
    s.WorkType = -1;
    s.ChipId.clear();
    s.EntryMode = 1;
}
