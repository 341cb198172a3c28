#pragma once
#include <string>

struct Service;
struct Settings;

inline constexpr const char* InFlightFile = "send.tmp";
// How long a pass waits for the send under way: enough for a server that
// answers at once, little enough that the terminal never waits on a slow one.
inline constexpr int QueueSendWaitMs = 10;

// "<h><m><s><ms>.dat" (prefix "err" for a failed one), no leading zeros.
std::string QueueFileName(const char* prefix, int hour, int minute, int second, int msec);
// Stores the event query as a new queue file; the clock reading that named it
// stays in the session's Now fields.
void QueueEvent(Service& s, const std::string& query);
// Turns a send.tmp that is there into a failed queue file, never replacing a
// file; false when send.tmp is still there afterwards.
bool RecoverInFlightFile(Service& s);
// "err*.dat": a failed queue file.
bool IsFailedQueueFile(const std::string& name);
// The first "err*.dat", else the first "*.dat" regular file, in listing
// order, from one scan of the working directory (plain before failed when
// plainFirst); "" when there is none.
std::string FindQueueFile(bool plainFirst = false);
// In FAST mode: moves the send under way on, or judges it when it has
// ended; else, while no frame error stands, starts the send of one queued
// event, failed ones first.
void SendQueuedEvent(Service& s);
// The request URL for a stored query line, with the current server and host.
std::string RebuildRequestUrl(const std::string& line, const Settings& settings);
