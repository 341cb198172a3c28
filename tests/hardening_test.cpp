// The hardened unit can only be run where systemd is the init; here the
// service runs without privileges or capabilities, and the rest of the
// unit's restrictions are checked against what it does: every system call
// it makes is in the unit's filter, its sockets are of the allowed families,
// and it never maps memory writable and executable.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/inotify.h>
#include <unistd.h>

#include "core/errors.h"
#include "core/files.h"
#include "core/runtime_store.h"
#include "core/service.h"
#include "loopback_server.h"
#include "server/queue_files.h"
#include "pty.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/world.h"
#include "terminal_frames.h"

namespace {

std::string Run(const std::string& command) {
    std::string out;
    if (std::FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
        ::pclose(p);
    }
    return out;
}

// The system calls of a filter set such as "@system-service", nested sets expanded.
void Expand(const std::string& set, std::set<std::string>& calls, std::set<std::string>& seen) {
    if (!seen.insert(set).second) return;
    std::istringstream lines(Run("systemd-analyze syscall-filter " + set + " 2>/dev/null"));
    std::string line;
    std::getline(lines, line);  // the set's own name
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string word;
        if (!(words >> word) || word[0] == '#') continue;
        if (word[0] == '@') Expand(word, calls, seen);
        else calls.insert(word);
    }
}

// What the unit's SystemCallFilter= lines allow, in their order.
// The system call of a strace line ("1234  openat(AT_FDCWD, ...") or "" for
// other lines (signals, exits, resumed calls).
std::string CallOf(const std::string& line) {
    size_t at = 0;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
    if (at > 0) {
        const size_t digits = at;
        while (at < line.size() && line[at] == ' ') ++at;
        if (at == digits) return "";
    }
    const size_t start = at;
    while (at < line.size() && ((line[at] >= 'a' && line[at] <= 'z') || (line[at] >= '0' && line[at] <= '9') || line[at] == '_'))
        ++at;
    if (at == start || at >= line.size() || line[at] != '(') return "";
    return line.substr(start, at - start);
}

std::set<std::string> AllowedByTheUnit() {
    std::ifstream unit(TARVENIK_SOURCE_DIR "/packaging/tarvenik-terminal@.service.in");
    std::set<std::string> allowed;
    for (std::string line; std::getline(unit, line);) {
        if (line.rfind("SystemCallFilter=", 0) != 0) continue;
        std::string list = line.substr(17);
        const bool deny = !list.empty() && list[0] == '~';
        if (deny) list = list.substr(1);
        std::istringstream words(list);
        for (std::string set; words >> set;) {
            std::set<std::string> calls, seen;
            if (set[0] == '@') Expand(set, calls, seen);
            else calls.insert(set);
            for (const auto& c : calls) deny ? (void)allowed.erase(c) : (void)allowed.insert(c);
        }
    }
    return allowed;
}

