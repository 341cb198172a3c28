#pragma once
#include <cstdint>
#include <string>

struct Service;

inline constexpr const char* Banner = "Tarvenik Plus\\Kamil Tvorek";
inline constexpr uint8_t FrameStart = 0xA5;

// The 33-byte display frame of a text whose backslash splits the two lines.
std::string DisplayFrame(const std::string& text);
// Sends DisplayText to the terminal as one display frame.
void ShowText(Service& s);
