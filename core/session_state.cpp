#include "core/session_state.h"

void ReadClock(SessionState& s, Clock& clock) {
    ClockReading r = clock.Now();
    s.NowYear = r.Year;
    s.NowMonth = r.Month;
    s.NowDay = r.Day;
    s.NowDayOfWeek = r.DayOfWeek;
    s.NowHour = r.Hour;
    s.NowMinute = r.Minute;
    s.NowSecond = r.Second;
    s.NowMSec = r.MSec;
    s.NowMs = clock.MonotonicMs();
}

void ArmWait(SessionState& s, int n) { s.WaitUntilMs = s.NowMs + (1000 - s.NowMSec) + (n - 1) * 1000LL; }

void StartWait(SessionState& s, Clock& clock, int n) {
    ReadClock(s, clock);
    ArmWait(s, n);
}

bool WaitOver(const SessionState& s) { return s.NowMs >= s.WaitUntilMs; }

std::string TwoDigits(int n) {
    std::string text = std::to_string(n);
    return text.size() == 1 ? "0" + text : text;
}

void ResetEntry(SessionState& s) {
    s.EventKind = -1;
    s.EventCode = -1;
    s.WorkType = -1;
    s.ChipId.clear();
    s.EntryMode = 1;
}

std::string NowTimeText(const SessionState& session) {
    return TwoDigits(session.NowHour) + ":" + TwoDigits(session.NowMinute) + ":" + TwoDigits(session.NowSecond);
}
