#include "dialogue/idle_clock.h"

#include "core/service.h"
#include "core/text_lines.h"
#include "terminal/display.h"

namespace {

// The local minute of the session's Now, as a number that any change of the
// date, hour or minute changes.
int64_t LocalMinute(const SessionState& st) {
    return ((static_cast<int64_t>(st.Now.Year) * 13 + st.Now.Month) * 32 + st.Now.Day) * 1440 + st.Now.Hour * 60 +
           st.Now.Minute;
}

}  // namespace

std::string ClockText(const SessionState& st) {
    static const char* const days[] = {"Ne ", "Po ", "Ut ", "St ", "Ct ", "Pa ", "So "};
    const char* day = st.Now.DayOfWeek >= 1 && st.Now.DayOfWeek <= 7 ? days[st.Now.DayOfWeek - 1] : "";
    return day + std::to_string(st.Now.Day) + "." + std::to_string(st.Now.Month) + "." + std::to_string(st.Now.Year) +
           "\\Cas: " + std::to_string(st.Now.Hour) + ":" + TwoDigits(st.Now.Minute);
}

void ShowIdleClock(Service& s) {
    SessionState& st = s.session;
    if (st.ClockMode == 0 || !st.ChipId.empty()) return;
    // From the pass's reading: the deadline on the monotonic clock, then
    // the minute that the clock shows on the wall clock.
    if (st.ClockMode == 1 ? !WaitOver(st) : LocalMinute(st) == st.ShownMinute) return;
    s.DisplayText = ClockText(st);
    ShowText(s);
    // A frame error's notice is gone with it: the queue need not wait for a key.
    st.FrameError = 0;
    st.ClockMode = 2;
    st.ShownMinute = LocalMinute(st);
}
