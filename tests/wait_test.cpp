// The one wait of the service, checked once for every wait that goes
// through it: a stop ends it at once, the deadline holds, readiness is told;
// and the bounded output that never holds the service.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <regex>
#include <sys/socket.h>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "core/line_output.h"
#include "core/stop_request.h"
#include "core/system_clock.h"
#include "core/wait.h"
#include "support/leaping_clock.h"

namespace {

using Steady = std::chrono::steady_clock;

struct Pipe {
    Pipe() {
        if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    }
    ~Pipe() {
        for (int& e : ends)
            if (e >= 0) ::close(e);
    }
    // Fills the pipe until it takes no more.
    void Fill() {
        const int flags = ::fcntl(ends[1], F_GETFL);
        ::fcntl(ends[1], F_SETFL, flags | O_NONBLOCK);
        const std::string block(4096, 'x');
        while (::write(ends[1], block.data(), block.size()) > 0) {
        }
        ::fcntl(ends[1], F_SETFL, flags);
    }
    std::string ReadAll() {
        std::string text;
        char buffer[4096];
        const int flags = ::fcntl(ends[0], F_GETFL);
        ::fcntl(ends[0], F_SETFL, flags | O_NONBLOCK);
        for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
        ::fcntl(ends[0], F_SETFL, flags);
        return text;
    }
    int ends[2] = {-1, -1};
};

// Runs body in a child that watches for stops as the service does (the
// signals blocked there only); ready() tells the parent the child waits.
// The child's exit status: what body returned, or the signal of a
// StopRequested + 100.
struct StopChild {
    explicit StopChild(const std::function<int(const std::function<void()>&)>& body) {
        pid = ::fork();
        if (pid < 0) throw std::runtime_error("fork");
        if (pid == 0) {
            ::close(ready.ends[0]);
            const auto tell = [this] {
                if (::write(ready.ends[1], "r", 1) != 1) ::_exit(90);
            };
            try {
                BlockStopSignals();
                ::_exit(body(tell));
            } catch (const StopRequested& stop) {
                ::_exit(100 + stop.Signal);
            } catch (...) {
                ::_exit(91);
            }
        }
        ::close(ready.ends[1]);
        ready.ends[1] = -1;
    }
    ~StopChild() {
        if (status == -1) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    bool Ready() {
        char c = 0;
        return ::read(ready.ends[0], &c, 1) == 1;
    }
    // The exit status, -1 when it runs on after timeoutMs.
    int Wait(int timeoutMs) {
        for (int waited = 0; waited <= timeoutMs; waited += 5) {
            int s = 0;
            if (::waitpid(pid, &s, WNOHANG) == pid) return status = WIFEXITED(s) ? WEXITSTATUS(s) : 200;
            ::usleep(5000);
        }
        return -1;
    }
    Pipe ready;
    pid_t pid = -1;
    int status = -1;
};

// A stop ends the wait at once whatever it waits for: input that never
// comes, output that a full pipe never takes, nothing but the time; and a
// stop that came before the wait ends it before it waits at all.
TEST(OneWait, AStopEndsAnyWaitAtOnce) {
    const struct {
        const char* wait;
        short events;  // on a pipe end: POLLIN on an empty one, POLLOUT on a full one
        bool descriptor;
    } cases[] = {
        {"input", POLLIN, true},
        {"output", POLLOUT, true},
        {"a sleep", 0, false},
    };
    for (const auto& c : cases) {
        for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
            SCOPED_TRACE(std::string(c.wait) + " " + sigabbrev_np(signal));
            Pipe pipe;
            if (c.events == POLLOUT) pipe.Fill();
            StopChild child([&](const std::function<void()>& ready) {
                SystemClock clock;
                WaitFd fd{c.events == POLLIN ? pipe.ends[0] : pipe.ends[1], c.events};
                ready();
                const int n = WaitReadyUntil(clock, c.descriptor ? std::span(&fd, 1) : std::span<WaitFd>(),
                                             clock.MonotonicMs() + 60000);
                return n == 0 ? 1 : 2;  // the deadline, or readiness
            });
            ASSERT_TRUE(child.Ready());
            ::usleep(50000);
            const auto sent = Steady::now();
            ::kill(child.pid, signal);
            EXPECT_EQ(child.Wait(5000), 100 + signal) << "the wait went on";
            EXPECT_LT(Steady::now() - sent, std::chrono::seconds(5));
        }
    }
    StopChild early([](const std::function<void()>& ready) {
        ::raise(SIGTERM);  // blocked: it waits
        ready();
        LookReady({});
        return 1;
    });
    ASSERT_TRUE(early.Ready());
    EXPECT_EQ(early.Wait(5000), 100 + SIGTERM) << "a stop that came first was not seen";
}

// Once the end has begun, a further stop no longer ends a wait.
TEST(OneWait, NoStopEndsAWaitOnceTheEndHasBegun) {
    StopChild child([](const std::function<void()>& ready) {
        SystemClock clock;
        StopWatchingForStops();
        ready();
        const int64_t start = clock.MonotonicMs();
        WaitReadyUntil(clock, {}, start + 300);
        return clock.MonotonicMs() - start >= 300 ? 0 : 1;
    });
    ASSERT_TRUE(child.Ready());
    ::kill(child.pid, SIGTERM);
    EXPECT_EQ(child.Wait(5000), 0);
}

// Readiness as poll tells it, and a deadline that is neither cut short nor
// passed over, for a descriptor and for a plain sleep.
TEST(OneWait, ReadinessAndDeadline) {
    SystemClock clock;
    Pipe pipe;
    WaitFd in{pipe.ends[0], POLLIN}, out{pipe.ends[1], POLLOUT};
    EXPECT_EQ(LookReady(std::span(&in, 1)), 0);
    EXPECT_EQ(in.Ready, 0);
    EXPECT_EQ(LookReady(std::span(&out, 1)), 1);
    EXPECT_EQ(out.Ready, POLLOUT);
    ASSERT_EQ(::write(pipe.ends[1], "a", 1), 1);
    WaitFd both[] = {{pipe.ends[0], POLLIN}, {pipe.ends[1], POLLOUT}};
    EXPECT_EQ(WaitReadyFor(clock, both, 1000), 2);
    EXPECT_EQ(both[0].Ready, POLLIN);
    pipe.Fill();
    EXPECT_EQ(LookReady(std::span(&out, 1)), 0) << "a full pipe takes nothing";

    Pipe quiet;
    WaitFd never{quiet.ends[0], POLLIN};
    for (const bool descriptor : {true, false}) {
        SCOPED_TRACE(descriptor ? "a descriptor" : "a sleep");
        const int64_t start = clock.MonotonicMs();
        EXPECT_EQ(WaitReadyUntil(clock, descriptor ? std::span(&never, 1) : std::span<WaitFd>(), start + 150), 0);
        const int64_t waited = clock.MonotonicMs() - start;
        EXPECT_GE(waited, 150) << "the deadline came early";
        EXPECT_LT(waited, 5000);
        EXPECT_EQ(WaitReadyUntil(clock, std::span(&never, 1), start), 0) << "a past deadline only looks";
    }
    ::close(quiet.ends[1]);
    quiet.ends[1] = -1;
    EXPECT_EQ(WaitReadyFor(clock, std::span(&never, 1), 1000), 1);
    EXPECT_TRUE(never.Ready & POLLHUP) << "a hang-up is told";
}

// A signal with a handler interrupts this thread's waits, SA_RESTART off,
// every few milliseconds while it lives.
class Interruptions {
public:
    Interruptions() {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        ::sigaction(SIGUSR1, &action, &previous_);
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        ::pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
        const pthread_t target = ::pthread_self();
        thread_ = std::thread([this, target] {
            while (!stop_) {
                ::pthread_kill(target, SIGUSR1);
                ++sent;
                ::usleep(7000);
            }
        });
    }
    ~Interruptions() {
        stop_ = true;
        thread_.join();
        ::sigaction(SIGUSR1, &previous_, nullptr);
    }
    std::atomic<int> sent{0};

private:
    struct sigaction previous_ {};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One rule for an interruption, in every wait: nothing seen yet, the wait
// goes on until its deadline; what comes meanwhile is told, never an error.
TEST(OneWait, AnInterruptionIsNothingSeenAndTheWaitGoesOn) {
    SystemClock clock;
    Pipe quiet, late;
    WaitFd never{quiet.ends[0], POLLIN};
    Interruptions interruptions;
    for (const bool descriptor : {true, false}) {
        SCOPED_TRACE(descriptor ? "a descriptor" : "a sleep");
        const int before = interruptions.sent;
        const int64_t start = clock.MonotonicMs();
        EXPECT_EQ(WaitReadyUntil(clock, descriptor ? std::span(&never, 1) : std::span<WaitFd>(), start + 200), 0)
            << "an interruption was taken for an error";
        EXPECT_GE(clock.MonotonicMs() - start, 200) << "the wait ended at its first interruption";
        EXPECT_GT(interruptions.sent - before, 5) << "the wait was hardly interrupted";
    }
    std::thread writer([&] {
        ::usleep(100000);
        if (::write(late.ends[1], "x", 1) != 1) std::abort();
    });
    WaitFd in{late.ends[0], POLLIN};
    EXPECT_EQ(WaitReadyFor(clock, std::span(&in, 1), 5000), 1) << "input after interruptions";
    writer.join();
    EXPECT_EQ(in.Ready, POLLIN);
}

struct CountingOperator : Operator {
    void Watchdog() override { Pings.push_back(clock.MonotonicMs()); }
    SystemClock clock;
    std::vector<int64_t> Pings;
};

// Whatever waits, the watchdog hears from inside the wait whenever a ping
// is due: at a wait's start when one is due, then at least every step.
TEST(OneWait, TheWatchdogIsPingedFromInsideAnyWait) {
    CountingOperator op;
    PingWatchdogWhileWaiting(&op, 50);
    struct Unset {
        ~Unset() { PingWatchdogWhileWaiting(nullptr, 0); }
    } unset;
    Pipe quiet;
    WaitFd never{quiet.ends[0], POLLIN};
    const int64_t start = op.clock.MonotonicMs();
    EXPECT_EQ(WaitReadyUntil(op.clock, std::span(&never, 1), start + 500), 0);
    op.clock.Sleep(300);
    const int64_t end = op.clock.MonotonicMs();
    PingWatchdogWhileWaiting(nullptr, 0);
    ASSERT_FALSE(op.Pings.empty());
    EXPECT_LT(op.Pings.front() - start, 20) << "a ping that was due waited";
    int64_t last = start;
    for (const int64_t ping : op.Pings) {
        EXPECT_LE(ping - last, 50 + 40) << "a gap without a ping";
        last = ping;
    }
    EXPECT_LE(end - last, 50 + 40);
    EXPECT_LE(op.Pings.size(), 800 / 50 + 2u) << "pinged more often than its step";

    // None once no operator is set.
    const size_t pinged = op.Pings.size();
    op.clock.Sleep(120);
    EXPECT_EQ(op.Pings.size(), pinged);
}

// A reader that stalls: lines wait in the buffer up to its bound, the rest
// is dropped and counted, nothing waits; once the reader is back, the
// count is told where the gap is, and every wait passes the lines on.
// What the reader takes once it is back, the waits passing on what waited,
// without the bytes that filled the pipe.
std::string TakenOnceTheReaderIsBack(Pipe& pipe, LineOutput& out) {
    std::string read;
    for (int i = 0; i < 100 && out.Pending(); ++i) {
        read += pipe.ReadAll();
        LookReady({});
    }
    read += pipe.ReadAll();
    const size_t first = read.find_first_not_of('x');
    return first == std::string::npos ? "" : read.substr(first);
}

TEST(LineOutputTest, AStalledReaderHoldsNothingAndIsToldWhatWasDropped) {
    SystemClock clock;
    Pipe pipe;
    pipe.Fill();
    LineOutput out(pipe.ends[1], "<4>");
    const std::string line = std::string(999, 'a') + "\n";
    const size_t kept = LineOutput::Capacity / line.size();
    const auto start = Steady::now();
    for (size_t i = 0; i < kept + 5; ++i) EXPECT_EQ(out.Put(line), 0);
    EXPECT_LT(Steady::now() - start, std::chrono::seconds(5)) << "a line waited for the reader";
    EXPECT_TRUE(out.Pending());
    // The end's flush gives up at its bound.
    const int64_t flushStart = clock.MonotonicMs();
    out.FlushWithin(clock, 100);
    EXPECT_GE(clock.MonotonicMs() - flushStart, 100);
    EXPECT_TRUE(out.Pending());

    // The reader comes back; a wait passes on what waited.
    const std::string lines = TakenOnceTheReaderIsBack(pipe, out);
    ASSERT_FALSE(out.Pending());
    std::string expected;
    for (size_t i = 0; i < kept; ++i) expected += line;
    expected += "<4>5 lines dropped while output was blocked\n";
    EXPECT_TRUE(lines == expected) << lines.size() << " bytes ending in " << lines.substr(lines.size() - 200);
    EXPECT_EQ(out.Put("next\n"), 0);
    EXPECT_EQ(pipe.ReadAll(), "next\n");
    EXPECT_EQ(out.Put("once more\n"), 0);
    EXPECT_EQ(pipe.ReadAll(), "once more\n") << "the count is told once";
}

// A reader slower than the output right up to the end: the end's flush
// gives up at its bound, finishes the line it began on the descriptor and
// then says how many lines went unsaid, so that the stream ends with a
// whole line and its count is exact.
TEST(LineOutputTest, TheEndFinishesTheLineItBeganAndCountsTheRest) {
    SystemClock clock;
    Pipe pipe;
    ASSERT_GT(::fcntl(pipe.ends[1], F_SETPIPE_SZ, 4096), 0);
    std::atomic<bool> readerStops{false};
    std::string received;
    std::thread reader([&] {
        char bytes[64];
        for (ssize_t n; (n = ::read(pipe.ends[0], bytes, sizeof bytes)) > 0;) {
            received.append(bytes, static_cast<size_t>(n));
            if (!readerStops) ::usleep(5000);
        }
    });
    constexpr int Lines = 1000;
    {
        LineOutput out(pipe.ends[1], "<4>");
        for (int i = 0; i < Lines; ++i) {
            char line[128];
            std::snprintf(line, sizeof line, "line %05d %s\n", i, std::string(86, 'a').c_str());
            out.Put(line);
        }
        ASSERT_TRUE(out.Pending());
        const int64_t start = clock.MonotonicMs();
        out.FinishWithin(clock, 200, 400);
        EXPECT_LE(clock.MonotonicMs() - start, 200 + 400 + 100) << "past the end's bounds";
        EXPECT_FALSE(out.Pending()) << "the begun line and the count did not go";
        readerStops = true;
    }
    ::close(pipe.ends[1]);
    pipe.ends[1] = -1;
    reader.join();
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back(), '\n') << "the stream ended mid-line";
    const std::regex line("line [0-9]{5} a{86}");
    const std::regex count("<4>([0-9]+) lines dropped while output was blocked");
    std::vector<std::string> lines;
    for (size_t from = 0, end; (end = received.find('\n', from)) != std::string::npos; from = end + 1)
        lines.push_back(received.substr(from, end - from));
    ASSERT_GE(lines.size(), 2u);
    for (size_t i = 0; i + 1 < lines.size(); ++i) ASSERT_TRUE(std::regex_match(lines[i], line)) << i << ": " << lines[i];
    std::smatch told;
    ASSERT_TRUE(std::regex_match(lines.back(), told, count)) << lines.back();
    EXPECT_EQ(std::stoul(told[1].str()) + lines.size() - 1, static_cast<size_t>(Lines)) << "the count is not exact";
}

// The count stands where the gap is: at the buffer's exact bound a line
// still goes in, the next is dropped; once the reader takes some bytes (the
// buffer still far from empty), the count goes in before the next line,
// and no line after the gap comes before it.
TEST(LineOutputTest, TheCountStandsWhereTheGapIs) {
    Pipe pipe;
    pipe.Fill();
    LineOutput out(pipe.ends[1], "<4>");
    const std::string line = std::string(1023, 'b') + "\n";
    const size_t fits = LineOutput::Capacity / line.size();
    ASSERT_EQ(fits * line.size(), LineOutput::Capacity) << "the lines fill the bound exactly";
    for (size_t i = 0; i < fits + 1; ++i) EXPECT_EQ(out.Put(line), 0);
    char some[8192];
    ASSERT_EQ(::read(pipe.ends[0], some, sizeof some), static_cast<ssize_t>(sizeof some));
    EXPECT_EQ(out.Put("after the gap\n"), 0);
    const std::string lines = TakenOnceTheReaderIsBack(pipe, out);
    ASSERT_FALSE(out.Pending());
    std::string expected;
    for (size_t i = 0; i < fits; ++i) expected += line;
    expected += "<4>1 line dropped while output was blocked\nafter the gap\n";
    EXPECT_TRUE(lines == expected) << lines.size() << " bytes ending in " << lines.substr(lines.size() - 120);

    // A short line after a long one that found no room, the reader still
    // away: it would fit, but it goes with the gap, not before its count.
    Pipe second;
    second.Fill();
    LineOutput again(second.ends[1], "<4>");
    const std::string filler = std::string(LineOutput::Capacity - 101, 'q') + "\n";
    EXPECT_EQ(again.Put(filler), 0);
    EXPECT_EQ(again.Put(line), 0);
    EXPECT_EQ(again.Put("short\n"), 0);
    std::string read;
    for (int i = 0; i < 100 && again.Pending(); ++i) {
        read += second.ReadAll();
        LookReady({});
    }
    EXPECT_EQ(again.Put("after the gap\n"), 0);
    read += second.ReadAll();
    EXPECT_EQ(read.substr(read.find_last_of('q') + 1), "\n<4>2 lines dropped while output was blocked\nafter the gap\n");
}

// The journal as the unit gives it: standard output and standard error one
// socket, which takes a few bytes at a time. One buffer for both: every
// line arrives whole and in the order written, each priority at a line's
// start; a dropped-lines count stands in the place of the lines it counts.
TEST(LineOutputTest, OneStreamForBothOutputsKeepsEveryLineWhole) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const int small = 2048;
    ::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(ends[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // Two descriptors of the one socket, as standard output and error are.
    const int outFd = ::dup(ends[0]), errFd = ::dup(ends[0]);
    ::close(ends[0]);
    std::string received;
    std::thread reader([&] {
        char bytes[7];
        for (ssize_t n; (n = ::read(ends[1], bytes, sizeof bytes)) > 0;) {
            received.append(bytes, static_cast<size_t>(n));
            ::usleep(300);
        }
    });
    constexpr int Lines = 600;
    {
        StandardStreams streams(outFd, errFd, true);
        EXPECT_TRUE(streams.Shared());
        SystemClock clock;
        for (int i = 0; i < Lines; ++i) {
            const std::string n = std::to_string(i);
            if (i % 3 == 2) {
                EXPECT_EQ(streams.Err().Put("<4>FAST: a warning " + n + ", the server did not answer\n"), 0);
            } else {
                EXPECT_EQ(streams.Out().Put("Cas: 08:" + n + "  Cip: 0123456789ABCD " + n + "\n"), 0);
            }
            // The reader frees room between lines, and the next line's own
            // output is the first to write, as in the service's steps.
            ::usleep(1000);
        }
        streams.FlushWithin(clock, 20000);
        EXPECT_FALSE(streams.Out().Pending());
    }
    ::close(outFd);
    ::close(errFd);
    reader.join();
    ::close(ends[1]);

    const std::regex event("Cas: 08:(\\d+)  Cip: 0123456789ABCD (\\d+)");
    const std::regex warning("<4>FAST: a warning (\\d+), the server did not answer");
    const std::regex dropped("<4>(\\d+) lines? dropped while output was blocked");
    ASSERT_FALSE(received.empty());
    ASSERT_EQ(received.back(), '\n');
    // next: the number the next kept line has when nothing was dropped;
    // counted: what the counts since the last kept line told.
    int next = 0, torn = 0, gaps = 0;
    size_t counted = 0;
    for (size_t at = 0; at < received.size();) {
        const size_t end = received.find('\n', at);
        const std::string text = received.substr(at, end - at);
        at = end + 1;
        std::smatch m;
        if (std::regex_match(text, m, dropped)) {
            counted += std::stoul(m[1]);
            continue;
        }
        int number = -1;
        if (std::regex_match(text, m, event) && m[1] == m[2]) number = std::stoi(m[1]);
        else if (std::regex_match(text, m, warning)) number = std::stoi(m[1]);
        if (number < 0) {
            ++torn;
            ADD_FAILURE() << "a torn line: " << text;
            continue;
        }
        if (number < next) {
            ADD_FAILURE() << "out of order: " << text;
            continue;
        }
        EXPECT_EQ(counted, static_cast<size_t>(number - next)) << "the count is not where its lines went: " << text;
        gaps += number > next;
        counted = 0;
        next = number + 1;
    }
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(counted, static_cast<size_t>(Lines - next)) << "the last gap's count";
    RecordProperty("gaps", gaps);
}

TEST(LineOutputTest, AFailingDescriptorIsTold) {
    Pipe pipe;
    ::close(pipe.ends[0]);
    pipe.ends[0] = -1;
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    LineOutput out(pipe.ends[1]);
    EXPECT_EQ(out.Put("line\n"), EPIPE);
    EXPECT_FALSE(out.Pending());
    std::signal(SIGPIPE, previous);
}

}  // namespace
