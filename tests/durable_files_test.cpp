// Files that a stop, a full disk or a power cut cannot break: written whole
// under a temporary name, synced before they count, read only as far as used.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <sys/wait.h>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <regex>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/errors.h"
#include "core/files.h"
#include "loopback_server.h"
#include "pty.h"
#include "support/process.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"
#include "support/world.h"
#include "terminal/reception.h"

namespace {

bool IsQueueName(const std::string& name) {
    return name == "send.tmp" || (name.size() >= 4 && name.compare(name.size() - 4, 4, ".dat") == 0);
}

// A disk that runs full: a small tmpfs mounted on the working directory when
// the test may mount one, else a file size limit that fails writes half-way.
class FullDisk {
public:
    ~FullDisk() { Free(); }
    void Fill() {
        if (disk_.Mounted()) return disk_.Fill();
        ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit small = saved_;
        small.rlim_cur = 128;  // above the console's few lines, below one queue line
        ::setrlimit(RLIMIT_FSIZE, &small);
        limited_ = true;
    }
    void Free() {
        if (disk_.Mounted()) disk_.Free();
        if (limited_) ::setrlimit(RLIMIT_FSIZE, &saved_);
        limited_ = false;
    }
    std::string Reason() const { return disk_.Mounted() ? "No space left on device" : "File too large"; }
    static std::vector<std::string> Files() { return SmallDisk::Files(); }

private:
    SmallDisk disk_;
    bool limited_ = false;
    rlimit saved_{};
};

const std::string Chip = "abcdefghijklmn";

TEST(DurableFiles, AWriteThatFailsHalfWayLeavesNoFileUnderAQueueName) {
    World w("2024-05-07 09:10:10");
    FullDisk disk;
    w.ConfigureFast();
    w.StartService();
    w.RunFor(6000);

    // The chip's queue file cannot be written: nothing half-written waits
    // to block the queue once space is back, and the event is held.
    disk.Fill();
    w.PresentChip(Chip);
    w.RunFor(1000);
    EXPECT_EQ(FullDisk::Files(), std::vector<std::string>{});
    EXPECT_EQ(w.service->held.Events.size(), 1u);

    // A waiting event whose line must be rewritten as its URL when the disk
    // is full: taken by a rename, it keeps its one name and its line, and
    // goes out rebuilt all the same.
    disk.Free();
    w.Restart();
    WriteFile("1.dat", "?karta=waiting\n");
    w.State().FrameError = 1;  // no send yet
    w.RunPasses(1);
    disk.Fill();
    w.State().FrameError = 0;
    const size_t sent = w.Urls().size();
    w.RunPasses(1);
    ASSERT_EQ(w.Urls().size(), sent + 1);
    EXPECT_EQ(w.Urls().back(), "http://localhost/tarvenikplus/zapiszterm.php?karta=waiting&terfast=1");
    EXPECT_EQ(FullDisk::Files().size(), 1u);
    EXPECT_TRUE(FullDisk::Files()[0].starts_with("err"));
    EXPECT_EQ(ReadFile(FullDisk::Files()[0]), "?karta=waiting\n");

    disk.Free();
    w.server.Answer = [](const std::string&) { return std::string("--OK--\n"); };
    w.Restart();
    w.RunPasses(2);
    EXPECT_NE(w.Urls().back().find("karta=waiting"), std::string::npos);
    EXPECT_EQ(FullDisk::Files(), std::vector<std::string>{});
}

// A reply that fills the disk leaves no get.tmp that keeps every later
// start from writing send.tmp.
TEST(DurableFiles, APartialReplyFileDoesNotStopTheNextSend) {
    World w("2024-05-07 09:10:10");
    w.ConfigureFast();
    WriteFile("get.tmp", std::string(100000, 'x'));
    WriteFile("1.dat", "?karta=a\n");
    w.server.Answer = [](const std::string&) {
        EXPECT_FALSE(EntryExists("get.tmp")) << "removed before send.tmp was written";
        return std::string("--OK--\n");
    };
    w.StartService();
    w.RunPasses(1);
    EXPECT_EQ(w.Urls().size(), 1u);
    EXPECT_EQ(ListFiles(), std::vector<std::string>{"terminal.cfg"});
}

TEST(DurableFiles, WhatAStopLeftUnderTemporaryNamesGoesAtStart) {
    World w("2024-05-07 09:10:10");
    w.ConfigureFast();
    const std::string dead = std::string(TemporaryPrefix) + "999999999-1";
    const std::string live = std::string(TemporaryPrefix) + "1-1";  // init's: a live process
    WriteFile(dead, "http://x/zapiszterm.php?kar");
    WriteFile(live, "being written");
    w.StartService();
    EXPECT_FALSE(EntryExists(dead));
    EXPECT_TRUE(EntryExists(live)) << "a running process's file is left to it";
    w.RunPasses(3);
    EXPECT_TRUE(w.server.Requests.empty()) << "no temporary file is taken for an event";
}

// A restart in a container gets the same pid again: temporary names of this
// pid that an earlier process left are passed over, by the write check and
// by every new file.
TEST(DurableFiles, TemporaryNamesTakenByAnEarlierProcessOfThisPidArePassedOver) {
    TempDir dir;
    const std::string used = TemporaryNameBeside("x");
    const long last = std::stol(used.substr(used.rfind('-') + 1));
    std::vector<std::string> leftovers;
    for (long n = last + 1; n <= last + 5; ++n) {
        leftovers.push_back(std::string(TemporaryPrefix) + std::to_string(::getpid()) + "-" + std::to_string(n));
        WriteFile(leftovers.back(), "left by an earlier process");
    }
    EXPECT_NO_THROW(CheckWritableDirectory());
    for (long n = last + 6; n <= last + 8; ++n)
        WriteFile(std::string(TemporaryPrefix) + std::to_string(::getpid()) + "-" + std::to_string(n), "and more");
    EXPECT_TRUE(CreateNewFile("1.dat", "?karta=a\n", true));
    EXPECT_EQ(ReadFile("1.dat"), "?karta=a\n");
    for (const std::string& n : leftovers) EXPECT_EQ(ReadFile(n), "left by an earlier process") << n;
    EXPECT_EQ(ListFiles().size(), 1u + 8u) << "nothing of its own is left";
}

// Only the first line is read, and at most 64 KiB of it.
TEST(DurableFiles, AHugeQueueFileIsSentWithFlatMemory) {
    World w("2024-05-07 09:10:10");
    w.ConfigureFast();
    {
        std::ofstream big("big.dat");
        big << "?karta=big&typ=1";
    }
    ASSERT_EQ(::truncate("big.dat", 100 << 20), 0);  // 100 MB of zeros, no LF
    const long before = PeakResidentKiB();
    w.StartService();
    w.RunPasses(1);
    EXPECT_LT(PeakResidentKiB() - before, 50 * 1024) << "the file was read whole";
    ASSERT_EQ(w.Urls().size(), 1u);
    const std::string url = w.Urls()[0];
    const std::string start = "http://localhost/tarvenikplus/zapiszterm.php?karta=big&typ=1";
    EXPECT_EQ(url.substr(0, start.size()), start);
    EXPECT_EQ(url.size(), std::string("http://localhost/tarvenikplus/zapiszterm.php").size() + 999 + 10);
}

// The real service as a process: start-up checks, and every durable step
// seen from outside with a system-call tracer.
class DurableProcess : public ::testing::Test {
protected:
    DurableProcess() : dir(false) {
        // A service whose tracer is killed is reparented here and reaped.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        if (::symlink(pty.SlavePath().c_str(), (dir / "ttyS1").c_str()) != 0) throw std::runtime_error("symlink");
        WriteFile(dir / "terminal.cfg", "[Port]\n2\n[WWWserver]\n" + server.Url("/tarvenikplus/") +
                                            "\n[HTTPhost]\nlocalhost\n[FAST]\n1\n");
    }
    static bool HaveStrace() { return std::system("strace -V >/dev/null 2>&1") == 0; }
    // Whether the server was sent the chip's event after its first n requests.
    bool DeliveredSince(size_t n) {
        const std::vector<std::string> targets = server.Targets();
        for (size_t i = n; i < targets.size(); ++i)
            if (targets[i].find("karta=" + Chip) != std::string::npos) return true;
        return false;
    }
    // The file steps of the start and of one confirmed FAST event, in order.
    std::vector<std::string> RecordOneEvent(
        const std::string& calls = "trace=openat,fdatasync,fsync,renameat2,link,unlink,unlinkat") {
        const std::string trace = dir / "trace.txt";
        const size_t sent = server.Targets().size();
        ChildProcess service(Traced({"strace", "-qq", "-y", "-o", trace, "-e", calls}), dir.Path());
        if (pty.ReadDisplay(5000).substr(0, 13) != "Tarvenik Plus") ADD_FAILURE() << "no banner";
        pty.Write(ChipFrame(Chip));
        for (int i = 0; i < 250 && !DeliveredSince(sent); ++i) ::usleep(20000);
        ::usleep(300000);  // the reply judged, send.tmp gone
        service.SignalGroup(SIGTERM);
        service.Wait(5000);
        std::vector<std::string> lines;
        std::ifstream in(trace);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        ::unlink(trace.c_str());
        pty.Read(4096, 100);
        return lines;
    }
    std::vector<std::string> Traced(const std::vector<std::string>& strace) {
        std::vector<std::string> argv = strace;
        argv.push_back(TARVENIK_LOCAL_EXECUTABLE);
        return argv;
    }

