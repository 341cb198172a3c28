// Held events kept in the runtime directory: what a dead process left there
// is held again by the next start, in its order, and a copy goes once its
// event is in a queue file or confirmed. The working directory is a small
// tmpfs of the test's own (as root; skipped otherwise), the runtime
// directory another directory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "core/errors.h"
#include "core/files.h"
#include "core/runtime_store.h"
#include "loopback_server.h"
#include "pty.h"
#include "report/event_words.h"
#include "server/queue_files.h"
#include "server/held_events.h"
#include "support/process.h"
#include "support/small_disk.h"
#include "server/rhythm_store.h"
#include "support/world.h"
#include "terminal/reception.h"

namespace {

const std::string Query = "http://localhost/tarvenikplus/zapiszterm.php?karta=";

std::vector<std::string> FolderFiles(const std::string& folder) {
    return EntryExists(folder) ? ListFiles(folder) : std::vector<std::string>{};
}

// What a dead process may leave in the folder, and what the next start
// makes of it: a whole copy (a query line and a kind) is an event, in the
// order of its number, not of the listing; anything else goes.
TEST(HeldCopiesLeft, AreJudgedAsTheQueuesTemporaryFilesAre) {
    TempDir runtime(false);
    const std::string folder = HeldFolderPath(runtime.Path());
    ASSERT_EQ(::mkdir(folder.c_str(), 0750), 0);
    const struct {
        const char* name;
        std::string content;
        bool adopted;
    } cases[] = {
        {"10", Query + "j\narrival\n", true},
        {"9", Query + "i\nall-day absence, code 25\n", true},
        {".11.part", Query + "k\n\n", true},        // the kill came before its name
        {".12.part", Query + "l\narriv", false},  // and before its end
        {"13", "", false},
        {"14", Query + "m\n", false},
        {"15", Query + "n\narrival\nmore\n", false},
        {"16", "not a query\narrival\n", false},
        {"017", Query + "o\narrival\n", false},  // no name this service gives
        {"notes", Query + "p\narrival\n", false},
    };
    for (const auto& c : cases) WriteFile(folder + "/" + c.name, c.content);
    EXPECT_EQ(ListKeptHeldEvents(runtime.Path()).size(), 3u) << "the tool reads them without a change";
    EXPECT_EQ(FolderFiles(folder).size(), std::size(cases));

    const LeftHeldEvents left = AdoptLeftHeldEvents(runtime.Path());
    std::vector<uint64_t> numbers;
    for (const KeptHeldEvent& e : left.Whole) {
        numbers.push_back(e.Number);
        EXPECT_EQ(e.Line, Query + static_cast<char>('a' + e.Number - 1)) << e.Number;
        EXPECT_TRUE(e.Kept);
    }
    EXPECT_EQ(numbers, (std::vector<uint64_t>{9, 10, 11}));
    ASSERT_EQ(left.Whole.size(), 3u);
    EXPECT_EQ(left.Whole[0].Kind, "all-day absence, code 25") << "as the display named it";
    EXPECT_EQ(left.Whole[2].Kind, "");

    std::set<std::string> removed;
    for (const RemovedHeldCopy& r : left.Removed) removed.insert(r.Path);
    // Only what has a copy's name: another name is not the service's to remove.
    for (const auto& c : cases)
        EXPECT_EQ(removed.contains(folder + "/" + c.name),
                  !c.adopted && std::string(c.name) != "017" && std::string(c.name) != "notes")
            << c.name;
    EXPECT_EQ(left.Foreign, (std::vector<std::string>{folder + "/017", folder + "/notes"}));
    EXPECT_EQ(FolderFiles(folder), (std::vector<std::string>{"017", "10", "11", "9", "notes"}));
    EXPECT_TRUE(AdoptLeftHeldEvents(runtime.Path() + "/none").Whole.empty()) << "no folder, nothing left";
}

// A number left under both its names, and copies that are one file under
// two names (a hard link, from the folder or from outside it): each event
// is held again once at most, and a file someone linked in from outside is
// no event and stays as it was.
TEST(HeldCopiesLeft, AreEachOneEventAtMost) {
    TempDir runtime(false);
    const std::string folder = HeldFolderPath(runtime.Path());
    ASSERT_EQ(::mkdir(folder.c_str(), 0750), 0);
    const auto copy = [&](const std::string& name, const std::string& karta) {
        WriteFile(folder + "/" + name, Query + karta + "\narrival\n");
    };
    const auto link = [&](const std::string& from, const std::string& to) {
        ASSERT_EQ(::link(from.c_str(), (folder + "/" + to).c_str()), 0) << to;
    };
    copy("20", "twice");
    copy(".20.part", "twice");  // a second copy of the same number
    copy("30", "one");
    link(folder + "/30", "31");  // one file, two numbers
    copy(".40.part", "cut");
    link(folder + "/.40.part", "40");  // a name given by a link, cut short
    WriteFile(runtime / "outside", Query + "outside\narrival\n");
    link(runtime / "outside", "50");

    const auto counts = [](const std::vector<KeptHeldEvent>& events) {
        std::map<std::string, int> n;
        for (const KeptHeldEvent& e : events) ++n[e.Line.substr(Query.size())];
        return n;
    };
    const std::map<std::string, int> listed = counts(ListKeptHeldEvents(runtime.Path()));
    for (const auto& [karta, n] : listed) EXPECT_EQ(n, 1) << karta << " listed by the queue tool";
    EXPECT_FALSE(listed.contains("outside"));
    const std::map<std::string, int> once{{"cut", 1}, {"one", 1}, {"twice", 1}};
    EXPECT_EQ(counts(AdoptLeftHeldEvents(runtime.Path()).Whole), once);
    EXPECT_EQ(counts(AdoptLeftHeldEvents(runtime.Path()).Whole), once) << "and so at the next start";
    EXPECT_EQ(ReadFile(runtime / "outside"), Query + "outside\narrival\n");
}

// The local build's runtime directory and its folder are made at the first
// held event; a copy is whole, and gone once dropped.
TEST(HeldCopiesKept, MakeTheirFolderAndGoWhenDropped) {
    TempDir parent(false);
    const std::string runtime = parent / "runtime";
    KeepHeldEvent(runtime, 7, Query + "abc", "arrival");
    EXPECT_EQ(ReadFile(HeldFolderPath(runtime) + "/7"), Query + "abc\narrival\n");
    EXPECT_EQ(FolderFiles(HeldFolderPath(runtime)), std::vector<std::string>{"7"}) << "no temporary one left";
    EXPECT_THROW(KeepHeldEvent(parent / "a-file/runtime", 8, Query, ""), InOutError);
    EXPECT_TRUE(DropKeptHeldEvent(runtime, 7));
    EXPECT_TRUE(DropKeptHeldEvent(runtime, 7)) << "gone already";
    EXPECT_EQ(FolderFiles(HeldFolderPath(runtime)), std::vector<std::string>{});
}

class HeldCopies : public ::testing::Test {
protected:
    void SetUp() override {
        if (!disk.Mounted()) GTEST_SKIP() << "no tmpfs of the test's own can be mounted here";
        w.ConfigureFast();
        w.RuntimeDirectory = runtime.Path();
        w.StartService();
        w.RunFor(6000);
    }
    void Present(const std::string& chip) {
        w.PresentChip(chip);
        w.RunFor(1000);
    }
    std::vector<uint64_t> HeldNumbers() const {
        std::vector<uint64_t> numbers;
        for (const HeldEvent& e : w.service->held.Events) numbers.push_back(e.Number);
        return numbers;
    }
    std::string Folder() const { return HeldFolderPath(runtime.Path()); }

