#pragma once
// All of the service's state in one record.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "core/absence_labels.h"
#include "core/directory_watch.h"
#include "core/platform.h"
#include "core/session_state.h"
#include "core/settings.h"

// The FAST sender between passes; the events themselves are only in files.
struct QueueSender {
    std::unique_ptr<HttpTransfer> Transfer;  // the one send under way
    bool FromFailedFile = false;             // the send under way took a failed file
    bool PlainFirst = false;                 // a failed file failed again: a plain one goes next
    // Whether the queue needs a look: set when the directory changed, while
    // the last look found a queue file, or while send.tmp waits.
    DirectoryWatch Watch;
    bool MayHaveWork = true;
};

// What the operator has been told, so that each thing is said once.
struct OperatorReport {
    std::string Status;        // the status text last sent
    long Waiting = 0;          // FAST events not yet confirmed
    std::string WaitingSince;  // since when the queue has not been empty
    // The FAST sends: 0 none yet, 1 confirmed, 2 failing, 3 confirmed
    // again after an outage while its backlog goes out.
    int Sends = 0;
    std::string SendsSince;    // the time of the last confirmation, or of the first failure
    std::string Reason;        // why the sends fail
    int64_t OutageStartMs = 0, OutageEndMs = 0, ReminderMs = 0;
    long Backlog = 0, SentAfterOutage = 0;
    std::string LastSubmission;  // online: the outcome of the last one
    int64_t FrameErrorLineMs = 0;
    long FrameErrorsUnsaid = -1;  // -1: no frame error line yet
};

struct Service {
    Service(Platform& platform, std::FILE* console) : platform(platform), console(console) {}

    Platform& platform;
    std::FILE* console;  // standard output: start lines and one line per event
    Settings settings;
    AbsenceLabels labels;
    std::unique_ptr<SerialPort> TerminalPort;
    std::string DisplayText;
    SessionState session;
    uint16_t QueueStage = 0;
    QueueSender queue;
    OperatorReport report;
};

// Writes one console line and flushes it; InOutError when that fails.
void WriteConsoleLine(Service& s, const std::string& line);
