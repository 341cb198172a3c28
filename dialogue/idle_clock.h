#pragma once
#include <string>

struct Service;
struct SessionState;

// "Po 6.5.2024\Cas: 9:05" from the clock fields of a reading.
std::string ClockText(const SessionState& st);
// Draws the clock when the dialogue's wait is over, then whenever the
// minute it shows is over; from the pass's clock reading.
void ShowIdleClock(Service& s);