    World w{"2024-05-07 09:10:10"};
    SmallDisk disk;
    TempDir runtime{false};
};

// A process that dies with held events (no end of the service runs): the
// next start holds them again in their order and numbers its own after
// them; once the disk takes files, each is a queue file and its copy is gone.
TEST_F(HeldCopies, TheHeldEventsOfADeadProcessAreHeldAgainInOrder) {
    w.server.Answer = [](const std::string&) { return std::string("no\n"); };
    disk.ReadOnly(true);
    for (const std::string chip : {"aaaaaaaaaaaaaa", "bbbbbbbbbbbbbb", "cccccccccccccc"}) Present(chip);
    ASSERT_EQ(HeldNumbers(), (std::vector<uint64_t>{1, 2, 3}));
    ASSERT_EQ(FolderFiles(Folder()), (std::vector<std::string>{"1", "2", "3"}));
    std::vector<std::string> lines;
    for (const HeldEvent& e : w.service->held.Events) {
        EXPECT_EQ(ReadFile(Folder() + "/" + std::to_string(e.Number)), e.Line + "\nno kind chosen\n");
        lines.push_back(e.Line);
    }

    const size_t before = w.server.Requests.size();
    // Without the kept rhythm, in which each refused event waits for its own
    // next try, they go in their order at once.
    ::unlink((runtime.Path() + "/" + StateFolder + "/" + RhythmFile).c_str());
    w.Restart();
    w.RunFor(3000);
    EXPECT_EQ(HeldNumbers(), (std::vector<uint64_t>{1, 2, 3}));
    std::vector<std::string> adopted;
    for (const HeldEvent& e : w.service->held.Events) adopted.push_back(e.Line);
    EXPECT_EQ(adopted, lines);
    EXPECT_EQ(w.service->held.Events[1].Kind, "no kind chosen") << "its kind as the display named it";
    const std::vector<std::string> told = w.notices.Only("<5>FAST: 3 held events left in ");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], "<5>FAST: 3 held events left in " + Folder() +
                           " by an earlier run are held again, the oldest 2024-05-07 09:10:16 no kind chosen, chip "
                           "aaaaaaaaaaaa (karta aaaaaaaaaaaaaa), id " + EventId(lines[0]));
    EXPECT_NE(w.notices.Only("STATUS=").back().find("3 waiting since "), std::string::npos) << w.notices.Only("STATUS=").back();
    // Sent in their order again, from memory.
    std::vector<std::string> order;
    for (size_t i = before; i < w.server.Requests.size(); ++i)
        for (const std::string chip : {"aaaaaaaaaaaaaa", "bbbbbbbbbbbbbb", "cccccccccccccc"})
            if (w.server.Requests[i].Url.find("karta=" + chip + "&") != std::string::npos &&
                std::find(order.begin(), order.end(), chip) == order.end())
                order.push_back(chip);
    EXPECT_EQ(order, (std::vector<std::string>{"aaaaaaaaaaaaaa", "bbbbbbbbbbbbbb", "cccccccccccccc"}));

    Present("dddddddddddddd");
    EXPECT_EQ(HeldNumbers(), (std::vector<uint64_t>{1, 2, 3, 4}));
    EXPECT_EQ(FolderFiles(Folder()), (std::vector<std::string>{"1", "2", "3", "4"}));

    disk.ReadOnly(false);
    w.RunFor(2000);
    EXPECT_TRUE(w.service->held.Events.empty());
    EXPECT_EQ(FolderFiles(Folder()), std::vector<std::string>{}) << "on the disk now: the copies went";
    std::multiset<std::string> onDisk;
    for (const std::string& name : SmallDisk::Files()) onDisk.insert(ReadFile(name));
    EXPECT_EQ(onDisk.size(), 4u) << "each once";
    for (const std::string& line : lines) EXPECT_EQ(onDisk.count(line + "\n"), 1u) << line;

    w.Restart();
    EXPECT_TRUE(w.service->held.Events.empty()) << "nothing left to take up twice";
    EXPECT_EQ(w.notices.Only("<5>FAST: 3 held events left in ").size(), 1u);
}

