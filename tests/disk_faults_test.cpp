// A disk that refuses writes, or one entry that refuses reads: the terminal
// runs on, and every event reaches the server. On a small tmpfs of the
// test's own (as root; skipped otherwise).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <regex>
#include <set>

#include "core/files.h"
#include "core/service.h"
#include "core/wait.h"
#include "report/event_words.h"
#include "server/fast_queue.h"
#include "server/held_events.h"
#include "server/queue_files.h"
#include "server/send_records.h"
#include "server/submission.h"
#include "support/small_disk.h"
#include "support/sync_hook.h"
#include "support/temp_dir.h"
#include "support/world.h"

namespace {

const std::string Confirmed = "--OK--\n";

std::string QueueLine(const std::string& chip) {
    return "http://localhost/tarvenikplus/zapiszterm.php?karta=" + chip + "&typ=1&kod=-1&typpr=-1";
}

size_t RequestsFor(const World& w, const std::string& chip) {
    const std::vector<std::string> urls = w.Urls();
    return static_cast<size_t>(std::count_if(urls.begin(), urls.end(), [&](const std::string& u) {
        return u.find("karta=" + chip + "&") != std::string::npos;
    }));
}

std::string Cwd() {
    char buffer[4096];
    return ::getcwd(buffer, sizeof buffer) != nullptr ? buffer : "";
}

// The ways a working directory refuses renames and removals: its file system
// read-only, the directory not writable by the service's user (the test
// runs as nobody meanwhile), the directory immutable.
enum class Refusal { ReadOnly, NotWritable, Immutable };

const char* RefusalName(Refusal how) {
    return how == Refusal::ReadOnly ? "read-only file system" : how == Refusal::NotWritable ? "not writable by the user" : "immutable";
}

// Makes the small disk refuse changes in one of those ways, and take them
// again when it goes (also when a test ends early): the machine as it was.
class RefusingDirectory {
public:
    RefusingDirectory(SmallDisk& disk, Refusal how) : disk_(disk), how_(how) {}
    ~RefusingDirectory() { Set(false); }
    void Set(bool on) {
        if (on == on_) return;
        on_ = on;
        switch (how_) {
            case Refusal::ReadOnly:
                disk_.ReadOnly(on);
                break;
            case Refusal::NotWritable:
                if (on && (::chmod(".", 0555) != 0 || ::seteuid(65534) != 0)) std::abort();
                if (!on && (::seteuid(0) != 0 || ::chmod(".", 01777) != 0)) std::abort();
                break;
            case Refusal::Immutable: {
                const int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                int flags = 0;
                if (fd < 0 || ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) std::abort();
                flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
                if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) std::abort();
                ::close(fd);
                break;
            }
        }
    }

private:
    SmallDisk& disk_;
    Refusal how_;
    bool on_ = false;
};

constexpr Refusal Refusals[] = {Refusal::ReadOnly, Refusal::NotWritable, Refusal::Immutable};

class DiskFaults : public ::testing::Test {
protected:
    void SetUp() override {
        if (!disk.Mounted()) GTEST_SKIP() << "no tmpfs of the test's own can be mounted here";
        w.ConfigureFast();
    }
    void Start() {
        w.StartService();
        w.RunFor(6000);
    }
    World w{"2024-05-07 09:10:10"};
    SmallDisk disk;
};

TEST_F(DiskFaults, AFullDiskDeliversWhatWaits) {
    for (const std::string chip : {"aaaaaaaaaaaaaa", "bbbbbbbbbbbbbb", "cccccccccccccc"})
        WriteFile(chip.substr(0, 1) + ".dat", QueueLine(chip) + "\n");
    WriteFile("err1.dat", "?karta=dddddddddddddd&typ=2\n");  // rebuilt: send.tmp cannot be rewritten
    disk.Fill();
    w.server.Answer = [](const std::string&) { return Confirmed; };
    Start();
    w.RunFor(5000);
    for (const std::string chip : {"aaaaaaaaaaaaaa", "bbbbbbbbbbbbbb", "cccccccccccccc", "dddddddddddddd"})
        EXPECT_EQ(RequestsFor(w, chip), 1u) << chip;
    EXPECT_EQ(SmallDisk::Files(), std::vector<std::string>{});
}

