#pragma once
// One service to a working directory: an flock on the directory itself,
// held for the process's life and let go by the kernel however it ends.
// While it is held, whatever lies in the directory under a temporary name
// was left by a process that has ended.
#include <string>
#include <sys/types.h>

#include "core/platform.h"

// How long a start waits for a directory that another process holds: long
// enough for a restart that races the old process's end, short enough that
// two services pointed at one directory are told at once.
inline constexpr int WorkLockWaitMs = 5000;

class WorkLock {
public:
    // Takes the lock on directory before anything in it is touched. While
    // another process holds it, the status says so and the lock is asked
    // for again until waitMs have passed on clock (in the one wait: a stop
    // ends it); then DirectoryInUse names the directory and the holder's
    // pid where the kernel tells it.
    explicit WorkLock(Clock& clock, Operator& notify = NoOperator(), const std::string& directory = ".",
                      int waitMs = WorkLockWaitMs);
    ~WorkLock();
    WorkLock(const WorkLock&) = delete;
    WorkLock& operator=(const WorkLock&) = delete;

private:
    int fd_ = -1;
};

// The pid that holds an flock on the file (device, inode): from the kernel's
// table of locks (table, /proc/locks), or where that is hidden, from the
// descriptors of the processes this one may see; 0 when neither names one.
// The kernel's own record: no file to write before the lock is held, and
// nothing that a crash or a power cut could leave stale.
long FlockHolder(dev_t device, ino_t inode, const std::string& table = "/proc/locks");
