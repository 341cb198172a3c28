#pragma once
// The words of one event, as every line and the queue tool name it.
#include <string>

// An event's identity: ten hex digits of a digest of its query line's
// parameters (the part after "?", so a change of address keeps it). It
// comes from what the event is, never from a file's name, so it stays the
// same through every rename and every restart.
std::string EventId(const std::string& queryLine);
