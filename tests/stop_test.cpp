// One way to stop, seen from outside: the real executable on a
// pseudo-terminal. A stopping signal ends a wait for the server or for the
// terminal at once, and an error ends the service as a stop does, lock file
// and all.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <unistd.h>

#include "core/files.h"
#include "loopback_server.h"
#include "pty.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "terminal/lock_file.h"
#include "terminal_frames.h"

namespace {

class StopProcess : public ::testing::Test {
protected:
    StopProcess() : dir(false) {}
    ~StopProcess() override { ++generation; }

    void Start(PtyPair& line, const std::string& fast) {
        ::unlink((dir / "ttyS1").c_str());
        if (::symlink(line.SlavePath().c_str(), (dir / "ttyS1").c_str()) != 0) throw std::runtime_error("symlink");
        WriteFile(dir / "terminal.cfg", "[Port]\n2\n[WWWserver]\n" + server.Url("/tarvenikplus/") +
                                            "\n[HTTPhost]\nlocalhost\n[FAST]\n" + fast + "\n");
        asked = server.Targets().size();
        service = std::make_unique<ChildProcess>(TARVENIK_LOCAL_EXECUTABLE, dir.Path());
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

}  // namespace
