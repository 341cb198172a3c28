// Files that a stop, a full disk or a power cut cannot break: written whole
// under a temporary name, synced before they count, read only as far as used.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <sys/wait.h>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <regex>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/errors.h"
#include "core/files.h"
#include "core/service.h"
#include "report/event_words.h"
#include "server/held_events.h"
#include "server/queue_by_hand.h"
#include "server/queue_files.h"
#include "server/queue_order.h"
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

// The descriptor limit reached: every new descriptor fails with EMFILE
// until it goes.
#ifdef __SANITIZE_ADDRESS__
// The sanitizers' runtime checks memory through a pipe of its own: without a
// free descriptor it reports objects it cannot read as broken.
constexpr bool SanitizersNeedDescriptors = true;
#else
constexpr bool SanitizersNeedDescriptors = false;
#endif
class DescriptorsExhausted {
public:
    DescriptorsExhausted() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        const int lowestFree = ::dup(0);
        ::close(lowestFree);
        rlimit none = saved_;
        none.rlim_cur = static_cast<rlim_t>(lowestFree);
        ::setrlimit(RLIMIT_NOFILE, &none);
    }
    ~DescriptorsExhausted() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    rlimit saved_{};
};

std::vector<std::string> QueueFiles() {
    std::vector<std::string> names;
    for (const std::string& n : ListFiles())
        if (IsQueueName(n)) names.push_back(n);
    return names;
}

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

// Too many open files passes with time: the event is held as on a full disk,
// the service goes on, and the queue file is written once descriptors are
// free again.
TEST(DurableFiles, AnEventThatFindsNoFreeDescriptorIsHeldAndWrittenLater) {
    if (SanitizersNeedDescriptors) GTEST_SKIP() << "the sanitizers need free descriptors";
    World w("2024-05-07 09:10:10");
    w.ConfigureFast();
    w.StartService();
    w.RunFor(6000);
    {
        DescriptorsExhausted limit;
        w.PresentChip(Chip);
        EXPECT_NO_THROW(w.RunFor(3000));
    }
    EXPECT_EQ(QueueFiles(), std::vector<std::string>{});
    ASSERT_EQ(w.service->held.Events.size(), 1u);
    const std::vector<std::string> warnings = w.notices.Only("<4>");
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const std::string& l) {
        return l.find("Too many open files") != std::string::npos;
    })) << "the refusal is told";
    EXPECT_NE(w.Console().find("Cas: "), std::string::npos);
    w.RunFor(2000);
    EXPECT_EQ(w.service->held.Events.size(), 0u);
    const std::vector<std::string> files = QueueFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(ReadFile(files[0]).find("karta=" + Chip), std::string::npos);
}

// The sender at the descriptor limit: neither the listing nor a taken file's
// read ends the service; the queue is looked at again, and once descriptors
// are free the waiting events go out, each once.
TEST(DurableFiles, TheSenderWaitsOutTheDescriptorLimit) {
    if (SanitizersNeedDescriptors) GTEST_SKIP() << "the sanitizers need free descriptors";
    World w("2024-05-07 09:10:10");
    w.ConfigureFast();
    WriteFile("1.dat", "?karta=one\n");
    WriteFile("2.dat", "?karta=two\n");
    w.server.Answer = [](const std::string&) { return std::string("--OK--\n"); };
    w.StartService();
    {
        DescriptorsExhausted limit;
        EXPECT_NO_THROW(w.RunFor(3000));
    }
    w.RunFor(3000);
    EXPECT_EQ(QueueFiles(), std::vector<std::string>{});
    std::vector<std::string> sent;
    for (const std::string& url : w.Urls()) sent.push_back(url.substr(url.find("karta=")));
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::string>{"karta=one&terfast=1", "karta=two&terfast=1"}));
}

// A directory removed under the service ends it, and the event whose queue
// file it could not take is held first, so that the end names it.
TEST(DurableFiles, AnEventWhoseDirectoryIsGoneIsNamedAtTheEnd) {
    World w("2024-05-07 09:10:10");
    w.ConfigureFast();
    w.StartService();
    w.RunFor(6000);
    for (const std::string& n : ListFiles()) ::unlink(n.c_str());
    ASSERT_EQ(::rmdir(w.dir.Path().c_str()), 0);
    w.PresentChip(Chip);
    try {
        w.RunFor(2000);
        ADD_FAILURE() << "the service went on without its directory";
    } catch (const InOutError& e) {
        EXPECT_EQ(e.Error, ENOENT) << e.what();
    }
    ASSERT_EQ(w.service->held.Events.size(), 1u);
    const std::string card = QueryParameter(w.service->held.Events[0].Line, "ibutton");
    StoreOrNameHeldEvents(*w.service);  // what the end of the service does
    const std::vector<std::string> warnings = w.notices.Only("<4>");
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [&](const std::string& l) {
        return l.find("lost") != std::string::npos && l.find(card) != std::string::npos;
    })) << "the event is named";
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