// The employee's event is never lost to a full disk: held, sent from
// memory, and written once the disk takes it while the server is down.
TEST_F(DiskFaults, AnEventTheDiskRefusesIsHeldSentAndWrittenLater) {
    Start();
    disk.Fill();
    w.PresentChip("abcdefghijklmn");
    w.RunFor(1000);
    EXPECT_EQ(w.Display(), World::Lines("Posilam data,", "cekejte ..."));
    EXPECT_GE(RequestsFor(w, "abcdefghijklmn"), 1u) << "sent from memory at once";
    EXPECT_EQ(w.service->held.Events.size(), 1u) << "the unreachable server did not confirm it";
    const size_t tried = RequestsFor(w, "abcdefghijklmn");
    w.RunFor(3000);
    EXPECT_GT(RequestsFor(w, "abcdefghijklmn"), tried) << "tried again while held";
    EXPECT_EQ(SmallDisk::Files(), std::vector<std::string>{});

    // Told once, however often it was refused, naming the directory; and
    // once again a minute after it took files.
    const std::vector<std::string> refusals = w.notices.Only("<4>the working directory ");
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0], "<4>the working directory " + Cwd() +
                               " refuses files: No space left on device; replies are judged from memory, new events are held in memory");
    EXPECT_NE(w.notices.Only("STATUS=").back().find("1 waiting since 09:10:16 (1 held in memory)"), std::string::npos)
        << w.notices.Only("STATUS=").back();
    disk.Free();
    w.RunPasses(3);
    EXPECT_TRUE(w.service->held.Events.empty());
    EXPECT_EQ(w.notices.Only("<5>"), std::vector<std::string>{});
    w.RunFor(60000);
    EXPECT_EQ(w.notices.Only("<5>"), std::vector<std::string>{"<5>the working directory " + Cwd() +
                                                              " takes files again; 1 held event written to the disk"});
    const std::vector<std::string> files = SmallDisk::Files();
    ASSERT_EQ(files.size(), 1u) << "one copy, on the disk now";
    EXPECT_NE(ReadFile(files[0]).find("karta=abcdefghijklmn&"), std::string::npos);

    w.server.Answer = [](const std::string&) { return Confirmed; };
    const size_t before = RequestsFor(w, "abcdefghijklmn");
    w.RunFor(12000 + 400);  // the sends back off after a minute of failures
    EXPECT_EQ(RequestsFor(w, "abcdefghijklmn"), before + 1);
    EXPECT_EQ(SmallDisk::Files(), std::vector<std::string>{});
}

// A full disk is told at the start, before any event; nothing held, it is
// asked again once a minute, so its recovery is told without an event.
TEST_F(DiskFaults, AFullDiskIsToldAtTheStartAndItsRecoveryWithoutAnEvent) {
    disk.Fill();
    w.StartService();
    const std::vector<std::string> refusals = w.notices.Only("<4>the working directory ");
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0], "<4>the working directory " + Cwd() + " refuses files: No space left on device; replies are judged from memory");
    w.RunFor(120000);
    EXPECT_EQ(w.notices.Only("<5>"), std::vector<std::string>{});
    disk.Free();
    w.RunFor(61000);
    EXPECT_EQ(w.notices.Only("<5>"), std::vector<std::string>{"<5>the working directory " + Cwd() + " takes files again"});
    EXPECT_EQ(w.notices.Only("STATUS=").back(), "STATUS=" + Unheard + "FAST: 0 waiting");
    EXPECT_EQ(w.notices.Only("<4>").size(), 1u);
}

// At the edge of a full disk, events refused and taken by turns: one
// warning, and one notice once a minute has passed without a refusal.
TEST_F(DiskFaults, AtTheEdgeOfAFullDiskOneWarningAndOneNotice) {
    w.server.Answer = [](const std::string&) { return Confirmed; };
    Start();
    for (int i = 0; i < 10; ++i) {
        if (i % 2 == 0) disk.Fill();
        else disk.Free();
        w.PresentChip(std::string(14, static_cast<char>('a' + i)));
        w.RunFor(3000);
    }
    disk.Free();
    EXPECT_EQ(w.notices.Only("<4>").size(), 1u);
    EXPECT_EQ(w.notices.Only("<5>"), std::vector<std::string>{});
    w.RunFor(60000);
    EXPECT_EQ(w.notices.Only("<4>").size(), 1u);
    EXPECT_EQ(w.notices.Only("<5>").size(), 1u);
    EXPECT_EQ(w.server.Requests.size(), 10u) << "every event sent once";
}

TEST_F(DiskFaults, AHeldEventThatIsConfirmedIsDropped) {
    w.server.Answer = [](const std::string&) { return Confirmed; };
    Start();
    disk.Fill();
    w.PresentChip("abcdefghijklmn");
    w.RunFor(3000);
    EXPECT_EQ(RequestsFor(w, "abcdefghijklmn"), 1u);
    EXPECT_TRUE(w.service->held.Events.empty());
    disk.Free();
    w.RunFor(2000);
    EXPECT_EQ(RequestsFor(w, "abcdefghijklmn"), 1u);
    EXPECT_EQ(SmallDisk::Files(), std::vector<std::string>{});
}