// The console, as the service writes it: at each chip's log line, what the
// runtime folder and the working directory hold in that moment.
struct LogLineWatch {
    std::string Folder;
    std::vector<std::string> Seen;  // per log line: "<name>=<content>" of each file there

    static ssize_t Write(void* cookie, const char* bytes, size_t size) {
        auto& watch = *static_cast<LogLineWatch*>(cookie);
        if (std::string(bytes, size).find("  Cip: ") == std::string::npos) return static_cast<ssize_t>(size);
        std::string files;
        for (const std::string& name : FolderFiles(watch.Folder)) files += "held/" + name + "=" + ReadFile(watch.Folder + "/" + name) + ";";
        for (const std::string& name : ListFiles())
            if (name.ends_with(".dat")) files += name + "=" + ReadFile(name) + ";";
        watch.Seen.push_back(files);
        return static_cast<ssize_t>(size);
    }
    std::FILE* Open() {
        cookie_io_functions_t io{};
        io.write = &LogLineWatch::Write;
        return ::fopencookie(this, "w", io);
    }
};

// From an event's log line on, the employee was told it is sent: by then
// it is in a queue file, or its copy is whole in the runtime directory when
// the disk refuses files.
TEST_F(HeldCopies, AnEventIsStoredBeforeItsLogLine) {
    LogLineWatch watch{Folder(), {}};
    std::FILE* console = watch.Open();
    ASSERT_NE(console, nullptr);
    w.service->console = console;
    w.server.Answer = [](const std::string&) { return std::string(); };
    disk.ReadOnly(true);
    Present("aaaaaaaaaaaaaa");
    Present("bbbbbbbbbbbbbb");
    ASSERT_EQ(w.service->held.Events.size(), 2u);
    const std::string a = w.service->held.Events[0].Line, b = w.service->held.Events[1].Line;
    disk.ReadOnly(false);
    w.RunFor(2000);
    ASSERT_TRUE(w.service->held.Events.empty());
    Present("cccccccccccccc");
    w.service->console = w.console;
    std::fclose(console);

    ASSERT_EQ(watch.Seen.size(), 3u);
    EXPECT_EQ(watch.Seen[0], "held/1=" + a + "\nno kind chosen\n;");
    EXPECT_EQ(watch.Seen[1], "held/1=" + a + "\nno kind chosen\n;held/2=" + b + "\nno kind chosen\n;");
    EXPECT_TRUE(std::regex_search(watch.Seen[2], std::regex("(^|;)[0-9]+\\.dat=[^;]*karta=cccccccccccccc&[^;\n]*\n;")))
        << watch.Seen[2];
}

