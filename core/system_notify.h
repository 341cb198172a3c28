#pragma once
// The real operator: the service manager hears READY=1, STATUS=, WATCHDOG=1
// and STOPPING=1 on NOTIFY_SOCKET (nothing is sent without it), and
// operator lines with their priority prefix go to standard error when
// JOURNAL_STREAM names it; without it only the lines that name an event the
// server did not get are written there, without the prefix. Lines go through
// the bounded buffer of standard error (core/line_output.h): a journal that stops
// reading never holds the service.
//
// Nothing here waits for the manager: each message is one datagram on a
// socket that never blocks. One that finds the manager's socket full is
// dropped (a watchdog ping: another follows soon), kept until the
// next pass (the status, replaced by a newer one), or tried again for a
// moment (READY=1, then kept too; STOPPING=1, then dropped).
#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>

#include "core/platform.h"

class SystemNotify : public Operator {
public:
    // Reads the environment once; the clock times the watchdog and the retries.
    explicit SystemNotify(Clock& clock);
    ~SystemNotify() override;
    SystemNotify(const SystemNotify&) = delete;
    SystemNotify& operator=(const SystemNotify&) = delete;

    void Ready() override;
    void Status(const std::string& text) override;
    void Watchdog() override;
    bool Journal() const override { return journal_; }
    void Line(int priority, const std::string& text) override;
    // The service ends.
    void Stopping();
    // The least time between two pings: a quarter of WATCHDOG_USEC. With
    // the waits of the service calling Watchdog (core/wait.h) at most half
    // of it apart, no two pings go out more than three eighths of the
    // interval apart, whatever waits. 0 without a watchdog.
    int64_t WatchdogStepMs() const;

private:
    // False only when the manager's socket is full; any other failure
    // drops the message (nobody listens).
    bool Send(const std::string& message);
    // Sends again for a moment while the socket is full; false if it stays so.
    bool SendSoon(const std::string& message);
    void SendKept();

    Clock& clock_;
    bool journal_ = false;
    int socket_ = -1;  // -1: no manager listens
    sockaddr_un address_{};
    socklen_t addressLength_ = 0;
    bool watchdog_ = false;
    int64_t watchdogQuarterMs_ = 0;  // 0: too short for a quarter
    int64_t lastPingMs_ = 0;
    bool pinged_ = false;
    // What found the socket full and goes with the next notification.
    std::string keptStatus_;
    bool readyKept_ = false;
};
