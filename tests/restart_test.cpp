// FAST mode under stops at random moments, by SIGKILL and by the stopping
// signals (SIGTERM, SIGHUP, SIGINT): the real executable on a pseudo-terminal, a loopback server that
// stalls in some sends and fails others, restarts after every stop. Every
// event that was queued reaches the server at least once; after a stopping
// signal, every event whose log line came out.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <unistd.h>

#include "core/files.h"
#include "core/work_lock.h"
#include "loopback_server.h"
#include "support/process.h"
#include "pty.h"
#include "support/temp_dir.h"
#include "support/world.h"
#include "terminal/reception.h"

namespace {

std::string CardTextOf(const std::string& chip) {
    std::array<uint8_t, 17> frame{};
    for (int i = 0; i < 14; ++i) frame[i + 1] = static_cast<uint8_t>(chip[i]);
    return DecodeChipFrame(frame).CardText;
}

// The karta values of the events in the working directory's files.
std::set<std::string> QueuedChips(const std::string& dir) {
    std::set<std::string> chips;
    for (const std::string& name : ListFiles(dir)) {
        if (name != "send.tmp" && (name.size() < 4 || name.substr(name.size() - 4) != ".dat")) continue;
        std::string line;
        try {
            line = ReadFile(dir + "/" + name);
        } catch (const std::runtime_error&) {
            continue;  // sent and gone since the listing: the service runs on
        }
        size_t at = line.find("karta=");
        if (at != std::string::npos) chips.insert(line.substr(at + 6, 14));
    }
    return chips;
}

class StopAndRestart : public ::testing::TestWithParam<int> {};

TEST_P(StopAndRestart, StopsAtRandomMomentsLoseNoQueuedEvent) {
    const int signal = GetParam();
    const char* given = std::getenv("TARVENIK_SOAK_SEED");
    const unsigned seed = given ? static_cast<unsigned>(std::atol(given)) : std::random_device{}();
    RecordProperty("seed", std::to_string(seed));
    std::mt19937 random(seed);
    std::mutex m;
    std::multiset<std::string> received;
    std::mt19937 serverRandom(seed + 1);
    bool failSome = true;
    // A server that takes its time (so that stops fall into sends too),
    // stalls for seconds in one send in eight, and fails three in ten.
    LoopbackServer server([&](const std::string& request) -> std::optional<std::string> {
        int delayMs;
        bool fail;
        {
            std::lock_guard<std::mutex> lock(m);
            delayMs = static_cast<int>(serverRandom() % 150);
            if (serverRandom() % 8 == 0) delayMs = 1000 + static_cast<int>(serverRandom() % 2000);
            fail = failSome && serverRandom() % 10 < 3;
            size_t at = request.find("karta=");
            if (!fail && at != std::string::npos) received.insert(request.substr(at + 6, 14));
        }
        ::usleep(static_cast<useconds_t>(delayMs) * 1000);
        if (fail) return delayMs % 2 ? std::nullopt : std::optional<std::string>(LoopbackServer::Reply(503, "busy"));
        return LoopbackServer::Reply(200, "--OK--\n");
    });

    PtyPair pty;
    TempDir dir(false);
    ASSERT_EQ(::symlink(pty.SlavePath().c_str(), (dir / "ttyS1").c_str()), 0);
    WriteFile(dir / "terminal.cfg", "[Port]\n2\n[WWWserver]\n" + server.Url("/tarvenikplus/") +
                                        "\n[HTTPhost]\nlocalhost\n[FAST]\n1\n");

    std::vector<std::string> runOutputs;
    std::vector<bool> runStopped;
    std::set<std::string> seenInFiles;
    int stops = 0;
    const int events = 30;
    auto service = std::make_unique<ChildProcess>(TARVENIK_LOCAL_EXECUTABLE, dir.Path());
    ASSERT_EQ(pty.ReadDisplay(5000).substr(0, 13), "Tarvenik Plus");
    for (int e = 0; e < events; ++e) {
        char chip[15];
        std::snprintf(chip, sizeof chip, "E%013d", e);
        pty.Write(ChipFrame(chip));
        ::usleep(static_cast<useconds_t>(600000 + random() % 300000));
        if (random() % 4 == 0 || (e == events / 2 && stops == 0)) {
            ::usleep(static_cast<useconds_t>(random() % 250000));
            service->Signal(signal);
            EXPECT_EQ(service->Wait(5000), StatusAfterStop(signal)) << "the stop did not end it at once";
            ++stops;
            runOutputs.push_back(service->Out());
            runStopped.push_back(true);
            for (const auto& c : QueuedChips(dir.Path())) seenInFiles.insert(c);
            service = std::make_unique<ChildProcess>(TARVENIK_LOCAL_EXECUTABLE, dir.Path());
            ::usleep(300000);
        }
    }
    // Let the queue drain with every send confirmed.
    {
        std::lock_guard<std::mutex> lock(m);
        failSome = false;
    }
    // The backlog after the failures goes at the pace, which starts at one
    // send in about 3 s.
    for (int i = 0; i < 1200 && !QueuedChips(dir.Path()).empty(); ++i) ::usleep(100000);
    ::usleep(500000);
    service->Signal(SIGINT);
    EXPECT_EQ(service->Wait(5000), 1) << "the last run was still alive";
    runOutputs.push_back(service->Out());
    runStopped.push_back(false);

    // Events the service completed: its log line names the chip's text.
    std::map<std::string, std::string> chipOfCard;
    for (int e = 0; e < events; ++e) {
        char chip[15];
        std::snprintf(chip, sizeof chip, "E%013d", e);
        chipOfCard[CardTextOf(chip)] = chip;
    }
    std::set<std::string> logged, lastLineOfStoppedRun;
    for (size_t r = 0; r < runOutputs.size(); ++r) {
        std::istringstream lines(runOutputs[r]);
        std::string line, last;
        while (std::getline(lines, line)) {
            size_t at = line.find("  Cip: ");
            if (at == std::string::npos) continue;
            last = chipOfCard[line.substr(at + 7)];
            logged.insert(last);
        }
        if (runStopped[r] && !last.empty()) lastLineOfStoppedRun.insert(last);
    }
    std::lock_guard<std::mutex> lock(m);
    int losses = 0, unqueued = 0;
    for (const std::string& chip : logged) {
        if (received.count(chip)) continue;
        // Killed between its log line and its queue file: it never was queued.
        // A stopping signal waits until the queue file has its name.
        if (signal == SIGKILL && lastLineOfStoppedRun.count(chip) && !seenInFiles.count(chip)) {
            ++unqueued;
            continue;
        }
        ++losses;
        ADD_FAILURE() << "lost: " << chip;
    }
    int duplicates = 0;
    for (const std::string& chip : logged) duplicates += received.count(chip) > 1 ? static_cast<int>(received.count(chip)) - 1 : 0;
    std::cout << "stop-and-restart by " << strsignal(signal) << ": seed " << seed << ", stops " << stops << ", events presented " << events
              << ", queued " << logged.size() - unqueued << ", received " << received.size() << " (duplicates "
              << duplicates << "), killed before queueing " << unqueued << ", losses " << losses << "\n";
    RecordProperty("stops", stops);
    RecordProperty("losses", losses);
    EXPECT_EQ(losses, 0);
    EXPECT_GT(stops, 0);
    EXPECT_GE(logged.size(), static_cast<size_t>(events / 2)) << "most events reached a running service";
    EXPECT_TRUE(QueuedChips(dir.Path()).empty()) << "the queue drained";
}

INSTANTIATE_TEST_SUITE_P(Signals, StopAndRestart, ::testing::Values(SIGKILL, SIGTERM, SIGHUP, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) { return std::string(sigabbrev_np(info.param)); });

// A second service started in a directory that one works in (terminal.cfg
// edited to another port meanwhile) is refused before it touches anything
// there, once its wait for the directory is over, naming the directory and
// the first one's pid, with status 78 (the unit ends failed: a person must
// mend it); the first loses nothing, and once it has ended the second one
// starts.
TEST(OneServiceToADirectory, ASecondOneIsRefusedAndTheFirstLosesNothing) {
    std::mutex m;
    std::vector<std::string> received;
    LoopbackServer server([&](const std::string& request) -> std::optional<std::string> {
        std::lock_guard<std::mutex> lock(m);
        const size_t at = request.find("karta=");
        if (at != std::string::npos) received.push_back(request.substr(at + 6, 14));
        return LoopbackServer::Reply(200, "--OK--\n");
    });
    PtyPair first, second;
    TempDir dir(false);
    ASSERT_EQ(::symlink(first.SlavePath().c_str(), (dir / "ttyS1").c_str()), 0);
    ASSERT_EQ(::symlink(second.SlavePath().c_str(), (dir / "ttyS2").c_str()), 0);
    auto configure = [&](const std::string& port) {
        WriteFile(dir / "terminal.cfg", "[Port]\n" + port + "\n[WWWserver]\n" + server.Url("/tarvenikplus/") +
                                            "\n[HTTPhost]\nlocalhost\n[FAST]\n1\n");
    };
    auto files = [&] {
        std::vector<std::string> names;
        for (const std::string& n : ListFiles(dir.Path()))
            if (!n.starts_with(".std")) names.push_back(n);
        return names;
    };
    configure("2");
    auto a = std::make_unique<ChildProcess>(TARVENIK_LOCAL_EXECUTABLE, dir.Path());
    ASSERT_EQ(first.ReadDisplay(5000).substr(0, 13), "Tarvenik Plus");
    configure("3");
    const std::vector<std::string> before = files();
    const auto started = std::chrono::steady_clock::now();
    const ProcessResult b = RunProcess(TARVENIK_LOCAL_EXECUTABLE, dir.Path(), 30000);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(WorkLockWaitMs)) << "it waited";
    EXPECT_EQ(b.ExitCode, 78) << "a person must mend it: no restarts for ever";
    EXPECT_EQ(b.Err, "DirectoryInUse: " + std::filesystem::canonical(dir.Path()).string() +
                         ": another service works in this directory (pid " + std::to_string(a->Pid()) +
                         "), still after 5 s; one directory takes one service\n");
    EXPECT_EQ(files(), before) << "nothing touched, not even the second port's lock file";
    EXPECT_EQ(second.Read(4096, 200), "") << "its terminal not opened";
    first.Write(ChipFrame("abcdefghijklmn"));
    for (int i = 0; i < 250; ++i) {
        {
            std::lock_guard<std::mutex> lock(m);
            if (!received.empty()) break;
        }
        ::usleep(20000);
    }
    {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(received, std::vector<std::string>{"abcdefghijklmn"}) << "the first one's event went";
    }
    a->Signal(SIGTERM);
    EXPECT_EQ(a->Wait(5000), 128 + SIGTERM);
    a.reset();
    ChildProcess c(TARVENIK_LOCAL_EXECUTABLE, dir.Path());
    EXPECT_EQ(second.ReadDisplay(5000).substr(0, 13), "Tarvenik Plus") << "the directory is free again";
    c.Signal(SIGTERM);
    EXPECT_EQ(c.Wait(5000), 128 + SIGTERM);
}