// More held events than one batch to the disk: while later ones are still
// held, the earlier ones already in queue files go first, so that the
// server hears of them in the order they happened, each once.
TEST_F(DiskFaults, HeldEventsPastOneBatchReachTheServerInTheOrderTheyHappened) {
    w.server.Answer = [](const std::string&) { return Confirmed; };
    Start();
    disk.Fill();
    constexpr int Events = 2 * static_cast<int>(HeldStoredPerPass) + 20;
    for (int i = 0; i < Events; ++i) {
        char chip[15], time[9];
        std::snprintf(chip, sizeof chip, "chip%010d", i);
        std::snprintf(time, sizeof time, "09:%02d:%02d", i / 60, i % 60);
        HoldEvent(*w.service, QueueLine(chip) + "&termcas=" + time + "&termdatum=2024-05-07");
    }
    ASSERT_EQ(w.service->held.Events.size(), static_cast<size_t>(Events));
    const size_t before = w.server.Requests.size();
    disk.Free();
    w.RunFor(120000);
    std::vector<std::string> order;
    for (size_t i = before; i < w.server.Requests.size(); ++i)
        order.push_back(QueryParameter(w.server.Requests[i].Url, "termcas"));
    ASSERT_EQ(order.size(), static_cast<size_t>(Events)) << ::testing::PrintToString(order);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << ::testing::PrintToString(order);
    EXPECT_TRUE(w.service->held.Events.empty());
    EXPECT_EQ(SmallDisk::Files(), std::vector<std::string>{});
}

// A slow disk (each sync 1.5 s) while a backlog of held events goes to it,
// and while a new FAST event is written: a pass writes held events for
// about a second, and the watchdog hears between syncs, never more than a
// sync and a pass apart.
TEST_F(DiskFaults, OnASlowDiskHeldEventsGoInShortBatchesAndTheWatchdogHears) {
    PingWatchdogWhileWaiting(&w.notices, 250, &w.clock);
    Start();
    disk.Fill();
    // Fewer than a batch of HeldStoredPerPass: the small disk takes no more files.
    constexpr int Events = 12;
    for (int i = 0; i < Events; ++i) {
        char chip[15];
        std::snprintf(chip, sizeof chip, "chip%010d", i);
        HoldEvent(*w.service, QueueLine(chip));
    }
    disk.Free();
    constexpr int64_t SyncMs = 1500;
    BeforeEverySync([&] { w.clock.Sleep(SyncMs); });
    struct Unset {
        ~Unset() {
            BeforeEverySync(nullptr);
            PingWatchdogWhileWaiting(nullptr, 0);
        }
    } unset;
    const size_t pinged = w.notices.WatchdogAt.size();
    // A key during the backlog has its answer within a few syncs, not after the batch.
    const int64_t pressed = w.clock.Ms();
    const size_t shown = w.terminal.Frames.size();
    w.Press(Key::Arrival);
    w.RunFor(10000);
    int64_t answered = -1;
    for (size_t i = shown; i < w.terminal.Frames.size() && answered < 0; ++i)
        if (w.terminal.Frames[i].Bytes.find("Prichod") != std::string::npos) answered = w.terminal.Frames[i].At;
    ASSERT_GE(answered, 0) << "the key had no answer";
    EXPECT_LE(answered - pressed, 4 * SyncMs + 1000) << "the display froze while held events were written";
    w.RunFor(3 * 60 * 1000);
    w.PresentChip("abcdefghijklmn");
    w.RunFor(20000);
    BeforeEverySync(nullptr);
    EXPECT_TRUE(w.service->held.Events.empty()) << w.service->held.Events.size() << " still held";
    EXPECT_EQ(SmallDisk::Files().size(), static_cast<size_t>(Events) + 1);
    int64_t longest = 0;
    for (size_t i = pinged + 1; i < w.notices.WatchdogAt.size(); ++i)
        longest = std::max(longest, w.notices.WatchdogAt[i] - w.notices.WatchdogAt[i - 1]);
    EXPECT_LE(longest, SyncMs + 400) << "the watchdog waited through syncs";
    for (size_t i = pinged + 1; i < w.notices.WatchdogAt.size(); ++i)
        if (w.notices.WatchdogAt[i] - w.notices.WatchdogAt[i - 1] > SyncMs + 400) {
            ADD_FAILURE() << "a gap at " << FormatTime(w.notices.WatchdogAt[i - 1]);
            break;
        }
}

