#include "core/work_lock.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "core/errors.h"

namespace {

std::string AbsolutePath(const std::string& directory) {
    char buffer[PATH_MAX];
    if (directory == "." && ::getcwd(buffer, sizeof buffer) != nullptr) return buffer;
    if (char* resolved = ::realpath(directory.c_str(), buffer)) return resolved;
    return directory;
}

}  // namespace

long FlockHolder(dev_t device, ino_t inode, const std::string& table) {
    std::ifstream locks(table);
    std::string line;
    long byInode = 0;
    int inodeMatches = 0;
    while (std::getline(locks, line)) {
        // "<n>: FLOCK ADVISORY WRITE <pid> <major>:<minor>:<inode> 0 EOF";
        // a waiter's line has "->" after the number.
        std::istringstream fields(line);
        std::string number, type, mode, access, file;
        long pid = 0;
        fields >> number >> type;
        if (type == "->") fields >> type;
        if (!(fields >> mode >> access >> pid >> file) || type != "FLOCK") continue;
        unsigned major = 0, minor = 0;
        unsigned long long ino = 0;
        if (std::sscanf(file.c_str(), "%x:%x:%llu", &major, &minor, &ino) != 3 || ino != inode) continue;
        if (major == ::major(device) && minor == ::minor(device)) return pid > 0 ? pid : 0;
        // Some file systems show another device there than stat gives.
        byInode = pid;
        ++inodeMatches;
    }
    return inodeMatches == 1 && byInode > 0 ? byInode : 0;
}

WorkLock::WorkLock(const std::string& directory) {
    fd_ = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) RaiseFileError(AbsolutePath(directory), errno);
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
    const int error = errno;
    struct stat st {};
    const bool known = error == EWOULDBLOCK && ::fstat(fd_, &st) == 0;
    ::close(fd_);
    fd_ = -1;
    if (!known) RaiseFileError(AbsolutePath(directory), error);
    const long holder = FlockHolder(st.st_dev, st.st_ino);
    throw DirectoryInUse(AbsolutePath(directory) + ": another service works in this directory" +
                         (holder > 0 ? " (pid " + std::to_string(holder) + ")" : "") +
                         "; one directory takes one service");
}

WorkLock::~WorkLock() {
    if (fd_ >= 0) ::close(fd_);
}