TEST(HardenedUnit, TheServiceStaysWithinTheUnitsRestrictions) {
    if (std::system("strace -V >/dev/null 2>&1") != 0 || std::system("systemd-analyze --version >/dev/null 2>&1") != 0 ||
        std::system("setpriv --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace, systemd-analyze or setpriv is not installed";
    const std::set<std::string> allowed = AllowedByTheUnit();
    ASSERT_GT(allowed.size(), 200u) << "the filter could not be read";

    // One FAST event sent beside the passes, and one online event; then a stop.
    LoopbackServer server([](const std::string& request) {
        return LoopbackServer::Reply(200, request.find("terfast") != std::string::npos
                                              ? "--OK--\n"
                                              : "<pre>\nObdobi\nFond: 1\nRozdil+: 2\nCelkem\n</pre>\n");
    });
    std::set<std::string> used;
    std::vector<std::string> problems;
    for (const char* fast : {"1", "0"}) {
        PtyPair pty;
        TempDir dir(false);
        ASSERT_EQ(::symlink(pty.SlavePath().c_str(), (dir / "ttyS1").c_str()), 0);
        WriteFile(dir / "terminal.cfg", "[Port]\n2\n[WWWserver]\n" + server.Url("/tarvenikplus/") +
                                            "\n[HTTPhost]\nlocalhost\n[FAST]\n" + fast + "\n");
        const std::string trace = dir.Path() + ".trace";
        {
            // What a tool can apply here of the unit: no new privileges, no
            // capabilities even for root.
            ChildProcess service({"setpriv", "--no-new-privs", "--bounding-set=-all", "--inh-caps=-all", "strace",
                                  "-f", "-qq", "-o", trace, TARVENIK_LOCAL_EXECUTABLE},
                                 dir.Path());
            ASSERT_EQ(pty.ReadDisplay(5000).substr(0, 13), "Tarvenik Plus");
            const size_t before = server.Targets().size();
            pty.Write(ChipFrame("abcdefghijklmn"));
            for (int i = 0; i < 250 && server.Targets().size() == before; ++i) ::usleep(20000);
            ASSERT_GT(server.Targets().size(), before) << "the event did not reach the server";
            ::usleep(500000);
            service.SignalGroup(SIGTERM);
            service.Wait(5000);
        }
        std::ifstream in(trace);
        bool started = false;
        for (std::string line; std::getline(in, line);) {
            const std::string name = CallOf(line);
            if (name.empty()) continue;
            if (!started) {  // what the tracer does before the service runs is not the service's
                started = name == "execve";
                continue;
            }
            used.insert(name);
            const auto family = [&](const char* f) { return line.find(std::string("socket(") + f + ",") != std::string::npos; };
            if (name == "socket" && !family("AF_INET") && !family("AF_INET6") && !family("AF_UNIX"))
                problems.push_back("a socket of another family: " + line);
            if ((name == "mmap" || name == "mprotect") && line.find("PROT_WRITE|PROT_EXEC") != std::string::npos)
                problems.push_back("writable and executable memory: " + line);
        }
        ::unlink(trace.c_str());
    }
    for (const std::string& name : used)
        if (!allowed.count(name)) problems.push_back("outside the unit's system-call filter: " + name);
    EXPECT_GT(used.size(), 20u);
    EXPECT_EQ(problems, std::vector<std::string>{});
}

}  // namespace

// Names in the service's own directories that someone else may make: the
// service and the queue tool neither follow them out of the directory, nor
// open a device or a FIFO under them, nor print their bytes as they are.
namespace {

const std::string HeldQuery = "http://localhost/tarvenikplus/zapiszterm.php?karta=";

std::string HeldLine(const std::string& chip, const std::string& time) {
    return HeldQuery + chip + "&ibutton=" + chip.substr(0, 12) + "&termcas=" + time + "&termdatum=2024-05-07&typ=1&kod=-1&typpr=-1";
}

}  // namespace

// <runtime>/held and tries as links to the working directory: nothing is
// read, written or removed through them; the start says the left held
// events cannot be read, and a held event is kept nowhere but in memory.
TEST(NamesOthersMayMake, RuntimeFoldersThatAreLinksAreNotFollowed) {
    World w("2024-05-07 09:10:10");
    w.ConfigureFast();
    TempDir runtime(false);
    const std::string here = std::filesystem::current_path();
    ASSERT_EQ(::symlink(here.c_str(), HeldFolderPath(runtime.Path()).c_str()), 0);
    ASSERT_EQ(::symlink(here.c_str(), (runtime / "tries").c_str()), 0);
    WriteFile("10000003.dat", HeldLine("aaaaaaaaaaaaaa", "09:00:00") + "\n");
    WriteFile("20000004.dat", HeldLine("bbbbbbbbbbbbbb", "09:00:01") + "\n");
    WriteFile("7", "not a copy\n");  // a copy's name, in the working directory
    WriteFile("ttyS1", "");
    // What is not a queue file; those two are sent (and fail) as before.
    const auto others = [] {
        std::vector<std::string> names;
        for (const std::string& n : ListFiles())
            if (!n.ends_with(".dat")) names.push_back(n);
        return names;
    };
    const std::vector<std::string> before = others();
    w.server.Answer = [](const std::string&) { return std::string("Neznamy cip\n"); };
    w.RuntimeDirectory = runtime.Path();
    w.StartService();
    w.RunFor(3000);
    EXPECT_EQ(others(), before) << "nothing removed or written through the links";
    EXPECT_EQ(CountWaitingEvents(), 2);
    ASSERT_EQ(w.notices.Only("<4>FAST: the held events an earlier run left cannot be read (").size(), 1u);
    EXPECT_EQ(w.notices.Only("<4>FAST: the held events an earlier run left cannot be read (")[0],
              "<4>FAST: the held events an earlier run left cannot be read (" + HeldFolderPath(runtime.Path()) +
                  ": Not a directory): they stay where they are");
    EXPECT_GE(w.Urls().size(), 2u) << "the queue goes on";
    EXPECT_THROW(KeepHeldEvent(runtime.Path(), 5, HeldLine("cccccccccccccc", "09:00:02"), "arrival"), InOutError);
    EXPECT_FALSE(DropKeptHeldEvent(runtime.Path(), 7));
    EXPECT_EQ(ReadRuntimeFile(runtime.Path(), "tries", "7", 100), std::nullopt);
    EXPECT_EQ(others(), before);
    EXPECT_EQ(CountWaitingEvents(), 2);
    // The queue tool (its runtime directory the local build's "runtime")
    // lists the queue and says why the held events are not listed.
    ASSERT_EQ(::symlink(runtime.Path().c_str(), "runtime"), 0);
    const ProcessResult listed = RunProcess(std::vector<std::string>{TARVENIK_QUEUE}, ".", 10000);
    EXPECT_EQ(listed.ExitCode, 0) << listed.Err;
    EXPECT_NE(listed.Out.find("2 events wait, 2 of them failed\n"), std::string::npos) << listed.Out;
    EXPECT_EQ(listed.Err, "tarvenik-terminal-queue: runtime/held: Not a directory: the held events there are not listed\n");
}

// A whole copy whose kind holds bytes a terminal or the journal obeys (a
// NUL, ESC, BEL): held again, its kind in visible text in every line; and a
// cut copy under a copy's name is removed with its event named.
TEST(NamesOthersMayMake, AHeldCopysBytesReachALineAsVisibleText) {
    World w("2024-05-07 09:10:10");
    w.ConfigureFast();
    TempDir runtime(false);
    KeepHeldEvent(runtime.Path(), 1, HeldLine("aaaaaaaaaaaaaa", "09:00:00"), std::string("arr\0ival\x1B[2J\x07", 13));
    WriteFile(HeldFolderPath(runtime.Path()) + "/2", HeldLine("bbbbbbbbbbbbbb", "09:00:01") + "\narriv");
    w.server.Answer = [](const std::string&) { return std::string("no\n"); };
    w.RuntimeDirectory = runtime.Path();
    w.StartService();
    ASSERT_EQ(w.service->held.Events.size(), 1u);
    for (const Notice& n : w.notices.Heard)
        for (const char c : n.What) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << "a raw byte " << int(c) << " in: " << n.What;
    const std::vector<std::string> adopted = w.notices.Only("<5>FAST: 1 held event left in ");
    ASSERT_EQ(adopted.size(), 1u);
    EXPECT_NE(adopted[0].find(" arr\\x00ival\\x1B[2J\\x07, chip aaaaaaaaaaaa"), std::string::npos) << adopted[0];
    EXPECT_EQ(w.notices.Only("<4>FAST: " + HeldFolderPath(runtime.Path()) +
                             "/2 is not a whole held event: removed (it began with the event 2024-05-07 09:00:01 "
                             "arrival, chip bbbbbbbbbbbb (karta bbbbbbbbbbbbbb), id ").size(),
              1u)
        << ::testing::PrintToString(w.notices.Only("<4>FAST: "));
}

// A copy under the highest number there is, and more copies than are held
// at most: the next numbers never wrap (a wrapped one, 0, would be no
// copy's name, and a kill would lose its event), and those past the bound
// stay in the folder for a later start, all under their own names.
TEST(NamesOthersMayMake, HeldCopiesKeepTheirNumbersAndTheBound) {
    World w("2024-05-07 09:10:10");
    w.ConfigureFast();
    TempDir runtime(false);
    const std::string folder = HeldFolderPath(runtime.Path());
    for (int i = 1; i <= 5; ++i)
        KeepHeldEvent(runtime.Path(), i, HeldLine("chipchipchip0" + std::to_string(i), "09:00:0" + std::to_string(i)),
                      "arrival");
    WriteFile(folder + "/18446744073709551615", HeldLine("lastlastlastla", "09:00:09") + "\narrival\n");
    w.server.Answer = [](const std::string&) { return std::string("no\n"); };
    w.RuntimeDirectory = runtime.Path();
    w.service->held.Bound = 3;
    w.StartService();
    std::vector<uint64_t> numbers;
    for (const HeldEvent& e : w.service->held.Events) numbers.push_back(e.Number);
    EXPECT_EQ(numbers, (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(w.notices.Only("<4>FAST: 2 more held events left in " + folder +
                             " stay there, past the 3 held at most: a later start takes them up").size(), 1u)
        << ::testing::PrintToString(w.notices.Only("<4>FAST: "));
    EXPECT_EQ(w.notices.Only("<4>FAST: 1 entry in the held events' folder is not a held event's copy, left as it is: " +
                             folder + "/18446744073709551615").size(), 1u);
    EXPECT_EQ(w.service->held.Numbered, 5u) << "after those left in the folder";
    EXPECT_EQ(ListFiles(folder), (std::vector<std::string>{"1", "18446744073709551615", "2", "3", "4", "5"}));
}

// A queue name that is a link to a device (another serial line) or to a
// file outside: neither the sender, nor the count, nor the queue tool opens
// what it names; the file outside is never sent.
TEST(NamesOthersMayMake, AQueueNameThatIsALinkIsNeverOpened) {
    World w("2024-05-07 09:10:10");
    w.ConfigureFast();
    PtyPair other;
    TempDir outside(false);
    WriteFile(outside / "target", HeldLine("outsideoutside", "09:00:00") + "\n");
    ASSERT_EQ(::symlink(other.SlavePath().c_str(), "5.dat"), 0);
    ASSERT_EQ(::symlink((outside / "target").c_str(), "6.dat"), 0);
    WriteFile("7.dat", HeldLine("plainplainplai", "09:00:01") + "\n");
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, other.SlavePath().c_str(), IN_OPEN), 0);
    ASSERT_GE(::inotify_add_watch(watch, (outside / "target").c_str(), IN_OPEN), 0);
    w.server.Answer = [](const std::string&) { return std::string("--OK--\n"); };
    w.StartService();
    w.RunFor(3000);
    EXPECT_EQ(w.Urls().size(), 1u) << ::testing::PrintToString(w.Urls());
    EXPECT_EQ(CountWaitingEvents(), 0) << "a link waits for nothing";
    const std::vector<std::string> named = w.notices.Only("<4>FAST: 2 queue names are symbolic links");
    ASSERT_EQ(named.size(), 1u) << ::testing::PrintToString(w.notices.Only("<4>"));
    EXPECT_NE(named[0].find("5.dat -> " + other.SlavePath()), std::string::npos) << named[0];
    const ProcessResult listed = RunProcess(std::vector<std::string>{TARVENIK_QUEUE}, ".", 10000);
    EXPECT_EQ(listed.Out, "0 events wait\n") << listed.Err;
    char events[4096];
    EXPECT_LT(::read(watch, events, sizeof events), 0) << "something opened what a link names";
    ::close(watch);
    EXPECT_TRUE(EntryExists("5.dat") && EntryExists("6.dat"));
}