// A stop while an online event waits for the server's answer names the
// event on standard error (its log line is out; the server may have
// recorded it or not), for a supervisor's SIGTERM as for SIGINT.
TEST(OnlineEventAtAStop, IsNamed) {
    // Each round's request is answered only once the round is over.
    std::atomic<int> round{0};
    LoopbackServer server([&](const std::string&) -> std::optional<std::string> {
        const int mine = round;
        for (int i = 0; i < 1000 && round == mine; ++i) ::usleep(10000);
        return LoopbackServer::Reply(200, "--OK--\n");
    });
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sigabbrev_np(signal));
        PtyPair pty;
        TempDir dir(false);
        ASSERT_EQ(::symlink(pty.SlavePath().c_str(), (dir / "ttyS1").c_str()), 0);
        WriteFile(dir / "terminal.cfg", "[Port]\n2\n[WWWserver]\n" + server.Url("/tarvenikplus/") +
                                            "\n[HTTPhost]\nlocalhost\n[FAST]\n0\n");
        ChildProcess service(TARVENIK_LOCAL_EXECUTABLE, dir.Path());
        ASSERT_EQ(pty.ReadDisplay(5000).substr(0, 13), "Tarvenik Plus");
        const size_t asked = server.Targets().size();
        pty.Write(ChipFrame("abcdefghijklmn"));
        for (int i = 0; i < 250 && server.Targets().size() == asked; ++i) ::usleep(20000);
        ASSERT_EQ(server.Targets().size(), asked + 1);
        ::usleep(200000);
        service.Signal(signal);
        EXPECT_EQ(service.Wait(5000), StatusAfterStop(signal));
        const std::string err = service.Err();
        const std::string named = "stopping: the online event ";
        const size_t at = err.find(named);
        ASSERT_NE(at, std::string::npos) << err;
        const std::string line = err.substr(at, err.find('\n', at) - at);
        EXPECT_NE(line.find(", chip mnklijghefcd (karta "), std::string::npos) << line;
        EXPECT_TRUE(std::regex_search(line, std::regex("\\), id [0-9a-f]{10} got no answer: the server may have it or not")))
            << line;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), signal == SIGTERM ? 1 : 2) << err;
        ++round;
    }
}

}  // namespace
