/*
 * Opens a pseudo-terminal pair and works the master end, writing bytes and reading display frames
 * that a program sends through the slave. The display readers build on Read, which gives back
 * fewer bytes than asked when time runs out.
 */
#include "pty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>

PtyPair::PtyPair() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) throw std::runtime_error("no pty");
    slave_ = ::ptsname(master_);
    // Held open so that the master does not report a hangup while no program has the slave open.
    keepOpen_ = ::open(slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Raw on the slave from the start, so that nothing is echoed or translated.
    termios t{};
    ::tcgetattr(keepOpen_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(keepOpen_, TCSANOW, &t);
}

PtyPair::~PtyPair() {
    ::close(keepOpen_);
    ::close(master_);
}

void PtyPair::Write(const std::string& bytes) {
    if (::write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("pty write");
}

std::string PtyPair::Read(size_t count, int timeoutMs) {
    std::string got;
    char buffer[256];
    // Each round counts as 10 ms even when data came at once, so timeoutMs also limits the number
    // of reads.
    for (int waited = 0; got.size() < count && waited < timeoutMs; waited += 10) {
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, 10) <= 0) continue;
        // Never takes more than asked; the next frame's bytes stay queued.
        ssize_t n = ::read(master_, buffer, std::min(sizeof buffer, count - got.size()));
        if (n > 0) got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

std::string PtyPair::ReadDisplay(int timeoutMs) {
    // Bytes before the 0xA5 marker are dropped, then two rows of 16 characters follow.
    std::string frame = Read(1, timeoutMs);
    while (!frame.empty() && static_cast<uint8_t>(frame[0]) != 0xA5) frame = Read(1, timeoutMs);
    if (frame.empty()) return "";
    frame += Read(32, timeoutMs);
    if (frame.size() != 33) return "";
    return frame.substr(1, 16) + "|" + frame.substr(17, 16);
}

std::string PtyPair::ReadDisplayStartingWith(const std::string& prefix, int timeoutMs) {
    std::string shown;
    for (int frames = 0; frames < 20 && shown.rfind(prefix, 0) != 0; ++frames) {
        shown = ReadDisplay(timeoutMs);
        if (shown.empty()) break;
    }
    // After 20 frames without a match this is the last one seen, so the caller must compare it.
    return shown;
}
