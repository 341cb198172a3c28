#pragma once
#include <string>

struct Service;
struct SessionState;

// "Po 6.5.2024\Cas: 9:05" from the clock fields of a reading.
std::string ClockText(const SessionState& st);
// Draws the clock when ClockMode and TimeoutSecond say it is due.
void ShowIdleClock(Service& s);
