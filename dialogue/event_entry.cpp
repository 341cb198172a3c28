/*
 * Turns a frame from the terminal into a step of the entry dialogue. HandleFrame passes key frames
 * to HandleKey and decodes chip frames; then it shows a prompt, hands a chip on by setting
 * SubmitStage to 1, or reports a frame error and resets the entry. What lasts between frames lies
 * in the session, where EventKind, EntryMode and DatePosition decide what a digit means.
 * ShowPendingCancel completes a cancel that HandleKey only marks.
 */
#include "dialogue/event_entry.h"

#include <limits>

#include "core/service.h"
#include "core/text_lines.h"
#include "dialogue/prompts.h"
#include "terminal/display.h"
#include "terminal/reception.h"

namespace {

constexpr uint8_t KeyArrival = 0x0A, KeyDeparture = 0x0B, KeyWorkTypeChange = 0x0C, KeyAbsence = 0x0D,
                  KeyWorkType = 0x0E, KeyCancel = 0x0F;

// A digit that would take the number past the 32-bit range is ignored.
void AppendDigit(int32_t& number, int digit) {
    // -1 means nothing typed yet: the first digit replaces it.
    if (number == -1) {
        number = digit;
        return;
    }
    // Widened before multiplying: 214748364 followed by 8 gives 2147483648, which fails the test,
    // so the number stays 214748364.
    int64_t next = static_cast<int64_t>(number) * 10 + digit;
    if (next <= std::numeric_limits<int32_t>::max() && next >= std::numeric_limits<int32_t>::min())
        number = static_cast<int32_t>(next);
}

void HandleDateDigit(SessionState& st, int digit) {
    st.DateInput.push_back(static_cast<char>('0' + digit));
    const size_t rest = static_cast<size_t>(st.DatePosition);
    // Typed digits overwrite the default date from the left: with 06.05.2024, a 2 gives
    // 26.05.2024; a 4 then gives 24.05.2024, and the position skips the dot from 2 to 4.
    st.AbsenceDate = st.DateInput + (rest < st.AbsenceDate.size() ? st.AbsenceDate.substr(rest, 10) : "");
    if (st.DatePosition == 2 || st.DatePosition == 5) {
        ++st.DatePosition;
        st.DateInput.push_back('.');
    }
    ++st.DatePosition;
}

}  // namespace

void ShowPendingCancel(Service& s) {
    SessionState& st = s.session;
    if (st.EntryMode != 3) return;
    st.EntryMode = 1;
    s.DisplayText = CancelNotice;
    ShowText(s);
    StartWait(st, s.platform.clock, 4);
    st.ClockMode = 1;
}

void HandleKey(Service& s, uint8_t key) {
    SessionState& st = s.session;
    int k = key;
    st.ClockMode = 0;
    if (k == KeyDeparture && st.EventKind < 3) st.EventKind = 2;
    if (k == KeyArrival && st.EventKind < 3) st.EventKind = 1;
    // Must precede the next test, or one press would set 4 and go straight on to 5.
    if (k == KeyAbsence && st.EventKind == 4) st.EventKind = 5;
    if (k == KeyAbsence && st.EventKind < 4) {
        st.EventKind = 4;
        st.EventCode = 0;
        st.EntryMode = 1;
    }
    if (k == KeyWorkTypeChange && st.EventKind < 3) {
        st.EventKind = 3;
        // Lets the same press also open the work type below, if EntryMode is 1.
        k = KeyWorkType;
    }
    if (k == KeyCancel) {
        st.EventKind = st.EventCode = st.WorkType = -1;
        st.ChipId.clear();
        st.EntryMode = 3;
    }
    if (k == KeyWorkType && st.EntryMode == 1 && st.EventKind < 4) {
        st.EntryMode = 2;
        st.WorkType = 0;
    }
    if (k <= 9) {
        if (st.EventKind != 5 && st.EntryMode == 1) AppendDigit(st.EventCode, k);
        else if (st.EventKind != 5 && st.EntryMode == 2) AppendDigit(st.WorkType, k);
        else if (st.EventKind == 5 && st.DatePosition < 11) HandleDateDigit(st, k);
    }
}

void HandleFrame(Service& s) {
    SessionState& st = s.session;
    // Today's date is the default until kind 5 is reached; from then on it must stay, or the next
    // frame would wipe the digits typed.
    if (st.EventKind != 5 && st.FrameError == 0) {
        st.DateInput.clear();
        st.DatePosition = 1;
        ReadClock(st, s.platform.clock);
        st.AbsenceDate = TwoDigits(st.Now.Day) + "." + TwoDigits(st.Now.Month) + "." + std::to_string(st.Now.Year);
    }
    if (st.Frame[16] == 0xFE) HandleKey(s, st.Frame[1]);
    if (st.Frame[16] == 0xFF) {
        ChipTexts chip = DecodeChipFrame(st.Frame);
        st.ChipId = chip.ChipId;
        st.CardText = chip.CardText;
    }
    s.DisplayText.clear();
    if (st.ChipId.empty() && st.FrameError == 0) {
        ComposePrompt(s);
    } else if (st.FrameError == 0) {
        // Drawn by the submission in this pass: in FAST mode only once the
        // event is on the disk, so that a line that takes no byte cannot lose it.
        s.DisplayText = SendingNotice;
        st.SubmitStage = 1;
        return;
    } else {
        s.DisplayText = TerminalErrorNotice;
        s.TerminalPort->Flush();
        st.ClockMode = 1;
        // Three seconds more from the collection's deadline.
        st.WaitUntilMs += 3000;
        ResetEntry(st);
        st.SubmitStage = 0;
    }
    // A cancel leaves the prompt empty, as kind, code and work type are all -1; ShowPendingCancel
    // draws the notice.
    if (!s.DisplayText.empty()) ShowText(s);
}
