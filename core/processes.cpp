#include "core/processes.h"

#include <cerrno>
#include <csignal>
#include <unistd.h>

bool OtherProcessRuns(long pid) {
    if (pid <= 0 || pid == static_cast<long>(::getpid())) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}
