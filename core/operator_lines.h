#pragma once
// A line for the operator, by the journal's priorities.
#include <string>

struct Service;

inline constexpr int Warning = 4, Notice = 5, Info = 6;

// To the journal only: without one, nobody reads it.
void Say(Service& s, int priority, const std::string& text);
// To the journal, or without one as a plain line on standard error: for
// what a person who runs the service by hand must learn too (an event the
// server did not get, why the terminal stays dark).
void Tell(Service& s, int priority, const std::string& text);