// What a stop left under temporary names goes at start, except a new queue
// file that was written whole (a stop between its write and its rename): it
// becomes a queue file, so that its event is neither lost nor sent twice.
TEST(DurableFiles, WhatAStopLeftUnderTemporaryNamesGoesAtStartButAWholeQueueFileIsNamed) {
    World w("2024-05-07 09:10:10");
    w.ConfigureFast();
    auto line = [](const std::string& chip) { return "http://x/zapiszterm.php?karta=" + chip + "&typ=1"; };
    const std::string dead = std::string(TemporaryPrefix) + "999999999-";  // no such process
    struct Case {
        const char* What;
        std::string Name, Content;
        bool Named;
    } cases[] = {
        {"a whole queue file", dead + "1.queue", line("whole") + "\n", true},
        {"one cut in its line", dead + "2.queue", line("cut").substr(0, 30), false},
        {"an empty one", dead + "3.queue", "", false},
        {"two lines", dead + "4.queue", line("two") + "\n" + line("lines") + "\n", false},
        {"a line of another form", dead + "5.queue", "      1234\n", false},
        {"a rewritten send.tmp", dead + "6.rewrite", line("rewrite") + "\n", false},
        {"a scratch copy", dead + "7.scratch", "--OK--\n", false},
        {"the write check's probe", dead + "8.probe", "", false},
        {"another file", dead + "9.other", line("other") + "\n", false},
        {"a name without a purpose", dead + "10", line("old") + "\n", false},
    };
    for (const Case& c : cases) WriteFile(c.Name, c.Content);
    // The link fallback of a file system without RENAME_NOREPLACE got as far
    // as the link: the event has its name already.
    const std::string linked = dead + "11.queue";
    WriteFile("5.dat", line("linked") + "\n");
    ASSERT_EQ(::link("5.dat", linked.c_str()), 0);
    // The pid in its name is init's, a live process: the directory's lock
    // says its writer is gone all the same (a power cut restarts the pids).
    const std::string live = std::string(TemporaryPrefix) + "1-1.queue";
    WriteFile(live, line("live") + "\n");
    WriteFile("910100.dat", line("taken") + "\n");  // the name the start's clock gives first
    w.server.Answer = [](const std::string&) { return std::string("--OK--\n"); };
    w.StartService();
    std::set<std::string> named, contents;
    for (const std::string& n : ListFiles())
        if (n.ends_with(".dat") && n != "5.dat" && n != "910100.dat") {
            named.insert(n);
            contents.insert(ReadFile(n));
        }
    EXPECT_EQ(contents, (std::set<std::string>{line("whole") + "\n", line("live") + "\n"}));
    EXPECT_EQ(named, (std::set<std::string>{"910101.dat", "910102.dat"})) << "names from the clock, never replacing";
    EXPECT_EQ(ReadFile("910100.dat"), line("taken") + "\n");
    for (const Case& c : cases) EXPECT_FALSE(EntryExists(c.Name)) << c.What;
    EXPECT_FALSE(EntryExists(linked));
    EXPECT_FALSE(EntryExists(live)) << "a live pid's leftover is adopted";
    EXPECT_EQ(CountWaitingEvents(), 4) << "counted as the sender will send them";
    w.RunPasses(5);
    std::multiset<std::string> sent;
    for (const std::string& url : w.Urls()) {
        const size_t at = url.find("karta=") + 6;
        sent.insert(url.substr(at, url.find('&', at) - at));
    }
    EXPECT_EQ(sent, (std::multiset<std::string>{"linked", "live", "taken", "whole"}))
        << "each once, no temporary taken for an event";
    EXPECT_EQ(ListFiles(), (std::vector<std::string>{"terminal.cfg"}));
}