// A chip under collection at the end while the disk refuses files: held,
// and so named by the held events' end (there is no runtime directory).
TEST_F(DiskFaults, AtTheEndAChipOnTheLineIsHeldWhenTheDiskRefuses) {
    Start();
    w.Press(Key::Arrival);
    w.RunFor(1000);
    disk.Fill();
    w.Send(ChipFrame("abcdefghijklmn"));
    w.RunPasses(1);  // the marker: the frame is under collection
    ASSERT_EQ(w.service->session.RxHoldCount, 3) << "not under collection";
    KeepChipsAtEnd(*w.service);
    StoreOrNameHeldEvents(*w.service);
    disk.Free();
    EXPECT_EQ(SmallDisk::Files(), std::vector<std::string>{});
    const std::vector<std::string> lost = w.notices.Only("<4>lost: ");
    ASSERT_EQ(lost.size(), 1u) << ::testing::PrintToString(w.notices.Only("<"));
    EXPECT_NE(lost[0].find(" arrival, chip mnklijghefcd (karta abcdefghijklmn), id "), std::string::npos) << lost[0];
    EXPECT_EQ(w.notices.Only("<5>stopping: "), std::vector<std::string>{}) << "not said to be queued";
}

TEST_F(DiskFaults, PastTheBoundAnEventIsNotHeld) {
    Start();
    w.service->held.Bound = 2;
    disk.Fill();
    for (const std::string chip : {"aaaaaaaaaaaaaa", "bbbbbbbbbbbbbb", "cccccccccccccc"}) {
        w.PresentChip(chip);
        w.RunFor(3000);
    }
    ASSERT_EQ(w.service->held.Events.size(), 2u);
    EXPECT_EQ(QueryParameter(w.service->held.Events[0].Line, "ibutton") + QueryParameter(w.service->held.Events[1].Line, "ibutton"),
              std::string("aaaaaaaaaaaa") + "bbbbbbbbbbbb");
    EXPECT_NE(w.Console().find("Cip: cccccccccccc"), std::string::npos) << "its log line is its record";
    const std::vector<std::string> warnings = w.notices.Only("<4>FAST: 2 events are held");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("the event 2024-05-07 09:10:2"), std::string::npos) << warnings[0];
    EXPECT_TRUE(std::regex_search(warnings[0], std::regex(" no kind chosen, chip cccccccccccc \\(karta cccccccccccccc\\), "
                                                          "id [0-9a-f]{10} is kept only in its log line")))
        << warnings[0];
}

// A reply that does not fit on the disk is judged from memory: one send.
TEST_F(DiskFaults, AReplyLargerThanTheFreeSpaceConfirmsOnce) {
    WriteFile("1.dat", QueueLine("abcdefghijklmn") + "\n");
    w.server.Answer = [](const std::string&) { return "--OK--\n" + std::string(200 * 1024, '#'); };
    Start();
    w.RunFor(3000);
    EXPECT_EQ(RequestsFor(w, "abcdefghijklmn"), 1u);
    EXPECT_EQ(SmallDisk::Files(), std::vector<std::string>{});
    // Only a scratch copy was refused: nothing said of held events.
    EXPECT_EQ(w.notices.Only("<4>"), std::vector<std::string>{"<4>the working directory " + Cwd() +
                                                              " refuses files: No space left on device; replies are judged from memory"});
}

TEST_F(DiskFaults, AReadOnlyDirectoryAtStartStillDelivers) {
    WriteFile("1.dat", QueueLine("waitingwaiting") + "\n");
    disk.ReadOnly(true);
    w.server.Answer = [](const std::string&) { return Confirmed; };
    EXPECT_NO_THROW(w.StartService()) << "a directory that takes no new file is no reason to stop";
    EXPECT_EQ(w.Display().substr(0, 16), "Tarvenik Plus   ") << "the terminal was opened";
    w.RunFor(6000);
    EXPECT_EQ(RequestsFor(w, "waitingwaiting"), 1u) << "what waits is sent, where it lies";
    w.PresentChip("abcdefghijklmn");
    w.RunFor(3000);
    EXPECT_EQ(RequestsFor(w, "abcdefghijklmn"), 1u) << "a new event, from memory";
    EXPECT_EQ(RequestsFor(w, "waitingwaiting"), 1u) << "confirmed once, though it cannot go";
    disk.ReadOnly(false);
}

