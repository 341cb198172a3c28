// The real termios port on a pseudo-terminal, with a lock directory of the test's own.
#include <gtest/gtest.h>

#include <filesystem>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <poll.h>
#include <pthread.h>
#include <thread>

#include "core/errors.h"
#include "core/files.h"
#include "core/system_clock.h"
#include "core/wait.h"
#include "support/leaping_clock.h"
#include "support/process.h"
#include "pty.h"
#include "support/temp_dir.h"
#include "terminal/display.h"
#include "terminal/lock_file.h"
#include "terminal/serial_port.h"

namespace {

class SerialPortTest : public ::testing::Test {
protected:
    SerialPortTest() : dir(false), connector(dir / "ttyS", dir / "lock", clock) {
        if (::symlink(pty.SlavePath().c_str(), (dir / "ttyS0").c_str()) != 0) throw std::runtime_error("symlink");
    }
    std::string LockPath() const { return dir / "lock/LCK..ttyS0"; }

    // A process id that no longer exists.
    static long DeadPid() {
        pid_t child = ::fork();
        if (child == 0) ::_exit(0);
        ::waitpid(child, nullptr, 0);
        return child;
    }

    void ExpectCommunicationError(int32_t port, int number, const std::string& start) {
        try {
            connector.Connect(port);
            ADD_FAILURE() << "connected";
        } catch (const CommunicationError& e) {
            EXPECT_EQ(e.Number, number);
            EXPECT_EQ(std::string(e.what()).substr(0, start.size()), start) << e.what();
        }
    }

    PtyPair pty;
    TempDir dir;
    SystemClock clock;
    TermiosConnector connector;
};

TEST_F(SerialPortTest, LineSettingsLockFileAndFramesByteExact) {
    auto port = connector.Connect(1);
    EXPECT_EQ(ReadFile(LockPath()), LockFileContent(::getpid()));
    EXPECT_EQ(LockFileContent(1234), "      1234\n");
    struct stat st;
    ASSERT_EQ(::stat(LockPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);

    int probe = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY);
    termios t{};
    ASSERT_EQ(::tcgetattr(probe, &t), 0);
    ::close(probe);
    EXPECT_EQ(::cfgetospeed(&t), B2400);
    EXPECT_EQ(::cfgetispeed(&t), B2400);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_TRUE(t.c_cflag & CSTOPB) << "two stop bits";
    EXPECT_FALSE(t.c_cflag & PARENB);
    EXPECT_FALSE(t.c_cflag & CRTSCTS);
    EXPECT_TRUE(t.c_cflag & CREAD);
    EXPECT_TRUE(t.c_cflag & CLOCAL);
    EXPECT_TRUE(t.c_cflag & HUPCL);
    EXPECT_FALSE(t.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP));
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG));
    EXPECT_FALSE(t.c_oflag & OPOST);

    EXPECT_TRUE(port->CanWrite(1000));
    const std::string frame = DisplayFrame("Tarvenik Plus\\\xFF\x0A\x0D\x11\x13");
    for (char c : frame) port->SendByte(static_cast<uint8_t>(c));
    port->Flush();
    EXPECT_EQ(pty.Read(33, 2000), frame);
}

TEST_F(SerialPortTest, InputIsReadAsItWaits) {
    auto port = connector.Connect(1);
    EXPECT_FALSE(port->CanRead(5));
    const std::string frame = std::string("Z\x0A", 2) + std::string(14, '\0') + "\xFE";
    pty.Write(frame);
    ASSERT_TRUE(port->CanRead(1000));
    ::usleep(20000);
    EXPECT_TRUE(port->CanRead(5)) << "CanRead consumes nothing";
    EXPECT_EQ(port->RecvPacket(2000), frame);
    EXPECT_FALSE(port->CanRead(5));
}

TEST_F(SerialPortTest, StaleLocksAreReplaced) {
    for (const std::string& content : {LockFileContent(DeadPid()), std::string("garbage\n"), std::string("")}) {
        ::mkdir((dir / "lock").c_str(), 0755);
        WriteFile(LockPath(), content);
        auto port = connector.Connect(1);
        EXPECT_EQ(ReadFile(LockPath()), LockFileContent(::getpid())) << content;
        EXPECT_EQ(ListFiles(dir / "lock"), std::vector<std::string>{"LCK..ttyS0"}) << "the stale one set aside is gone";
        port.reset();
        ::unlink(LockPath().c_str());
    }
}