    PtyPair pty;
    TempDir dir;
    // false: an outage, every request answered without "--OK--".
    std::atomic<bool> confirming{true};
    LoopbackServer server{[this](const std::string&) {
        return LoopbackServer::Reply(200, confirming ? "--OK--\n" : "refused\n");
    }};
};

// The steps of one FAST event, as the kernel saw them: the queue file is
// synced before its name counts; the send takes it by one rename, writes and
// syncs nothing before the request when its line already is the URL, and
// syncs nothing at all.
TEST_F(DurableProcess, OnlyTheQueueFileIsSyncedAndTheSendTakesItByOneRename) {
    if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
    const std::vector<std::string> lines =
        RecordOneEvent("trace=openat,getdents64,write,fdatasync,fsync,renameat2,link,unlink,unlinkat,connect");
    auto find = [&](size_t from, const std::string& pattern) {
        const std::regex re(pattern);
        for (size_t i = from; i < lines.size(); ++i)
            if (std::regex_search(lines[i], re)) return i;
        ADD_FAILURE() << "not in the trace after line " << from << ": " << pattern;
        return lines.size();
    };
    const std::string part = std::regex_replace(TemporaryPrefix, std::regex("[.]"), "\\.");
    const size_t queueSync = find(find(0, "^unlink\\(\"get\\.txt\""), "^fdatasync\\(.*" + part);
    const size_t queueRename =
        find(queueSync, "^renameat2\\(.*\"" + part + "[0-9-]+\", .*\"[0-9]+\\.dat\", RENAME_NOREPLACE");
    ASSERT_LT(queueRename, lines.size());
    std::smatch m;
    std::regex_search(lines[queueRename], m, std::regex("\"([0-9]+\\.dat)\""));
    const std::string queueFile = m[1];
    const size_t queueDirSync = find(queueRename, "^fsync\\(");
    const size_t listing = find(find(queueDirSync, "^openat\\(AT_FDCWD[^,]*, \"\\.\", .*O_DIRECTORY"), "^getdents64\\(");
    const size_t take = find(listing, "^renameat2\\(AT_FDCWD[^,]*, \"" + queueFile + "\", AT_FDCWD[^,]*, \"send\\.tmp\", RENAME_NOREPLACE");
    const size_t request = find(take, "^connect\\(");
    const size_t failedOrDone = find(request, "^unlink\\(\"send\\.tmp\"");
    const size_t end = find(failedOrDone, "^unlink\\(\"get\\.tmp\"");
    ASSERT_LT(end, lines.size());
    // Between the listing and the request: the take and nothing that writes.
    // (Standard output and error are files in the directory too.)
    const std::regex written("^(write\\([0-9]+<" + dir.Path() +
                             "/(?!\\.std)|fdatasync|fsync|link|renameat2|openat\\(.*O_CREAT)");
    for (size_t i = listing; i < request; ++i) {
        if (i == take) continue;
        EXPECT_FALSE(std::regex_search(lines[i], written)) << lines[i];
    }
    // Nothing in the send is synced, up to the stop that ended the recording.
    for (size_t i = listing; i < lines.size(); ++i)
        EXPECT_FALSE(std::regex_search(lines[i], std::regex("^f(data)?sync\\("))) << lines[i];
    if (HasFailure()) {
        for (const std::string& l : lines)
            if (l.rfind("write(3<", 0) != 0) std::cout << l << "\n";  // less the display's bytes
    }
}

// A stop at every durable step of queueing and sending one event: the event
// has exactly one name on the disk (or was delivered), no file is ever empty
// or cut, and the next start delivers it, once it was stored at all. A
// supervisor's SIGTERM waits for the step in progress: once the event's log
// line is out, it is stored, and it reaches the server exactly once.
class StopsAtEveryStep : public DurableProcess, public ::testing::WithParamInterface<int> {
protected:
    // How many of the chip's events the server got after its first n requests.
    size_t DeliveriesSince(size_t n) {
        const std::vector<std::string> targets = server.Targets();
        size_t count = 0;
        for (size_t i = n; i < targets.size(); ++i) count += targets[i].find("karta=" + Chip) != std::string::npos;
        return count;
    }
    // The names on the disk that hold the chip's event.
    std::vector<std::string> Copies() {
        std::vector<std::string> names;
        for (const std::string& n : ListFiles(dir.Path())) {
            if (!IsQueueName(n)) continue;
            // A service still running may take or remove it since the listing.
            std::string content;
            try {
                content = ReadFile(dir / n);
            } catch (const std::runtime_error&) {
                continue;
            }
            EXPECT_NE(content.find("karta=" + Chip), std::string::npos) << n << ": " << content;
            EXPECT_EQ(content.empty() ? ' ' : content.back(), '\n') << n << " is empty or cut";
            names.push_back(n);
        }
        return names;
    }
};

TEST_P(StopsAtEveryStep, KeepOneCopyOfTheEvent) {
    if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
    const int signal = GetParam();
    const bool supervised = signal != SIGKILL;
    // The steps of one event: each call of these after the event's first.
    const std::vector<std::string> lines = RecordOneEvent();
    std::map<std::string, int> before, total;
    bool inEvent = false;
    for (const std::string& line : lines) {
        const std::string name = line.substr(0, line.find('('));
        if (name == "unlink" && line.find("\"get.txt\"") != std::string::npos) inEvent = true;
        if (inEvent && line.find("LCK..") != std::string::npos) break;  // the stop that ended the recording
        if (name != "fdatasync" && name != "fsync" && name != "renameat2" && name != "link" && name != "unlink" &&
            name != "unlinkat")
            continue;
        ++total[name];
        if (!inEvent) ++before[name];
    }
    int stops = 0, stored = 0;
    for (const auto& [step, count] : total) {
        for (int when = before[step] + 1; when <= count; ++when) {
            SCOPED_TRACE(std::string(strsignal(signal)) + " at " + step + " #" + std::to_string(when));
            // Each run starts as the recorded one did, so its steps count alike:
            // no stale lock file, no leftover under a temporary name.
            for (const std::string& n : ListFiles(dir.Path()))
                if (IsQueueName(n) || n == "LCK..ttyS1" || n.rfind(TemporaryPrefix, 0) == 0) ::unlink((dir / n).c_str());
            const size_t sent = server.Targets().size();
            auto traced = std::make_unique<ChildProcess>(
                Traced({"strace", "-qq", "-o", "/dev/null", "-e", "trace=" + step, "-e",
                        "inject=" + step + ":signal=" + sigabbrev_np(signal) + ":when=" + std::to_string(when)}),
                dir.Path());
            ASSERT_EQ(pty.ReadDisplay(5000).substr(0, 13), "Tarvenik Plus") << traced->Err();
            pty.Write(ChipFrame(Chip));
            // Generous: a loaded machine with the tracer in between is slow.
            const int status = traced->Wait(10000);
            const bool logged = traced->Out().find("Cas: ") != std::string::npos;
            const std::string err = traced->Err();
            traced.reset();
            pty.Read(4096, 100);  // what the stopped run still showed
            EXPECT_EQ(status, 128 + signal) << "the step was not reached, or the stop did not end it: " << err;
            ++stops;
            const std::vector<std::string> copies = Copies();
            EXPECT_LE(copies.size(), 1u) << "one name at every moment";
            const bool delivered = DeliveriesSince(sent) > 0;
            if (supervised && logged) {
                EXPECT_TRUE(!copies.empty() || delivered) << "told it is sent, and lost";
            }
            if (copies.empty() && !delivered) continue;  // stopped before it was stored
            ++stored;
            ChildProcess next(TARVENIK_LOCAL_EXECUTABLE, dir.Path());
            for (int i = 0; i < 500 && (!DeliveredSince(sent) || !Copies().empty()); ++i) ::usleep(20000);
            EXPECT_TRUE(DeliveredSince(sent)) << "the event was lost";
            EXPECT_EQ(Copies(), std::vector<std::string>{}) << "confirmed, and still on the disk";
            // A stop that waits for the step in progress never ends a send
            // between the server's answer and its judgement.
            if (supervised) {
                EXPECT_EQ(DeliveriesSince(sent), 1u) << "sent twice";
            }
            next.Signal(SIGTERM);
            next.Wait(5000);
            pty.Read(4096, 100);
        }
    }
    std::cout << strsignal(signal) << " at durable steps: " << stops << ", with the event stored: " << stored << "\n";
    EXPECT_GT(stored, 4);
}

INSTANTIATE_TEST_SUITE_P(DurableProcess, StopsAtEveryStep, ::testing::Values(SIGKILL, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) { return std::string(sigabbrev_np(info.param)); });

// The service traced by the child (the tracer): its only child.
pid_t TraceeOf(const ChildProcess& tracer) {
    for (int i = 0; i < 250; ++i) {
        std::ifstream children("/proc/" + std::to_string(tracer.Pid()) + "/task/" + std::to_string(tracer.Pid()) +
                               "/children");
        pid_t pid = 0;
        if (children >> pid && pid > 0) return pid;
        ::usleep(20000);
    }
    return -1;
}

// Restarts and upgrades during an outage, on a disk whose every sync takes
// 300 ms: SIGTERMs at random moments, some while an event is being stored,
// others while the queue is retried. Once the server is back, each event
// that was logged reaches it exactly once.
TEST_F(DurableProcess, StopsDuringAnOutageOnASlowDiskLeaveEachEventOnce) {
    if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
    const char* given = std::getenv("TARVENIK_SOAK_SEED");
    const unsigned seed = given ? static_cast<unsigned>(std::atol(given)) : std::random_device{}();
    RecordProperty("seed", std::to_string(seed));
    std::mt19937 random(seed);
    confirming = false;
    std::map<std::string, std::string> chipOfCard;
    std::set<std::string> logged;
    int presented = 0, stops = 0;
    for (; stops < 25; ++stops) {
        SCOPED_TRACE("stop " + std::to_string(stops));
        ChildProcess tracer(Traced({"strace", "-qq", "-o", "/dev/null", "-e", "trace=fdatasync,fsync", "-e",
                                    "inject=fdatasync,fsync:delay_exit=300000"}),
                            dir.Path());
        ASSERT_EQ(pty.ReadDisplay(5000).substr(0, 13), "Tarvenik Plus") << tracer.Err();
        const pid_t service = TraceeOf(tracer);
        ASSERT_GT(service, 0);
        if (stops % 3 == 0) {
            char chip[15];
            std::snprintf(chip, sizeof chip, "S%013d", presented++);
            std::array<uint8_t, 17> frame{};
            for (int i = 0; i < 14; ++i) frame[i + 1] = static_cast<uint8_t>(chip[i]);
            chipOfCard[DecodeChipFrame(frame).CardText] = chip;
            pty.Write(ChipFrame(chip));
            // Its log line comes about two passes later, then 600 ms of syncs.
            ::usleep(static_cast<useconds_t>(200000 + random() % 1000000));
        } else {
            ::usleep(static_cast<useconds_t>(100000 + random() % 600000));
        }
        ::kill(service, SIGTERM);
        EXPECT_EQ(tracer.Wait(5000), 128 + SIGTERM) << "the stop did not end it at once";
        std::istringstream out(tracer.Out());
        for (std::string line; std::getline(out, line);)
            if (size_t at = line.find("  Cip: "); at != std::string::npos) logged.insert(chipOfCard[line.substr(at + 7)]);
        pty.Read(4096, 50);
    }
    // The server is back: one run without stops drains the queue.
    confirming = true;
    const size_t before = server.Targets().size();
    auto queued = [&] {
        size_t n = 0;
        for (const std::string& name : ListFiles(dir.Path())) n += IsQueueName(name);
        return n;
    };
    {
        ChildProcess last(TARVENIK_LOCAL_EXECUTABLE, dir.Path());
        for (int i = 0; i < 500 && queued() > 0; ++i) ::usleep(20000);
        ::usleep(300000);
        last.Signal(SIGTERM);
        last.Wait(5000);
        pty.Read(4096, 50);
    }
    std::map<std::string, int> received;
    const std::vector<std::string> targets = server.Targets();
    for (size_t i = before; i < targets.size(); ++i)
        if (size_t at = targets[i].find("karta="); at != std::string::npos) ++received[targets[i].substr(at + 6, 14)];
    int duplicates = 0, losses = 0;
    for (const auto& [card, chip] : chipOfCard) {
        const int n = received.count(chip) ? received[chip] : 0;
        if (logged.count(chip)) {
            EXPECT_EQ(n, 1) << chip << " was told it is sent";
            duplicates += n > 1 ? n - 1 : 0;
            losses += n == 0;
        } else {
            EXPECT_EQ(n, 0) << chip << " was stopped before its log line, and sent";
        }
    }
    EXPECT_EQ(queued(), 0u) << "the queue drained";
    std::cout << "outage with slow syncs: seed " << seed << ", " << stops << " SIGTERMs, " << presented
              << " events presented, " << logged.size() << " logged, duplicates " << duplicates << ", losses "
              << losses << "\n";
    EXPECT_GE(logged.size(), 3u) << "too few events reached a running service";
}

}  // namespace