// A kill between a held event's queue file written under its temporary
// name and its copy's removal: the next start names the queue file and
// drops the copy, so the event is not sent twice; another copy is held.
TEST_F(HeldCopies, ACopyBesideItsLeftQueueFileGoes) {
    const std::string line = Query + "aaaaaaaaaaaaaa&ibutton=x&termcas=09:00:00&termdatum=2024-05-07&typ=1";
    WriteFile(std::string(TemporaryPrefix) + "99999-1.queue", line + "\n");
    KeepHeldEvent(runtime.Path(), 1, line, "arrival");
    KeepHeldEvent(runtime.Path(), 2, Query + "bbbbbbbbbbbbbb&ibutton=y&termcas=09:00:01&termdatum=2024-05-07&typ=2", "departure");
    w.server.Answer = [](const std::string&) { return std::string("no\n"); };
    w.Restart();
    ASSERT_EQ(HeldNumbers(), std::vector<uint64_t>{2});
    EXPECT_EQ(FolderFiles(Folder()), std::vector<std::string>{"2"});
    const std::vector<std::string> files = SmallDisk::Files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(ReadFile(files[0]), line + "\n");
    EXPECT_EQ(w.service->held.Numbered, 2u);
}

// Online, what a FAST run left held goes to the disk at start, with the
// queue files that wait for FAST mode.
TEST_F(HeldCopies, OnlineTheLeftHeldEventsGoToTheDisk) {
    KeepHeldEvent(runtime.Path(), 1, Query + "aaaaaaaaaaaaaa&ibutton=x&termcas=09:00:00&termdatum=2024-05-07&typ=1", "arrival");
    KeepHeldEvent(runtime.Path(), 2, Query + "bbbbbbbbbbbbbb&ibutton=y&termcas=09:00:01&termdatum=2024-05-07&typ=2", "departure");
    w.ConfigureOnline();
    w.Restart();
    EXPECT_TRUE(w.service->held.Events.empty());
    EXPECT_EQ(FolderFiles(Folder()), std::vector<std::string>{});
    EXPECT_EQ(SmallDisk::Files().size(), 2u);
    EXPECT_EQ(w.notices.Only("<4>online mode: 2 FAST queue files wait in ").size(), 1u) << ::testing::PrintToString(w.notices.Only("<"));
}

// A held event the server confirms: its copy goes with it.
TEST_F(HeldCopies, ACopyGoesWhenItsEventIsConfirmed) {
    w.server.Answer = [](const std::string&) { return std::string("--OK--\n"); };
    w.server.DelayMs = 3000;
    disk.Fill();
    Present("abcdefghijklmn");
    EXPECT_EQ(FolderFiles(Folder()), std::vector<std::string>{"1"}) << "kept while its send is under way";
    w.RunFor(3000);
    EXPECT_TRUE(w.service->held.Events.empty());
    EXPECT_EQ(FolderFiles(Folder()), std::vector<std::string>{});
    EXPECT_EQ(SmallDisk::Files(), std::vector<std::string>{});
}

