/*
 * Carries lines from memory to a descriptor without letting a slow reader hold the caller. Put
 * opens the stream on first use, sends older bytes, then queues the new line or counts it as
 * dropped, and sends again; the waiting calls alternate between polling and Drain until a
 * deadline. Live objects sit in one table that DrainLineOutputs walks, so code that waits for
 * something else still moves their bytes. Neither the table nor the buffers have a lock, so calls
 * must not overlap across threads.
 */
#include "core/line_output.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/text_lines.h"
#include "core/wait.h"

namespace {

// The outputs that every wait writes on before it waits.
constexpr size_t MaxOutputs = 4;
LineOutput* outputs[MaxOutputs] = {};

std::string DroppedNotice(size_t count) {
    return Plural(count, "line", "lines") + " dropped while output was blocked\n";
}

bool SameStream(int a, int b) {
    struct stat sa, sb;
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

void DrainLineOutputs() {
    for (LineOutput* o : outputs)
        if (o != nullptr && o->Pending()) o->Drain();
}

// The variable alone proves nothing, since a child inherits it even when its standard error is
// redirected; the descriptor's own device and inode must match it.
bool StandardErrorIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) return false;
    unsigned long long device = 0, inode = 0;
    char end = 0;
    // The third conversion catches trailing characters: "8:123" converts two values and passes,
    // "8:123x" converts three and is refused.
    if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &end) != 2) return false;
    struct stat st;
    return ::fstat(STDERR_FILENO, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

// Takes the first free slot of the table, which the destructor frees again; a fifth output alive
// at once throws.
LineOutput::LineOutput(int fd, std::string noticePrefix) : fd_(fd), noticePrefix_(std::move(noticePrefix)) {
    for (LineOutput*& o : outputs)
        if (o == nullptr) {
            o = this;
            return;
        }
    throw std::logic_error("LineOutput: too many outputs");
}

// Nothing is written here: text still in the buffer goes with the object, so flush before.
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
    // When fstat fails, writeFd_ stays fd_ and the first write reports the errno through Put.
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
    // The flags are saved only if this call changed them, so restoreFlags_ >= 0 means that there
    // is something to put back.
    if (flags >= 0 && !(flags & O_NONBLOCK) && ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) == 0) restoreFlags_ = flags;
}

