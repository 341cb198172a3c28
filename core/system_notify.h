#pragma once
// The real operator: the service manager hears READY=1, STATUS= and
// WATCHDOG=1 through sd_notify (nothing is sent without NOTIFY_SOCKET), and
// operator lines with their priority prefix go to standard error when
// JOURNAL_STREAM names it; without it only the lines that name an event the
// server did not get are written there, without the prefix.
#include <cstdint>
#include <string>

#include "core/platform.h"

class SystemNotify : public Operator {
public:
    // Reads the environment once; prepares the stop message for the signal handlers.
    SystemNotify();
    void Ready() override;
    void Status(const std::string& text) override;
    void Watchdog() override;
    bool Journal() const override { return journal_; }
    void Line(int priority, const std::string& text) override;

private:
    bool journal_ = false;
    int64_t watchdogQuarterUs_ = 0;  // 0: no watchdog
    int64_t lastWatchdogUs_ = 0;
};

// Whether standard error is the journal stream that JOURNAL_STREAM names.
bool StandardErrorIsJournal();

// STOPPING=1 to the service manager from a signal handler: one sendto() on a
// socket opened beforehand by SystemNotify, nothing when there is none.
void NotifyStoppingFromSignal();