// The lock directory is writable for every user: an entry there that is no
// regular file is refused with 9991 naming it, at once, and left as it is.
TEST_F(SerialPortTest, ALockEntryThatIsNoRegularFileIsRefused) {
    int listener = -1;
    struct Case {
        const char* What;
        std::function<int(const std::string&)> Make;
    } cases[] = {
        {"a FIFO", [](const std::string& p) { return ::mkfifo(p.c_str(), 0666); }},
        {"a link to a stale lock", [this](const std::string& p) {
             WriteFile(dir / "elsewhere", LockFileContent(DeadPid()));
             return ::symlink((dir / "elsewhere").c_str(), p.c_str());
         }},
        {"a dangling link", [](const std::string& p) { return ::symlink("/nonexistent/lock", p.c_str()); }},
        {"a directory", [](const std::string& p) { return ::mkdir(p.c_str(), 0755); }},
        {"a socket with a live listener", [&listener](const std::string& p) {
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             if (p.size() >= sizeof address.sun_path) return -1;
             p.copy(address.sun_path, sizeof address.sun_path - 1);
             listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
             if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return -1;
             return ::listen(listener, 1);
         }},
    };
    ::mkdir((dir / "lock").c_str(), 0755);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        ASSERT_EQ(c.Make(LockPath()), 0);
        struct stat planted {};
        ASSERT_EQ(::lstat(LockPath().c_str(), &planted), 0);
        // Run where a hang shows: a reader blocked on the FIFO is let go by
        // opening its other end.
        std::promise<std::string> result;
        std::thread connecting([&] {
            try {
                connector.Connect(1);
                result.set_value("connected");
            } catch (const CommunicationError& e) {
                result.set_value(std::to_string(e.Number) + " " + e.what());
            } catch (const std::exception& e) {
                result.set_value(std::string("other error: ") + e.what());
            }
        });
        std::future<std::string> answer = result.get_future();
        const bool ended = answer.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        if (!ended) ::close(::open(LockPath().c_str(), O_WRONLY | O_NONBLOCK));
        connecting.join();
        EXPECT_TRUE(ended) << "hung in open";
        EXPECT_EQ(answer.get(), "9991 Communication error 9991: Port owned by other process (" + LockPath() +
                                    ": not a regular file)");
        struct stat after {};
        ASSERT_EQ(::lstat(LockPath().c_str(), &after), 0) << "left in place";
        EXPECT_EQ(after.st_ino, planted.st_ino);
        if (S_ISDIR(after.st_mode)) ::rmdir(LockPath().c_str());
        else ::unlink(LockPath().c_str());
        if (listener >= 0) ::close(listener);
        listener = -1;
        for (const std::string& n : ListFiles(dir / "lock")) ADD_FAILURE() << "left in the lock directory: " << n;
    }
}

// A service killed with SIGKILL and not yet reaped by its parent is a
// zombie: it holds no port, and its lock file is stale.
TEST_F(SerialPortTest, ALockOfAZombieIsStale) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    siginfo_t info{};
    // Ended, and left unreaped.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    ASSERT_EQ(::kill(child, 0), 0) << "a zombie still has its pid";
    ::mkdir((dir / "lock").c_str(), 0755);
    WriteFile(LockPath(), LockFileContent(child));
    EXPECT_NO_THROW(connector.Connect(1));
    EXPECT_EQ(ReadFile(LockPath()), LockFileContent(::getpid()));
    ::waitpid(child, nullptr, 0);
}

// A process may name itself with a LF and what reads as a zombie's state
// before it: it still runs, and its lock holds.
TEST_F(SerialPortTest, ALockOfAProcessWhoseNameLooksEndedHolds) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::prctl(PR_SET_NAME, "x) Z\nq", 0, 0, 0);
        if (::write(ready[1], "x", 1) != 1) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    ::mkdir((dir / "lock").c_str(), 0755);
    WriteFile(LockPath(), LockFileContent(child));
    ExpectCommunicationError(1, 9991, "Communication error 9991: Port owned by other process");
    EXPECT_EQ(ReadFile(LockPath()), LockFileContent(child));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST_F(SerialPortTest, LiveLockIsRefusedAndKept) {
    ::mkdir((dir / "lock").c_str(), 0755);
    WriteFile(LockPath(), LockFileContent(1));
    ExpectCommunicationError(1, 9991, "Communication error 9991: Port owned by other process");
    EXPECT_EQ(ReadFile(LockPath()), LockFileContent(1));
}

