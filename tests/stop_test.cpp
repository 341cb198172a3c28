// One way to stop, seen from outside: the real executable on a
// pseudo-terminal. A stopping signal ends any wait at once (for the server,
// for the terminal, for output that a reader does not take), and an error
// ends the service as a stop does, lock file and all.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "core/files.h"
#include "loopback_server.h"
#include "notify_socket.h"
#include "pty.h"
#include "report/event_words.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "terminal/lock_file.h"
#include "terminal_frames.h"

namespace {

class StopProcess : public ::testing::Test {
protected:
    StopProcess() : dir(false) {}
    ~StopProcess() override { ++generation; }

    // The service, or argv that runs it with env added.
    void Start(PtyPair& line, const std::string& fast, const std::vector<std::string>& argv = {},
               const std::vector<std::string>& env = {}) {
        ::unlink((dir / "ttyS1").c_str());
        if (::symlink(line.SlavePath().c_str(), (dir / "ttyS1").c_str()) != 0) throw std::runtime_error("symlink");
        WriteFile(dir / "terminal.cfg", "[Port]\n2\n[WWWserver]\n" + server.Url("/tarvenikplus/") +
                                            "\n[HTTPhost]\nlocalhost\n[FAST]\n" + fast + "\n");
        asked = server.Targets().size();
        service = argv.empty() ? std::make_unique<ChildProcess>(TARVENIK_LOCAL_EXECUTABLE, dir.Path())
                               : std::make_unique<ChildProcess>(argv, dir.Path(), env);
        ASSERT_EQ(line.ReadDisplay(5000).substr(0, 13), "Tarvenik Plus") << service->Err();
    }
    // Whether the server got a request since Start within timeoutMs.
    bool Asked(int timeoutMs = 5000) {
        for (int waited = 0; server.Targets().size() <= asked && waited < timeoutMs; waited += 20) ::usleep(20000);
        return server.Targets().size() > asked;
    }

    PtyPair pty;
    TempDir dir;
    std::unique_ptr<ChildProcess> service;
    size_t asked = 0;  // requests before Start
    // A server that answers only once the test moves on (or after 20 s).
    std::atomic<int> generation{0};
    LoopbackServer server{[this](const std::string&) {
        const int mine = generation;
        for (int waited = 0; generation == mine && waited < 20000; waited += 10) ::usleep(10000);
        return LoopbackServer::Reply(200, "--OK--\n");
    }};
};

// Each wait ends at once, where without the stop it would go on for
// seconds (the server stalls for 20 s, an online reply is waited for a
// second at a time, a frame's collection gives up after two to three
// seconds): the stop ends the process within a pass.
TEST_F(StopProcess, AStopEndsAWaitForTheServerOrTheTerminalAtOnce) {
    const struct {
        const char* wait;
        const char* fast;
        std::string input;  // what the terminal sends
        size_t requests;    // that the wait began with
        int settleMs;       // then, until the stop
    } cases[] = {
        {"an online event's reply", "0", ChipFrame("abcdefghijklmn"), 1, 300},
        {"a FAST send under way", "1", ChipFrame("abcdefghijklmn"), 1, 300},
        // The marker and three bytes: collection has begun a second later.
        {"the rest of a frame", "0", "Z\x01\x02\x03", 0, 1000},
    };
    for (const int signal : {SIGTERM, SIGINT}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(sigabbrev_np(signal)) + " in a wait for " + c.wait);
            for (const std::string& n : ListFiles(dir.Path()))
                if (n.ends_with(".dat") || n == "send.tmp") ::unlink((dir / n).c_str());
            Start(pty, c.fast);
            if (HasFatalFailure()) return;
            pty.Write(c.input);
            if (c.requests > 0) {
                ASSERT_TRUE(Asked());
            }
            ::usleep(static_cast<useconds_t>(c.settleMs) * 1000);
            ASSERT_EQ(server.Targets().size(), asked + c.requests) << "not in the wait";
            const auto sent = std::chrono::steady_clock::now();
            service->Signal(signal);
            EXPECT_EQ(service->Wait(1000), StatusAfterStop(signal)) << "the wait went on";
            // Within a pass (200 ms), with room for a loaded machine.
            EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(500));
            EXPECT_FALSE(EntryExists(dir / "LCK..ttyS1"));
            // The part of a frame that came is named as such.
            if (c.requests == 0) {
                EXPECT_NE(service->Err().find("stopping: a frame from the terminal was cut short (3 of 16 bytes came)"),
                          std::string::npos)
                    << service->Err();
            }
            if (std::string(c.fast) == "1") {
                std::vector<std::string> queued;
                for (const std::string& n : ListFiles(dir.Path()))
                    if (n.ends_with(".dat") || n == "send.tmp") queued.push_back(n);
                EXPECT_EQ(queued, std::vector<std::string>{"send.tmp"}) << "the event waits in its one file";
            }
            service.reset();
            ++generation;
            pty.Read(4096, 100);
        }
    }
}