void LineOutput::Drain() {
    if (writeFd_ < 0) return;
    bool wrote = false;
    while (!buffer_.empty()) {
        const ssize_t n = socket_ ? ::send(writeFd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                                  : ::write(writeFd_, buffer_.data(), buffer_.size());
        if (n > 0) {
            // After a partial write this tells whether the reader holds half a line: with
            // "ab\ncd\n" and 4 bytes taken, the last one is 'c', so it is true and "d\n" waits.
            midLine_ = buffer_[static_cast<size_t>(n) - 1] != '\n';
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
    // The reader is back once it takes a byte again.
    if (dropped_ > 0 && (wrote || buffer_.empty())) TellDropped();
}

// The count goes where the gap is, as soon as it finds room.
void LineOutput::TellDropped() {
    const std::string notice = noticePrefix_ + DroppedNotice(dropped_);
    // Without room the count stays in dropped_ and a later Drain tries again. Once it is queued,
    // dropped_ is zeroed before the nested Drain, which ends the recursion.
    if (buffer_.size() + notice.size() > Capacity) return;
    buffer_ += notice;
    dropped_ = 0;
    Drain();
}

int LineOutput::Put(const std::string& text) {
    Open();
    Drain();
    if (error_ == 0) {
        // While a gap's count waits, a line would land before it: it widens the gap.
        if (dropped_ == 0 && buffer_.size() + text.size() <= Capacity) {
            buffer_ += text;
            Drain();
        } else {
            ++dropped_;
        }
    }
    const int error = error_;
    // An error is reported once; cleared here, it lets the next call queue and write again.
    error_ = 0;
    return error;
}

void LineOutput::WaitOutUntil(Clock& clock, int64_t deadlineMs) {
    Drain();
    // The Drain before this loop gives even a passed deadline one attempt. An error ends the wait
    // and stays in error_ for the next Put to return.
    while (Pending() && error_ == 0) {
        WaitFd out{writeFd_, POLLOUT};
        if (WaitReadyUntil(clock, std::span(&out, 1), deadlineMs) <= 0) break;
        Drain();
    }
}

void LineOutput::KeepTheBegunLineAndCount() {
    if (error_ != 0 || (buffer_.empty() && dropped_ == 0)) return;
    size_t keep = 0;
    if (midLine_) {
        const size_t end = buffer_.find('\n');
        keep = end == std::string::npos ? buffer_.size() : end + 1;
    }
    // Begun line "d\n" followed by "ef\ngh\n": keep is 2 and two LFs are counted, leaving "d\n"
    // and "2 lines dropped...". The notice skips the Capacity check. Call this once, at the end: a
    // notice still waiting could itself be counted by a second call.
    dropped_ += static_cast<size_t>(std::count(buffer_.begin() + static_cast<std::ptrdiff_t>(keep), buffer_.end(), '\n'));
    buffer_.resize(keep);
    if (dropped_ > 0) buffer_ += noticePrefix_ + DroppedNotice(dropped_);
    dropped_ = 0;
    Drain();
}

void LineOutput::RestoreFlags() {
    if (restoreFlags_ >= 0 && ::fcntl(fd_, F_SETFL, restoreFlags_) == 0) restoreFlags_ = -1;
}

void LineOutput::FlushWithin(Clock& clock, int ms) {
    WaitOutUntil(clock, clock.MonotonicMs() + ms);
    RestoreFlags();
}

void LineOutput::FinishWithin(Clock& clock, int ms, int restMs) {
    const int64_t deadline = clock.MonotonicMs() + ms;
    WaitOutUntil(clock, deadline);
    KeepTheBegunLineAndCount();
    // The extra time runs from the later of the deadline and now, so a first wait that overran
    // does not eat into it.
    WaitOutUntil(clock, std::max(deadline, clock.MonotonicMs()) + restMs);
    RestoreFlags();
}

StandardStreams::StandardStreams(int outFd, int errFd, bool errIsJournal) {
    const std::string prefix = errIsJournal ? "<4>" : "";
    if (SameStream(outFd, errFd)) {
        out_ = std::make_unique<LineOutput>(outFd, prefix);
        return;
    }
    out_ = std::make_unique<LineOutput>(outFd);
    err_ = std::make_unique<LineOutput>(errFd, prefix);
}

void StandardStreams::FlushWithin(Clock& clock, int ms) {
    const int64_t deadline = clock.MonotonicMs() + ms;
    out_->FlushWithin(clock, ms);
    if (!err_) return;
    const int64_t left = deadline - clock.MonotonicMs();
    // Standard error gets only what standard output left of ms; with 0 it still drains once.
    err_->FlushWithin(clock, left > 0 ? static_cast<int>(left) : 0);
}

void StandardStreams::FinishWithin(Clock& clock, int ms, int restMs) {
    const int64_t deadline = clock.MonotonicMs() + ms;
    out_->WaitOutUntil(clock, deadline);
    if (err_) err_->WaitOutUntil(clock, deadline);
    // One bound for both streams: what the first uses up is gone for the second.
    const int64_t rest = std::max(deadline, clock.MonotonicMs()) + restMs;
    for (LineOutput* o : {out_.get(), err_.get()}) {
        if (o == nullptr) continue;
        o->KeepTheBegunLineAndCount();
        o->WaitOutUntil(clock, rest);
        o->RestoreFlags();
    }
}

namespace {

StandardStreams& Standard() {
    // Built on the first call, so JOURNAL_STREAM is read once.
    static StandardStreams streams(STDOUT_FILENO, STDERR_FILENO, StandardErrorIsJournal());
    return streams;
}

}  // namespace

LineOutput& StandardOutput() { return Standard().Out(); }

LineOutput& StandardError() { return Standard().Err(); }

void FlushStandardOutputs(Clock& clock, int ms, int restMs) { Standard().FinishWithin(clock, ms, restMs); }