TEST_F(SerialPortTest, DeviceHeldByFlockIsRefused) {
    int other = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    ExpectCommunicationError(1, 9991, "Communication error 9991: Port owned by other process (" + dir.Path());
    EXPECT_FALSE(EntryExists(LockPath())) << "our lock file goes again";
    ::close(other);
    EXPECT_NO_THROW(connector.Connect(1));
}

TEST_F(SerialPortTest, MissingDeviceIsRefusedWithTheLockRemoved) {
    ExpectCommunicationError(5, 2, "Communication error 2: SynaSer error: 2 (" + dir.Path() + "/ttyS4: No such file");
    EXPECT_FALSE(EntryExists(dir / "lock/LCK..ttyS4"));
    ExpectCommunicationError(-1, 2, "Communication error 2: SynaSer error: 2");
    ExpectCommunicationError(0, 9993, "Communication error 9993: Wrong paramter at call");
}

TEST_F(SerialPortTest, UnwritableLockDirectoryIsAnInputOutputError) {
    WriteFile(dir / "lock", "not a directory");
    try {
        connector.Connect(1);
        FAIL() << "connected";
    } catch (const InOutError& e) {
        EXPECT_EQ(std::string(e.what()), dir / "lock/LCK..ttyS0: Not a directory");
    }
}

// The whole process on a pseudo-terminal: banner, lock, and its ends.
class ServiceOnPty : public ::testing::Test {
protected:
    ServiceOnPty() : dir(false) {
        if (::symlink(pty.SlavePath().c_str(), (dir / "ttyS1").c_str()) != 0) throw std::runtime_error("symlink");
    }
    PtyPair pty;
    TempDir dir;
};

TEST_F(ServiceOnPty, ShowsTheBannerAndEndsOnSigint) {
    ChildProcess service(TARVENIK_LOCAL_EXECUTABLE, dir.Path());
    EXPECT_EQ(pty.Read(33, 5000), DisplayFrame("Tarvenik Plus\\Kamil Tvorek"));
    EXPECT_EQ(ReadFile(dir / "LCK..ttyS1"), LockFileContent(service.Pid()));
    service.Signal(SIGINT);
    EXPECT_EQ(service.Wait(5000), 1);
    EXPECT_EQ(service.Err(), "Interrupted: SIGINT received\n");
    EXPECT_EQ(service.Out(), "\nObsluha terminalu spustena ...\n");
    EXPECT_FALSE(EntryExists(dir / "LCK..ttyS1")) << "its own lock file goes";
}

TEST_F(ServiceOnPty, SigquitEndsItTheSameWay) {
    ChildProcess service(TARVENIK_LOCAL_EXECUTABLE, dir.Path());
    ASSERT_EQ(pty.Read(33, 5000).size(), 33u);
    service.Signal(SIGQUIT);
    EXPECT_EQ(service.Wait(5000), 1);
    EXPECT_EQ(service.Err(), "Interrupted: SIGQUIT received\n");
    EXPECT_FALSE(EntryExists(dir / "LCK..ttyS1"));
}

// A supervisor's stop: the lock file goes and the process ends by the
// signal itself, with nothing on standard error.
TEST_F(ServiceOnPty, SigtermRemovesTheLockFileAndEndsByTheSignal) {
    ChildProcess service(TARVENIK_LOCAL_EXECUTABLE, dir.Path());
    ASSERT_EQ(pty.Read(33, 5000).size(), 33u);
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(5000), 128 + SIGTERM);
    EXPECT_EQ(service.Err(), "");
    EXPECT_FALSE(EntryExists(dir / "LCK..ttyS1"));
}