// A runtime directory that refuses the copy: the event is held in memory
// all the same, and said to be; a stop then counts the kept ones and names
// only the other one, which it loses.
TEST_F(HeldCopies, AStopCountsTheKeptOnesAndNamesOnlyTheOthers) {
    disk.ReadOnly(true);
    Present("aaaaaaaaaaaaaa");
    Present("bbbbbbbbbbbbbb");
    // Something in the folder's way.
    ASSERT_EQ(::rename(Folder().c_str(), (Folder() + ".aside").c_str()), 0);
    WriteFile(Folder(), "");
    Present("cccccccccccccc");
    ASSERT_EQ(w.service->held.Events.size(), 3u);
    const std::vector<std::string> notKept = w.notices.Only("<4>FAST: the event ");
    ASSERT_EQ(notKept.size(), 1u);
    EXPECT_NE(notKept[0].find(" no kind chosen, chip cccccccccccc (karta cccccccccccccc), id " +
                              EventId(w.service->held.Events[2].Line) + " is kept nowhere but in memory: " + Folder() +
                              ": Not a directory"),
              std::string::npos)
        << notKept[0];

    StoreOrNameHeldEvents(*w.service);
    const std::vector<std::string> stopping = w.notices.Only("<4>stopping: ");
    ASSERT_EQ(stopping.size(), 2u);
    EXPECT_EQ(stopping[0], "<4>stopping: 2 of 3 held events could not be written to the disk and are kept in " + Folder() +
                               " for the next start (" +
                               (RebootEmpties(runtime.Path()) ? "a reboot loses them)" : "on a disk: a reboot keeps them)"));
    EXPECT_EQ(stopping[1], "<4>stopping: 1 of 3 held events could not be written to the disk and is lost:");
    const std::vector<std::string> lost = w.notices.Only("<4>lost: ");
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_NE(lost[0].find("chip cccccccccccc"), std::string::npos) << lost[0];
    EXPECT_EQ(FolderFiles(Folder() + ".aside"), (std::vector<std::string>{"1", "2"}));
    disk.ReadOnly(false);
}

// What systemd does with a unit's runtime directory at a stop
// (systemd.exec(5)): it stays only when RuntimeDirectoryPreserve= is "yes";
// "restart" keeps it across restarts alone.
bool TheUnitKeepsItsRuntimeDirectoryAtAStop() {
    std::ifstream unit(TARVENIK_SOURCE_DIR "/packaging/tarvenik-terminal@.service.in");
    std::string preserve = "no";
    for (std::string line; std::getline(unit, line);)
        if (line.starts_with("RuntimeDirectoryPreserve=")) preserve = line.substr(25);
    return preserve == "yes";
}

// Held events at a stop as the unit has it: kept in the runtime directory,
// which systemd then removes or keeps as the unit says; the next start
// holds them again, as the stop's line promised. Also for a tmpfs runtime
// directory the line says what a reboot does.
TEST_F(HeldCopies, AStopKeepsThemForTheNextStartAsTheUnitHasIt) {
    w.server.Answer = [](const std::string&) { return std::string("no\n"); };
    disk.ReadOnly(true);
    Present("aaaaaaaaaaaaaa");
    Present("bbbbbbbbbbbbbb");
    ASSERT_EQ(FolderFiles(Folder()), (std::vector<std::string>{"1", "2"}));
    StoreOrNameHeldEvents(*w.service);
    EXPECT_EQ(w.notices.Only("<4>stopping: 2 of 2 held events could not be written to the disk and are kept in " +
                             Folder() + " for the next start (").size(), 1u)
        << ::testing::PrintToString(w.notices.Only("<4>stopping: "));
    if (!TheUnitKeepsItsRuntimeDirectoryAtAStop()) std::filesystem::remove_all(runtime.Path());

    w.Restart();
    w.RunFor(2000);
    ASSERT_EQ(HeldNumbers(), (std::vector<uint64_t>{1, 2})) << "lost at the stop";
    EXPECT_EQ(w.notices.Only("<5>FAST: 2 held events left in ").size(), 1u);
    EXPECT_TRUE(RebootEmpties(".")) << "the test's tmpfs";
    disk.ReadOnly(false);
}

