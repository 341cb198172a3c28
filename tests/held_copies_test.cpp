// Held events kept in the runtime directory: what a dead process left there
// is held again by the next start, in its order, and a copy goes once its
// event is in a queue file or confirmed. The working directory is a small
// tmpfs of the test's own (as root; skipped otherwise), the runtime
// directory another directory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "core/errors.h"
#include "core/files.h"
#include "core/runtime_store.h"
#include "server/held_events.h"
#include "support/small_disk.h"
#include "support/world.h"

namespace {

const std::string Query = "http://localhost/tarvenikplus/zapiszterm.php?karta=";

std::vector<std::string> FolderFiles(const std::string& folder) {
    return EntryExists(folder) ? ListFiles(folder) : std::vector<std::string>{};
}

// What a dead process may leave in the folder, and what the next start
// makes of it: one whole query line is an event (in the order of its
// number, not of the listing), anything else goes.
TEST(HeldCopiesLeft, AreJudgedAsTheQueuesTemporaryFilesAre) {
    TempDir runtime(false);
    const std::string folder = HeldFolderPath(runtime.Path());
    ASSERT_EQ(::mkdir(folder.c_str(), 0750), 0);
    const struct {
        const char* name;
        std::string content;
        bool adopted;
    } cases[] = {
        {"10", Query + "j\n", true},
        {"9", Query + "i\n", true},
        {".11.part", Query + "k\n", true},  // the kill came before its name
        {".12.part", Query + "l", false},   // and before its end
        {"13", "", false},
        {"14", Query + "m\n" + Query + "n\n", false},
        {"15", "not a query\n", false},
        {"016", Query + "o\n", false},  // no name this service gives
        {"notes", Query + "p\n", false},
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
    EXPECT_EQ(FolderFiles(folder), (std::vector<std::string>{"10", "11", "9"})) << "the temporary one named";
    std::set<std::string> removed(left.Removed.begin(), left.Removed.end());
    for (const auto& c : cases)
        EXPECT_EQ(removed.contains(folder + "/" + c.name), !c.adopted && std::string(c.name) != ".11.part") << c.name;
    EXPECT_TRUE(AdoptLeftHeldEvents(runtime.Path() + "/none").Whole.empty()) << "no folder, nothing left";
}

// The local build's runtime directory and its folder are made at the first
// held event; a copy is whole, and gone once dropped.
TEST(HeldCopiesKept, MakeTheirFolderAndGoWhenDropped) {
    TempDir parent(false);
    const std::string runtime = parent / "runtime";
    KeepHeldEvent(runtime, 7, Query + "abc");
    EXPECT_EQ(ReadFile(HeldFolderPath(runtime) + "/7"), Query + "abc\n");
    EXPECT_EQ(FolderFiles(HeldFolderPath(runtime)), std::vector<std::string>{"7"}) << "no temporary one left";
    EXPECT_THROW(KeepHeldEvent(parent / "a-file/runtime", 8, Query), InOutError);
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
        EXPECT_EQ(ReadFile(Folder() + "/" + std::to_string(e.Number)), e.Line + "\n");
        lines.push_back(e.Line);
    }

    const size_t before = w.server.Requests.size();
    w.Restart();
    w.RunFor(3000);
    EXPECT_EQ(HeldNumbers(), (std::vector<uint64_t>{1, 2, 3}));
    std::vector<std::string> adopted;
    for (const HeldEvent& e : w.service->held.Events) adopted.push_back(e.Line);
    EXPECT_EQ(adopted, lines);
    EXPECT_EQ(w.service->held.Events[1].CardText, "bbbbbbbbbbbb") << "its words from its line";
    const std::vector<std::string> told = w.notices.Only("<5>FAST: 3 held events left in ");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], "<5>FAST: 3 held events left in " + Folder() +
                           " by an earlier run are held again, the oldest 2024-05-07 09:10:16 no kind chosen, chip "
                           "aaaaaaaaaaaa (karta aaaaaaaaaaaaaa)");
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
    EXPECT_NE(notKept[0].find(" no kind chosen, chip cccccccccccc (karta cccccccccccccc) is kept nowhere but in memory: " +
                              Folder() + ": Not a directory"),
              std::string::npos)
        << notKept[0];

    StoreOrNameHeldEvents(*w.service);
    const std::vector<std::string> stopping = w.notices.Only("<4>stopping: ");
    ASSERT_EQ(stopping.size(), 2u);
    EXPECT_EQ(stopping[0], "<4>stopping: 2 of 3 held events could not be written to the disk and are kept in " + Folder() +
                               " for the next start (a reboot loses them)");
    EXPECT_EQ(stopping[1], "<4>stopping: 1 of 3 held events could not be written to the disk and is lost:");
    const std::vector<std::string> lost = w.notices.Only("<4>lost: ");
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_NE(lost[0].find("chip cccccccccccc"), std::string::npos) << lost[0];
    EXPECT_EQ(FolderFiles(Folder() + ".aside"), (std::vector<std::string>{"1", "2"}));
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

}  // namespace
