#include "loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

LoopbackServer::LoopbackServer(Handler handler, int port, Serving serving)
    : handler_(std::move(handler)), serving_(serving) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    // A whole fleet may connect at once: a full backlog would drop their
    // connections for a second, and the timing of every send with them.
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_, SOMAXCONN) != 0) {
        // Saved first, because close and the string building may change errno.
        const int error = errno;
        ::close(listen_);
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(error));
    }
    // With port 0 the kernel chose the port in bind, so it is read back for Url and Port.
    socklen_t length = sizeof address;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Started last, since Serve polls listen_ and wake_ at once.
    thread_ = std::thread([this] { Serve(); });
}

LoopbackServer::~LoopbackServer() {
    char stop = 1;
    // Nobody reads this byte, so wake_[0] stays readable and wakes every poll on it, however many
    // threads wait.
    ssize_t ignored = ::write(wake_[1], &stop, 1);
    (void)ignored;
    // Joined before the count is looked at: with Serve ended, no new connection thread can start
    // and connections_ can only fall.
    thread_.join();
    {
        // Connection threads see the same wake-up and end.
        std::unique_lock<std::mutex> lock(mutex_);
        ended_.wait(lock, [this] { return connections_ == 0; });
    }
    ::close(listen_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::string LoopbackServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> LoopbackServer::Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<std::string> LoopbackServer::Targets() {
    std::vector<std::string> targets;
    for (const std::string& r : Requests()) {
        // For "GET /a?b=1 HTTP/1.0" a is 3 and b is 10, which gives the 6 characters from index 4,
        // "/a?b=1".
        size_t a = r.find(' '), b = r.find(' ', a + 1);
        targets.push_back(a == std::string::npos ? r : r.substr(a + 1, b - a - 1));
    }
    return targets;
}

std::string LoopbackServer::Reply(int status, const std::string& body) {
    return "HTTP/1.0 " + std::to_string(status) + " X\r\nContent-Type: text/html\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

namespace {

// A socket bound to a free port on 127.0.0.1, not listening; its port.
int BindFreePort(int& port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no port to bind on 127.0.0.1");
    port = static_cast<int>(ntohs(address.sin_port));
    return s;
}

}  // namespace

std::string LoopbackServer::RefusingUrl(const std::string& path) {
    // Bound for the rest of the process and never listening: a connection
    // is refused, and no server of this process or another takes the port
    // meanwhile, as one would a port let go.
    static const int port = [] {
        int bound = 0;
        // The descriptor is dropped unclosed, which is what keeps the port bound.
        BindFreePort(bound);
        return bound;
    }();
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

int LoopbackServer::FreePort() {
    int port = 0;
    ::close(BindFreePort(port));
    return port;
}

void LoopbackServer::Serve() {
    for (;;) {
        pollfd fds[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        if (serving_ == Serving::OneAtATime) {
            Connection(client);
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (connections_ >= MaxConnections) {
                ::close(client);
                continue;
            }
            // Counted before the thread exists, or the destructor could see zero while one is
            // about to start.
            ++connections_;
        }
        std::thread([this, client] {
            Connection(client);
            std::lock_guard<std::mutex> lock(mutex_);
            --connections_;
            // Notified under the mutex, so the destructor cannot leave its wait and destroy ended_
            // during this call.
            ended_.notify_all();
        }).detach();
    }
}

void LoopbackServer::Connection(int client) {
    const auto send = [client](const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            // MSG_NOSIGNAL turns a client that left into an error return instead of SIGPIPE. A
            // partial send continues from done.
            ssize_t n = ::send(client, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
    };
    std::string request;
    char buffer[4096];
    bool stopping = false;
    size_t end;
    while ((end = request.find("\r\n\r\n")) == std::string::npos) {
        // Checked before each read, so request exceeds MaxHead by at most one buffer.
        if (request.size() > MaxHead) break;
        pollfd c[2] = {{client, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // The five seconds limit each wait, not the whole head. After a timeout, what has come so
        // far still goes to the handler.
        if (::poll(c, 2, 5000) <= 0) break;
        if (c[1].revents) {
            stopping = true;
            break;
        }
        ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
    }
    // The blank line counts towards the limit: end at 65532 makes exactly 65536 and passes, 65533
    // is refused. Bytes after a complete head do not count.
    const bool tooLong = end == std::string::npos ? request.size() > MaxHead : end + 4 > MaxHead;
    if (tooLong) {
        send("HTTP/1.0 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        // What the client still sends is read and dropped for a moment, so
        // that closing with unread data does not reset the answer away.
        ::shutdown(client, SHUT_WR);
        size_t dropped = 0;
        pollfd c{client, POLLIN, 0};
        // Stops after 1 MiB or a second of silence, so a client that keeps sending cannot hold the
        // thread forever.
        while (dropped < (1u << 20) && ::poll(&c, 1, 1000) > 0) {
            ssize_t n = ::read(client, buffer, sizeof buffer);
            if (n <= 0) break;
            dropped += static_cast<size_t>(n);
        }
    } else if (!stopping) {
        if (serving_ == Serving::OneAtATime) {
            std::lock_guard<std::mutex> lock(mutex_);
            // Recorded before the handler runs, so a client that has its answer already finds its
            // request in Requests.
            requests_.push_back(request);
        }
        if (std::optional<std::string> reply = handler_(request)) send(*reply);
    }
    ::shutdown(client, SHUT_RDWR);
    ::close(client);
}