// A lock file that another process wrote after ours went is not ours to remove.
TEST_F(ServiceOnPty, AStopLeavesAnotherProcessLockFileAlone) {
    ChildProcess service(TARVENIK_LOCAL_EXECUTABLE, dir.Path());
    ASSERT_EQ(pty.Read(33, 5000).size(), 33u);
    WriteFile(dir / "LCK..ttyS1", LockFileContent(1));
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(5000), 128 + SIGTERM);
    EXPECT_EQ(ReadFile(dir / "LCK..ttyS1"), LockFileContent(1));
}

// Two services started together on one port and directory: exactly one
// runs, and the lock file names it. The other waits for the directory
// before it touches the port: a stop ends that wait at once, and past it
// the service ends with 78.
TEST_F(ServiceOnPty, OfTwoStartedTogetherOneRunsWithItsLockFile) {
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        auto a = std::make_unique<ChildProcess>(TARVENIK_LOCAL_EXECUTABLE, dir.Path());
        auto b = std::make_unique<ChildProcess>(TARVENIK_LOCAL_EXECUTABLE, dir.Path());
        ASSERT_EQ(pty.Read(33, 5000).size(), 33u) << "one banner";
        const std::string lock = ReadFile(dir / "LCK..ttyS1");
        const bool aRuns = lock == LockFileContent(a->Pid()), bRuns = lock == LockFileContent(b->Pid());
        ASSERT_NE(aRuns, bRuns) << "exactly one runs: " << lock;
        ChildProcess& winner = aRuns ? *a : *b;
        ChildProcess& loser = aRuns ? *b : *a;
        if (round == 0) {
            // One directory: the directory's lock refuses it before the port's.
            EXPECT_EQ(loser.Wait(30000), 78);
            EXPECT_EQ(loser.Err(), "DirectoryInUse: " + std::filesystem::canonical(dir.Path()).string() +
                                       ": another service works in this directory (pid " + std::to_string(winner.Pid()) +
                                       "), still after 5 s; one directory takes one service\n");
        } else {
            // Ended by the stop, not by the end of its wait.
            loser.Signal(SIGTERM);
            EXPECT_EQ(loser.Wait(30000), 128 + SIGTERM);
            EXPECT_EQ(loser.Err(), "");
        }
        EXPECT_EQ(ReadFile(dir / "LCK..ttyS1"), LockFileContent(winner.Pid()));
        winner.Signal(SIGTERM);
        EXPECT_EQ(winner.Wait(5000), 128 + SIGTERM);
        EXPECT_FALSE(EntryExists(dir / "LCK..ttyS1"));
        pty.Read(1000, 100);  // whatever else came
    }
}

TEST_F(ServiceOnPty, LiveLockEndsTheServiceWithItsDiagnostic) {
    WriteFile(dir / "LCK..ttyS1", LockFileContent(1));
    ProcessResult r = RunProcess(TARVENIK_LOCAL_EXECUTABLE, dir.Path(), 10000);
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Err, "CommunicationError: Communication error 9991: Port owned by other process (./LCK..ttyS1)\n");
}

}  // namespace

namespace {

int64_t SteadyMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The pause after a pass is one wait on the line: without input it also
// answers the next pass's poll; input that comes early waits for the rest of
// the pause and is then found at once.
TEST_F(SerialPortTest, ThePauseWaitsOnTheLine) {
    auto port = connector.Connect(1);
    int64_t t = SteadyMs();
    port->Pause(200, 5);
    EXPECT_GE(SteadyMs() - t, 205);
    pty.Write("x");
    EXPECT_FALSE(port->CanRead(5)) << "answered from the wait, which saw nothing";
    EXPECT_TRUE(port->CanRead(5)) << "the next look is a real poll";
    EXPECT_EQ(port->RecvPacket(100), "x");

    t = SteadyMs();
    std::thread writer([&] {
        ::usleep(50000);
        pty.Write("y");
    });
    port->Pause(200, 5);
    writer.join();
    EXPECT_GE(SteadyMs() - t, 200) << "the rest of the pause is slept";
    EXPECT_TRUE(port->CanRead(5));
    EXPECT_EQ(port->RecvPacket(100), "y");
}

// The pause of an idle FAST queue also watches the directory watch's
// descriptor: news on it is noted without cutting the pause short, and
// only a pause that watched it all the while and saw nothing says so.
TEST_F(SerialPortTest, ThePauseWatchesABesideDescriptorWithoutEndingForIt) {
    auto port = connector.Connect(1);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    EXPECT_FALSE(port->PauseWatching(100, 5, p[0])) << "nothing came";

    std::thread writer([&] {
        ::usleep(30000);
        ASSERT_EQ(::write(p[1], "!", 1), 1);
    });
    int64_t t = SteadyMs();
    EXPECT_TRUE(port->PauseWatching(200, 5, p[0]));
    writer.join();
    EXPECT_GE(SteadyMs() - t, 205) << "the news did not end the pause";
    EXPECT_TRUE(port->PauseWatching(50, 5, p[0])) << "still unread, so still news";

    char c;
    ASSERT_EQ(::read(p[0], &c, 1), 1);
    pty.Write("z");
    EXPECT_TRUE(port->PauseWatching(100, 5, p[0])) << "input ended the watch early: not known";
    EXPECT_EQ(port->RecvPacket(100), "z");
    EXPECT_TRUE(port->PauseWatching(50, 5, -1)) << "nothing watched: not known";
    ::close(p[0]);
    ::close(p[1]);
}

}  // namespace

