#pragma once
#include <string>

struct Service;
struct Settings;

inline constexpr const char* InFlightFile = "send.tmp";

// "<h><m><s><ms>.dat" (prefix "err" for a failed one), no leading zeros.
std::string QueueFileName(const char* prefix, int hour, int minute, int second, int msec);
// Stores the event query as a new queue file; the clock reading that named it
// stays in the session's Now fields.
void QueueEvent(Service& s, const std::string& query);
// Turns a send.tmp that is there into a failed queue file, never replacing a
// file; false when send.tmp is still there afterwards.
bool RecoverInFlightFile(Service& s);
// The first "err*.dat", else the first "*.dat" regular file, in listing
// order, from one scan of the working directory; "" when there is none.
std::string FindQueueFile();
// One queued event, failed ones first, in FAST mode while no frame error stands.
void SendQueuedEvent(Service& s);
// The request URL for a stored query line, with the current server and host.
std::string RebuildRequestUrl(const std::string& line, const Settings& settings);