// A FIFO in the working directory that this process holds open and never
// reads, filled up, so that the next write to it waits for ever.
struct StalledFifo {
    explicit StalledFifo(const std::string& path) {
        ::unlink(path.c_str());
        if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
        fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("open fifo");
        const std::string block(4096, 'x');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
    }
    ~StalledFifo() { ::close(fd); }
    // As JOURNAL_STREAM names a stream.
    std::string StreamName() const {
        struct stat st;
        ::fstat(fd, &st);
        return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    }
    int fd = -1;
};

// The line's output held (flow control stopped, as a wedged adapter holds
// it): every write the service makes to the terminal waits.
struct StalledLine {
    explicit StalledLine(const PtyPair& line) : fd(::open(line.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        if (fd < 0 || ::tcflow(fd, TCOOFF) != 0) throw std::runtime_error("tcflow");
    }
    ~StalledLine() {
        ::tcflow(fd, TCOON);
        ::close(fd);
    }
    int fd = -1;
};

enum class Stalled { Line, Output, Journal };

// The service with one of its outputs never read: the terminal's line, its
// standard output, or its journal stream (standard error). The stop
// signal, output included, ends it at once all the same.
class StalledOutput : public StopProcess {
protected:
    void StartStalled(PtyPair& line, Stalled what, const std::string& fast, std::vector<std::string> env = {}) {
        const std::string fifo = dir / "stalled";
        std::vector<std::string> argv;
        if (what == Stalled::Output) argv = {"/bin/sh", "-c", "exec \"$0\" >stalled", TARVENIK_LOCAL_EXECUTABLE};
        if (what == Stalled::Journal) argv = {"/bin/sh", "-c", "exec \"$0\" 2>stalled", TARVENIK_LOCAL_EXECUTABLE};
        if (what != Stalled::Line) {
            stalledFifo = std::make_unique<StalledFifo>(fifo);
            env.push_back("JOURNAL_STREAM=" + stalledFifo->StreamName());
        }
        Start(line, fast, argv, env);
        if (what == Stalled::Line) stalledLine = std::make_unique<StalledLine>(line);
    }
    std::unique_ptr<StalledFifo> stalledFifo;
    std::unique_ptr<StalledLine> stalledLine;
};

// Where the service waits in a write, a stop still ends it at once, its
// lock file gone: a chip's event has its answer, its console line and its
// journal lines to write, and the one it writes never goes.
TEST_F(StalledOutput, AStopEndsTheServiceWhateverOutputIsNeverRead) {
    const struct {
        const char* output;
        Stalled what;
    } cases[] = {
        {"the terminal's line", Stalled::Line},
        {"standard output", Stalled::Output},
        {"the journal stream", Stalled::Journal},
    };
    for (const int signal : {SIGTERM, SIGINT}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(sigabbrev_np(signal)) + " with " + c.output + " never read");
            PtyPair line;
            StartStalled(line, c.what, "1");
            if (HasFatalFailure()) return;
            line.Write(ChipFrame("abcdefghijklmn"));
            ::usleep(500000);
            const auto sent = std::chrono::steady_clock::now();
            service->Signal(signal);
            // The end gives what waits for output a moment; the bug waits for ever.
            EXPECT_EQ(service->Wait(5000), StatusAfterStop(signal)) << "the stop was not acted on";
            EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(5));
            EXPECT_FALSE(EntryExists(dir / "LCK..ttyS1"));
            service.reset();
            stalledLine.reset();
            stalledFifo.reset();
            ++generation;
        }
    }
}

