/*
 * Keeps one hook that fsync and fdatasync run before making the system call directly, since
 * calling either by name would recurse.
 */
#include "support/sync_hook.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::function<void()> hook;

}  // namespace

void BeforeEverySync(std::function<void()> h) { hook = std::move(h); }

extern "C" int fsync(int fd) {
    if (hook) hook();
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int fdatasync(int fd) {
    if (hook) hook();
    return static_cast<int>(::syscall(SYS_fdatasync, fd));
}
