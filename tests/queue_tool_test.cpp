// The queue tool's removal as the kernel sees it: taken under a "being
// removed" name first and synced, said before its unlink, put back (and
// said so) when the unlink fails, and a removal cut short finished and
// named by the next start, never sent; the tool's request files made new.
#include <gtest/gtest.h>

#include <filesystem>

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>

#include "core/files.h"
#include "loopback_server.h"
#include "notify_socket.h"
#include "pty.h"
#include "report/event_words.h"
#include "report/outage.h"
#include "server/event_trails.h"
#include "server/queue_files.h"
#include "server/queue_by_hand.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/world.h"

namespace {

const std::string Line =
    "?karta=01A2B3C4D5E6F7&ibutton=F7E6D5C4B3A2&termcas=08:00:06&termdatum=2024-05-07&typ=2&kod=-1&typpr=-1\n";
const std::string Words = "2024-05-07 08:00:06 departure, chip F7E6D5C4B3A2 (karta 01A2B3C4D5E6F7)";

class QueueToolRemoval : public ::testing::Test {
protected:
    QueueToolRemoval() : dir(false), notify(dir / "notify") {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        if (::symlink(pty.SlavePath().c_str(), (dir / "ttyS1").c_str()) != 0) throw std::runtime_error("symlink");
        WriteFile(dir / "terminal.cfg", "[Port]\n2\n[WWWserver]\n" + server.Url("/tarvenikplus/") +
                                            "\n[HTTPhost]\nlocalhost\n[FAST]\n1\n");
        WriteFile(dir / "80006123.dat", Line);
    }
    static bool HaveStrace() { return std::system("strace -V >/dev/null 2>&1") == 0; }
    // The tool's remove of the event under strace; its trace, one call a line.
    ProcessResult TracedRemove(const std::vector<std::string>& strace, std::vector<std::string>* trace = nullptr) {
        const std::string path = dir / "trace.txt";
        std::vector<std::string> argv{"strace", "-qq", "-y", "-o", path};
        argv.insert(argv.end(), strace.begin(), strace.end());
        argv.insert(argv.end(), {TARVENIK_QUEUE, "remove", EventId(Line)});
        // No leak checker works under a tracer.
        const char* asan = std::getenv("ASAN_OPTIONS");
        ProcessResult r;
        {
            ChildProcess tool(argv, dir.Path(), {"ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":detect_leaks=0"});
            r.ExitCode = tool.Wait(20000);
            r.Out = tool.Out();
            r.Err = tool.Err();
        }
        std::ifstream in(path);
        for (std::string line; trace != nullptr && std::getline(in, line);) trace->push_back(line);
        ::unlink(path.c_str());
        return r;
    }
    std::vector<std::string> BeingRemoved() {
        std::vector<std::string> names;
        for (const std::string& n : ListFiles(dir.Path()))
            if (IsBeingRemovedName(n)) names.push_back(n);
        return names;
    }
    bool WaitFor(const std::string& prefix) {
        for (int i = 0; i < 500; ++i)
            for (const std::string& m : notify.Receive(20))
                if (m.rfind(prefix, 0) == 0) return true;
        return false;
    }

    PtyPair pty;
    TempDir dir;
    NotifySocket notify;
    std::atomic<bool> refusing{false};
    LoopbackServer server{[this](const std::string&) {
        return LoopbackServer::Reply(200, refusing ? "Neznamy cip\n" : "--OK--\n");
    }};
};

// Renamed first, then synced; then the line and the journal's (standard
// error here), before the unlink, so that a kill after the unlink cannot
// leave it unsaid; unlinked, then synced.
TEST_F(QueueToolRemoval, IsSyncedBeforeItIsSaid) {
    if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
    std::vector<std::string> trace;
    const ProcessResult r = TracedRemove({"-e", "trace=renameat2,rename,fsync,fdatasync,unlink,unlinkat,write"}, &trace);
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Out.rfind("removed " + Words + ", id " + EventId(Line) + ": 80006123.dat, waiting\n", 0), 0u) << r.Out;
    size_t at = 0;
    auto next = [&](const std::string& pattern) {
        const std::regex re(pattern);
        for (size_t i = at; i < trace.size(); ++i)
            if (std::regex_search(trace[i], re)) return at = i + 1;
        ADD_FAILURE() << "not in the trace after line " << at << ": " << pattern;
        return at = trace.size() + 1;
    };
    const std::string taken = "\\.tarvenik-removing-[0-9]+-[0-9]+";
    next("^renameat2\\(AT_FDCWD[^,]*, \"80006123\\.dat\", AT_FDCWD[^,]*, \"\\./" + taken + "\", RENAME_NOREPLACE\\) = 0");
    const size_t renamed = at;
    next("^fsync\\([0-9]+<" + dir.Path() + ">\\)\\s+= 0");
    next("^write\\(1<[^>]*>, \"removed ");
    next("^write\\(2<[^>]*>, \"tarvenik-terminal-queue: removed");
    next("^unlink\\(\"\\./" + taken + "\"\\)\\s+= 0");
    next("^fsync\\([0-9]+<" + dir.Path() + ">\\)\\s+= 0");
    // Nothing touched the queue file's name before the rename.
    for (size_t i = 0; i + 1 < renamed && i < trace.size(); ++i)
        EXPECT_EQ(trace[i].find("80006123.dat"), std::string::npos) << trace[i];
    if (HasFailure())
        for (const std::string& l : trace) std::cout << l << "\n";
}

// A disk that refuses the unlink: the event is back under its name, listed
// and sent as before, and the tool says it stays.
TEST_F(QueueToolRemoval, PutsBackWhatItCouldNotRemove) {
    if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
    const ProcessResult r = TracedRemove({"-e", "trace=unlink", "-e", "inject=unlink:error=EIO:when=1"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_NE(r.Err.find("80006123.dat: Input/output error (it stays, as 80006123.dat)"), std::string::npos) << r.Err;
    // Said before the unlink, and so taken back in the journal's words too.
    EXPECT_EQ(r.Out.rfind("removed " + Words, 0), 0u) << r.Out;
    EXPECT_NE(r.Err.find("tarvenik-terminal-queue: not removed after all (Input/output error) by "), std::string::npos) << r.Err;
    EXPECT_EQ(ReadFile(dir / "80006123.dat"), Line);
    EXPECT_TRUE(BeingRemoved().empty());
}

// Killed between its rename and its line: the event waits under the "being
// removed" name, which the next start finishes and names; it is never sent.
// A tool whose removal a starting service finished meanwhile says removed.
TEST_F(QueueToolRemoval, CutShortIsFinishedAndNamedByTheNextStart) {
    if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
    const ProcessResult killed = TracedRemove({"-e", "trace=fsync", "-e", "inject=fsync:signal=KILL:when=1"});
    EXPECT_NE(killed.ExitCode, 0);
    EXPECT_EQ(killed.Out, "");
    ASSERT_EQ(BeingRemoved().size(), 1u);
    const std::string other = std::regex_replace(Line, std::regex("typ=2"), "typ=1");
    WriteFile(dir / "80007000.dat", other);
    {
        ChildProcess service({TARVENIK_LOCAL_EXECUTABLE}, dir.Path(), {"NOTIFY_SOCKET=" + notify.Path()});
        // Sent: the other event, which went after the finished removal.
        ASSERT_TRUE(WaitFor("STATUS=nothing heard from the terminal on ttyS1 yet; FAST: 0 waiting; confirmed "));
        service.Signal(SIGTERM);
        EXPECT_EQ(service.Wait(5000), 128 + SIGTERM);
        EXPECT_EQ(service.Err(), "removed by the queue tool, finished at start: " + Words + ", id " + EventId(Line) + "\n");
        pty.Read(4096, 100);
    }
    EXPECT_TRUE(BeingRemoved().empty());
    const std::vector<std::string> targets = server.Targets();
    ASSERT_EQ(targets.size(), 1u) << ::testing::PrintToString(targets);
    EXPECT_NE(targets[0].find("&typ=1&"), std::string::npos) << targets[0];

    // The removal's first sync is slow; a start finishes it meanwhile.
    WriteFile(dir / "80006123.dat", Line);
    const char* asan = std::getenv("ASAN_OPTIONS");
    ChildProcess tool({"strace", "-qq", "-o", "/dev/null", "-e", "trace=fsync", "-e",
                       "inject=fsync:delay_exit=2000000:when=1", TARVENIK_QUEUE, "remove", EventId(Line)},
                      dir.Path(), {"ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":detect_leaks=0"});
    for (int i = 0; i < 500 && BeingRemoved().empty(); ++i) ::usleep(10000);
    ASSERT_EQ(BeingRemoved().size(), 1u);
    ::unlink((dir / BeingRemoved()[0]).c_str());
    EXPECT_EQ(tool.Wait(10000), 0) << tool.Err();
    EXPECT_EQ(tool.Out().rfind("removed " + Words + ", id " + EventId(Line) + ": 80006123.dat, waiting\n", 0), 0u)
        << tool.Out();
}

// A retry with the service running, for real: a journal line for each
// waiting event with who asked, and the story that the application's
// refusal began ends in the service's journal at the confirmation.
TEST_F(QueueToolRemoval, ARetryNamesEachEventAndWhoAskedAndTheConfirmationEndsTheStory) {
    refusing = true;
    WriteFile(dir / ".stderr", "");
    const int fd = ::open((dir / ".stderr").c_str(), O_RDONLY | O_CLOEXEC);
    const std::string stream = StreamName(fd);
    ::close(fd);
    ChildProcess service({TARVENIK_LOCAL_EXECUTABLE}, dir.Path(), {"NOTIFY_SOCKET=" + notify.Path(), "JOURNAL_STREAM=" + stream});
    ASSERT_TRUE(WaitFor("STATUS=nothing heard from the terminal on ttyS1 yet; FAST: 1 waiting since "));
    const std::string id = EventId(Line);
    // Under its queue id, which the journal's lines do not show.
    const auto told = [&] { return EntryExists(dir / "runtime/trails") && !std::filesystem::is_empty(dir / "runtime/trails"); };
    for (int i = 0; i < 500 && !told(); ++i) ::usleep(10000);
    ASSERT_TRUE(told()) << "its refusal began its story";
    refusing = false;
    // The tool's output in a directory of its own: the service's stays whole.
    TempDir elsewhere;
    ChildProcess tool({TARVENIK_QUEUE, "--directory", dir.Path(), "retry"}, elsewhere.Path(), {"SUDO_USER=alice"});
    EXPECT_EQ(tool.Wait(10000), 0) << tool.Err();
    EXPECT_EQ(tool.Out(), "the service tries every waiting event now (1 waiting)\n");
    if (!EntryExists("/run/systemd/journal/socket")) {
        EXPECT_NE(tool.Err().find("retry asked by alice through sudo ("), std::string::npos) << tool.Err();
        EXPECT_NE(tool.Err().find("): " + Words + ", id " + id + " (queue id "), std::string::npos) << tool.Err();
    }
    ASSERT_TRUE(WaitFor("STATUS=nothing heard from the terminal on ttyS1 yet; FAST: 0 waiting; confirmed "));
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(5000), 128 + SIGTERM);
    EXPECT_TRUE(std::regex_search(service.Err(), std::regex("<5>FAST: the event " + std::regex_replace(Words, std::regex("[()]"), "\\$&") +
                                                            ", id " + id + " is confirmed after [0-9]+ tries, refused since ")))
        << service.Err();
    EXPECT_FALSE(told());
    pty.Read(4096, 100);
}

// The tool under strace, its trace in trace.txt of the directory.
std::unique_ptr<ChildProcess> TracedTool(const TempDir& dir, const std::vector<std::string>& strace,
                                         const std::vector<std::string>& tool) {
    std::vector<std::string> argv{"strace", "-qq", "-y", "-o", dir / "trace.txt"};
    argv.insert(argv.end(), strace.begin(), strace.end());
    argv.push_back(TARVENIK_QUEUE);
    argv.insert(argv.end(), tool.begin(), tool.end());
    const char* asan = std::getenv("ASAN_OPTIONS");
    return std::make_unique<ChildProcess>(argv, dir.Path(),
                                          std::vector<std::string>{"ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":detect_leaks=0"});
}

std::vector<std::string> TraceLines(const TempDir& dir) {
    std::vector<std::string> lines;
    std::ifstream in(dir / "trace.txt");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string Escaped(const std::string& text) { return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"); }

// Each pattern in turn, each after the one before.
void ExpectInOrder(const std::vector<std::string>& trace, const std::vector<std::string>& patterns) {
    size_t at = 0;
    for (const std::string& pattern : patterns) {
        const std::regex re(pattern);
        while (at < trace.size() && !std::regex_search(trace[at], re)) ++at;
        if (at == trace.size()) {
            ADD_FAILURE() << "not in the trace in its turn: " << pattern << "\n" << ::testing::PrintToString(trace);
            return;
        }
        ++at;
    }
}

// Held aside: the new name in hold/ synced before the queue's loss of it, so
// that a power cut in between leaves it twice, never nowhere; released: the
// other way round. Both synced before they are said.
TEST_F(QueueToolRemoval, HoldAndReleaseAreSyncedBeforeTheyAreSaid) {
    if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
    const std::string id = QueueEntryId(dir / "80006123.dat");
    const std::string calls = "trace=renameat2,rename,fsync,fdatasync,syncfs,write";
    const std::string here = Escaped(dir.Path()), hold = Escaped(dir / "hold");
    {
        auto tool = TracedTool(dir, {"-e", calls}, {"hold", id});
        ASSERT_EQ(tool->Wait(20000), 0) << tool->Err();
        ExpectInOrder(TraceLines(dir), {"^renameat2\\(AT_FDCWD[^,]*, \"80006123\\.dat\", AT_FDCWD[^,]*, \"hold/" + id +
                                            "\\.dat\", RENAME_NOREPLACE\\) = 0",
                                        "^fsync\\([0-9]+<" + hold + ">\\)\\s+= 0", "^fsync\\([0-9]+<" + here + ">\\)\\s+= 0",
                                        "^write\\(1<[^>]*>, \"held aside "});
    }
    {
        auto tool = TracedTool(dir, {"-e", calls}, {"release", id});
        ASSERT_EQ(tool->Wait(20000), 0) << tool->Err();
        ExpectInOrder(TraceLines(dir), {"^renameat2\\(AT_FDCWD[^,]*, \"hold/" + id + "\\.dat\", AT_FDCWD[^,]*, \"[0-9]+\\.dat\", "
                                                                                     "RENAME_NOREPLACE\\) = 0",
                                        "^fsync\\([0-9]+<" + here + ">\\)\\s+= 0", "^fsync\\([0-9]+<" + hold + ">\\)\\s+= 0",
                                        "^write\\(1<[^>]*>, \"released "});
    }
    std::vector<std::string> queued;
    for (const std::string& n : ListFiles(dir.Path()))
        if (n.ends_with(".dat")) queued.push_back(n);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(ReadFile(dir / queued[0]), Line);
}

// Whether the traced tool waits in its nth rename, held there by the tracer.
bool InRename(const TempDir& dir, size_t nth) {
    std::vector<std::string> renames;
    for (const std::string& line : TraceLines(dir))
        if (line.starts_with("renameat2(")) renames.push_back(line);
    return renames.size() == nth && renames.back().find(") = ") == std::string::npos;
}

// The event it was asked to remove is replaced under its name between the
// listing and the take: the tool takes the other event, sees that it is
// another, and puts it back; a third that came under the name meanwhile
// stays, and the other goes to a new queue name beside it. Nothing is
// removed, and the tool says the event is no longer there.
TEST_F(QueueToolRemoval, AnotherEventUnderTheNameIsPutBackWithoutReplacing) {
    if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
    const std::string other = std::regex_replace(Line, std::regex("typ=2"), "typ=1");
    const std::string third = std::regex_replace(Line, std::regex("typ=2"), "typ=3");
    auto tool = TracedTool(dir, {"-e", "trace=renameat2", "-e", "inject=renameat2:delay_enter=1000000:when=1..2"},
                           {"remove", EventId(Line)});
    const auto waitFor = [&](const std::function<bool()>& ready) {
        for (int i = 0; i < 1000 && !ready(); ++i) ::usleep(10000);
        return ready();
    };
    ASSERT_TRUE(waitFor([&] { return InRename(dir, 1); })) << ::testing::PrintToString(TraceLines(dir));
    ASSERT_EQ(::unlink((dir / "80006123.dat").c_str()), 0);
    WriteFile(dir / "80006123.dat", other);
    // The put-back, unless the other event was taken for this one.
    waitFor([&] { return InRename(dir, 2) || tool->Wait(0) != -1; });
    WriteFile(dir / "80006123.dat", third);
    EXPECT_EQ(tool->Wait(20000), 1);
    EXPECT_EQ(tool->Out(), "");
    EXPECT_NE(tool->Err().find(EventId(Line) + ": not in the queue"), std::string::npos) << tool->Err();
    std::map<std::string, std::string> queued;
    for (const std::string& n : ListFiles(dir.Path()))
        if (n.ends_with(".dat") || IsBeingRemovedName(n)) queued[n] = ReadFile(dir / n);
    ASSERT_EQ(queued.size(), 2u) << ::testing::PrintToString(queued);
    EXPECT_EQ(queued["80006123.dat"], third);
    queued.erase("80006123.dat");
    EXPECT_TRUE(queued.begin()->first.ends_with(".dat")) << queued.begin()->first;
    EXPECT_EQ(queued.begin()->second, other);
}

// Killed after its line, at the unlink or at the sync after it: the event
// was said removed, on standard output and in the journal's words
// (standard error without a journal), and what is left of it the next
// start finishes and names; it is never sent.
TEST_F(QueueToolRemoval, KilledAfterItsUnlinkItWasSaid) {
    if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
    for (const char* at : {"inject=unlink:signal=KILL:when=1", "inject=fsync:signal=KILL:when=2"}) {
        SCOPED_TRACE(at);
        WriteFile(dir / "80006123.dat", Line);
        const ProcessResult killed = TracedRemove({"-e", "trace=fsync,unlink", "-e", at});
        EXPECT_NE(killed.ExitCode, 0);
        EXPECT_EQ(killed.Out.rfind("removed " + Words + ", id " + EventId(Line) + ": 80006123.dat, waiting\n", 0), 0u)
            << killed.Out;
        EXPECT_EQ(killed.Err.rfind("tarvenik-terminal-queue: removed by ", 0), 0u) << killed.Err;
        EXPECT_FALSE(EntryExists(dir / "80006123.dat"));
        ChildProcess service({TARVENIK_LOCAL_EXECUTABLE}, dir.Path(), {"NOTIFY_SOCKET=" + notify.Path()});
        ASSERT_TRUE(WaitFor("STATUS=nothing heard from the terminal on ttyS1 yet; FAST: 0 waiting"));
        service.Signal(SIGTERM);
        EXPECT_EQ(service.Wait(5000), 128 + SIGTERM);
        // Left under its removing name (killed before the unlink) or gone.
        EXPECT_EQ(service.Err().empty(), std::string(at).starts_with("inject=fsync")) << service.Err();
        EXPECT_TRUE(BeingRemoved().empty());
        EXPECT_TRUE(server.Targets().empty()) << ::testing::PrintToString(server.Targets());
        pty.Read(4096, 100);
    }
}

// changed.request and retry.request made a link (to where root's new file
// would lock users out) or a FIFO by someone who may write the directory:
// the root-run tool makes nothing through them and never waits on them.
TEST_F(QueueToolRemoval, RequestNamesThatAreLinksOrFifosAreNotOpened) {
    TempDir outside(false);
    const std::string target = outside / "nologin";
    const std::string changed = dir / ChangedRequestFile, retry = dir / RetryRequestFile;
    for (const bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "a FIFO" : "a link");
        ::unlink(changed.c_str());
        ASSERT_EQ(fifo ? ::mkfifo(changed.c_str(), 0644) : ::symlink(target.c_str(), changed.c_str()), 0);
        for (const char* verb : {"hold", "release"}) {
            const ProcessResult r = RunProcess(std::vector<std::string>{TARVENIK_QUEUE, verb, EventId(Line)}, dir.Path(), 10000);
            EXPECT_EQ(r.ExitCode, 0) << verb << ": " << r.Err;
        }
        EXPECT_FALSE(EntryExists(target));
    }
    ASSERT_EQ(::symlink(target.c_str(), retry.c_str()), 0);
    const ProcessResult r = RunProcess(std::vector<std::string>{TARVENIK_QUEUE, "retry"}, dir.Path(), 10000);
    EXPECT_EQ(r.ExitCode, 1) << "no service here";
    EXPECT_NE(r.Err.find("no service runs here"), std::string::npos) << r.Err;
    EXPECT_FALSE(EntryExists(target));
    EXPECT_FALSE(EntryExists(retry)) << "its own request taken back";
}

// hold/ as a link to a directory outside: the tool moves nothing there,
// and neither it nor the service counts what is there as held aside.
TEST_F(QueueToolRemoval, AHoldFolderThatIsALinkIsNotUsed) {
    TempDir outside(false);
    WriteFile(outside / "4f3a9c01b2.dat", Line);
    ASSERT_EQ(::symlink(outside.Path().c_str(), (dir / HoldDirectory).c_str()), 0);
    const ProcessResult held = RunProcess(std::vector<std::string>{TARVENIK_QUEUE, "hold", EventId(Line)}, dir.Path(), 10000);
    EXPECT_EQ(held.ExitCode, 1);
    EXPECT_NE(held.Err.find("hold: not a directory of its own (a link?): nothing is moved there"), std::string::npos)
        << held.Err;
    EXPECT_EQ(ReadFile(dir / "80006123.dat"), Line);
    EXPECT_EQ(ListFiles(outside.Path()), std::vector<std::string>{"4f3a9c01b2.dat"});
    const ProcessResult listed = RunProcess(std::vector<std::string>{TARVENIK_QUEUE}, dir.Path(), 10000);
    EXPECT_EQ(listed.Out.substr(listed.Out.rfind('\n', listed.Out.size() - 2) + 1), "1 event waits\n") << listed.Out;
}

// The service's side, in simulated time: what the tool asks is taken
// within a second also while the sends back off, the count and the trouble
// follow a removal, a retry ends the back-off, and each event's tries are
// in the runtime directory until it is confirmed.
class QueueToolRequests : public ::testing::Test {
protected:
    QueueToolRequests() {
        w.ConfigureFast();
        w.server.Answer = [this](const std::string&) { return refusing ? std::string("Neznamy cip\n") : std::string("--OK--\n"); };
        w.service->RuntimeDirectory = "runtime";
        w.StartService();
        w.PresentChip("abcdefghijklmn");
        w.RunFor(2000);
    }
    std::string Status() const { return w.notices.Only("STATUS=").back().substr(7); }
    // The event's one queue file.
    std::string QueueFile() const {
        for (const std::string& n : ListFiles(w.dir.Path()))
            if (n.ends_with(".dat")) return n;
        return "";
    }
    void Ask(const char* request) { WriteFile(w.dir / request, ""); }

    World w;
    bool refusing = true;
};

TEST_F(QueueToolRequests, ARemovalEmptiesTheCountAndEndsTheTroubleWithinASecond) {
    w.RunFor(90000);  // past the first minute: the sends back off
    ASSERT_NE(Status().find("FAST: 1 waiting since "), std::string::npos) << Status();
    // The application refuses this one event: no trouble of the server.
    ASSERT_NE(Status().find("; 1 event refused by the server since "), std::string::npos) << Status();
    const std::string file = QueueFile();
    ASSERT_FALSE(file.empty());
    const std::string id = QueueEntryId(w.dir / file);
    const std::string record = ReadFile(w.dir / ("runtime/tries/" + id));
    EXPECT_TRUE(std::regex_match(record, std::regex(std::to_string(w.server.Requests.size()) +
                                                    "\n2024-05-06 09:\\d\\d:\\d\\d\nHTTP 200: Neznamy cip\n")))
        << record;
    ::unlink((w.dir / file).c_str());
    Ask(ChangedRequestFile);
    w.RunFor(RequestLookMs + 400);
    // The sends of the last minutes stay true; no trouble is left of an event that is gone.
    EXPECT_TRUE(std::regex_match(Status(), std::regex("FAST: 0 waiting; \\d+ of \\d+ sends (failed|refused) in the last 10 min"))) << Status();
    EXPECT_FALSE(EntryExists(w.dir / ChangedRequestFile)) << "taken";
}

TEST_F(QueueToolRequests, ARetryEndsTheBackOffAndIsTold) {
    w.RunFor(90000);
    const size_t before = w.server.Requests.size();
    const int64_t asked = w.clock.Ms();
    Ask(RetryRequestFile);
    w.RunFor(RequestLookMs + 400);
    ASSERT_GT(w.server.Requests.size(), before) << "tried now, not at the back-off's next attempt";
    EXPECT_LE(w.server.Requests[before].At - asked, RequestLookMs + 400);
    EXPECT_FALSE(EntryExists(w.dir / RetryRequestFile));
    EXPECT_EQ(w.notices.Only("<5>the queue tool asks").size(), 1u);
    EXPECT_EQ(w.notices.Only("<5>the queue tool asks").back(),
              "<5>the queue tool asks for every waiting event to be tried now: 1 waiting");

    // Refused again, it waits its doubled step; a retry once the
    // application takes it: confirmed, its record goes; held aside, an
    // event is counted.
    refusing = false;
    const std::string id = QueueEntryId(w.dir / QueueFile());
    Ask(RetryRequestFile);
    w.RunFor(15000);
    EXPECT_FALSE(EntryExists(w.dir / ("runtime/tries/" + id)));
    ASSERT_EQ(::mkdir((w.dir / HoldDirectory).c_str(), 0750), 0);
    WriteFile(w.dir / "hold/x.dat", Line);
    w.PresentChip("bbbbbbbbbbbbbb");
    w.RunFor(2000);
    Ask(ChangedRequestFile);
    w.RunFor(2000);
    EXPECT_TRUE(std::regex_match(Status(), std::regex("FAST: 0 waiting, 1 held aside; confirmed \\d\\d:\\d\\d:\\d\\d; .*"))) << Status();
    EXPECT_EQ(w.Urls().back().find("karta=01A2B3C4D5E6F7"), std::string::npos) << "nothing is sent from hold/";
}

// The story of an event that the journal told by its identity ends with
// one line at its confirmation: a refusal's with the tries it took, a hold's
// begun by the tool's record; one never told stays at its one line.
TEST_F(QueueToolRequests, EveryToldStoryEndsWithOneLineAtItsConfirmation) {
    // Its refusal told once it has lasted.
    w.RunFor(RefusalToldAfterMs + 90000);
    const std::string id = EventId(ReadFile(w.dir / QueueFile()));
    const std::string trail = ReadFile(w.dir / ("runtime/trails/" + QueueEntryId(w.dir / QueueFile())));
    EXPECT_TRUE(std::regex_match(trail, std::regex("refused since 2024-05-06 09:0\\d:\\d\\d\n"))) << trail;
    const std::string refusedAt = trail.substr(0, trail.size() - 1);
    const std::vector<std::string> warned = w.notices.Only("<4>FAST: the server refuses the event ");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("id " + id + ":"), std::string::npos) << warned[0];

    // The tool held another event aside and released it: its record, as
    // the tool leaves it, and its file back in the queue.
    const std::string released = Line;
    const std::string other = EventId(released);
    WriteFile(w.dir / "80006123.dat", released);
    const std::string otherFile = QueueEntryId(w.dir / "80006123.dat");
    BeginTrail("runtime", otherFile, "held aside 2024-05-06 09:01:00 by alice through sudo (root)");
    BeginTrail("runtime", otherFile, "released 2024-05-06 09:02:00 by bob (uid 1000)");
    refusing = false;
    const size_t before = w.server.Requests.size();
    w.PresentChip("bbbbbbbbbbbbbb");  // never told
    w.RunFor(EventRhythmBoundMs + 15000);  // the refused one's own rhythm
    const auto tries = std::count_if(w.server.Requests.begin(), w.server.Requests.end(),
                                     [](const RecordedRequest& r) { return r.Url.find("abcdefghijklmn") != std::string::npos; });
    ASSERT_GT(w.server.Requests.size(), before + 2);
    const std::vector<std::string> ends = w.notices.Only("<5>FAST: the event ");
    ASSERT_EQ(ends.size(), 2u) << ::testing::PrintToString(w.notices.Only("<"));
    const std::string refusedEnd = ends[0].find(id) != std::string::npos ? ends[0] : ends[1];
    const std::string heldEnd = ends[0].find(id) != std::string::npos ? ends[1] : ends[0];
    EXPECT_TRUE(refusedEnd.ends_with(", id " + id + " is confirmed after " + std::to_string(tries) + " tries, " + refusedAt))
        << refusedEnd;
    EXPECT_EQ(heldEnd, "<5>FAST: the event " + Words + ", id " + other +
                           " is confirmed after 1 try, held aside 2024-05-06 09:01:00 by alice through sudo (root)")
        << "the first beginning stays";
    EXPECT_TRUE(ListFiles(w.dir / "runtime/trails").empty());
    EXPECT_EQ(w.notices.Only("<5>FAST: the event ").size(), 2u) << "the chip never told has no closing line";
    EXPECT_EQ(w.notices.Only("<4>").size(), 1u);
}

// The event that an outage's first warning names is told by its identity
// too: its confirmation ends its story; the events behind it, never named,
// stay at their one line.
TEST(EventTrails, TheEventAnOutagesWarningNamesEndsItsStoryToo) {
    World w;
    w.ConfigureFast();
    bool up = false;
    w.server.Answer = [&](const std::string&) { return up ? std::string("--OK--\n") : std::string(); };
    w.service->RuntimeDirectory = "runtime";
    w.StartService();
    w.PresentChip("abcdefghijklmn");
    w.RunFor(2000);
    w.PresentChip("bbbbbbbbbbbbbb");
    w.RunFor(60000);
    const std::vector<std::string> warned = w.notices.Only("<4>FAST: the server does not confirm the event ");
    ASSERT_EQ(warned.size(), 1u) << ::testing::PrintToString(w.notices.Only("<"));
    std::smatch id;
    ASSERT_TRUE(std::regex_search(warned[0], id, std::regex("id ([0-9a-f]{10}):"))) << warned[0];
    // Under its queue id, the only one there.
    ASSERT_EQ(ListFiles(w.dir / "runtime/trails").size(), 1u) << "only the named one";
    const std::string trail = ReadFile(w.dir / ("runtime/trails/" + ListFiles(w.dir / "runtime/trails")[0]));
    EXPECT_TRUE(std::regex_match(trail, std::regex("not confirmed since 2024-05-06 09:0\\d:\\d\\d\n"))) << trail;
    up = true;
    w.RunFor(5 * 60000);
    const std::vector<std::string> ends = w.notices.Only("<5>FAST: the event ");
    ASSERT_EQ(ends.size(), 1u) << ::testing::PrintToString(w.notices.Only("<"));
    EXPECT_NE(ends[0].find(", id " + id[1].str() + " is confirmed after "), std::string::npos) << ends[0];
    EXPECT_TRUE(ends[0].ends_with(" tries, " + trail.substr(0, trail.size() - 1))) << ends[0];
    EXPECT_TRUE(ListFiles(w.dir / "runtime/trails").empty());
}

// A retry.request made every millisecond (a loop): taken, but tried at most
// once in RetryLeastApartMs, and told once each. A retry is one try at
// once: the wait's step stays, so that the back-off holds, whether the
// application refuses the event or the server is in trouble.
TEST_F(QueueToolRequests, RetriesAskedWithoutPauseAreTakenAtMostOnceInAFewSeconds) {
    struct Case {
        const char* What;
        bool Trouble;
    } cases[] = {{"refused", false}, {"trouble", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        if (c.Trouble) w.server.Answer = [](const std::string&) { return std::string(); };
        w.RunFor(90000);
        const size_t before = w.server.Requests.size();
        const size_t toldBefore = w.notices.Only("<5>the queue tool asks").size();
        const int64_t from = w.clock.Ms();
        while (w.clock.Ms() - from < 20000) {
            Ask(RetryRequestFile);
            w.RunPasses(1);
        }
        // One retry at the start and one each 5 s.
        static_assert(RetryLeastApartMs == 5000);
        const size_t told = w.notices.Only("<5>the queue tool asks").size() - toldBefore;
        EXPECT_LE(told, 5u);
        EXPECT_GE(told, 4u) << "each one taken in its turn";
        // A try each retry, and the back-off's own (its step past 5 s by now).
        EXPECT_LE(w.server.Requests.size() - before, 8u);
        EXPECT_GE(w.server.Requests.size() - before, told);
        w.RunFor(RequestLookMs);
        EXPECT_FALSE(EntryExists(w.dir / RetryRequestFile)) << "the last one taken too";
    }
}

}  // namespace
