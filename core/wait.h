#pragma once
// The one wait of the service. Every wait and every write that could block
// goes through WaitReady: it polls the descriptors asked for and, always,
// the stop descriptor (core/stop_request.h), so that a stop ends any wait
// at once without the caller having to remember it. poll(), not an epoll
// set: the descriptors change from wait to wait (the port, libcurl's
// sockets of the moment, an output that has to drain), and poll takes
// them in the one system call an epoll set would need beside its changes.
//
// Standard output and standard error go through a bounded buffer written
// without blocking, so a reader that stalls (a full pipe, a journal that
// does not read) holds neither the terminal nor a stop.
#include <cstddef>
#include <cstdint>
#include <poll.h>
#include <span>
#include <string>

#include "core/platform.h"

// A descriptor to wait for: events as poll's (POLLIN, POLLOUT); Ready is
// what came (a hang-up or an error counts too).
struct WaitFd {
    int Fd = -1;
    short Events = 0;
    short Ready = 0;
};

// The most descriptors one wait takes beside the stop descriptor.
inline constexpr size_t MaxWaitFds = 16;

// Waits at most timeoutMs (0: only looks) for one of fds. Returns how many
// are ready, 0 when none became so (an interruption counts as nothing
// seen), -1 with errno on a failed poll. A stop raises StopRequested, also
// one that came before the call. Lines waiting to go out are written first.
int WaitReady(std::span<WaitFd> fds, int timeoutMs);
// The same until deadlineMs on clock.MonotonicMs(): an interruption waits
// on; 0 once the deadline has passed.
int WaitReadyUntil(Clock& clock, std::span<WaitFd> fds, int64_t deadlineMs);

// Lines for a descriptor that must never hold the service: kept in a
// bounded buffer and written as the descriptor takes them. A line that
// finds no room is dropped and counted; once the reader is back, a line
// tells how many went ("3 lines dropped while output was blocked").
class LineOutput {
public:
    static constexpr size_t Capacity = 64 * 1024;
    // noticePrefix goes before the dropped-lines notice (a journal priority).
    LineOutput(int fd, std::string noticePrefix = "");
    ~LineOutput();
    LineOutput(const LineOutput&) = delete;
    LineOutput& operator=(const LineOutput&) = delete;

    // Queues text (whole lines, newline included) and writes what the
    // descriptor takes now. 0, or the errno of a write that failed since
    // the last call: what waited then is lost, and so is text.
    int Put(const std::string& text);
    // Writes what the descriptor takes now, without waiting.
    void Drain();
    // Waits at most ms on clock for everything to go out; never longer.
    void FlushWithin(Clock& clock, int ms);
    bool Pending() const { return !buffer_.empty(); }

private:
    void Open();
    int fd_;
    int writeFd_ = -1;       // where the bytes go; opened on the first line
    bool socket_ = false;    // sent with MSG_DONTWAIT
    bool ownFd_ = false;     // a description of its own, closed at the end
    int restoreFlags_ = -1;  // the shared description's flags to put back
    std::string noticePrefix_;
    std::string buffer_;
    size_t dropped_ = 0;
    int error_ = 0;
};

// The service's standard output and standard error (the journal stream when
// it is one, hence the priority of the dropped-lines notice).
LineOutput& StandardOutput();
LineOutput& StandardError();
// At the end of the service: what can go out of both within ms.
void FlushStandardOutputs(Clock& clock, int ms);
