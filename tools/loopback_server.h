#pragma once
// A small HTTP server on 127.0.0.1, for the sample server and the tests: it records
// each request as received and answers with whatever the test returns.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class LoopbackServer {
public:
    // The raw bytes to send back; nullopt closes the connection without a reply.
    using Handler = std::function<std::optional<std::string>(const std::string& request)>;

    // The tests take one connection at a time, so a handler needs no lock;
    // the sample server serves each on its own thread, so that an idle client
    // holds up nobody else (its handler is then called concurrently), at most
    // MaxConnections at once, and keeps no record of the requests (it runs
    // for as long as a demo lasts).
    enum class Serving { OneAtATime, EachOnItsOwn };
    static constexpr int MaxConnections = 64;
    // A request head longer than this is answered with status 431 and never
    // reaches the handler.
    static constexpr size_t MaxHead = 64 * 1024;

    // port 0 takes any free port.
    explicit LoopbackServer(Handler handler, int port = 0, Serving serving = Serving::OneAtATime);
    ~LoopbackServer();

    int Port() const { return port_; }
    std::string Url(const std::string& path = "/") const;
    std::vector<std::string> Requests();
    // The request line's target ("/x/zapiszterm.php?...") of each request.
    std::vector<std::string> Targets();

    static std::string Reply(int status, const std::string& body);
    // An address on 127.0.0.1 that refuses connections: a port this process
    // keeps bound and never listens on (one for all calls).
    static std::string RefusingUrl(const std::string& path = "/");
    // A port on 127.0.0.1 that was free a moment ago, for a server of
    // another process.
    static int FreePort();

private:
    void Serve();
    void Connection(int client);
    Handler handler_;
    Serving serving_;
    std::condition_variable ended_;
    int connections_ = 0;  // threads of EachOnItsOwn still running, under mutex_
    int listen_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};
