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
    uint8_t ClockMode = 0;
    uint16_t TimeoutSecond = 0;
    uint16_t RxHoldCount = 0;
    std::string RxBuffer;
    std::array<uint8_t, 17> Frame{};  // bytes 1 to 16; byte 0 is unused
    uint8_t FrameError = 0;
    uint16_t NowYear = 0, NowMonth = 0, NowDay = 0, NowDayOfWeek = 0;
    uint16_t NowHour = 0, NowMinute = 0, NowSecond = 0, NowMSec = 0;
};

// Reads the local clock once into the Now fields.
void ReadClock(SessionState& session, Clock& clock);
// Arms a wait of n seconds: TimeoutSecond := now's second + n, wrapped at 60.
void StartWait(SessionState& session, Clock& clock, int n);
// second + n, minus 60 when the sum exceeds 59.
uint16_t SecondPlus(int second, int n);
// "7" -> "07"; longer texts stay as they are (a year keeps its four digits).
std::string TwoDigits(int n);
// "07:03:09" of the Now fields: the time of the log line and of the operator's lines.
std::string NowTimeText(const SessionState& session);
// The entry back to idle; nothing else is touched.
void ResetEntry(SessionState& session);