// A journal that stops reading holds not the terminal: in FAST mode every
// key is still answered while the journal's lines wait or are dropped.
TEST_F(StalledOutput, InFastModeAStalledJournalHoldsNotTheKeypad) {
    StartStalled(pty, Stalled::Journal, "1");
    if (HasFatalFailure()) return;
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const std::string expected = i % 2 == 0 ? "Prichod" : "Odchod";
        pty.Write(KeyFrame(i % 2 == 0 ? 0x0A : 0x0B));
        EXPECT_EQ(pty.ReadDisplayStartingWith(expected, 3000).substr(0, expected.size()), expected)
            << "the key had no answer";
        pty.Write(ChipFrame(std::string(14, static_cast<char>('a' + i))));
        ::usleep(300000);
    }
    service->Signal(SIGTERM);
    EXPECT_EQ(service->Wait(5000), 128 + SIGTERM);
}

// A line that takes no byte for ten seconds is a port error: the service
// ends with its error and its lock file, and the unit starts it again,
// instead of waiting for the watchdog.
TEST_F(StalledOutput, ALineThatTakesNothingForTenSecondsIsAPortError) {
    StartStalled(pty, Stalled::Line, "0");
    if (HasFatalFailure()) return;
    pty.Write(KeyFrame(0x0A));
    EXPECT_EQ(service->Wait(20000), 1) << "the write waited on";
    EXPECT_EQ(service->Err().substr(0, 40), "CommunicationError: Communication error ") << service->Err();
    EXPECT_FALSE(EntryExists(dir / "LCK..ttyS1"));
}

// A chip read on a line that then takes no byte: the sending notice never
// goes and the port error ends the service, but the event is not lost
// without a word. A key first stops the idle clock, so that the notice is
// the first thing the held line refuses.
class HeldLineChip : public StalledOutput {
protected:
    void PresentOnAHeldLine(const std::string& fast) {
        Start(pty, fast);
        if (HasFatalFailure()) return;
        pty.Write(KeyFrame(0x0A));
        ASSERT_EQ(pty.ReadDisplayStartingWith("Prichod", 3000).substr(0, 7), "Prichod");
        stalledLine = std::make_unique<StalledLine>(pty);
        pty.Write(ChipFrame("abcdefghijklmn"));
        // Ten seconds of a held notice, then the end.
        ASSERT_EQ(service->Wait(60000), 1) << "the write waited on";
        EXPECT_NE(service->Err().find("CommunicationError: Communication error 110: "), std::string::npos) << service->Err();
        EXPECT_EQ(server.Targets().size(), asked) << "nothing was sent";
        EXPECT_FALSE(EntryExists(dir / "LCK..ttyS1"));
    }
    std::vector<std::string> QueueFiles() {
        std::vector<std::string> lines;
        for (const std::string& n : ListFiles(dir.Path()))
            if (n.ends_with(".dat")) lines.push_back(ReadFile(dir / n));
        return lines;
    }
};

