#include "support/rename_hook.h"

#include <cstdio>
#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::string hookTarget;
std::function<void(const std::string&)> hook;

}  // namespace

void BeforeNextRenameTo(const std::string& target, std::function<void(const std::string& from)> h) {
    hookTarget = target;
    hook = std::move(h);
}

// The system call itself once the hook has run: the same result as the
// library's, without looking it up.
extern "C" int renameat2(int oldDir, const char* oldPath, int newDir, const char* newPath, unsigned int flags) noexcept {
    if (hook && hookTarget == newPath) {
        auto h = std::move(hook);
        hook = nullptr;
        h(oldPath);
    }
    return static_cast<int>(::syscall(SYS_renameat2, oldDir, oldPath, newDir, newPath, flags));
}
