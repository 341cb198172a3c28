#include "core/directory_watch.h"

#include <cerrno>
#include <cstring>
#include <sys/inotify.h>
#include <unistd.h>

DirectoryWatch::~DirectoryWatch() {
    if (fd_ >= 0) ::close(fd_);
}

bool DirectoryWatch::Start() {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0 &&
        ::inotify_add_watch(fd_, ".", IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_ONLYDIR) < 0) {
        ::close(fd_);
        fd_ = -1;
    }
    return fd_ >= 0;
}

bool DirectoryWatch::Changed(int64_t nowMs, const std::function<void(const char* name)>& arrived) {
    const auto unknown = [&] {
        if (arrived) arrived(nullptr);
        return true;
    };
    // A watch refused for now (EMFILE, ENFILE, the instance limit) is asked
    // for again, so that a passing shortage does not list every pass for
    // the rest of the process's life.
    if (fd_ < 0 && (!tried_ || nowMs >= retryAtMs_)) {
        tried_ = true;
        if (!Start()) retryAtMs_ = nowMs + RetryMs;
        return unknown();
    }
    if (fd_ < 0) return unknown();
    if (nothingCame_) {
        nothingCame_ = false;
        return false;
    }
    bool changed = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // EAGAIN: nothing more
        changed = true;
        for (ssize_t at = 0; at < n;) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            // The directory itself went away: list every time, and ask for
            // a watch again later.
            if (event.mask & IN_IGNORED) {
                ::close(fd_);
                fd_ = -1;
                retryAtMs_ = nowMs + RetryMs;
                return unknown();
            }
            if (arrived && (event.mask & IN_Q_OVERFLOW)) arrived(nullptr);
            if (arrived && (event.mask & (IN_CREATE | IN_MOVED_TO)) && event.len > 0)
                arrived(buffer + at + sizeof(inotify_event));
            at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
        }
    }
    return changed;
}