// A restart in a container gets the same pid again: temporary names of this
// pid that an earlier process left are passed over, by the write check and
// by every new file.
TEST(DurableFiles, TemporaryNamesTakenByAnEarlierProcessOfThisPidArePassedOver) {
    TempDir dir;
    const std::string used = TemporaryNameBeside("x");
    const long last = std::stol(used.substr(used.rfind('-') + 1));
    auto name = [](long n, const char* purpose) {
        return std::string(TemporaryPrefix) + std::to_string(::getpid()) + "-" + std::to_string(n) + "." + purpose;
    };
    std::vector<std::string> leftovers;
    for (long n = last + 1; n <= last + 5; ++n) {
        leftovers.push_back(name(n, "probe"));
        WriteFile(leftovers.back(), "left by an earlier process");
    }
    EXPECT_NO_THROW(CheckWritableDirectory());
    for (long n = last + 6; n <= last + 8; ++n) {
        leftovers.push_back(name(n, "queue"));
        WriteFile(leftovers.back(), "left by an earlier process");
    }
    const std::string written = WriteNewQueueFile("?karta=a\n");
    ASSERT_EQ(RenameNoReplace(written, "1.dat"), 0);
    EXPECT_EQ(ReadFile("1.dat"), "?karta=a\n");
    for (const std::string& n : leftovers) EXPECT_EQ(ReadFile(n), "left by an earlier process") << n;
    EXPECT_EQ(ListFiles().size(), 1u + 8u) << "nothing of its own is left";
}

// Only the first line is read, and at most 64 KiB of it; its zeros keep it
// from going out whole, so it is set aside, never sent cut short.
TEST(DurableFiles, AHugeQueueFileIsSetAsideWithFlatMemory) {
    World w("2024-05-07 09:10:10");
    w.ConfigureFast();
    {
        std::ofstream big("big.dat");
        big << "?karta=big&typ=1";
    }
    ASSERT_EQ(::truncate("big.dat", 100 << 20), 0);  // 100 MB of zeros, no LF
    const long before = PeakResidentKiB();
    w.StartService();
    w.RunFor(WriterQuietMs + 400);  // no LF: taken once it has stayed as it is
    EXPECT_LT(PeakResidentKiB() - before, 50 * 1024) << "the file was read whole";
    EXPECT_EQ(w.Urls(), std::vector<std::string>{});
    EXPECT_FALSE(EntryExists("big.dat"));
    EXPECT_EQ(ListHeldAside().size(), 1u);
}

// A hold or a release cut between its two directories' syncs, under a
// model that makes a directory's sync durable for that directory alone:
// one file under a queue name and under a hold/ name. The start keeps the
// held name, so that what the operator held aside is not sent, and names
// the queue name it removed; a release sends it once.
TEST(DurableFiles, AFileUnderAQueueNameAndAHeldNameKeepsTheHeldOne) {
    World w("2024-05-07 09:10:10");
    w.ConfigureFast();
    const std::string held = "http://localhost/tarvenikplus/zapiszterm.php?karta=heldheldheldhe&typ=1\n";
    ASSERT_EQ(::mkdir(HoldDirectory, 0750), 0);
    WriteFile("hold/4f3a9c01b2.dat", held);
    ASSERT_EQ(::link("hold/4f3a9c01b2.dat", "80006123.dat"), 0);
    WriteFile("9.dat", "http://localhost/tarvenikplus/zapiszterm.php?karta=plainplainplai&typ=1\n");
    w.server.Answer = [](const std::string&) { return std::string("--OK--\n"); };
    w.StartService();
    w.RunFor(3000);
    ASSERT_EQ(w.Urls().size(), 1u) << ::testing::PrintToString(w.Urls());
    EXPECT_NE(w.Urls()[0].find("karta=plainplainplai"), std::string::npos);
    EXPECT_FALSE(EntryExists("80006123.dat"));
    EXPECT_EQ(ReadFile("hold/4f3a9c01b2.dat"), held);
    EXPECT_EQ(w.notices.Only("<5>FAST: 80006123.dat was a second name of hold/4f3a9c01b2.dat (a hold or a release cut "
                             "short): removed, so that the event stays held aside").size(),
              1u)
        << ::testing::PrintToString(w.notices.Only("<5>FAST: "));
    EXPECT_EQ(w.service->report.HeldAside, 1);
    ASSERT_EQ(::rename("hold/4f3a9c01b2.dat", "1.dat"), 0);  // released
    w.RunFor(3000);
    EXPECT_EQ(w.Urls().size(), 2u);
}

