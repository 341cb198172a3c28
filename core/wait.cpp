#include "core/wait.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/stop_request.h"
#include "core/system_notify.h"

namespace {

// The outputs that every wait writes on before it waits.
constexpr size_t MaxOutputs = 4;
LineOutput* outputs[MaxOutputs] = {};

void DrainOutputs() {
    for (LineOutput* o : outputs)
        if (o != nullptr && o->Pending()) o->Drain();
}

std::string DroppedNotice(size_t count) {
    return std::to_string(count) + (count == 1 ? " line" : " lines") + " dropped while output was blocked\n";
}

}  // namespace

int WaitReady(std::span<WaitFd> fds, int timeoutMs) {
    if (fds.size() > MaxWaitFds) throw std::logic_error("WaitReady: too many descriptors");
    DrainOutputs();
    pollfd all[MaxWaitFds + 1];
    for (size_t i = 0; i < fds.size(); ++i) {
        fds[i].Ready = 0;
        all[i] = {fds[i].Fd, fds[i].Events, 0};
    }
    const int stop = StopDescriptor();
    size_t count = fds.size();
    if (stop >= 0) all[count++] = {stop, POLLIN, 0};
    const int n = ::poll(all, count, timeoutMs < 0 ? 0 : timeoutMs);
    if (n < 0) return errno == EINTR ? 0 : -1;
    if (stop >= 0 && all[fds.size()].revents != 0) ThrowIfStopRequested();
    int ready = 0;
    for (size_t i = 0; i < fds.size(); ++i) {
        fds[i].Ready = all[i].revents;
        ready += all[i].revents != 0;
    }
    return ready;
}

int WaitReadyUntil(Clock& clock, std::span<WaitFd> fds, int64_t deadlineMs) {
    int64_t left = deadlineMs - clock.MonotonicMs();
    for (;;) {
        const int n = WaitReady(fds, static_cast<int>(left <= 0 ? 0 : left > INT_MAX ? INT_MAX : left));
        if (n != 0 || left <= 0) return n;
        left = deadlineMs - clock.MonotonicMs();
        if (left <= 0) return 0;
    }
}

LineOutput::LineOutput(int fd, std::string noticePrefix) : fd_(fd), noticePrefix_(std::move(noticePrefix)) {
    for (LineOutput*& o : outputs)
        if (o == nullptr) {
            o = this;
            return;
        }
    throw std::logic_error("LineOutput: too many outputs");
}

LineOutput::~LineOutput() {
    for (LineOutput*& o : outputs)
        if (o == this) o = nullptr;
    if (restoreFlags_ >= 0) ::fcntl(fd_, F_SETFL, restoreFlags_);
    if (ownFd_) ::close(writeFd_);
}

// A regular file never waits for a reader; a socket takes MSG_DONTWAIT; a
// pipe or terminal is opened again without blocking, so that the shared
// description (a shell's terminal) keeps its flags. Where that cannot be,
// the shared one is made non-blocking until the end.
void LineOutput::Open() {
    if (writeFd_ >= 0) return;
    writeFd_ = fd_;
    struct stat st;
    if (::fstat(fd_, &st) != 0 || S_ISREG(st.st_mode)) return;
    if (S_ISSOCK(st.st_mode)) {
        socket_ = true;
        return;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd_);
    const int own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own >= 0) {
        writeFd_ = own;
        ownFd_ = true;
        return;
    }
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK) && ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) == 0) restoreFlags_ = flags;
}

void LineOutput::Drain() {
    if (writeFd_ < 0) return;
    bool wrote = false;
    while (!buffer_.empty()) {
        const ssize_t n = socket_ ? ::send(writeFd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                                  : ::write(writeFd_, buffer_.data(), buffer_.size());
        if (n > 0) {
            buffer_.erase(0, static_cast<size_t>(n));
            wrote = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // What waits is lost with the descriptor; the next line tries again.
        error_ = n < 0 ? errno : EIO;
        buffer_.clear();
        break;
    }
    // The reader is back once it takes a byte again: the count goes where the gap is.
    if (dropped_ > 0 && (wrote || buffer_.empty())) {
        const std::string notice = noticePrefix_ + DroppedNotice(dropped_);
        if (buffer_.size() + notice.size() <= Capacity) {
            buffer_ += notice;
            dropped_ = 0;
            Drain();
        }
    }
}

int LineOutput::Put(const std::string& text) {
    Open();
    Drain();
    if (error_ == 0) {
        if (buffer_.size() + text.size() <= Capacity) {
            buffer_ += text;
            Drain();
        } else {
            ++dropped_;
        }
    }
    const int error = error_;
    error_ = 0;
    return error;
}

void LineOutput::FlushWithin(Clock& clock, int ms) {
    const int64_t deadline = clock.MonotonicMs() + ms;
    Drain();
    while (Pending() && error_ == 0) {
        WaitFd out{writeFd_, POLLOUT};
        if (WaitReadyUntil(clock, std::span(&out, 1), deadline) <= 0) break;
        Drain();
    }
    if (restoreFlags_ >= 0 && ::fcntl(fd_, F_SETFL, restoreFlags_) == 0) restoreFlags_ = -1;
}

LineOutput& StandardOutput() {
    static LineOutput out(STDOUT_FILENO);
    return out;
}

LineOutput& StandardError() {
    static LineOutput err(STDERR_FILENO, StandardErrorIsJournal() ? "<4>" : "");
    return err;
}

void FlushStandardOutputs(Clock& clock, int ms) {
    const int64_t deadline = clock.MonotonicMs() + ms;
    StandardOutput().FlushWithin(clock, ms);
    const int64_t left = deadline - clock.MonotonicMs();
    StandardError().FlushWithin(clock, left > 0 ? static_cast<int>(left) : 0);
}