namespace {

// A line that never stops sending: one read takes at most a packet's worth
// and returns, instead of reading for as long as bytes keep coming.
TEST_F(SerialPortTest, APacketHasABound) {
    auto port = connector.Connect(1);
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        const std::string chunk(256, 'x');
        while (!stop) {
            pollfd p{pty.Master(), POLLOUT, 0};
            if (::poll(&p, 1, 10) > 0 && ::write(pty.Master(), chunk.data(), chunk.size()) < 0) break;
        }
    });
    size_t largest = 0;
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(port->CanRead(1000));
        largest = std::max(largest, port->RecvPacket(100).size());
    }
    stop = true;
    flood.join();
    EXPECT_LE(largest, MaxPacketBytes);
    EXPECT_GT(largest, 0u);
}

}  // namespace

namespace {

// Output that the line holds (flow control stopped, a wedged adapter) is a
// port error once no byte went for OutputStallMs on the service's clock,
// not a write that waits for ever; once the line takes bytes again, they go.
TEST_F(SerialPortTest, OutputThatTheLineHoldsIsAPortErrorInTime) {
    LeapingClock leaping(20000);  // any bound passes at the next look
    TermiosConnector held(dir / "ttyS", dir / "lock", leaping);
    auto port = held.Connect(1);
    const int slave = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    ASSERT_EQ(::tcflow(slave, TCOOFF), 0);
    EXPECT_FALSE(port->CanWrite(0));
    try {
        port->SendByte('a');
        ADD_FAILURE() << "the byte went";
    } catch (const CommunicationError& e) {
        EXPECT_EQ(e.Number, ETIMEDOUT) << e.what();
    }
    ASSERT_EQ(::tcflow(slave, TCOON), 0);
    port->SendByte('b');
    port->Flush();
    EXPECT_EQ(pty.Read(1, 1000), "b");
    ::close(slave);
}

}  // namespace

