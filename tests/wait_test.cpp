// The one wait of the service, checked once for every wait that goes
// through it: a stop ends it at once, the deadline holds, readiness is told;
// and the bounded output that never holds the service.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "core/line_output.h"
#include "core/stop_request.h"
#include "core/system_clock.h"
#include "core/wait.h"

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

// A reader that stalls: lines wait in the buffer up to its bound, the rest
// is dropped and counted, nothing waits; once the reader is back, the
// count is told where the gap is, and every wait passes the lines on.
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
    std::string read;
    for (int i = 0; i < 100 && out.Pending(); ++i) {
        read += pipe.ReadAll();
        LookReady({});
    }
    read += pipe.ReadAll();
    ASSERT_FALSE(out.Pending());
    const std::string lines = read.substr(read.find_first_not_of('x'));
    std::string expected;
    for (size_t i = 0; i < kept; ++i) expected += line;
    expected += "<4>5 lines dropped while output was blocked\n";
    EXPECT_TRUE(lines == expected) << lines.size() << " bytes ending in " << lines.substr(lines.size() - 200);
    EXPECT_EQ(out.Put("next\n"), 0);
    EXPECT_EQ(pipe.ReadAll(), "next\n");
    EXPECT_EQ(out.Put("once more\n"), 0);
    EXPECT_EQ(pipe.ReadAll(), "once more\n") << "the count is told once";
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
