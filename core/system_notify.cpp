#include "core/system_notify.h"

#include "core/line_output.h"

#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// READY=1 and STOPPING=1 that find the socket full are sent again this
// often for at most this long.
constexpr int RetryStepMs = 10;
constexpr int64_t RetryForMs = 1000;
// About a pass: how often a wait pings when a quarter of the interval is
// below a millisecond.
constexpr int64_t ShortIntervalStepMs = 200;

}  // namespace

// libsystemd's sd_notify sends on a blocking socket and waits while the
// manager's is full; this socket never waits. The address as sd_notify
// reads it: a path, or an abstract name after '@'.
SystemNotify::SystemNotify(Clock& clock) : clock_(clock), journal_(StandardErrorIsJournal()) {
    uint64_t us = 0;
    if (sd_watchdog_enabled(0, &us) > 0) {
        watchdog_ = true;
        watchdogQuarterMs_ = static_cast<int64_t>(us / 4000);
    }
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (path == nullptr || (path[0] != '/' && path[0] != '@')) return;
    const size_t length = std::strlen(path);
    if (length >= sizeof address_.sun_path) return;
    address_.sun_family = AF_UNIX;
    std::memcpy(address_.sun_path, path, length);
    if (path[0] == '@') address_.sun_path[0] = '\0';
    addressLength_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (path[0] == '/'));
    socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

SystemNotify::~SystemNotify() {
    if (socket_ >= 0) ::close(socket_);
}

bool SystemNotify::Send(const std::string& message) {
    if (socket_ < 0) return true;
    for (;;) {
        const ssize_t n = ::sendto(socket_, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                                   reinterpret_cast<const sockaddr*>(&address_), addressLength_);
        if (n >= 0) return true;
        if (errno == EINTR) continue;
        return errno != EAGAIN && errno != EWOULDBLOCK;
    }
}

bool SystemNotify::SendSoon(const std::string& message) {
    const int64_t until = clock_.MonotonicMs() + RetryForMs;
    while (!Send(message)) {
        if (clock_.MonotonicMs() >= until) return false;
        clock_.Sleep(RetryStepMs);
    }
    return true;
}

void SystemNotify::SendKept() {
    if (!keptStatus_.empty() && Send(keptStatus_)) keptStatus_.clear();
    if (readyKept_ && Send("READY=1")) readyKept_ = false;
}

void SystemNotify::Ready() {
    SendKept();
    if (!SendSoon("READY=1")) readyKept_ = true;
}

void SystemNotify::Status(const std::string& text) {
    keptStatus_.clear();
    const std::string message = "STATUS=" + text;
    if (!Send(message)) keptStatus_ = message;
}

void SystemNotify::Watchdog() {
    if (socket_ < 0) return;
    SendKept();
    if (!watchdog_) return;
    const int64_t now = clock_.MonotonicMs();
    if (pinged_ && now - lastPingMs_ < WatchdogStepMs()) return;
    // A ping that finds the socket full is dropped: the next pass sends one.
    if (!Send("WATCHDOG=1")) return;
    pinged_ = true;
    lastPingMs_ = now;
}

int64_t SystemNotify::WatchdogStepMs() const {
    if (!watchdog_ || socket_ < 0) return 0;
    // An interval too short for a quarter gets a ping a pass, and as often in a wait.
    return watchdogQuarterMs_ > 0 ? watchdogQuarterMs_ : ShortIntervalStepMs;
}

void SystemNotify::Stopping() {
    SendKept();
    SendSoon("STOPPING=1");
}

void SystemNotify::Line(int priority, const std::string& text) {
    // Through the bounded buffer of standard error: a journal that stalls
    // holds neither the terminal nor a stop. A line that cannot be written
    // is lost; the console line beside it fails.
    // Without a journal only the lines of lost events come here: a person
    // reads them on standard error, without a priority.
    StandardError().Put((journal_ ? "<" + std::to_string(priority) + ">" : std::string()) + text + "\n");
}
