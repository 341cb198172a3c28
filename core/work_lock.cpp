#include "core/work_lock.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "core/errors.h"
#include "core/wait.h"

namespace {

// How often the lock is asked for while another process holds it.
constexpr int WorkLockRetryMs = 100;

std::string AbsolutePath(const std::string& directory) {
    char buffer[PATH_MAX];
    if (directory == "." && ::getcwd(buffer, sizeof buffer) != nullptr) return buffer;
    if (char* resolved = ::realpath(directory.c_str(), buffer)) return resolved;
    return directory;
}

// One lock's line: "<n>: FLOCK ADVISORY WRITE <pid> <major>:<minor>:<inode>
// 0 EOF" (a waiter's has "->" after the number). 2: this file's flock,
// 1: an flock on an inode of that number on another device (some file
// systems show another device there than stat gives), 0: neither.
int LockLineMatch(const std::string& line, dev_t device, ino_t inode, long& pid) {
    std::istringstream fields(line);
    std::string number, type, mode, access, file;
    fields >> number >> type;
    if (type == "->") fields >> type;
    if (!(fields >> mode >> access >> pid >> file) || type != "FLOCK") return 0;
    unsigned major = 0, minor = 0;
    unsigned long long ino = 0;
    if (std::sscanf(file.c_str(), "%x:%x:%llu", &major, &minor, &ino) != 3 || ino != inode) return 0;
    return major == ::major(device) && minor == ::minor(device) ? 2 : 1;
}

// The table of every lock; hidden from a service whose /proc shows only
// processes (the unit's ProcSubset=pid).
long HolderInTable(dev_t device, ino_t inode, const std::string& table) {
    std::ifstream locks(table);
    std::string line;
    long byInode = 0;
    int inodeMatches = 0;
    while (std::getline(locks, line)) {
        long pid = 0;
        const int match = LockLineMatch(line, device, inode, pid);
        if (match == 2) return pid > 0 ? pid : 0;
        if (match == 1) {
            byInode = pid;
            ++inodeMatches;
        }
    }
    return inodeMatches == 1 && byInode > 0 ? byInode : 0;
}

// The process one of whose descriptors holds the flock, from the "lock:"
// lines of each descriptor's fdinfo (visible for processes of this user).
long HolderAmongProcesses(dev_t device, ino_t inode) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return 0;
    long holder = 0;
    while (holder == 0) {
        const dirent* p = ::readdir(proc);
        if (p == nullptr) break;
        char* end = nullptr;
        const long pid = std::strtol(p->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == static_cast<long>(::getpid())) continue;
        const std::string fdinfo = std::string("/proc/") + p->d_name + "/fdinfo";
        DIR* fds = ::opendir(fdinfo.c_str());
        if (fds == nullptr) continue;
        while (const dirent* fd = ::readdir(fds)) {
            if (fd->d_name[0] == '.') continue;
            std::ifstream info(fdinfo + "/" + fd->d_name);
            std::string line;
            long shown = 0;
            while (std::getline(info, line))
                if (line.starts_with("lock:") && LockLineMatch(line.substr(5), device, inode, shown) == 2) holder = pid;
            if (holder != 0) break;
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return holder;
}

}  // namespace

long FlockHolder(dev_t device, ino_t inode, const std::string& table) {
    const long holder = HolderInTable(device, inode, table);
    return holder != 0 ? holder : HolderAmongProcesses(device, inode);
}

WorkLock::WorkLock(Clock& clock, Operator& notify, const std::string& directory, int waitMs) {
    fd_ = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) RaiseFileError(AbsolutePath(directory), errno);
    try {
        const int64_t deadline = clock.MonotonicMs() + waitMs;
        bool told = false;
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            struct stat st {};
            if (error != EWOULDBLOCK || ::fstat(fd_, &st) != 0) RaiseFileError(AbsolutePath(directory), error);
            const int64_t now = clock.MonotonicMs();
            if (told && now < deadline) {
                WaitReadyUntil(clock, {}, std::min(now + WorkLockRetryMs, deadline));
                continue;
            }
            const long holder = FlockHolder(st.st_dev, st.st_ino);
            const std::string who = holder > 0 ? " (pid " + std::to_string(holder) + ")" : "";
            if (now >= deadline)
                throw DirectoryInUse(AbsolutePath(directory) + ": another service works in this directory" + who +
                                     ", still after " + std::to_string(waitMs / 1000) +
                                     " s; one directory takes one service");
            notify.Status("waiting for the working directory " + AbsolutePath(directory) +
                          ": another service works in it" + who);
            told = true;
        }
    } catch (...) {
        ::close(fd_);
        fd_ = -1;
        throw;
    }
}

WorkLock::~WorkLock() {
    if (fd_ >= 0) ::close(fd_);
}
