#include "dialogue/idle_clock.h"

#include "core/service.h"
#include "terminal/display.h"

std::string ClockText(const SessionState& st) {
    static const char* const days[] = {"Ne ", "Po ", "Ut ", "St ", "Ct ", "Pa ", "So "};
    const char* day = st.NowDayOfWeek >= 1 && st.NowDayOfWeek <= 7 ? days[st.NowDayOfWeek - 1] : "";
    return day + std::to_string(st.NowDay) + "." + std::to_string(st.NowMonth) + "." + std::to_string(st.NowYear) +
           "\\Cas: " + std::to_string(st.NowHour) + ":" + TwoDigits(st.NowMinute);
}

void ShowIdleClock(Service& s) {
    SessionState& st = s.session;
    if (st.ClockMode == 2) {
        ReadClock(st, s.platform.clock);
        if (st.NowSecond != st.TimeoutSecond) st.ClockMode = 1;
    }
    if (st.ClockMode != 1 || !st.ChipId.empty()) return;
    ReadClock(st, s.platform.clock);
    if (st.NowSecond != st.TimeoutSecond) return;
    s.DisplayText = ClockText(st);
    ShowText(s);
    // A frame error's notice is gone with it: the queue need not wait for a key.
    st.FrameError = 0;
    if (st.TimeoutSecond != 0)
        st.TimeoutSecond = 0;
    else
        st.ClockMode = 2;
}