// On a disk that refuses renames, entries are sent where they lie, each in
// its turn: one that is never confirmed holds back none of the others, and a
// confirmed one that the disk keeps is not sent again.
TEST_F(DiskFaults, AReadOnlyDiskSendsEveryEntryInItsTurn) {
    WriteFile("1.dat", QueueLine("nevernevernevr") + "\n");
    WriteFile("2.dat", QueueLine("plainplainplai") + "\n");
    WriteFile("err3.dat", QueueLine("failedfailedfa") + "\n");
    WriteFile("send.tmp", QueueLine("inflightinflig") + "\n");
    disk.ReadOnly(true);
    w.server.Answer = [](const std::string& url) {
        return url.find("never") == std::string::npos ? Confirmed : std::string("no\n");
    };
    Start();
    w.RunFor(5000);
    for (const std::string chip : {"plainplainplai", "failedfailedfa", "inflightinflig"})
        EXPECT_EQ(RequestsFor(w, chip), 1u) << chip;
    EXPECT_GT(RequestsFor(w, "nevernevernevr"), 3u);
    EXPECT_EQ(SmallDisk::Files().size(), 4u) << "all still there: the disk refuses their removal";
    disk.ReadOnly(false);
}

// A directory that refuses renames, in each way, with and without a send.tmp
// left there: every entry is sent where it lies, in its turn (send.tmp too,
// whose rename to a failed name the disk refuses, while a take would find
// the name send.tmp taken); each confirmed one once, the one never
// confirmed again and again. Once the directory takes changes again, the
// confirmed ones' files go, and a restart sends only what was never
// confirmed.
TEST_F(DiskFaults, ADirectoryThatRefusesRenamesSendsEveryEntryInItsTurn) {
    w.server.Answer = [](const std::string& url) {
        return url.find("never") == std::string::npos ? Confirmed : std::string("no\n");
    };
    for (const Refusal how : Refusals) {
        for (const bool inFlight : {true, false}) {
            SCOPED_TRACE(std::string(RefusalName(how)) + (inFlight ? ", send.tmp there" : ", no send.tmp"));
            for (const std::string& name : SmallDisk::Files()) ASSERT_EQ(::unlink(name.c_str()), 0) << name;
            w.server.Requests.clear();
            std::vector<std::string> chips = {"plainplainplai", "failedfailedfa"};
            WriteFile("1.dat", QueueLine("nevernevernevr") + "\n");
            WriteFile("2.dat", QueueLine(chips[0]) + "\n");
            WriteFile("err3.dat", QueueLine(chips[1]) + "\n");
            if (inFlight) {
                WriteFile("send.tmp", QueueLine("inflightinflig") + "\n");
                chips.push_back("inflightinflig");
            }
            RefusingDirectory refusing(disk, how);
            refusing.Set(true);
            w.Restart();
            w.RunFor(5000);
            for (const std::string& chip : chips) EXPECT_EQ(RequestsFor(w, chip), 1u) << chip;
            EXPECT_GT(RequestsFor(w, "nevernevernevr"), 3u) << "retried in its turns";
            EXPECT_EQ(SmallDisk::Files().size(), chips.size() + 1) << "all still there: the disk refuses their removal";

            refusing.Set(false);
            w.RunFor(2000);
            const std::vector<std::string> left = SmallDisk::Files();
            ASSERT_EQ(left.size(), 1u) << "the confirmed ones' files went";
            EXPECT_NE(ReadFile(left[0]).find("nevernevernevr"), std::string::npos);
            w.Restart();
            w.RunFor(2000);
            for (const std::string& chip : chips) EXPECT_EQ(RequestsFor(w, chip), 1u) << chip << ", after the restart";
        }
    }
}