// Without a runtime directory (the real build run by hand), held events are
// kept nowhere but in memory: said once, at the first one.
TEST_F(HeldCopies, WithoutARuntimeDirectoryItIsSaidOnce) {
    w.service->RuntimeDirectory.clear();
    disk.ReadOnly(true);
    Present("aaaaaaaaaaaaaa");
    Present("bbbbbbbbbbbbbb");
    EXPECT_EQ(w.notices.Only("<6>FAST: no runtime directory"),
              std::vector<std::string>{"<6>FAST: no runtime directory (RUNTIME_DIRECTORY is not set): held events are "
                                       "kept nowhere but in memory"});
    EXPECT_EQ(w.notices.Only("<4>FAST: the event ").size(), 0u);
    disk.ReadOnly(false);
}

// The queue tool lists the held events from the runtime directory (the
// local build's, in the working directory) among the queue files, oldest
// first, in the journal's words; with no service running, as kept for its
// next start.
TEST(HeldCopiesListed, ByTheQueueToolAmongTheRest) {
    TempDir dir(false);
    const std::string url = "http://127.0.0.1/t/zapiszterm.php?karta=";
    const std::string waiting = url + "aaaaaaaaaaaaaa&ibutton=ibutton0&termcas=08:00:00&termdatum=2024-05-07&typ=1&kod=-1&typpr=-1";
    const std::string failed = url + "cccccccccccccc&ibutton=ibutton2&termcas=08:00:02&termdatum=2024-05-07&typ=1&kod=-1&typpr=-1";
    WriteFile(dir / "80000100.dat", waiting + "\n");
    WriteFile(dir / "err80000300.dat", failed + "\n");
    const std::string held = url + "bbbbbbbbbbbbbb&ibutton=ibutton1&termcas=08:00:01&termdatum=2024-05-07&typ=2&kod=-1&typpr=-1";
    KeepHeldEvent(dir / "runtime", 4, held, "departure");
    WriteFile(dir / "terminal.cfg", "");
    TempDir outside(false);  // the tool's output, apart from other tests'
    const ProcessResult r = RunProcess(std::vector<std::string>{TARVENIK_QUEUE, "--directory", dir.Path()}, outside.Path(), 5000);
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    // The queue id first (a held copy's is its number), the line's label at the end.
    EXPECT_EQ(r.Out, QueueEntryId(dir / "80000100.dat") + " 2024-05-07 08:00:00 arrival, chip ibutton0 (karta " +
                         "aaaaaaaaaaaaaa), id " + EventId(waiting) + ": 80000100.dat, waiting\n" +
                         "h4           2024-05-07 08:00:01 departure, chip ibutton1 (karta bbbbbbbbbbbbbb), id " +
                         EventId(held) + ": runtime/held/4, kept for the next start (the disk refused it)\n" +
                         QueueEntryId(dir / "err80000300.dat") + " 2024-05-07 08:00:02 arrival, chip ibutton2 (karta " +
                         "cccccccccccccc), id " + EventId(failed) + ": err80000300.dat, failed\n"
                         "3 events wait, 1 of them failed\n");
    // It is the service's: no command moves it.
    const ProcessResult removed =
        RunProcess(std::vector<std::string>{TARVENIK_QUEUE, "--directory", dir.Path(), "remove", EventId(held), "h4"},
                   outside.Path(), 5000);
    EXPECT_EQ(removed.ExitCode, 1);
    // By the line's label and by the queue id alike.
    EXPECT_NE(removed.Err.find(EventId(held) + ": held in memory by the service"), std::string::npos) << removed.Err;
    EXPECT_NE(removed.Err.find("h4: held in memory by the service"), std::string::npos) << removed.Err;
    EXPECT_TRUE(EntryExists(dir / "runtime/held/4"));
}

