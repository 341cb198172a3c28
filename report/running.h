#pragma once
// What the running service tells besides the server's and the disk's
// trouble: its start (and READY=1), what each pass has due, a frame error,
// the count of events waiting.
#include <ctime>

struct Service;

// After LoadSettings: the start line, the FAST events waiting (waiting of
// them, the oldest one's file written at oldest; failedSince: the oldest
// failed file's, 0 when there is none), the first status, then READY=1.
// Online, waiting queue files are told as not sent in this mode.
void ReportStart(Service& s, long waiting, std::time_t oldest, std::time_t failedSince = 0);
// Once a pass: the terminal heard for the first time, a status that waited
// for its second, the end of a period of
// trouble or of a disk's refusal after a minute, a refusing disk asked again.
void ReportPass(Service& s);
// A queue file was written; its time is the session's Now.
void ReportQueued(Service& s);
// The sender found nothing to send: stillWaiting events wait all the same
// (passed over); the count is set right if it drifted.
void ReportNothingToSend(Service& s, long stillWaiting);
// After a frame was collected: a frame error, at most one line a minute.
void ReportFrameError(Service& s);
