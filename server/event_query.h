#pragma once
#include <cstdint>
#include <string>

struct Service;
struct Settings;
struct SessionState;
struct ClockReading;

// Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~ (chip bytes are outside input).
std::string EncodeQueryValue(const std::string& value);
// "&httphost=<HttpHost>" when HttpHost is set and differs from the default.
std::string HttpHostParameter(const Settings& settings);
// The full zapiszterm.php address of the completed event.
std::string BuildEventQuery(Service& s);
// The same of an entry; in FAST mode its time is the reading at.
std::string EventQuery(const Settings& settings, const SessionState& entry, const ClockReading& at);
// "Cas: hh:mm:ss  Cip: <CardText>" on standard output.
void LogEvent(Service& s);
