#pragma once
#include <cstdint>
#include <string>

struct Service;
struct Settings;

// Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~ (chip bytes are outside input).
std::string EncodeQueryValue(const std::string& value);
// "&httphost=<HttpHost>" when HttpHost is set and differs from the default.
std::string HttpHostParameter(const Settings& settings);
// The full zapiszterm.php address of the completed event.
std::string BuildEventQuery(Service& s);
// Control bytes (below 0x20, and 0x7F) as "\x0A"; everything else as it is.
std::string VisibleText(const std::string& text);
// "Cas: hh:mm:ss  Cip: <CardText>" on standard output.
void LogEvent(Service& s);
