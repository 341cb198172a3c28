#include "terminal/serial_port.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "core/errors.h"
#include "core/wait.h"
#include "terminal/lock_file.h"

namespace {

[[noreturn]] void RaiseSystem(int error, const std::string& device) {
    throw CommunicationError(error, "SynaSer error: " + std::to_string(error),
                             device + ": " + std::strerror(error));
}

// Waits for events on the port, or for a stop, until a point on the clock;
// an interruption waits on (the one wait's rule).
short WaitPort(Clock& clock, int fd, short events, int64_t deadlineMs, const std::string& device,
               int64_t nowMs = -1) {
    WaitFd p{fd, events};
    const int n = WaitReadyUntil(clock, std::span(&p, 1), deadlineMs, nowMs);
    if (n < 0) RaiseSystem(errno, device);
    return n == 0 ? 0 : p.Ready;
}

int RealOutputQueued(int fd) {
    int queued = 0;
    if (::ioctl(fd, TIOCOUTQ, &queued) != 0) return -1;
    if (queued > 0) return queued;
    // The UART's own buffer, where the driver tells it; else the queue is all.
    unsigned int lsr = 0;
    if (::ioctl(fd, TIOCSERGETLSR, &lsr) == 0 && !(lsr & TIOCSER_TEMT)) return 1;
    return 0;
}

// The descriptor stays non-blocking: every wait on it, a write that has to
// wait included, is the one wait of the service, which a stop ends.
class TermiosPort : public SerialPort {
public:
    TermiosPort(int fd, std::string device, Clock& clock, const LineDriver& driver)
        : fd_(fd), device_(std::move(device)), clock_(clock), driver_(driver) {}
    // The service never closes its port; the descriptor lives as long as the object.
    ~TermiosPort() override { ::close(fd_); }

    bool CanWrite(int ms) override {
        idleKnown_ = -1;
        return WaitPort(clock_, fd_, POLLOUT, clock_.MonotonicMs() + ms, device_) & POLLOUT;
    }

    void SendByte(uint8_t byte) override { SendFrame(std::string(1, static_cast<char>(byte))); }

    // A line that has not taken the frame within OutputStallMs (output held
    // by flow control, a wedged adapter, a line that takes a byte every few
    // seconds) is a port error, not a wait of minutes: the bound is the
    // whole frame's, not each byte's.
    void SendFrame(const std::string& bytes) override {
        idleKnown_ = -1;
        int64_t deadline = -1;
        for (size_t done = 0; done < bytes.size();) {
            const ssize_t n = driver_.Write ? driver_.Write(fd_, bytes.data() + done, bytes.size() - done)
                                            : ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // Also a line that says it takes bytes and then refuses them.
                const int64_t now = clock_.MonotonicMs();
                if (deadline < 0) deadline = now + OutputStallMs;
                else if (now >= deadline) RaiseSystem(ETIMEDOUT, device_);
                if (WaitPort(clock_, fd_, POLLOUT, deadline, device_, now) == 0) RaiseSystem(ETIMEDOUT, device_);
                continue;
            }
            RaiseSystem(n < 0 ? errno : EIO, device_);
        }
    }

    // A hang-up counts as readable, so that the read that follows reports it.
    bool CanRead(int ms) override {
        const bool answered = idleKnown_ >= 0 && ms <= idleKnown_;
        idleKnown_ = -1;
        if (answered) return false;
        return WaitPort(clock_, fd_, POLLIN, clock_.MonotonicMs() + ms, device_) != 0;
    }

