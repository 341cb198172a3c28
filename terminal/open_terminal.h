#pragma once
#include <cstdint>
#include <functional>

struct Service;

// A missing device (or something that is no terminal where it should be)
// is asked for again this often, for at most this long
// before its error ends the service (the unit starts it again).
inline constexpr int64_t DeviceRetryMs = 10 * 1000;
inline constexpr int64_t DeviceWaitMs = 30 * 60 * 1000;

// Opens and probes the terminal port, waiting for a missing device; after a
// successful probe shows the banner and sets the dialogue's start values.
// True when the probe succeeded; a probe that fails is told once.
// meanwhile, when given, runs every WaitStepMs while the device is awaited
// (the FAST queue goes on without the terminal).
inline constexpr int WaitStepMs = 200;
bool OpenTerminal(Service& s, const std::function<void()>& meanwhile = {});

