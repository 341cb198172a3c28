#pragma once
// The service manager's side of sd_notify: a datagram socket that a service
// is pointed at with NOTIFY_SOCKET, and its messages ("READY=1",
// "STATUS=...") one a datagram, split at newlines.
#include <string>
#include <vector>

class NotifySocket {
public:
    // Binds path (removed again when it goes), or an abstract name "@name".
    explicit NotifySocket(std::string path);
    ~NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    int Fd() const { return fd_; }
    const std::string& Path() const { return path_; }
    // The messages that wait, or that come within timeoutMs when none waits.
    std::vector<std::string> Receive(int timeoutMs);
    // Datagrams from another socket until the queue takes no more, as a
    // manager that stopped reading leaves it; how many went.
    int Fill();

private:
    bool Abstract() const { return !path_.empty() && path_[0] == '@'; }
    std::string path_;
    int fd_ = -1;
};

// "<device>:<inode>" of an open descriptor, as JOURNAL_STREAM names a stream.
std::string StreamName(int fd);