namespace {

struct PingCounter : Operator {
    void Watchdog() override { ++Pings; }
    long Pings = 0;
};

// A line that takes a byte every few seconds, never ten without one: each
// write takes one byte, and only after two refusals, each of which has the
// port wait (a leap of the clock). The frame is a port error once
// OutputStallMs passed for the whole of it, not a wait of minutes, and the
// watchdog hears from the waits meanwhile.
TEST_F(SerialPortTest, AFrameThatTheLineTakesSlowlyEndsWithinItsBound) {
    int calls = 0;
    size_t taken = 0;
    LineDriver slow;
    slow.Write = [&](int fd, const void* bytes, size_t) -> ssize_t {
        if (++calls % 3 != 0) {
            errno = EAGAIN;
            return -1;
        }
        const ssize_t n = ::write(fd, bytes, 1);
        taken += n > 0;
        return n;
    };
    LeapingClock leaping(1500);
    TermiosConnector held(dir / "ttyS", dir / "lock", leaping, slow);
    auto port = held.Connect(1);
    PingCounter op;
    PingWatchdogWhileWaiting(&op, 4000);
    struct Unset {
        ~Unset() { PingWatchdogWhileWaiting(nullptr, 0); }
    } unset;
    const std::string frame = DisplayFrame("Posilam data,\\cekejte ...");
    const int64_t start = leaping.MonotonicMs();
    try {
        port->SendFrame(frame);
        ADD_FAILURE() << "the whole frame went, " << leaping.MonotonicMs() - start << " ms on the service's clock";
    } catch (const CommunicationError& e) {
        EXPECT_EQ(e.Number, ETIMEDOUT) << e.what();
    }
    PingWatchdogWhileWaiting(nullptr, 0);
    EXPECT_GT(taken, 0u) << "the line took nothing at all";
    EXPECT_LT(taken, frame.size());
    EXPECT_LE(leaping.MonotonicMs() - start, OutputStallMs + 4 * leaping.LeapMs) << "past the frame's bound";
    EXPECT_GE(op.Pings, 2) << "the watchdog starved while the line took bytes";

    // A line that takes the frame at once: it goes, whole.
    port.reset();
    pty.Read(4096, 50);
    auto again = connector.Connect(1);
    again->SendFrame(frame);
    EXPECT_EQ(pty.Read(33, 2000), frame);
}

// The drain of the output: a queue that empties within OutputStallMs is
// waited for; one that has not, a port error, also when it loses a byte
// now and then (a line that takes a byte every 9 s); an empty one returns
// at once.
TEST_F(SerialPortTest, FlushWaitsForTheQueueWithinOneBoundForTheWholeDrain) {
    const struct {
        const char* line;
        std::function<int(int calls)> queued;  // at the nth look
        int64_t leapMs;                        // the service's clock moves this much a look
        bool stalls;
    } cases[] = {
        {"drains a byte a look", [](int calls) { return std::max(0, 40 - calls); }, 10, false},
        {"drains a byte every 9 s", [](int calls) { return std::max(0, 40 - calls); }, 9000, true},
        {"drains slowly past the bound", [](int calls) { return std::max(0, 400 - calls); }, 100, true},
        {"stalls after some bytes", [](int calls) { return std::max(7, 40 - calls); }, 1000, true},
        {"stalls at once", [](int) { return 5; }, 1000, true},
        {"empty", [](int) { return 0; }, 1000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        int calls = 0;
        LineDriver driver;
        // A bound that never raises ends on its own after a while.
        driver.OutputQueued = [&](int) { return ++calls > 2000 ? 0 : c.queued(calls); };
        LeapingClock leaping(c.leapMs);
        TermiosConnector held(dir / "ttyS", dir / "lock", leaping, driver);
        auto port = held.Connect(1);
        const int64_t start = leaping.MonotonicMs();
        try {
            port->Flush();
            EXPECT_FALSE(c.stalls) << "a queue past the bound was waited for, " << calls << " looks";
        } catch (const CommunicationError& e) {
            EXPECT_TRUE(c.stalls) << e.what();
            EXPECT_EQ(e.Number, ETIMEDOUT) << e.what();
            EXPECT_LE(leaping.MonotonicMs() - start, OutputStallMs + 4 * c.leapMs) << "past the drain's bound";
        }
    }
}

// An interruption (a signal with a handler) is nothing seen: the port's
// waits go on, and input that comes later is read, never a port error.
TEST_F(SerialPortTest, AnInterruptedWaitOnTheLineWaitsOn) {
    auto port = connector.Connect(1);
    struct sigaction action {}, previous {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGUSR1, &action, &previous);
    const pthread_t self = ::pthread_self();
    std::atomic<bool> stop{false};
    std::thread interrupter([&] {
        while (!stop) {
            ::pthread_kill(self, SIGUSR1);
            ::usleep(7000);
        }
    });
    for (const bool packet : {false, true}) {
        SCOPED_TRACE(packet ? "RecvPacket" : "CanRead");
        std::thread writer([&] {
            ::usleep(150000);
            pty.Write("k");
        });
        if (packet) {
            EXPECT_EQ(port->RecvPacket(5000), "k");
        } else {
            EXPECT_TRUE(port->CanRead(5000));
            EXPECT_EQ(port->RecvPacket(100), "k");
        }
        writer.join();
    }
    stop = true;
    interrupter.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace
