#include "core/processes.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// A process that has ended but is not yet reaped (a SIGKILLed service whose
// parent has not waited for it) holds no port: its state in /proc is Z, or
// X while it goes. Unknown when /proc does not say.
bool Ended(long pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[512];
    ssize_t n;
    do n = ::read(fd, buffer, sizeof buffer); while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return false;
    // "pid (name) S ...": the name may hold spaces and parentheses.
    const std::string stat(buffer, static_cast<size_t>(n));
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    return stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

}  // namespace

bool OtherProcessRuns(long pid) {
    if (pid <= 0 || pid == static_cast<long>(::getpid())) return false;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
    return !Ended(pid);
}
