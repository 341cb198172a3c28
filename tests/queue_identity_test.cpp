// Each queued file is an event of its own, also where two hold one line
// (one chip presented twice in a second), in simulated time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <ctime>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/service.h"
#include "report/event_words.h"
#include "server/queue_files.h"
#include "core/runtime_store.h"
#include "support/process.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"
#include "support/world.h"

namespace {

constexpr int64_t Second = 1000;

std::string EventLine(const std::string& karta, const std::string& time) {
    return "http://localhost/tarvenikplus/zapiszterm.php?karta=" + karta + "&ibutton=x&termcas=" + time +
           "&termdatum=2024-05-07&typ=1&kod=-1&typpr=-1";
}

TEST(QueueIds, TellFilesApartByInodeAndTime) {
    const std::string id = QueueId(1234, 1715061600, 500);
    EXPECT_EQ(id.size(), 12u);
    EXPECT_TRUE(IsQueueId(id));
    EXPECT_FALSE(IsEventLabel(id));
    EXPECT_EQ(QueueId(1234, 1715061600, 500), id) << "the same file, the same identity";
    EXPECT_NE(QueueId(1235, 1715061600, 500), id) << "another file";
    EXPECT_NE(QueueId(1234, 1715061600, 501), id) << "its inode given again after a removal";
    EXPECT_NE(QueueId(1234, 1715061601, 500), id);
    EXPECT_EQ(HeldEventId(7), "h7");
    struct Case {
        const char* Text;
        bool Queue, Label;
    } cases[] = {{"0123456789ab", true, false}, {"0123456789", false, true}, {"h7", true, false},
                 {"h18446744073709551615", true, false}, {"h", false, false}, {"h7x", false, false},
                 {"0123456789abc", false, false}, {"012345678g", false, false}, {"", false, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(IsQueueId(c.Text), c.Queue) << c.Text;
        EXPECT_EQ(IsEventLabel(c.Text), c.Label) << c.Text;
    }
}

// A rename keeps it (to send.tmp, a failed name, hold/); a rewrite is a new file.
TEST(QueueIds, KeptByEveryRename) {
    World w{"2024-05-07 09:10:10"};
    WriteFile("1.dat", EventLine("a", "09:10:00") + "\n");
    const std::string id = QueueEntryId("1.dat");
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(RenameNoReplace("1.dat", "send.tmp"), 0);
    EXPECT_EQ(QueueEntryId("send.tmp"), id);
    ASSERT_EQ(RenameNoReplace("send.tmp", "err5.dat"), 0);
    EXPECT_EQ(QueueEntryId("err5.dat"), id);
    ReplaceFile("err5.dat", EventLine("a", "09:10:00") + "\n");
    EXPECT_NE(QueueEntryId("err5.dat"), id);
    EXPECT_EQ(QueueEntryId("none.dat"), "");
}

class Identity : public ::testing::Test {
protected:
    void SetUp() override {
        w.ConfigureFast();
        w.StartService();
        w.RunFor(6000);
        w.service->queue.Rhythm.Spread.seed(7);
    }
    std::vector<std::string> QueueFiles() const {
        std::vector<std::string> names;
        for (const std::string& n : ListFiles())
            if (n.ends_with(".dat") || n == "send.tmp") names.push_back(n);
        return names;
    }
    std::string Status() const { return w.notices.Only("STATUS=").back().substr(7); }
    World w{"2024-05-07 09:10:10"};
    int answered = 0, confirmed = 0, refusals = 0;
    // Refuses the first sends (refusals of them), confirms the rest.
    void RefuseFirst(int first) {
        refusals = first;
        w.server.Answer = [this](const std::string&) {
            if (answered++ < refusals) return std::string("Neznamy cip\n");
            ++confirmed;
            return std::string("--OK--\n");
        };
    }
};

// One chip twice in one second, two files of one line: a refusal of one
// (or of each) and a confirmation of the other leave the refused to their
// own rhythms, which bring them again; both are sent and confirmed once each.
TEST_F(Identity, TwoFilesOfOneLineAreSentOnceEach) {
    for (const int refused : {1, 2}) {
        SCOPED_TRACE(refused);
        answered = confirmed = 0;
        RefuseFirst(refused);
        const std::string line = EventLine("twice", "09:10:1" + std::to_string(refused));
        WriteFile("1.dat", line + "\n");
        WriteFile("2.dat", line + "\n");
        w.RunFor(10 * Second);
        EXPECT_EQ(QueueFiles(), std::vector<std::string>{});
        EXPECT_EQ(confirmed, 2);
        EXPECT_EQ(answered, 2 + refused) << "each refused one again, once";
        EXPECT_NE(Status().find("FAST: 0 waiting"), std::string::npos) << Status();
        EXPECT_TRUE(w.service->queue.Rhythm.Events.empty());
    }
}

// Refused for a while, both wait on their own rhythms, both counted; once
// confirmed, each goes.
TEST_F(Identity, TwoRefusedFilesOfOneLineAreCountedAndBothGo) {
    RefuseFirst(1000);
    const std::string line = EventLine("twice", "09:10:15");
    WriteFile("1.dat", line + "\n");
    WriteFile("2.dat", line + "\n");
    w.RunFor(5 * Second);
    refusals = answered;
    EXPECT_EQ(w.service->queue.Rhythm.Events.size(), 2u) << "a rhythm of each";
    EXPECT_NE(Status().find("FAST: 2 waiting"), std::string::npos) << Status();
    EXPECT_NE(Status().find("; 2 events refused by the server since "), std::string::npos) << Status();
    w.RunFor(30 * Second);
    EXPECT_EQ(QueueFiles(), std::vector<std::string>{});
    EXPECT_EQ(confirmed, 2);
    EXPECT_NE(Status().find("FAST: 0 waiting"), std::string::npos) << Status();
}

// After a restart, two failed files of one line are taken up as two
// events: both go once the server confirms.
TEST_F(Identity, TwoFailedFilesOfOneLineAreTakenUpAsTwo) {
    RefuseFirst(0);
    const std::string line = EventLine("twice", "08:00:00");
    for (const char* name : {"err1.dat", "err2.dat"}) {
        WriteFile(name, line + "\n");
        // Written an hour ago: failing for that long.
        const struct timespec times[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, name, times, 0), 0);
    }
    ASSERT_NE(QueueEntryId("err1.dat"), QueueEntryId("err2.dat")) << "one time, two inodes";
    w.Restart();
    w.RunFor(1000);
    EXPECT_NE(Status().find("FAST: "), std::string::npos);
    w.RunFor(2 * 60 * Second);
    EXPECT_EQ(QueueFiles(), std::vector<std::string>{});
    EXPECT_EQ(confirmed, 2);
    EXPECT_EQ(answered, 2);
}

// A held event the application refused keeps its own rhythm and its
// record of tries once the disk takes its file: under its file's queue id.
TEST(QueueIdsHeld, ARefusedHeldEventKeepsItsRhythmInItsFile) {
    World w{"2024-05-07 09:10:10"};
    SmallDisk disk;
    if (!disk.Mounted()) GTEST_SKIP() << "no tmpfs of the test's own can be mounted here";
    w.ConfigureFast();
    TempDir runtime(false);
    w.RuntimeDirectory = runtime.Path();
    bool refuse = true;
    w.server.Answer = [&](const std::string&) { return std::string(refuse ? "Neznamy cip\n" : "--OK--\n"); };
    w.StartService();
    w.RunFor(6000);
    disk.ReadOnly(true);
    w.Press(Key::Arrival);
    w.RunFor(1000);
    w.PresentChip("abcdefghijklmn");
    w.RunFor(1000);
    ASSERT_EQ(w.service->held.Events.size(), 1u);
    ASSERT_TRUE(w.service->queue.Rhythm.Events.contains("h1"));
    ASSERT_TRUE(EntryExists(runtime / "tries/h1"));

    disk.ReadOnly(false);
    w.RunFor(1500);
    ASSERT_TRUE(w.service->held.Events.empty());
    std::vector<std::string> files;
    for (const std::string& n : ListFiles())
        if (n.ends_with(".dat")) files.push_back(n);
    ASSERT_EQ(files.size(), 1u);
    const std::string id = QueueEntryId(files[0]);
    const auto& events = w.service->queue.Rhythm.Events;
    EXPECT_FALSE(events.contains("h1"));
    ASSERT_TRUE(events.contains(id)) << "its rhythm went with it";
    EXPECT_FALSE(EntryExists(runtime / "tries/h1"));
    EXPECT_TRUE(EntryExists(runtime / ("tries/" + id))) << "and its record";

    refuse = false;
    w.RunFor(30 * Second);
    EXPECT_TRUE(w.service->queue.Rhythm.Events.empty());
    EXPECT_TRUE(std::filesystem::is_empty(runtime / "tries"));
    disk.ReadOnly(false);
}

// The queue tool: an event held in memory beside an earlier file of its
// line is an event of its own, listed too; the file of a copy on its way
// to the disk (written after it) stands for it, listed once.
TEST(QueueIdsListed, AHeldCopyBesideAFileOfItsLineIsListedToo) {
    TempDir dir(false);
    WriteFile(dir / "terminal.cfg", "");
    const std::string line = EventLine("twice", "08:00:00");
    WriteFile(dir / "1.dat", line + "\n");
    const struct timespec earlier[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "1.dat").c_str(), earlier, 0), 0);
    KeepHeldEvent(dir / "runtime", 3, line, "arrival");
    TempDir outside(false);
    const auto list = [&] {
        return RunProcess(std::vector<std::string>{TARVENIK_QUEUE, "--directory", dir.Path()}, outside.Path(), 5000).Out;
    };
    std::string listed = list();
    EXPECT_NE(listed.find(QueueEntryId(dir / "1.dat") + " "), std::string::npos) << listed;
    EXPECT_NE(listed.find("h3           "), std::string::npos) << listed;
    EXPECT_NE(listed.find("\n2 events wait\n"), std::string::npos) << listed;
    WriteFile(dir / "2.dat", line + "\n");
    listed = list();
    EXPECT_EQ(listed.find("h3 "), std::string::npos) << listed;
    EXPECT_NE(listed.find("\n2 events wait\n"), std::string::npos) << listed;
}

}  // namespace