TEST_F(HeldLineChip, InFastModeTheEventIsQueuedBeforeItsNoticeAndNamedAtTheEnd) {
    PresentOnAHeldLine("1");
    if (HasFatalFailure()) return;
    const std::vector<std::string> queued = QueueFiles();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_NE(queued[0].find("?karta=abcdefghijklmn&ibutton=mnklijghefcd&"), std::string::npos) << queued[0];
    EXPECT_NE(service->Out().find("  Cip: mnklijghefcd\n"), std::string::npos) << service->Out();
    EXPECT_NE(service->Err().find("stopping: the terminal did not show that the event "), std::string::npos) << service->Err();
    // Named by the identity that the queue tool shows for its file.
    EXPECT_NE(service->Err().find(" arrival, chip mnklijghefcd (karta abcdefghijklmn), id " + EventId(queued[0]) + " was taken"),
              std::string::npos)
        << service->Err();
}

TEST_F(HeldLineChip, OnlineTheEventIsNamedAtTheEnd) {
    PresentOnAHeldLine("0");
    if (HasFatalFailure()) return;
    EXPECT_EQ(QueueFiles().size(), 0u);
    EXPECT_TRUE(std::regex_search(service->Err(), std::regex(" arrival, chip mnklijghefcd \\(karta abcdefghijklmn\\), id "
                                                             "[0-9a-f]{10} was read from its chip and not sent")))
        << service->Err();
}

// A chip presented during an online wait is kept for after it; when the
// line then takes no byte of the first one's reply, the end names it.
TEST_F(HeldLineChip, AChipPresentedDuringAnOnlineWaitIsNamedWhenTheReplyCannotBeShown) {
    Start(pty, "0");
    if (HasFatalFailure()) return;
    pty.Write(ChipFrame("abcdefghijklmn"));
    ASSERT_TRUE(Asked());
    ASSERT_EQ(pty.ReadDisplayStartingWith("Posilam", 3000).substr(0, 7), "Posilam");
    pty.Write(ChipFrame("opqrstuvwxyz01"));
    stalledLine = std::make_unique<StalledLine>(pty);
    ++generation;  // the server answers the first chip
    ASSERT_EQ(service->Wait(60000), 1) << "the write waited on";
    EXPECT_EQ(server.Targets().size(), asked + 1) << "the second chip was not sent yet";
    EXPECT_NE(service->Err().find("stopping: the event "), std::string::npos) << service->Err();
    EXPECT_TRUE(std::regex_search(service->Err(), std::regex(" no kind chosen, chip 01yzwxuvstqr \\(karta opqrstuvwxyz01\\), id "
                                                             "[0-9a-f]{10} \\(a chip presented during an online wait\\) "
                                                             "was not sent: enter it by hand")))
        << service->Err();
    const std::string err = service->Err();
    EXPECT_EQ(err.find("stopping: "), err.rfind("stopping: ")) << "the first one has its answer: " << err;
}

