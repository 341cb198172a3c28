#include "core/system_notify.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// sd_notify is not async-signal-safe; the handlers send this datagram instead.
int stopSocket = -1;
sockaddr_un stopAddress{};
socklen_t stopAddressLength = 0;

void PrepareStopMessage() {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (path == nullptr || (path[0] != '/' && path[0] != '@')) return;
    const size_t length = std::strlen(path);
    if (length >= sizeof stopAddress.sun_path) return;
    stopAddress.sun_family = AF_UNIX;
    std::memcpy(stopAddress.sun_path, path, length);
    if (path[0] == '@') stopAddress.sun_path[0] = '\0';  // an abstract name
    stopAddressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (path[0] == '/'));
    stopSocket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

int64_t MonotonicUs() {
    // The coarse clock is read without a system call; a tick is far below a quarter.
    timespec t;
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

}  // namespace

bool StandardErrorIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) return false;
    unsigned long long device = 0, inode = 0;
    char end = 0;
    if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &end) != 2) return false;
    struct stat st;
    return ::fstat(STDERR_FILENO, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

SystemNotify::SystemNotify() : journal_(StandardErrorIsJournal()) {
    uint64_t us = 0;
    if (sd_watchdog_enabled(0, &us) > 0) watchdogQuarterUs_ = static_cast<int64_t>(us / 4);
    PrepareStopMessage();
}

void SystemNotify::Ready() { sd_notify(0, "READY=1"); }

void SystemNotify::Status(const std::string& text) { sd_notify(0, ("STATUS=" + text).c_str()); }

void SystemNotify::Watchdog() {
    if (watchdogQuarterUs_ == 0) return;
    const int64_t now = MonotonicUs();
    if (lastWatchdogUs_ != 0 && now - lastWatchdogUs_ < watchdogQuarterUs_) return;
    lastWatchdogUs_ = now;
    sd_notify(0, "WATCHDOG=1");
}

void SystemNotify::Line(int priority, const std::string& text) {
    // One write per line, so the journal never splits or merges lines. A
    // line that cannot be written is lost; the console line beside it fails.
    // Without a journal only the lines of lost events come here: a person
    // reads them on standard error, without a priority.
    const std::string line = (journal_ ? "<" + std::to_string(priority) + ">" : std::string()) + text + "\n";
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

void NotifyStoppingFromSignal() {
    if (stopSocket < 0) return;
    static const char message[] = "STOPPING=1";
    ::sendto(stopSocket, message, sizeof message - 1, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&stopAddress),
             stopAddressLength);
}