// The directory refuses changes while send.tmp is being sent, in each way:
// the confirmed event is not sent again by this process, and its send.tmp
// goes once the directory takes changes again, so that a restart does not
// send it either. The events waiting meanwhile go out where they lie.
TEST_F(DiskFaults, AnEventConfirmedWhileTheDirectoryRefusesItsRemovalIsSentOnce) {
    for (const Refusal how : Refusals) {
        SCOPED_TRACE(RefusalName(how));
        for (const std::string& name : SmallDisk::Files()) ASSERT_EQ(::unlink(name.c_str()), 0) << name;
        w.server.Requests.clear();
        WriteFile("1.dat", QueueLine("firstfirstfirs") + "\n");
        w.Restart();
        RefusingDirectory refusing(disk, how);
        bool refused = false;
        w.server.Answer = [&](const std::string& url) {
            // Another event comes in, and then the directory refuses changes.
            if (url.find("firstfirstfirs") != std::string::npos && !refused) {
                refused = true;
                WriteFile("2.dat", QueueLine("secondsecondse") + "\n");
                refusing.Set(true);
            }
            return Confirmed;
        };
        w.RunFor(3000);
        EXPECT_EQ(RequestsFor(w, "firstfirstfirs"), 1u);
        EXPECT_EQ(RequestsFor(w, "secondsecondse"), 1u) << "sent where it lies";
        EXPECT_TRUE(EntryExists("send.tmp")) << "the disk kept it";
        refusing.Set(false);
        w.RunFor(1000);
        EXPECT_EQ(SmallDisk::Files(), std::vector<std::string>{}) << "both went once the directory took changes";
        w.Restart();
        w.RunFor(2000);
        EXPECT_EQ(RequestsFor(w, "firstfirstfirs"), 1u) << "after the restart";
        EXPECT_EQ(RequestsFor(w, "secondsecondse"), 1u) << "after the restart";
    }
}

TEST_F(DiskFaults, AReadOnlyDirectoryAtStartShowsTheOnlineSummary) {
    w.ConfigureOnline();
    disk.ReadOnly(true);
    w.server.Answer = [](const std::string&) {
        return std::string("Obdobi: 05/2024\nFond: 168:00 hod\nRozdil+/-: +2:30\n");
    };
    Start();
    w.PresentChip("abcdefghijklmn");
    w.RunFor(1000);
    EXPECT_EQ(w.Display(), World::Lines("Fond: 168:00", "Balanc: +2:30"));
    disk.ReadOnly(false);
}

// tmpfs lists the entry renamed last first: the one that is never confirmed
// would be found at every send.
TEST_F(DiskFaults, EveryFailedFileGetsItsTurn) {
    for (int i = 0; i < 10; ++i) WriteFile("err" + std::to_string(i) + ".dat", QueueLine("older" + std::string(8, 'a' + i) + "x") + "\n");
    WriteFile("err99.dat", QueueLine("nevernevernever") + "\n");
    w.server.Answer = [](const std::string& url) {
        return url.find("never") == std::string::npos ? Confirmed : std::string("no\n");
    };
    Start();
    w.RunFor(10000);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(RequestsFor(w, "older" + std::string(8, 'a' + i) + "x"), 1u) << i;
    EXPECT_EQ(SmallDisk::Files().size(), 1u);
}

// Two held events, the first of which the server never confirms, and a
// queue file waiting: the file has its turn after each failed held send,
// the second held event has its own, every send is in the order the events
// happened, and a stop names what it cannot write in that order too.
TEST_F(DiskFaults, HeldEventsTakeTurnsWithFilesAndKeepTheirOrder) {
    WriteFile("1.dat", QueueLine("filefilefilefi") + "\n");
    bool confirming = false;
    w.server.Answer = [&](const std::string& url) {
        return confirming && url.find("karta=aaaaaaaaaaaaaa&") == std::string::npos ? Confirmed : std::string("no\n");
    };
    Start();
    // Read-only: nothing that goes frees room for the held events.
    disk.ReadOnly(true);
    for (const std::string chip : {"aaaaaaaaaaaaaa", "bbbbbbbbbbbbbb"}) {
        w.PresentChip(chip);
        w.RunFor(1000);
    }
    ASSERT_EQ(w.service->held.Events.size(), 2u);
    // Both held ones had their tries in their order: the newest never
    // before the older one.
    std::vector<std::string> order;
    for (const std::string& url : w.Urls())
        for (const std::string chip : {"aaaaaaaaaaaaaa", "bbbbbbbbbbbbbb"})
            if (url.find("karta=" + chip + "&") != std::string::npos && (order.empty() || order.back() != chip))
                order.push_back(chip);
    ASSERT_GE(order.size(), 2u);
    EXPECT_EQ(order[0], "aaaaaaaaaaaaaa");
    EXPECT_EQ(order[1], "bbbbbbbbbbbbbb");
    confirming = true;
    const size_t fileTries = RequestsFor(w, "filefilefilefi");
    // Each refused one waits for its own rhythm, at most its bound.
    for (int64_t waited = 0; waited <= EventRhythmBoundMs && (w.service->held.Events.size() > 1 ||
                                                              RequestsFor(w, "filefilefilefi") == fileTries);
         waited += 1000)
        w.RunFor(1000);
    EXPECT_EQ(w.service->held.Events.size(), 1u) << "the second one had its turn and went";
    EXPECT_EQ(RequestsFor(w, "filefilefilefi"), fileTries + 1) << "the file had its turn and went";
    // The one that stays keeps its place among those that come.
    confirming = false;
    w.PresentChip("cccccccccccccc");
    w.RunFor(1000);
    w.PresentChip("dddddddddddddd");
    w.RunFor(1000);
    ASSERT_EQ(w.service->held.Events.size(), 3u);
    StoreOrNameHeldEvents(*w.service);
    const std::vector<std::string> lost = w.notices.Only("<4>lost: ");
    ASSERT_EQ(lost.size(), 3u);
    EXPECT_NE(lost[0].find("chip aaaaaaaaaaaa"), std::string::npos) << lost[0];
    EXPECT_NE(lost[1].find("chip cccccccccccc"), std::string::npos) << lost[1];
    EXPECT_NE(lost[2].find("chip dddddddddddd"), std::string::npos) << lost[2];
    disk.ReadOnly(false);
}