// On a held line, a second chip presented while the first one's notice
// waits to be drawn is in the port when the port error ends the service:
// in FAST mode it is queued with its log line, online it is named.
TEST_F(HeldLineChip, ASecondChipPresentedWhileTheNoticeIsHeldIsKeptOrNamed) {
    for (const bool fast : {true, false}) {
        SCOPED_TRACE(fast ? "FAST" : "online");
        for (const std::string& n : ListFiles(dir.Path()))
            if (n.ends_with(".dat")) ::unlink((dir / n).c_str());
        Start(pty, fast ? "1" : "0");
        if (HasFatalFailure()) return;
        pty.Write(KeyFrame(0x0A));
        ASSERT_EQ(pty.ReadDisplayStartingWith("Prichod", 3000).substr(0, 7), "Prichod");
        stalledLine = std::make_unique<StalledLine>(pty);
        pty.Write(ChipFrame("abcdefghijklmn"));
        ::usleep(3000000);
        pty.Write(ChipFrame("opqrstuvwxyz01"));
        ASSERT_EQ(service->Wait(60000), 1) << "the write waited on";
        const std::string err = service->Err();
        if (fast) {
            std::vector<std::string> queued = QueueFiles();
            std::sort(queued.begin(), queued.end());
            ASSERT_EQ(queued.size(), 2u) << err;
            EXPECT_NE(queued[0].find("?karta=abcdefghijklmn&ibutton=mnklijghefcd&"), std::string::npos) << queued[0];
            EXPECT_NE(queued[0].find("&typ=1&"), std::string::npos) << queued[0];
            EXPECT_NE(queued[1].find("?karta=opqrstuvwxyz01&ibutton=01yzwxuvstqr&"), std::string::npos) << queued[1];
            EXPECT_NE(queued[1].find("&typ=-1&"), std::string::npos) << queued[1];
            EXPECT_NE(service->Out().find("  Cip: 01yzwxuvstqr\n"), std::string::npos) << service->Out();
            EXPECT_TRUE(std::regex_search(err, std::regex("stopping: the event [^\n]* no kind chosen, chip 01yzwxuvstqr "
                                                          "\\(karta opqrstuvwxyz01\\), id [0-9a-f]{10} was read from its "
                                                          "chip at the stop and is queued")))
                << err;
        } else {
            EXPECT_EQ(QueueFiles().size(), 0u);
            EXPECT_TRUE(std::regex_search(err, std::regex(" no kind chosen, chip 01yzwxuvstqr \\(karta opqrstuvwxyz01\\), "
                                                          "id [0-9a-f]{10} was read from its chip and not sent: enter it by hand")))
                << err;
        }
        EXPECT_EQ(server.Targets().size(), asked) << "nothing was sent";
        service.reset();
        stalledLine.reset();
        pty.Read(4096, 100);
    }
}

// Chips presented while an online request hangs are in the port when a
// stop comes: each one is named at the end, in order, beside the online
// event, whichever signal stops the service.
TEST_F(StopProcess, ChipsPresentedDuringAnOnlineWaitAreNamedAtAStop) {
    const std::vector<std::string> chips = {"opqrstuvwxyz01", "ABCDEFGHIJKLMN", "0123456789abcd"};
    for (const int signal : {SIGTERM, SIGINT, SIGQUIT, SIGHUP}) {
        SCOPED_TRACE(sigabbrev_np(signal));
        Start(pty, "0");
        if (HasFatalFailure()) return;
        pty.Write(ChipFrame("abcdefghijklmn"));
        ASSERT_TRUE(Asked());
        for (const std::string& chip : chips) {
            pty.Write(ChipFrame(chip));
            ::usleep(100000);
        }
        service->Signal(signal);
        EXPECT_EQ(service->Wait(5000), StatusAfterStop(signal));
        const std::string err = service->Err();
        EXPECT_NE(err.find("stopping: the online event "), std::string::npos) << err;
        size_t at = 0;
        for (const std::string& chip : chips) {
            std::string card;
            for (int position = 14; position >= 4; position -= 2) card += chip.substr(position - 2, 2);
            const size_t named = err.find(" no kind chosen, chip " + card + " (karta " + chip + "), id ", at);
            ASSERT_NE(named, std::string::npos) << chip << " not named in order: " << err;
            EXPECT_NE(err.find("was read from its chip and not sent: enter it by hand", named), std::string::npos);
            at = named;
        }
        EXPECT_EQ(server.Targets().size(), asked + 1) << "only the online event was sent";
        service.reset();
        ++generation;
        pty.Read(4096, 100);
    }
}

