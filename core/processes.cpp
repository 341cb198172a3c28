#include "core/processes.h"

#include <cerrno>
#include <csignal>
#include <string>
#include <unistd.h>

#include "core/errors.h"
#include "core/files.h"

namespace {

// Far past the state, which follows a name of at most 15 bytes.
constexpr size_t StatHeadBytes = 512;

// A process that has ended but is not yet reaped (a SIGKILLed service whose
// parent has not waited for it) holds no port: its state in /proc is Z, or
// X while it goes. Unknown when /proc does not say.
bool Ended(long pid) {
    // Not ReadFirstLine: the name is the process's own and may hold a LF.
    std::string stat;
    try {
        stat = ReadFileHead("/proc/" + std::to_string(pid) + "/stat", StatHeadBytes);
    } catch (const InOutError&) {
        return false;
    }
    // "pid (name) S ...": the name may hold spaces and parentheses.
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