// A stored line whose host the settings no longer give: its tries are
// recorded under the identity the queue tool reads of the file that waits,
// the rewritten one where send.tmp was rewritten (a new file), the stored
// one where the disk keeps it as it is (sent where it lies, or send.tmp not
// rewritten).
TEST_F(DiskFaults, TheTriesOfAnEventAreUnderTheIdentityOfTheLineThatWaits) {
    TempDir runtime(false);
    w.RuntimeDirectory = runtime / "runtime";
    w.server.Answer = [](const std::string&) { return std::string("Neznamy cip\n"); };
    Start();
    enum class Disk { ReadOnly, Full, Takes };
    for (const Disk d : {Disk::ReadOnly, Disk::Full, Disk::Takes}) {
        SCOPED_TRACE(d == Disk::ReadOnly ? "read-only" : d == Disk::Full ? "full" : "rewritten");
        const std::string chip = d == Disk::ReadOnly ? "liesliesliesli" : d == Disk::Full ? "fullfullfullfu" : "takestakestake";
        const std::string stored = QueueLine(chip) + "&httphost=old";
        WriteFile("1.dat", stored + "\n");
        if (d == Disk::ReadOnly) disk.ReadOnly(true);
        if (d == Disk::Full) disk.Fill();
        w.RunFor(3000);
        ASSERT_GE(RequestsFor(w, chip), 1u);
        const std::string line = d == Disk::Takes ? QueueLine(chip) : stored;
        const std::vector<std::string> waiting = SmallDisk::Files();
        ASSERT_EQ(waiting.size(), 1u);
        ASSERT_EQ(ReadFile(waiting[0]), line + "\n");
        const std::optional<SendRecord> record = ReadSendRecord(w.RuntimeDirectory, QueueEntryId(waiting[0]));
        ASSERT_TRUE(record.has_value()) << "none under the identity of the file that waits";
        EXPECT_EQ(record->Tries, static_cast<long>(RequestsFor(w, chip)));
        if (d == Disk::ReadOnly) disk.ReadOnly(false);
        if (d == Disk::Full) disk.Free();
        ASSERT_EQ(::unlink(waiting[0].c_str()), 0);
    }
}

// One held event the server never confirms holds back no queue file, for
// as long as it fails.
TEST_F(DiskFaults, AHeldEventNeverConfirmedHoldsBackNoFile) {
    w.server.Answer = [](const std::string& url) {
        return url.find("karta=aaaaaaaaaaaaaa&") == std::string::npos ? Confirmed : std::string("no\n");
    };
    Start();
    for (int i = 0; i < 5; ++i) WriteFile(std::to_string(i) + ".dat", QueueLine(std::string(14, static_cast<char>('p' + i))) + "\n");
    disk.ReadOnly(true);
    w.PresentChip("aaaaaaaaaaaaaa");
    w.RunFor(3000);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(RequestsFor(w, std::string(14, static_cast<char>('p' + i))), 1u) << i;
    EXPECT_EQ(w.service->held.Events.size(), 1u);
    disk.ReadOnly(false);
}