// A stop while the reading after an online wait waits for the rest of a
// frame: the whole chips it read before are named, and the part too.
TEST_F(StopProcess, AStopWhileTheRestOfAFrameIsAwaitedNamesWhatWasRead) {
    Start(pty, "0");
    if (HasFatalFailure()) return;
    pty.Write(ChipFrame("abcdefghijklmn"));
    ASSERT_TRUE(Asked());
    pty.Write(ChipFrame("opqrstuvwxyz01") + ChipFrame("ABCDEFGHIJKLMN").substr(0, 9));
    ::usleep(200000);
    ++generation;  // the server answers the first chip; its rest never comes
    ::usleep(700000);
    service->Signal(SIGTERM);
    EXPECT_EQ(service->Wait(5000), StatusAfterStop(SIGTERM));
    const std::string err = service->Err();
    EXPECT_NE(err.find(" no kind chosen, chip 01yzwxuvstqr (karta opqrstuvwxyz01), id "), std::string::npos) << err;
    EXPECT_NE(err.find("stopping: a frame from the terminal was cut short (8 of 16 bytes came)"), std::string::npos) << err;
    EXPECT_EQ(server.Targets().size(), asked + 1) << "only the first chip was sent";
}

// A chip whose frame came just before a stop, while it is still being
// collected and no line names it yet: in FAST mode it is queued, with its
// log line, for the next start to send; online it is named.
TEST_F(StopProcess, AChipJustBeforeAStopIsQueuedOrNamed) {
    for (const bool fast : {true, false}) {
        for (const int delayMs : {0, 100, 250}) {
            SCOPED_TRACE(std::string(fast ? "FAST" : "online") + ", the stop " + std::to_string(delayMs) + " ms after");
            for (const std::string& n : ListFiles(dir.Path()))
                if (n.ends_with(".dat") || n == "send.tmp") ::unlink((dir / n).c_str());
            Start(pty, fast ? "1" : "0");
            if (HasFatalFailure()) return;
            // The server is not reachable before the stop: an event sent is seen.
            pty.Write(KeyFrame(0x0A));
            ASSERT_EQ(pty.ReadDisplayStartingWith("Prichod", 3000).substr(0, 7), "Prichod");
            pty.Write(ChipFrame("abcdefghijklmn"));
            ::usleep(static_cast<useconds_t>(delayMs) * 1000);
            service->Signal(SIGTERM);
            EXPECT_EQ(service->Wait(5000), StatusAfterStop(SIGTERM));
            const std::string err = service->Err(), out = service->Out();
            const bool sent = server.Targets().size() > asked;
            std::vector<std::string> queued;
            for (const std::string& n : ListFiles(dir.Path()))
                if (n.ends_with(".dat") || n == "send.tmp") queued.push_back(ReadFile(dir / n));
            if (fast) {
                ASSERT_EQ(queued.size(), 1u) << err;
                EXPECT_NE(queued[0].find("?karta=abcdefghijklmn&ibutton=mnklijghefcd&"), std::string::npos) << queued[0];
                EXPECT_NE(queued[0].find("&typ=1&"), std::string::npos) << queued[0];
                EXPECT_NE(out.find("  Cip: mnklijghefcd\n"), std::string::npos) << out;
            } else {
                EXPECT_EQ(queued.size(), 0u);
                // Named as read and not sent, or as the online event under way.
                EXPECT_NE(err.find(sent ? "stopping: the online event " : " was read from its chip and not sent"),
                          std::string::npos)
                    << err;
                EXPECT_NE(err.find(" arrival, chip mnklijghefcd (karta abcdefghijklmn)"), std::string::npos) << err;
            }
            service.reset();
            ++generation;
            pty.Read(4096, 100);
        }
    }
}