    std::string RecvPacket(int ms) override {
        idleKnown_ = -1;
        if (WaitPort(clock_, fd_, POLLIN, clock_.MonotonicMs() + ms, device_) == 0) RaiseSystem(ETIMEDOUT, device_);
        std::string packet;
        char buffer[512];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                // Non-blocking: what waited has been read.
                if (!packet.empty() && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                RaiseSystem(errno, device_);
            }
            if (n == 0) {
                if (!packet.empty()) break;
                RaiseSystem(EIO, device_);
            }
            packet.append(buffer, static_cast<size_t>(n));
            if (packet.size() + sizeof buffer > MaxPacketBytes) break;
        }
        return packet;
    }

    // Output drains at 2400 baud: what is still to go is watched through
    // the one wait, so a stop ends it, and output that has not all gone
    // within OutputStallMs of the call is a port error, however many bytes
    // left meanwhile (a line that takes a byte every few seconds would hold
    // a pass for minutes). No tcdrain: it waits in the kernel with no bound
    // and no stop.
    void Flush() override {
        idleKnown_ = -1;
        const int64_t deadline = clock_.MonotonicMs() + OutputStallMs;
        for (;;) {
            const int queued = driver_.OutputQueued ? driver_.OutputQueued(fd_) : RealOutputQueued(fd_);
            if (queued < 0) RaiseSystem(errno, device_);
            if (queued == 0) return;
            const int64_t now = clock_.MonotonicMs();
            if (now >= deadline) RaiseSystem(ETIMEDOUT, device_);
            WaitReadyUntil(clock_, {}, std::min(now + DrainPollMs, deadline), now);
        }
    }

    void Pause(int ms, int nextPollMs) override { PauseWatching(ms, nextPollMs, -1); }

    bool PauseWatching(int ms, int nextPollMs, int besideFd) override {
        idleKnown_ = -1;
        // One reading of the clock an idle pass: the wait itself is timed by poll.
        const int64_t start = clock_.MonotonicMs();
        WaitFd fds[2] = {{fd_, POLLIN}, {besideFd, POLLIN}};
        const int n = WaitReadyUntil(clock_, std::span(fds, besideFd >= 0 ? 2 : 1), start + ms + nextPollMs, start);
        if (n < 0) RaiseSystem(errno, device_);
        const bool beside = besideFd < 0 || fds[1].Ready != 0;
        short line = n > 0 ? fds[0].Ready : 0;
        // Only the watch had news: the rest of the wait is on the line alone.
        if (n > 0 && line == 0) line = WaitPort(clock_, fd_, POLLIN, start + ms + nextPollMs, device_);
        if (line == 0) {
            idleKnown_ = nextPollMs;
            return beside;
        }
        // Input came early: the rest of the pause is slept, as a plain sleep
        // would; the watch was not looked at meanwhile.
        WaitReadyUntil(clock_, {}, start + ms);
        return true;
    }

private:
    // While output waits to go, this often a look at the queue.
    static constexpr int DrainPollMs = 20;
    int fd_;
    std::string device_;
    Clock& clock_;
    LineDriver driver_;
    // After a pause that saw no input: the longest CanRead it answers.
    int idleKnown_ = -1;
};

void SetUpLine(int fd, const std::string& device) {
    termios t{};
    if (::tcgetattr(fd, &t) != 0) RaiseSystem(errno, device);
    ::cfmakeraw(&t);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CRTSCTS);
    t.c_cflag |= CS8 | CSTOPB | CREAD | CLOCAL | HUPCL;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (::cfsetispeed(&t, B2400) != 0 || ::cfsetospeed(&t, B2400) != 0) RaiseSystem(errno, device);
    if (::tcsetattr(fd, TCSANOW, &t) != 0) RaiseSystem(errno, device);
    if (::tcflush(fd, TCIOFLUSH) != 0) RaiseSystem(errno, device);
    // Lines without modem control (pseudo-terminals, some adapters) refuse this.
    int lines = TIOCM_DTR | TIOCM_RTS;
    if (::ioctl(fd, TIOCMBIS, &lines) != 0 && errno != ENOTTY && errno != EINVAL) RaiseSystem(errno, device);
}

}  // namespace

std::string TermiosConnector::DeviceName(int32_t portNumber) const {
    return devicePrefix_ + std::to_string(static_cast<int64_t>(portNumber) - 1);
}

std::unique_ptr<SerialPort> TermiosConnector::Connect(int32_t portNumber) {
    if (portNumber == 0) throw CommunicationError(9993, "Wrong paramter at call");
    const std::string device = DeviceName(portNumber);
    const std::string name = device.substr(device.find_last_of('/') + 1);
    const std::string lockPath = lockDirectory_ + "/LCK.." + name;
    TakeLock(lockDirectory_, lockPath);
    const long self = static_cast<long>(::getpid());
    // Non-blocking, so that a line without carrier whose last user cleared
    // CLOCAL cannot hold the open, and so for good: no read or write blocks.
    int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_SYNC | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        RemoveLockIfItNames(lockPath, self);
        RaiseSystem(error, device);
    }
    // Programs that do not honour lock files still take this lock.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        ::close(fd);
        RemoveLockIfItNames(lockPath, self);
        if (error == EWOULDBLOCK) throw CommunicationError(9991, "Port owned by other process", device);
        RaiseSystem(error, device);
    }
    auto port = std::make_unique<TermiosPort>(fd, device, clock_, driver_);
    SetUpLine(fd, device);
    return port;
}
