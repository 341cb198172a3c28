#pragma once
#include <cstdint>

struct Service;

// The cancel notice, one pass after the cancel key.
void ShowPendingCancel(Service& s);
// Handles the frame that CollectFrame just left in Frame and FrameError.
void HandleFrame(Service& s);
// One key code, 0 to 255.
void HandleKey(Service& s, uint8_t key);
