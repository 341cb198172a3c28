#pragma once
#include <string>

struct Service;

inline constexpr const char* Banner = "Tarvenik Plus\\Kamil Tvorek";

// The 33-byte display frame of a text whose backslash splits the two lines.
std::string DisplayFrame(const std::string& text);
// Sends DisplayText to the terminal as one display frame.
void ShowText(Service& s);