// A reply that takes longer than a pass, for a held event, and the disk
// takes files again meanwhile: the other held event goes to the disk, the
// one under way waits for its reply, and each is sent once.
TEST_F(DiskFaults, AHeldEventUnderWayWhenTheDiskRecoversIsSentOnce) {
    w.server.Answer = [](const std::string&) { return Confirmed; };
    Start();
    w.server.DelayMs = 5000;
    disk.Fill();
    w.PresentChip("aaaaaaaaaaaaaa");
    w.RunFor(1000);
    w.PresentChip("bbbbbbbbbbbbbb");
    w.RunFor(1000);
    ASSERT_EQ(w.service->held.Events.size(), 2u);
    ASSERT_TRUE(w.service->queue.Sending.has_value());
    disk.Free();
    w.RunFor(1500);
    EXPECT_EQ(SmallDisk::Files().size(), 1u) << "the one not under way";
    ASSERT_EQ(w.service->held.Events.size(), 1u);
    EXPECT_EQ(QueryParameter(w.service->held.Events[0].Line, "ibutton"), "aaaaaaaaaaaa");
    w.RunFor(10000);
    EXPECT_EQ(RequestsFor(w, "aaaaaaaaaaaaaa"), 1u);
    EXPECT_EQ(RequestsFor(w, "bbbbbbbbbbbbbb"), 1u);
    EXPECT_EQ(SmallDisk::Files(), std::vector<std::string>{});
    EXPECT_TRUE(w.service->held.Events.empty());
}

// A stop while a held event's send is under way: its reply is not judged,
// so it is written or named with the others, in its place.
TEST_F(DiskFaults, AStopDuringAHeldSendNamesItInItsPlace) {
    Start();
    w.server.DelayMs = 5000;
    disk.ReadOnly(true);
    w.PresentChip("aaaaaaaaaaaaaa");
    w.RunFor(1000);
    w.PresentChip("bbbbbbbbbbbbbb");
    w.RunFor(1000);
    ASSERT_TRUE(w.service->queue.Sending.has_value());
    StoreOrNameHeldEvents(*w.service);
    EXPECT_FALSE(w.service->queue.Sending.has_value());
    const std::vector<std::string> lost = w.notices.Only("<4>lost: ");
    ASSERT_EQ(lost.size(), 2u);
    EXPECT_NE(lost[0].find("chip aaaaaaaaaaaa"), std::string::npos) << lost[0];
    EXPECT_NE(lost[1].find("chip bbbbbbbbbbbb"), std::string::npos) << lost[1];
    disk.ReadOnly(false);
}

// A confirmed entry the directory kept is removed once it takes changes,
// but a new file put under its name meanwhile is another event: sent, not
// removed.
TEST_F(DiskFaults, ANewFileUnderAKeptConfirmedNameIsSent) {
    WriteFile("1.dat", QueueLine("firstfirstfirs") + "\n");
    RefusingDirectory refusing(disk, Refusal::ReadOnly);
    w.server.Answer = [&](const std::string&) { return Confirmed; };
    disk.ReadOnly(true);
    Start();
    EXPECT_EQ(RequestsFor(w, "firstfirstfirs"), 1u) << "sent where it lies";
    ASSERT_TRUE(EntryExists("1.dat")) << "the disk kept it";
    disk.ReadOnly(false);
    ASSERT_EQ(::unlink("1.dat"), 0);
    WriteFile("1.dat", QueueLine("secondsecondse") + "\n");
    w.RunFor(2000);
    EXPECT_EQ(RequestsFor(w, "secondsecondse"), 1u);
    EXPECT_EQ(RequestsFor(w, "firstfirstfirs"), 1u);
    EXPECT_EQ(SmallDisk::Files(), std::vector<std::string>{});
}

}  // namespace

// A queue name that is a symlink to a file whose every read is an I/O
// error (or to a device) is never followed: not read, not taken, not set
// aside, named once at each start, while the good one goes out. Needs no
// tmpfs.
TEST(UnreadableEntries, ALinkUnderAQueueNameIsNeverFollowed) {
    World w("2024-05-07 09:10:10");
    w.ConfigureFast();
    ASSERT_EQ(::symlink("/proc/self/mem", "1.dat"), 0);
    WriteFile("2.dat", QueueLine("goodgoodgoodgo") + "\n");
    w.server.Answer = [](const std::string&) { return Confirmed; };
    w.StartService();
    w.RunFor(3000);
    EXPECT_EQ(RequestsFor(w, "goodgoodgoodgo"), 1u);
    EXPECT_EQ(ListFiles(), (std::vector<std::string>{"1.dat", "terminal.cfg"})) << "the link stays as it is, under its name";
    w.RunFor(3000);
    EXPECT_EQ(w.notices.Only("<4>FAST: err").size(), 0u) << "never read";
    EXPECT_EQ(w.notices.Only("<4>FAST: a queue name is a symbolic link").size(), 1u);
    EXPECT_EQ(w.Urls().size(), 1u);
    w.Restart();
    w.RunFor(1000);
    EXPECT_EQ(w.notices.Only("<4>FAST: a queue name is a symbolic link").size(), 2u) << "named again at the next start";
    EXPECT_EQ(w.Urls().size(), 1u);
}
