#pragma once
// The one record of the terminal dialogue, shared by the terminal link, the
// dialogue and the server exchange. Every field is zero or empty at process
// start; OpenTerminal sets the start values after a successful probe.
#include <array>
#include <cstdint>
#include <string>

#include "core/platform.h"

struct SessionState {
    int32_t EventKind = 0;
    int32_t EventCode = 0;
    int32_t WorkType = 0;
    uint8_t EntryMode = 0;
    int32_t DatePosition = 0;
    std::string DateInput;
    std::string AbsenceDate;
    std::string ChipId;
    std::string CardText;
    uint16_t SubmitStage = 0;
    // The idle clock: 0 not drawn, 1 drawn once WaitUntilMs has come,
    // 2 drawn again whenever the minute it shows is over.
    uint8_t ClockMode = 0;
    // The end of the dialogue's wait (a notice's time, a frame's collection),
    // on the monotonic clock: no setting of the wall clock moves it.
    int64_t WaitUntilMs = 0;
    int64_t ShownMinute = -1;  // the local minute the idle clock shows
    uint16_t RxHoldCount = 0;
    std::string RxBuffer;
    // Bytes taken from the line whose frames are not handled yet: "Z" and
    // the frame under collection, or what the reading after an online wait
    // has taken so far; the end of the service reads them again.
    std::string RxUnread;
    std::array<uint8_t, 17> Frame{};  // bytes 1 to 16; byte 0 is unused
    uint8_t FrameError = 0;
    bool RxHeard = false;  // a byte has come from the terminal since the start
    ClockReading Now;   // the wall clock's last reading
    int64_t NowMs = 0;  // the monotonic clock, read with Now
};

// Reads both clocks once into Now and NowMs: a pass reads them
// at its start and again only after a wait, and every step shares them.
void ReadClock(SessionState& session, Clock& clock);
// Arms the wait that the wall clock's second start+n would end: the rest of
// the reading's second and n-1 more, from the session's last reading.
void ArmWait(SessionState& session, int n);
// A fresh reading, then ArmWait.
void StartWait(SessionState& session, Clock& clock, int n);
// Whether the last reading is at or past WaitUntilMs.
bool WaitOver(const SessionState& session);
// The entry back to idle; nothing else is touched.
void ResetEntry(SessionState& session);
