/*
 * Binds a Unix datagram socket and collects the newline-separated messages sent to it. The
 * constructor and Fill build the same address from path_, where a leading '@' stands for an
 * abstract name that has no file. Receive drains the queue, while Fill stuffs it from a second
 * socket so that later senders find it full.
 */
#include "notify_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>

NotifySocket::NotifySocket(std::string path) : path_(std::move(path)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for its final zero, which the copy below includes.
    if (path_.size() >= sizeof address.sun_path) throw std::runtime_error(path_ + ": too long for a socket");
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    socklen_t length = sizeof address;
    // An abstract name starts with a zero byte and is exactly as long as the length says: "@ab"
    // counts three bytes, and trailing zeros would make it another name. For a path, a file left
    // behind would make bind fail, so it is removed first.
    if (Abstract()) {
        address.sun_path[0] = '\0';
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_.size());
    } else {
        ::unlink(path_.c_str());
    }
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        const int error = errno;
        if (fd_ >= 0) ::close(fd_);
        throw std::runtime_error(path_ + ": " + std::strerror(error));
    }
}

NotifySocket::~NotifySocket() {
    ::close(fd_);
    if (!Abstract()) ::unlink(path_.c_str());
}

std::vector<std::string> NotifySocket::Receive(int timeoutMs) {
    std::vector<std::string> messages;
    pollfd p{fd_, POLLIN, 0};
    // Only the first datagram is waited for; the loop below takes what is queued and stops when
    // recv would block.
    if (::poll(&p, 1, timeoutMs) <= 0) return messages;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0) break;
        std::string datagram(buffer, static_cast<size_t>(n));
        // "READY=1\n\nSTATUS=x" gives two messages, as empty lines are skipped.
        for (size_t start = 0; start < datagram.size();) {
            size_t end = datagram.find('\n', start);
            if (end == std::string::npos) end = datagram.size();
            if (end > start) messages.push_back(datagram.substr(start, end - start));
            start = end + 1;
        }
    }
    return messages;
}

int NotifySocket::Fill() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    socklen_t length = sizeof address;
    if (Abstract()) {
        address.sun_path[0] = '\0';
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_.size());
    }
    // Non-blocking, so that a full queue ends the loop with an error instead of hanging it.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    int sent = 0;
    static const char filler[] = "X-FILLER=1";
    while (sent < 100000 && ::sendto(fd, filler, sizeof filler - 1, 0, reinterpret_cast<sockaddr*>(&address), length) >= 0)
        ++sent;
    ::close(fd);
    return sent;
}

std::string StreamName(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return "";
    return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino));
}