// Whether pid has not ended yet (a zombie has: it waits to be reaped).
bool StillRunning(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// A second stop while the end waits for its output to go does not cut the
// end short: the end still says why it ended. The second stop goes once
// the end has begun (STOPPING=1) and counts when the service had not ended
// by then; the end waits half a second at most, which a loaded machine may
// let pass first, and then it is tried again.
TEST_F(StalledOutput, ASecondStopDoesNotCutTheEndShort) {
    bool landed = false;
    for (int attempt = 0; attempt < 3 && !landed; ++attempt) {
        SCOPED_TRACE(attempt);
        NotifySocket notify(dir / "notify");
        StartStalled(pty, Stalled::Output, "1", {"NOTIFY_SOCKET=" + notify.Path()});
        if (HasFatalFailure()) return;
        pty.Write(ChipFrame("abcdefghijklmn"));
        // Its log line waits for standard output.
        ASSERT_EQ(pty.ReadDisplayStartingWith("Posilam", 5000).substr(0, 7), "Posilam");
        service->Signal(SIGINT);
        bool stopping = false;
        for (int looks = 0; looks < 500 && !stopping; ++looks)
            for (const std::string& m : notify.Receive(20)) stopping = stopping || m == "STOPPING=1";
        ASSERT_TRUE(stopping) << "the end did not begin";
        service->Signal(SIGINT);
        landed = StillRunning(service->Pid());
        EXPECT_EQ(service->Wait(5000), 1) << "the second stop ended the end";
        EXPECT_EQ(service->Err(), "Interrupted: SIGINT received\n");
        EXPECT_FALSE(EntryExists(dir / "LCK..ttyS1"));
        service.reset();
        stalledFifo.reset();
        ++generation;
        pty.Read(4096, 100);
    }
    EXPECT_TRUE(landed) << "the end was over before each second stop";
}

// The terminal's line hangs up: the service ends with its error, and its
// lock file goes, so that no pid that a later process may get stays named
// in it while the unit restarts the service.
TEST_F(StopProcess, AnErrorExitRemovesTheLockFile) {
    auto line = std::make_unique<PtyPair>();
    Start(*line, "0");
    if (HasFatalFailure()) return;
    EXPECT_EQ(ReadFile(dir / "LCK..ttyS1"), LockFileContent(service->Pid()));
    line.reset();
    EXPECT_EQ(service->Wait(5000), 1);
    EXPECT_EQ(service->Err().substr(0, 40), "CommunicationError: Communication error ") << service->Err();
    EXPECT_FALSE(EntryExists(dir / "LCK..ttyS1")) << "the lock file outlived the service";
}

// A FIFO as send.tmp where that name refuses renames (a bind mount on it:
// the rename says EBUSY, as a directory that refuses renames would refuse
// it): the entry is opened without blocking, found to be no regular file and
// passed over, the other entries are sent, and a stop ends the service at
// once, where an open of the FIFO would have held it (and the stop) for ever.
TEST_F(StopProcess, AFifoUnderAQueueNameHoldsNeitherTheQueueNorAStop) {
    if (::geteuid() != 0) GTEST_SKIP() << "a bind mount needs root";
    WriteFile(dir / "1.dat", "http://localhost/tarvenikplus/zapiszterm.php?karta=abcdefghijklmn&ibutton=mnklijghefcd"
                             "&typ=1&kod=-1&typpr=-1&termcas=2024-05-07%2009:10:10\n");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    WriteFile(dir / "send.tmp", "");
    ASSERT_EQ(::mount((dir / "pipe").c_str(), (dir / "send.tmp").c_str(), nullptr, MS_BIND, nullptr), 0);
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{dir / "send.tmp"};
    Start(pty, "1");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Asked()) << "the queue stopped at the FIFO";
    EXPECT_NE(server.Targets().back().find("karta=abcdefghijklmn"), std::string::npos);
    const auto sent = std::chrono::steady_clock::now();
    service->Signal(SIGTERM);
    EXPECT_EQ(service->Wait(5000), StatusAfterStop(SIGTERM)) << "the stop was not acted on";
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    EXPECT_LT(took, std::chrono::milliseconds(1000));
    RecordProperty("stop_ms", static_cast<int>(took.count()));
    std::printf("stop with a FIFO as send.tmp: %lld ms\n", static_cast<long long>(took.count()));
    EXPECT_TRUE(EntryExists(dir / "send.tmp")) << "the FIFO was moved, not opened";
}

}  // namespace