// An event on its way from its copy to its queue file (the file first,
// then the copy dropped, as the service moves it) is listed once by the
// queue tool, never twice and never not at all, whenever the tool looks.
TEST(HeldCopiesListed, OnceWhileTheServiceWritesThemToTheDisk) {
    TempDir dir(false);
    WriteFile(dir / "terminal.cfg", "");
    const auto line = [](int n) {
        char karta[15];
        std::snprintf(karta, sizeof karta, "%014d", n);
        return "http://127.0.0.1/t/zapiszterm.php?karta=" + std::string(karta) + "&ibutton=ibutton" +
               std::to_string(n) + "&termcas=08:00:00&termdatum=2024-05-07&typ=1&kod=-1&typpr=-1";
    };
    constexpr int Events = 2000;
    std::atomic<int> kept{0};  // events whose copy is written: from then on each is somewhere
    // Asked to stop and joined however the test ends.
    std::jthread service([&](std::stop_token stop) {
        for (int n = 0; n < Events && !stop.stop_requested(); ++n) {
            KeepHeldEvent(dir / "runtime", static_cast<uint64_t>(n), line(n), "arrival");
            kept = n + 1;
            ::usleep(100);
            WriteFile(dir / (".part" + std::to_string(n)), line(n) + "\n");
            std::filesystem::rename(dir / (".part" + std::to_string(n)), dir / (std::to_string(80000000 + n) + ".dat"));
            DropKeptHeldEvent(dir / "runtime", static_cast<uint64_t>(n));
            ::usleep(100);
        }
    });
    TempDir outside(false);
    std::string fault;
    for (int looks = 1; kept < Events && looks <= 400 && fault.empty(); ++looks) {
        const int before = kept;
        const ProcessResult r =
            RunProcess(std::vector<std::string>{TARVENIK_QUEUE, "--directory", dir.Path()}, outside.Path(), 5000);
        if (r.ExitCode != 0) fault = r.Err;
        std::map<std::string, int> seen;
        std::istringstream listing(r.Out);
        // By the line's label: the queue id is the copy's number, then its file's.
        for (std::string listed; std::getline(listing, listed);)
            if (const size_t at = listed.rfind(", id "); at != std::string::npos) seen[listed.substr(at + 5, 10)]++;
        for (int n = 0; n < before && fault.empty(); ++n)
            if (seen[EventId(line(n))] != 1)
                fault = "event " + std::to_string(n) + " listed " + std::to_string(seen[EventId(line(n))]) +
                        " times in look " + std::to_string(looks) + ":\n" + r.Out;
    }
    service.request_stop();
    service.join();
    EXPECT_EQ(fault, "");
}

// Whether ready() came true within timeoutMs.
bool WaitUntil(const std::function<bool()>& ready, int timeoutMs = 5000) {
    for (int waited = 0; !ready() && waited < timeoutMs; waited += 20) ::usleep(20000);
    return ready();
}

std::string CardTextOf(const std::string& chip) {
    std::array<uint8_t, 17> frame{};
    for (int i = 0; i < 14; ++i) frame[i + 1] = static_cast<uint8_t>(chip[i]);
    return DecodeChipFrame(frame).CardText;
}

// The service in the working directory work, its output in files of the
// directory outside (not on the disk that the test fills), its standard
// error the journal.
std::unique_ptr<ChildProcess> StartIn(const std::string& work, const TempDir& outside, const std::string& runtime) {
    WriteFile(outside / ".stderr", "");
    struct stat st {};
    if (::stat((outside / ".stderr").c_str(), &st) != 0) std::abort();
    const std::vector<std::string> env = {"RUNTIME_DIRECTORY=" + runtime,
                                          "JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)};
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{"/bin/sh", "-c", "cd \"$1\" && exec \"$0\"", TARVENIK_LOCAL_EXECUTABLE, work},
        outside.Path(), env);
}