// A long entry (no LF in its first 4 KiB) that goes away while the listing
// reads it, again and again: gone, never an error that ends the service.
TEST(DurableFiles, ALongEntryThatVanishesWhileItIsReadIsGone) {
    TempDir dir;
    const std::string content(8192, 'x');
    std::atomic<bool> done{false};
    std::thread churn([&] {
        while (!done) {
            WriteFile("big.dat", content);
            ::unlink("big.dat");
        }
    });
    int listings = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    try {
        while (std::chrono::steady_clock::now() < until) {
            FindQueueFile({}, nullptr, 0);
            ++listings;
        }
    } catch (const InOutError& e) {
        ADD_FAILURE() << "after " << listings << " listings: " << e.what();
    }
    done = true;
    churn.join();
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
// synced before its name counts, its log line follows the directory's sync;
// the send takes it by one rename, writes and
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
        find(queueSync, "^renameat2\\(.*\"" + part + "[0-9-]+\\.queue\", .*\"[0-9]+\\.dat\", RENAME_NOREPLACE");
    ASSERT_LT(queueRename, lines.size());
    std::smatch m;
    std::regex_search(lines[queueRename], m, std::regex("\"([0-9]+\\.dat)\""));
    const std::string queueFile = m[1];
    const size_t queueDirSync = find(queueRename, "^fsync\\(");
    // The log line only once the name is durable.
    const size_t logLine = find(0, "^write\\(.*\"Cas: ");
    EXPECT_GT(logLine, queueDirSync) << "the log line came before the queue file's name was synced";
    // The new file takes its place in the sender's listing: no scan of the directory for it.
    const size_t listing = logLine;
    const size_t take = find(listing, "^renameat2\\(AT_FDCWD[^,]*, \"" + queueFile + "\", AT_FDCWD[^,]*, \"send\\.tmp\", RENAME_NOREPLACE");
    const size_t request = find(take, "^connect\\(");
    // The reply's scratch copy goes before the event's file.
    const size_t scratchGone = find(request, "^unlink\\(\"get\\.tmp\"");
    const size_t end = find(scratchGone, "^unlink\\(\"send\\.tmp\"");
    ASSERT_LT(end, lines.size());
    // Between the log line and the request: the take and nothing that writes.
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

// A stop at every durable step of queueing and sending one event, and at
// every system call from its queue file's bytes to its log line: the event
// has exactly one name on the disk (or was delivered), no file is ever
// empty or cut, and the next start delivers it, once it was stored at all.
// Its log line follows its queue file's synced name, so from the line on it
// is stored, SIGKILL or not; a whole queue file left under its temporary
// name counts as its one copy, and the next start names it (a stop before
// the line leaves an event sent without one). A stopping signal (SIGTERM,
// SIGHUP, SIGINT) waits for the step in progress: once the log line is out,
// the event reaches the server exactly once.
class StopsAtEveryStep : public DurableProcess, public ::testing::WithParamInterface<int> {
protected:
    // The whole new queue files under temporary names, which the next start
    // names.
    std::vector<std::string> LeftWhole() {
        std::vector<std::string> names;
        for (const std::string& n : ListFiles(dir.Path())) {
            if (!n.starts_with(TemporaryPrefix) || !n.ends_with(".queue")) continue;
            const std::string content = ReadFile(dir / n);
            if (!content.empty() && content.back() == '\n') names.push_back(n);
        }
        return names;
    }
    // How many of the chip's events the server got after its first n requests.
    size_t DeliveriesSince(size_t n) {
        const std::vector<std::string> targets = server.Targets();
        size_t count = 0;
        for (size_t i = n; i < targets.size(); ++i) count += targets[i].find("karta=" + Chip) != std::string::npos;
        return count;
    }
    // The names on the disk that hold the chip's event.
    // A name renamed away between the listing and its read (the service runs
    // on: a take, a failed file set aside) makes the look again, so that an
    // event in the middle of a rename is not taken for gone.
    std::vector<std::string> Copies() {
        for (int look = 0;; ++look) {
            std::vector<std::string> names;
            bool moved = false;
            for (const std::string& n : ListFiles(dir.Path())) {
                if (!IsQueueName(n)) continue;
                std::string content;
                try {
                    content = ReadFile(dir / n);
                } catch (const std::runtime_error&) {
                    moved = true;
                    break;
                }
                EXPECT_NE(content.find("karta=" + Chip), std::string::npos) << n << ": " << content;
                EXPECT_EQ(content.empty() ? ' ' : content.back(), '\n') << n << " is empty or cut";
                names.push_back(n);
            }
            if (!moved || look == 100) return names;
            ::usleep(1000);
        }
    }
};

TEST_P(StopsAtEveryStep, KeepOneCopyOfTheEvent) {
    if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
    const int signal = GetParam();
    const bool supervised = signal != SIGKILL;
    // The steps of one event: each call of the file steps after the event's
    // first, and each call of any kind from its queue file's bytes through
    // its synced name to its log line. Counted by kind from the process's start, which runs
    // alike every time.
    const std::vector<std::string> lines = RecordOneEvent("trace=all");
    const std::set<std::string> fileSteps = {"fdatasync", "fsync", "renameat2", "link", "unlink", "unlinkat"};
    struct Step {
        std::string Call;  // the recorded call, numbers left out
        bool Queueing;     // from the queue file's bytes to its log line
    };
    std::map<std::pair<std::string, int>, Step> steps;
    std::map<std::string, int> seen;
    bool inEvent = false, written = false, renamed = false, named = false, logged = false;
    auto shape = [](const std::string& line) {
        const std::string call = line.substr(0, line.find_first_of(",)") + 1);
        return std::regex_replace(call, std::regex("[0-9]+"), "#");
    };
    for (const std::string& line : lines) {
        const std::string name = line.substr(0, line.find('('));
        if (name.empty() || !std::isalpha(static_cast<unsigned char>(name[0]))) continue;
        const int when = ++seen[name];
        if (name == "unlink" && line.find("\"get.txt\"") != std::string::npos) inEvent = true;
        if (inEvent && line.find("LCK..") != std::string::npos) break;  // the stop that ended the recording
        const bool logLine = inEvent && name == "write" && line.find("\"Cas: ") != std::string::npos;
        if (logLine) {
            EXPECT_TRUE(named) << "the log line came before the queue file's name was synced";
            logged = true;
        }
        const bool queueing = written && !logged;
        if (queueing || logLine || (inEvent && fileSteps.contains(name)))
            steps[{name, when}] = {shape(line), queueing || logLine};
        if (queueing && name == "renameat2" && line.find(".queue\"") != std::string::npos) renamed = true;
        if (renamed && name == "fsync") named = true;  // the directory, after the queue file's rename
        if (inEvent && name == "write" && line.find(".queue>") != std::string::npos) written = true;
    }
    ASSERT_TRUE(named) << "no queue file in the recording";
    ASSERT_TRUE(logged) << "no log line in the recording";
    int stops = 0, stored = 0, queueingStops = 0;
    for (const auto& [at, recorded] : steps) {
        const auto& [step, when] = at;
        {
            SCOPED_TRACE(std::string(strsignal(signal)) + " at " + step + " #" + std::to_string(when) + ": " +
                         recorded.Call);
            // Each run starts as the recorded one did, so its steps count alike:
            // no stale lock file, no leftover under a temporary name.
            for (const std::string& n : ListFiles(dir.Path()))
                if (IsQueueName(n) || n == "LCK..ttyS1" || n.rfind(TemporaryPrefix, 0) == 0) ::unlink((dir / n).c_str());
            // Nor a rhythm kept by the run before.
            ::unlink((dir / "runtime/state/rhythm").c_str());
            const size_t sent = server.Targets().size();
            // A service that exits (SIGINT) finds no leak checker under a tracer.
            const char* asan = std::getenv("ASAN_OPTIONS");
            const std::string injected = dir / "injected.txt";
            auto traced = std::make_unique<ChildProcess>(
                Traced({"strace", "-qq", "-y", "-o", injected, "-e", "trace=" + step, "-e",
                        "inject=" + step + ":signal=" + sigabbrev_np(signal) + ":when=" + std::to_string(when)}),
                dir.Path(), std::vector<std::string>{"ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":detect_leaks=0"});
            ASSERT_EQ(pty.ReadDisplay(5000).substr(0, 13), "Tarvenik Plus") << traced->Err();
            pty.Write(ChipFrame(Chip));
            // Generous: a loaded machine with the tracer in between is slow.
            const int status = traced->Wait(10000);
            const bool logged = traced->Out().find("Cas: ") != std::string::npos;
            const std::string err = traced->Err();
            traced.reset();
            pty.Read(4096, 100);  // what the stopped run still showed
            EXPECT_EQ(status, StatusAfterStop(signal)) << "the step was not reached, or the stop did not end it: " << err;
            // The stop came at the recorded call.
            std::string call;
            {
                std::ifstream in(injected);
                int n = 0;
                for (std::string line; std::getline(in, line) && n < when;)
                    if (line.starts_with(step + "(") && ++n == when) call = line;
            }
            ::unlink(injected.c_str());
            EXPECT_EQ(shape(call), recorded.Call) << "the stop missed its call";
            ++stops;
            queueingStops += recorded.Queueing;
            const std::vector<std::string> copies = Copies(), left = LeftWhole();
            EXPECT_LE(copies.size() + left.size(), 1u) << "one copy at every moment";
            const bool delivered = DeliveriesSince(sent) > 0;
            if (logged) {
                EXPECT_TRUE(!copies.empty() || !left.empty() || delivered) << "told it is sent, and lost";
            }
            if (copies.empty() && left.empty() && !delivered) continue;  // stopped before it was stored
            ++stored;
            ChildProcess next(TARVENIK_LOCAL_EXECUTABLE, dir.Path());
            // Its start-up (the disk's probe file among it) is over once the
            // terminal shows its banner; an event delivered before the stop
            // would otherwise let the looks below run during it.
            ASSERT_EQ(pty.ReadDisplay(5000).substr(0, 13), "Tarvenik Plus") << next.Err();
            // Gone on three looks in a row: one look can fall into a rename.
            for (int i = 0, gone = 0; i < 500 && gone < 3; ++i) {
                gone = DeliveredSince(sent) && Copies().empty() ? gone + 1 : 0;
                ::usleep(20000);
            }
            EXPECT_TRUE(DeliveredSince(sent)) << "the event was lost";
            EXPECT_EQ(Copies(), std::vector<std::string>{}) << "confirmed, and still on the disk";
            // A stop that waits for the step in progress never ends a send
            // between the server's answer and its judgement; one before the
            // send cannot make it go twice.
            if (supervised || recorded.Queueing) {
                EXPECT_EQ(DeliveriesSince(sent), 1u) << "sent twice";
            }
            for (const std::string& n : ListFiles(dir.Path()))
                EXPECT_FALSE(n.starts_with(TemporaryPrefix)) << n << " left after the restart";
            next.Signal(SIGTERM);
            next.Wait(5000);
            pty.Read(4096, 100);
        }
    }
    std::cout << strsignal(signal) << " at durable steps and calls: " << stops << " (" << queueingStops
              << " from the queue file's bytes to the log line), with the event stored: " << stored << "\n";
    EXPECT_GT(stored, 4);
    EXPECT_GE(queueingStops, 4) << "the queue file's rename, the directory's open and sync, the log line";
}

INSTANTIATE_TEST_SUITE_P(DurableProcess, StopsAtEveryStep, ::testing::Values(SIGKILL, SIGTERM, SIGHUP, SIGINT),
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

// A SIGKILL (the OOM killer, a watchdog) while the new queue file's content
// is being synced: the event is whole under its temporary name, and the next
// start names it and delivers it exactly once.
TEST_F(DurableProcess, AKillWhileTheQueueFileIsSyncedLosesNothing) {
    if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
    ChildProcess tracer(Traced({"strace", "-qq", "-o", "/dev/null", "-e", "trace=fdatasync", "-e",
                                "inject=fdatasync:delay_exit=3000000:when=2+"}),
                        dir.Path());
    ASSERT_EQ(pty.ReadDisplay(5000).substr(0, 13), "Tarvenik Plus") << tracer.Err();
    const pid_t service = TraceeOf(tracer);
    ASSERT_GT(service, 0);
    const size_t sent = server.Targets().size();
    pty.Write(ChipFrame(Chip));
    auto leftWhole = [&] {
        for (const std::string& n : ListFiles(dir.Path()))
            if (n.starts_with(TemporaryPrefix) && n.ends_with(".queue") && ReadFile(dir / n).ends_with("\n")) return n;
        return std::string();
    };
    std::string left;
    for (int i = 0; i < 250 && left.empty(); ++i, ::usleep(20000)) left = leftWhole();
    ASSERT_FALSE(left.empty()) << "no queue file being synced";
    ::kill(service, SIGKILL);
    EXPECT_EQ(tracer.Wait(5000), 128 + SIGKILL);
    // Its bytes come first, then its log line: the event is delivered all the same.
    EXPECT_EQ(tracer.Out().find("Cas: "), std::string::npos) << "logged before its queue file was synced";
    EXPECT_EQ(leftWhole(), left) << "whole under its temporary name, and nowhere else";
    for (const std::string& n : ListFiles(dir.Path())) EXPECT_FALSE(IsQueueName(n)) << n;
    pty.Read(4096, 100);

    ChildProcess next(TARVENIK_LOCAL_EXECUTABLE, dir.Path());
    for (int i = 0; i < 250 && !DeliveredSince(sent); ++i) ::usleep(20000);
    ::usleep(300000);  // the reply judged, send.tmp gone
    next.Signal(SIGTERM);
    next.Wait(5000);
    size_t deliveries = 0;
    const std::vector<std::string> targets = server.Targets();
    for (size_t i = sent; i < targets.size(); ++i) deliveries += targets[i].find("karta=" + Chip) != std::string::npos;
    EXPECT_EQ(deliveries, 1u);
    for (const std::string& n : ListFiles(dir.Path()))
        EXPECT_FALSE(IsQueueName(n) || n.starts_with(TemporaryPrefix)) << n << " left";
}

// The real service at its descriptor limit (lowered under it, as a leak or a
// busy machine would reach it): events are held, the service goes on, and
// once descriptors are free again the held events are written, each file's
// content synced and their directory once a batch, never the whole file
// system (which would wait for every other process's writes).
TEST_F(DurableProcess, AtTheDescriptorLimitEventsAreHeldThenWrittenWithOnlyTheirOwnSyncs) {
    if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
    if (SanitizersNeedDescriptors) GTEST_SKIP() << "the sanitizers need free descriptors";
    confirming = false;  // the held events wait for the disk, not for the server
    // Outside the working directory: a change there lists it, which at the
    // limit ends the service.
    TempDir traceDir(false);
    const std::string trace = traceDir / "trace.txt";
    ChildProcess tracer(
        Traced({"strace", "-qq", "-y", "-o", trace, "-e", "trace=fdatasync,fsync,syncfs,sync,renameat2"}), dir.Path());
    ASSERT_EQ(pty.ReadDisplay(5000).substr(0, 13), "Tarvenik Plus") << tracer.Err();
    const pid_t service = TraceeOf(tracer);
    ASSERT_GT(service, 0);
    ::usleep(600000);  // the first passes: the queue listed, its watch set
    std::set<int> open;
    for (const std::string& n : ListFiles("/proc/" + std::to_string(service) + "/fd")) open.insert(std::stoi(n));
    int lowestFree = 0;
    while (open.contains(lowestFree)) ++lowestFree;
    rlimit saved{};
    ASSERT_EQ(::prlimit(service, RLIMIT_NOFILE, nullptr, &saved), 0);
    rlimit none = saved;
    none.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::prlimit(service, RLIMIT_NOFILE, &none, nullptr), 0);
    const char* chips[] = {"D0000000000001", "D0000000000002", "D0000000000003"};
    auto logged = [&] {
        size_t n = 0;
        for (size_t at = 0; (at = tracer.Out().find("Cas: ", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    for (size_t i = 0; i < std::size(chips); ++i) {
        pty.Write(ChipFrame(chips[i]));
        for (int k = 0; k < 250 && logged() <= i; ++k) ::usleep(20000);
        ASSERT_EQ(logged(), i + 1) << tracer.Err();
        pty.Read(4096, 600);  // the dialogue back at the clock
    }
    EXPECT_EQ(tracer.Wait(0), -1) << "ended at the limit: " << tracer.Err();
    for (const std::string& n : ListFiles(dir.Path())) EXPECT_FALSE(IsQueueName(n)) << n;
    const size_t callsBefore = [&] {
        std::ifstream in(trace);
        size_t n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    }();
    ASSERT_EQ(::prlimit(service, RLIMIT_NOFILE, &saved, nullptr), 0);
    auto queued = [&] {
        size_t n = 0;
        for (const std::string& name : ListFiles(dir.Path())) n += IsQueueName(name);
        return n;
    };
    for (int k = 0; k < 250 && queued() < std::size(chips); ++k) ::usleep(20000);
    tracer.SignalGroup(SIGTERM);
    tracer.Wait(5000);
    std::set<std::string> stored;
    for (const std::string& n : ListFiles(dir.Path()))
        if (IsQueueName(n)) stored.insert(ReadFile(dir / n).substr(ReadFile(dir / n).find("karta=") + 6, 14));
    EXPECT_EQ(stored, (std::set<std::string>(std::begin(chips), std::end(chips)))) << "each held event written";
    std::ifstream in(trace);
    std::vector<std::string> calls;
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    // A name taken within its millisecond costs a new temporary file.
    int named = 0, directorySyncs = 0;
    std::set<std::string> synced;
    for (size_t i = callsBefore; i < calls.size(); ++i) {
        const std::string& c = calls[i];
        EXPECT_FALSE(c.starts_with("syncfs(") || c.starts_with("sync(")) << c;
        if (c.starts_with("fdatasync(")) {
            EXPECT_NE(c.find(".queue>"), std::string::npos) << c;
            synced.insert(c.substr(c.rfind('/') + 1, c.find(">)") - c.rfind('/') - 1));
        }
        std::smatch m;
        static const std::regex rename("^renameat2\\([^\"]*\"([^\"]+\\.queue)\", .*\\.dat\", RENAME_NOREPLACE\\) = 0");
        if (std::regex_search(c, m, rename)) {
            EXPECT_TRUE(synced.contains(m[1])) << "named before its content was synced: " << c;
            ++named;
        }
        if (c.starts_with("fsync(")) {
            EXPECT_NE(c.find("<" + dir.Path() + ">"), std::string::npos) << c;
            ++directorySyncs;
        }
    }
    std::cout << "3 events held at the descriptor limit, then " << named << " files written, each synced, and "
              << directorySyncs << " directory syncs\n";
    EXPECT_EQ(named, 3) << "each file named, its content synced first";
    // One of them may be under way in a send and wait for the next batch.
    EXPECT_GE(directorySyncs, 1);
    EXPECT_LE(directorySyncs, 2) << "the directory once a batch, not once a file";
    if (HasFailure())
        for (size_t i = callsBefore; i < calls.size(); ++i) std::cout << calls[i] << "\n";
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
        // Each refused event's own rhythm, kept in the runtime directory over
        // the restarts, would hold it for minutes: begun afresh, as after a
        // reboot, it tries each at once.
        ::unlink((dir / "runtime/state/rhythm").c_str());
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

namespace {

// An idle FAST queue: the pause watches the directory watch beside the
// line, and the pass reads the watch only after the pause saw news on it,
// not every pass; news is still read.
TEST_F(DurableProcess, AnIdleQueueReadsItsWatchOnlyAfterNews) {
    if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
    const std::string trace = dir / "trace.txt";
    long watchReads = 0, waits = 0;
    const auto count = [&] {
        watchReads = waits = 0;
        std::ifstream in(trace);
        for (std::string line; std::getline(in, line);) {
            watchReads += line.starts_with("read(") && line.find("inotify") != std::string::npos;
            waits += line.starts_with("poll(") || line.starts_with("ppoll(");
        }
    };
    const auto waitUntil = [&](const std::function<bool()>& ready) {
        for (int i = 0; i < 1000; ++i, ::usleep(10000)) {
            count();
            if (ready()) return true;
        }
        return false;
    };
    {
        ChildProcess service(Traced({"strace", "-qq", "-y", "-o", trace, "-e", "trace=read,poll,ppoll"}), dir.Path());
        ASSERT_EQ(pty.ReadDisplay(5000).substr(0, 13), "Tarvenik Plus");
        // Idle passes, then news, then idle passes again.
        EXPECT_TRUE(waitUntil([&] { return waits >= 10; })) << waits << " waits";
        const long before = watchReads, idle = waits;
        WriteFile(dir / "news.txt", "not a queue file\n");
        EXPECT_TRUE(waitUntil([&] { return watchReads > before; })) << "the news was not read";
        const long read = waits;
        EXPECT_TRUE(waitUntil([&] { return waits >= read + 5; })) << waits << " waits";
        EXPECT_LE(before, 2) << "the watch was read in " << before << " of " << idle << " idle waits";
        service.SignalGroup(SIGTERM);
        service.Wait(5000);
    }
    count();
    EXPECT_GE(watchReads, 1) << "the news was not read";
    EXPECT_LE(watchReads, 3) << "the watch was read in " << watchReads << " of about " << waits << " waits";
}

}  // namespace