// The real process on a pseudo-terminal, its working directory full: chips
// presented, their events held, and SIGKILL right after the last log line.
// The next start sends every one once and loses none: from memory in their
// order while the disk still refuses files, or from the queue files it
// writes them to once the disk takes files again.
TEST(HeldThroughAKill, TheNextStartSendsEveryHeldEventOnce) {
    for (const bool diskTakesFiles : {false, true}) {
        SCOPED_TRACE(diskTakesFiles ? "the disk takes files at the next start" : "the disk still full at the next start");
        TempDir work;
        SmallDisk disk("256k");
        if (!disk.Mounted()) GTEST_SKIP() << "no tmpfs of the test's own can be mounted here";
        TempDir runtime(false);
        PtyPair pty;
        ASSERT_EQ(::symlink(pty.SlavePath().c_str(), "ttyS1"), 0);
        std::mutex m;
        bool confirming = false;
        std::vector<std::string> confirmed;  // karta of each confirmed send, in order
        LoopbackServer server([&](const std::string& request) -> std::optional<std::string> {
            std::lock_guard<std::mutex> lock(m);
            const size_t at = request.find("karta=");
            if (!confirming || at == std::string::npos) return LoopbackServer::Reply(200, "try later\n");
            confirmed.push_back(request.substr(at + 6, 14));
            return LoopbackServer::Reply(200, "--OK--\n");
        });
        WriteFile("terminal.cfg", "[Port]\n2\n[WWWserver]\n" + server.Url("/tarvenikplus/") +
                                      "\n[HTTPhost]\nlocalhost\n[FAST]\n1\n");
        TempDir outside(false);
        const std::string folder = HeldFolderPath(runtime.Path());

        auto service = StartIn(work.Path(), outside, runtime.Path());
        ASSERT_EQ(pty.ReadDisplay(5000).substr(0, 13), "Tarvenik Plus") << service->Err();
        disk.Fill();
        std::vector<std::string> chips;
        for (int i = 0; i < 5; ++i) {
            chips.push_back("H00000000000" + std::to_string(10 + i));
            pty.Write(ChipFrame(chips.back()));
            const std::string logged = "  Cip: " + CardTextOf(chips.back()) + "\n";
            ASSERT_TRUE(WaitUntil([&] { return service->Out().find(logged) != std::string::npos; })) << service->Err();
            pty.Read(4096, 50);
        }
        // Right after the last log line: every event it names has its copy.
        service->Signal(SIGKILL);
        ASSERT_EQ(service->Wait(5000), 128 + SIGKILL);
        EXPECT_EQ(FolderFiles(folder), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
        for (const std::string& name : SmallDisk::Files())
            EXPECT_FALSE(name.ends_with(".dat") || name == "send.tmp") << name;

        // Or still full: the dead process's lock file makes room for the new
        // one, and for nothing else.
        if (diskTakesFiles) disk.Free();
        else ASSERT_EQ(::unlink("LCK..ttyS1"), 0);
        // Without the kept rhythm, in which each refused event waits for its
        // own next try, they go in their order at once.
        ::unlink((runtime.Path() + "/" + StateFolder + "/" + RhythmFile).c_str());
        {
            std::lock_guard<std::mutex> lock(m);
            confirming = true;
        }
        service = StartIn(work.Path(), outside, runtime.Path());
        ASSERT_TRUE(WaitUntil([&] {
            std::lock_guard<std::mutex> lock(m);
            return confirmed.size() >= chips.size();
        }, 10000)) << service->Err();
        // A second copy of any of them would be left at the stop: written to
        // the disk, or kept in the runtime directory.
        ASSERT_TRUE(WaitUntil([&] { return FolderFiles(folder).empty(); }));
        // The server counts a send before its reply has left: a stop in
        // that moment leaves send.tmp by design, for the next start.
        const auto queueEntryLeft = [] {
            for (const std::string& name : SmallDisk::Files())
                if (name.ends_with(".dat") || name == "send.tmp") return true;
            return false;
        };
        EXPECT_TRUE(WaitUntil([&] { return !queueEntryLeft(); }));
        service->Signal(SIGTERM);
        EXPECT_EQ(service->Wait(5000), 128 + SIGTERM);
        EXPECT_EQ(FolderFiles(folder), std::vector<std::string>{});
        std::lock_guard<std::mutex> lock(m);
        if (diskTakesFiles) {
            std::vector<std::string> sorted = confirmed;
            std::sort(sorted.begin(), sorted.end());
            EXPECT_EQ(sorted, chips) << "each once";
        } else {
            EXPECT_EQ(confirmed, chips) << "each once, in order";
        }
        EXPECT_NE(service->Err().find("<5>FAST: 5 held events left in " + folder + " by an earlier run are held again"),
                  std::string::npos)
            << service->Err();
        for (const std::string& name : SmallDisk::Files())
            EXPECT_FALSE(name.ends_with(".dat") || name == "send.tmp") << name << " waits still";
        pty.Read(4096, 50);
    }
}

}  // namespace
