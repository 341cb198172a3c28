// The FAST queue: files in the working directory, one send per pass.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "core/files.h"
#include "server/fast_queue.h"
#include "server/held_events.h"
#include "server/queue_files.h"
#include "server/queue_order.h"
#include "support/rename_hook.h"
#include "support/small_disk.h"
#include "support/world.h"

namespace {

TEST(QueueNames, NumbersWithoutLeadingZeros) {
    EXPECT_EQ(QueueFileName("", 9, 5, 7, 42), "95742.dat");
    EXPECT_EQ(QueueFileName("err", 0, 0, 0, 0), "err0000.dat");
    EXPECT_EQ(QueueFileName("", 23, 59, 59, 999), "235959999.dat");
}

TEST(QueueUrls, RebuiltWithTheCurrentServerAndHost) {
    Settings now{2, "http://new/app/", "", 1};
    Settings host{2, "http://new/app/", "srv", 1};
    Settings defaultHost{2, "http://new/app/", "localhost", 1};
    const std::string stored = "http://old/x/zapiszterm.php?karta=a&typ=1&httphost=oldhost";
    EXPECT_EQ(RebuildRequestUrl(stored, now), "http://new/app/zapiszterm.php?karta=a&typ=1");
    EXPECT_EQ(RebuildRequestUrl(stored, host), "http://new/app/zapiszterm.php?karta=a&typ=1&httphost=srv");
    EXPECT_EQ(RebuildRequestUrl(stored, defaultHost), "http://new/app/zapiszterm.php?karta=a&typ=1");
    EXPECT_EQ(RebuildRequestUrl("no question", now), "http://new/app/zapiszterm.phpno question");
    EXPECT_EQ(RebuildRequestUrl("", now), "http://new/app/zapiszterm.php");
    EXPECT_EQ(RebuildRequestUrl("?" + std::string(2000, 'a'), now).size(), std::string("http://new/app/zapiszterm.php").size() + 999);
}

class Fast : public ::testing::Test {
protected:
    void SetUp() override {
        w.ConfigureFast();
        w.StartService();
        w.RunFor(6000);
        w.server.Answer = [this](const std::string&) { return confirm ? std::string("--OK--\r\nrest") : std::string("failed\n--OK--\n"); };
    }
    std::vector<std::string> QueueFiles() {
        std::vector<std::string> names;
        for (const auto& n : ListFiles())
            if (n != "terminal.cfg") names.push_back(n);
        return names;
    }
    World w{"2024-05-07 09:10:10"};
    bool confirm = true;
};

const std::string Stored = "http://localhost/tarvenikplus/zapiszterm.php?karta=abcdefghijklmn&ibutton=mnklijghefcd"
                           "&termcas=09:10:17&termdatum=2024-05-07&typ=1&kod=-1&typpr=-1";

TEST_F(Fast, AQueuedEventIsSentInItsOwnPassAndConfirmed) {
    w.Press(Key::Arrival);
    w.RunFor(1000);
    w.PresentChip("abcdefghijklmn");
    w.RunPasses(3);
    EXPECT_EQ(w.Urls(), std::vector<std::string>{Stored + "&terfast=1"});
    EXPECT_EQ(QueueFiles(), std::vector<std::string>{}) << "confirmed: nothing left";
    EXPECT_EQ(w.Display(), World::Lines("Posilam data,", "cekejte ..."));
    EXPECT_EQ(w.Console().substr(w.Console().rfind("Cas:")), "Cas: 09:10:17  Cip: mnklijghefcd\n");
    const SessionState& st = w.State();
    EXPECT_EQ(st.SubmitStage, 0);
    EXPECT_EQ(st.EventKind, -1);
    EXPECT_EQ(st.ClockMode, 1);
    EXPECT_EQ(FormatTime(st.WaitUntilMs), "09:10:18.000") << "the second after the reading that named the file";
    EXPECT_FALSE(w.service->queue.Sending.has_value());
    w.RunUntil("2024-05-07 09:10:18.300");
    EXPECT_EQ(w.Display(), World::Lines("Ut 7.5.2024", "Cas: 9:10"));
}

// A crash between a confirmed send.tmp's removal and its reply's scratch
// copy's would leave get.tmp for ever: the copy goes first, and a leftover
// one at start.
TEST(FastStart, AScratchCopyLeftByACrashIsRemovedAtStart) {
    World w{"2024-05-07 09:10:10"};
    w.ConfigureFast();
    WriteFile("get.tmp", "--OK--\n");
    w.StartService();
    EXPECT_FALSE(EntryExists("get.tmp"));
}

TEST_F(Fast, FailedSendsBecomeFailedFilesAndGoFirst) {
    confirm = false;
    WriteFile("1.dat", "http://old/zapiszterm.php?karta=plain\n");
    w.RunPasses(1);
    ASSERT_EQ(w.server.Requests.size(), 1u);
    EXPECT_EQ(w.server.Requests[0].Url, "http://localhost/tarvenikplus/zapiszterm.php?karta=plain&terfast=1");
    std::vector<std::string> files = QueueFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].substr(0, 3), "err");
    EXPECT_EQ(ReadFile(files[0]), "http://localhost/tarvenikplus/zapiszterm.php?karta=plain\n");
    // The failed file goes before a plain one.
    WriteFile("2.dat", "?karta=second\n");
    confirm = true;
    w.RunPasses(2);
    ASSERT_EQ(w.server.Requests.size(), 3u);
    EXPECT_NE(w.server.Requests[1].Url.find("karta=plain"), std::string::npos);
    EXPECT_NE(w.server.Requests[2].Url.find("karta=second"), std::string::npos);
    EXPECT_EQ(QueueFiles(), std::vector<std::string>{});
    w.RunPasses(5);
    EXPECT_EQ(w.server.Requests.size(), 3u) << "an empty queue sends nothing";
}

TEST_F(Fast, OnlyTheFirstLineOfTheReplyConfirms) {
    confirm = false;  // "--OK--" on line 2
    WriteFile("1.dat", "?karta=a\n");
    w.RunPasses(1);
    EXPECT_EQ(QueueFiles().size(), 1u);
    EXPECT_EQ(QueueFiles()[0].substr(0, 3), "err");
}

TEST_F(Fast, EmptyAndForeignFilesAreSentAsEvents) {
    WriteFile(".dat", "");
    w.RunFor(WriterQuietMs + 400);  // no LF: taken once it has stayed as it is
    EXPECT_EQ(w.Urls(), std::vector<std::string>{"http://localhost/tarvenikplus/zapiszterm.php&terfast=1"});
    WriteFile("notes.dat", "hello\r\nsecond line\n");
    w.RunPasses(1);
    EXPECT_EQ(w.Urls().back(), "http://localhost/tarvenikplus/zapiszterm.phphello&terfast=1");
    EXPECT_EQ(QueueFiles(), std::vector<std::string>{});
}

// A file someone writes in place, slowly: passed over while it has no
// final LF and changes, never rewritten, and sent whole once it is; one
// that stays without LF is taken as it is past the quiet time.
TEST_F(Fast, AFileWrittenInPlaceIsTakenOnlyWhenWhole) {
    const auto append = [](const std::string& name, const std::string& bytes) {
        std::FILE* f = std::fopen(name.c_str(), "a");
        ASSERT_NE(f, nullptr);
        std::fputs(bytes.c_str(), f);
        std::fclose(f);
    };
    const std::vector<std::string> parts = {"http://localhost/tarvenikplus/zapiszterm.php?karta=slowslowslowsl", "&typ=1&kod=-1",
                                            "&typpr=-1\n"};
    WriteFile("1.dat", "?karta=other\n");
    for (const std::string& part : parts) {
        append("5.dat", part);
        w.RunFor(600);
        EXPECT_LE(w.Urls().size(), 1u) << "nothing of it sent while it is written";
    }
    w.RunFor(WriterQuietMs);  // looked at again once the quiet time is up
    const std::vector<std::string> urls = w.Urls();
    ASSERT_EQ(urls.size(), 2u) << "the whole ones only";
    EXPECT_NE(urls[0].find("karta=other"), std::string::npos);
    EXPECT_EQ(urls[1], parts[0] + parts[1] + "&typpr=-1&terfast=1");
    EXPECT_EQ(QueueFiles(), std::vector<std::string>{});

    // One that stays without its LF.
    append("6.dat", "?karta=cut");
    w.RunFor(WriterQuietMs - 500);
    EXPECT_EQ(w.Urls().size(), 2u) << "not before it has stayed quiet";
    EXPECT_EQ(ReadFile("6.dat"), "?karta=cut") << "never rewritten";
    w.RunFor(1500);
    ASSERT_EQ(w.Urls().size(), 3u);
    EXPECT_EQ(w.Urls().back(), "http://localhost/tarvenikplus/zapiszterm.php?karta=cut&terfast=1");
    // Looked at again after the quiet time, not once a pass.
    EXPECT_TRUE(w.service->queue.Unfinished.empty());
}

TEST_F(Fast, EntriesThatAreNotFilesArePassedOver) {
    ASSERT_EQ(::mkdir("x.dat", 0755), 0);
    ASSERT_EQ(::mkfifo("y.dat", 0644), 0);
    ASSERT_EQ(::mkdir("err1.dat", 0755), 0);
    WriteFile("target", "?karta=linked\n");
    ASSERT_EQ(::symlink("target", "z.dat"), 0);
    w.RunPasses(3);
    // A link is no queue file: never followed, nor sent, nor moved.
    EXPECT_EQ(w.Urls(), std::vector<std::string>{});
    EXPECT_EQ(QueueFiles(), (std::vector<std::string>{"err1.dat", "target", "x.dat", "y.dat", "z.dat"}));
    w.Restart();
    w.RunPasses(3);
    EXPECT_EQ(w.Urls(), std::vector<std::string>{});
    EXPECT_EQ(w.notices.Only("<4>FAST: a queue name is a symbolic link"),
              std::vector<std::string>{"<4>FAST: a queue name is a symbolic link, not a queue file: passed over, never "
                                       "followed nor sent: z.dat -> target"})
        << "named once, at the start";
}

TEST_F(Fast, NoSendWhileAFrameErrorStands) {
    WriteFile("1.dat", "?karta=a\n");
    w.State().FrameError = 1;
    w.RunPasses(10);
    EXPECT_TRUE(w.server.Requests.empty());
    w.State().FrameError = 0;
    w.RunPasses(1);
    EXPECT_EQ(w.server.Requests.size(), 1u);
}

// The take is one rename: send.tmp is the queue file itself while its line
// is the URL the settings give; only a line that differs is rewritten, and
// the request goes where the settings now say.
TEST_F(Fast, SendTmpIsRewrittenOnlyWhenTheStoredLineIsNotTheUrl) {
    const std::string stored = "http://localhost/tarvenikplus/zapiszterm.php?karta=a&typ=1";
    struct Case {
        std::string Line, ServerUrl, Host, Url;
        bool Rewritten;
    } cases[] = {
        {stored, "http://localhost/tarvenikplus/", "localhost", stored, false},
        {stored, "http://127.0.0.1:8080/new/", "localhost", "http://127.0.0.1:8080/new/zapiszterm.php?karta=a&typ=1", true},
        {stored, "http://localhost/tarvenikplus/", "srv", stored + "&httphost=srv", true},
        {"?karta=a&typ=1", "http://localhost/tarvenikplus/", "", stored, true},
        {stored + "&httphost=srv", "http://localhost/tarvenikplus/", "srv", stored + "&httphost=srv", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Line + " with " + c.ServerUrl + " and host " + c.Host);
        w.service->settings.ServerUrl = c.ServerUrl;
        w.service->settings.HttpHost = c.Host;
        WriteFile("1.dat", c.Line + "\n");
        struct stat queued {};
        ASSERT_EQ(::stat("1.dat", &queued), 0);
        std::string during;
        ino_t inode = 0;
        const size_t before = w.server.Requests.size();
        w.server.Answer = [&](const std::string&) {
            struct stat st {};
            if (::stat("send.tmp", &st) == 0) inode = st.st_ino;
            during = ReadFile("send.tmp");
            return std::string("--OK--\n");
        };
        w.RunPasses(1);
        ASSERT_EQ(w.server.Requests.size(), before + 1);
        EXPECT_EQ(w.server.Requests.back().Url, c.Url + "&terfast=1");
        EXPECT_EQ(during, c.Url + "\n");
        EXPECT_EQ(inode != queued.st_ino, c.Rewritten) << "send.tmp is the queue file renamed unless rewritten";
        EXPECT_EQ(QueueFiles(), std::vector<std::string>{});
    }
}

// Another process removes the entry, or puts a send.tmp in place, between
// the listing and the take: the pass sends nothing, the service runs on,
// and the next pass lists again.
TEST_F(Fast, AnEntryGoneBeforeItIsTakenIsPassedOver) {
    struct Case {
        const char* What;
        std::function<void(const std::string& entry)> Meanwhile;
        bool Removes;
    } cases[] = {
        {"removed", [](const std::string& entry) { ::unlink(entry.c_str()); }, true},
        {"send.tmp taken", [](const std::string&) { WriteFile("send.tmp", "?karta=other\n"); }, false},
    };
    const std::map<std::string, std::string> KartaOf = {{"1.dat", "one"}, {"2.dat", "two"}, {"3.dat", "three"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        w.server.Requests.clear();
        WriteFile("1.dat", "?karta=one\n");
        WriteFile("2.dat", "?karta=two\n");
        WriteFile("3.dat", "?karta=three\n");
        std::string taken;
        BeforeNextRenameTo("send.tmp", [&](const std::string& entry) {
            taken = entry;
            c.Meanwhile(entry);
        });
        w.RunPasses(1);
        ASSERT_FALSE(taken.empty()) << "no take was tried";
        EXPECT_TRUE(w.server.Requests.empty()) << "nothing to send in that pass";
        w.RunPasses(6);
        std::multiset<std::string> sent;
        for (const std::string& url : w.Urls()) {
            const size_t at = url.find("karta=") + 6;
            sent.insert(url.substr(at, url.find('&', at) - at));
        }
        std::multiset<std::string> expected = {"one", "two", "three"};
        if (c.Removes) expected.erase(KartaOf.at(taken));
        else expected.insert("other");
        EXPECT_EQ(sent, expected) << "each once, none lost but the removed one";
        EXPECT_EQ(QueueFiles(), std::vector<std::string>{});
    }
}

// A frame error holds new sends while its notice shows; once the idle clock
// has replaced the notice, a waiting event goes out without another frame.
TEST_F(Fast, AWaitingEventGoesOutOnceTheFrameErrorNoticeHasGone) {
    w.Press(Key::Arrival);
    w.Press(Key::Departure);  // two frames at once
    w.RunPasses(3);
    ASSERT_EQ(w.State().FrameError, 1);
    ASSERT_EQ(w.Display(), World::Lines("Chyba terminalu,", "resetuji ..."));
    WriteFile("1.dat", "?karta=waiting\n");
    int64_t clockBack = -1;
    for (int pass = 0; pass < 100 && clockBack < 0; ++pass) {
        w.RunPasses(1);
        if (w.Display() == World::Lines("Ut 7.5.2024", "Cas: 9:10")) clockBack = w.terminal.Frames.back().At;
    }
    ASSERT_GE(clockBack, 0) << "the notice never went";
    w.RunPasses(2);
    ASSERT_EQ(w.server.Requests.size(), 1u) << "no key came, and none is needed";
    EXPECT_GE(w.server.Requests[0].At, clockBack) << "not while the notice showed";
    EXPECT_EQ(QueueFiles(), std::vector<std::string>{});
}

TEST_F(Fast, StoredHostIsReplacedByTheCurrentOne) {
    w.service->settings.HttpHost = "srv";
    WriteFile("1.dat", "?karta=a&typ=1&httphost=old\n");
    w.RunPasses(1);
    EXPECT_EQ(w.Urls(), std::vector<std::string>{"http://localhost/tarvenikplus/zapiszterm.php?karta=a&typ=1&httphost=srv&terfast=1"});
}

TEST_F(Fast, NamesThatClashNeverReplaceAWaitingFile) {
    QueueEvent(*w.service, "first");
    QueueEvent(*w.service, "second");
    std::vector<std::string> files = QueueFiles();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(ReadFile(files[0]) + ReadFile(files[1]), files[0] < files[1] ? "first\nsecond\n" : "second\nfirst\n");
    for (const auto& f : files) EXPECT_EQ(f.substr(f.size() - 4), ".dat");
}

// A stop that writes thousands of held events in one millisecond: each gets
// a name of its own at once, none waits for the clock, and a file already
// under one of those names stays as it was.
TEST_F(Fast, EventsInOneMillisecondAreNamedWithoutWaiting) {
    const std::string now = w.Now();  // "HH:MM:SS.mmm"
    const int h = std::stoi(now.substr(0, 2)), m = std::stoi(now.substr(3, 2)), sec = std::stoi(now.substr(6, 2)),
              ms = std::stoi(now.substr(9, 3));
    const std::string inTheWay = QueueFileName("", h, m, sec, ms + 5);
    WriteFile(inTheWay, "?karta=waiting\n");
    const int64_t before = w.clock.Ms();
    for (int i = 0; i < 1000; ++i) QueueEvent(*w.service, "?karta=e" + std::to_string(i));
    EXPECT_EQ(w.clock.Ms(), before) << "no wait for the next millisecond";
    const std::vector<std::string> files = QueueFiles();
    EXPECT_EQ(files.size(), 1001u);
    EXPECT_EQ(ReadFile(inTheWay), "?karta=waiting\n");
    std::set<std::string> lines;
    for (const std::string& f : files) lines.insert(ReadFile(f));
    EXPECT_EQ(lines.size(), 1001u) << "every event once";
    EXPECT_EQ(lines.count("?karta=e999\n"), 1u);

    // The same for held events written at a stop.
    for (int i = 0; i < 2000; ++i) w.service->held.Events.push_back({"?karta=h" + std::to_string(i), "", ++w.service->held.Numbered});
    StoreOrNameHeldEvents(*w.service);
    EXPECT_EQ(w.clock.Ms(), before);
    EXPECT_EQ(QueueFiles().size(), 3001u);
}

// A send.tmp that is a second name of a queue file (a take by link and
// unlink cut short between the two) is the same event: sent once. One whose
// other name is no queue file is an event of its own.
TEST_F(Fast, ASendTmpWithASecondLinkIsSentOnce) {
    struct Case {
        const char* What;
        std::function<void()> Make;
        size_t Sent;
        std::vector<std::string> Left;
    } cases[] = {
        {"the queue file's name", [] { WriteFile("5.dat", "?karta=linked\n"); ASSERT_EQ(::link("5.dat", "send.tmp"), 0); },
         1, {}},
        {"a failed file's name", [] { WriteFile("err5.dat", "?karta=linked\n"); ASSERT_EQ(::link("err5.dat", "send.tmp"), 0); },
         1, {}},
        {"a name outside the queue", [] {
             WriteFile("send.tmp", "?karta=linked\n");
             ASSERT_EQ(::mkdir("keep", 0755), 0);
             ASSERT_EQ(::link("send.tmp", "keep/copy"), 0);
         },
         1, {"keep"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        c.Make();
        w.server.Requests.clear();
        w.Restart();
        w.RunPasses(4);
        EXPECT_EQ(w.Urls(), std::vector<std::string>(c.Sent, "http://localhost/tarvenikplus/zapiszterm.php?karta=linked&terfast=1"));
        EXPECT_EQ(QueueFiles(), c.Left);
    }
}

// The listing the sender keeps between sends chooses exactly as a fresh
// listing would: before every pass of a long run with failures,
// confirmations, new events and entries put in from outside, a fresh scan
// names the entry, and the pass sends that one.
struct ListingRun {
    int Files, FailedOneIn, Passes;
    unsigned ConfirmOneIn;  // 0: none is confirmed
    bool Additions;         // entries put in from outside and new events now and then
};

std::string KartaOf(const std::string& text) {
    const size_t at = text.find("karta=");
    return text.substr(at, text.find_first_of("&\n", text.find("&n=", at) + 3) - at);
}

void SendsAsAFreshListingChooses(World& w, const ListingRun& run) {
    std::mt19937 random(7);
    // A send every pass: the rhythms wait for nothing.
    w.service->queue.Rhythm.EveryPass = true;
    w.server.Answer = [&](const std::string& url) {
        const bool confirmed = run.ConfirmOneIn > 0 && url.find("never") == std::string::npos && random() % run.ConfirmOneIn == 0;
        return confirmed ? std::string("--OK--\n") : std::string("no\n");
    };
    int next = 0;
    const auto put = [&](const std::string& prefix, const std::string& karta) {
        const std::string n = std::to_string(next++);
        WriteFile(prefix + "x" + n + ".dat", "?karta=" + karta + "&n=" + n + "\n");
    };
    for (int i = 0; i < run.Files; ++i) put(i % run.FailedOneIn == 0 ? "err" : "", i == 4 ? "never" : "k");
    const QueueSender& q = w.service->queue;
    int held = 0, busy = 0, sends = 0;
    for (int pass = 0; pass < run.Passes; ++pass) {
        if (run.Additions && pass % 37 == 5) {
            put("", "k");
            put("err", "k");
        }
        if (run.Additions && pass % 53 == 7) QueueEvent(*w.service, "?karta=new&n=" + std::to_string(next++));
        const std::vector<std::string> files = ListFiles();
        if (std::count_if(files.begin(), files.end(), [](const std::string& n) { return n.ends_with(".dat"); }) > 10) {
            ++busy;
            held += !q.Listing.Stale;
        }
        const std::string expected = FindQueueFile(q.PassedOver, &q.Rhythm, w.clock.Ms());
        const std::string karta = expected.empty() ? "" : KartaOf(ReadFile(expected));
        const size_t before = w.server.Requests.size();
        w.RunPasses(1);
        SCOPED_TRACE("pass " + std::to_string(pass) + ", expected " + expected);
        if (expected.empty()) {
            ASSERT_EQ(w.server.Requests.size(), before);
            continue;
        }
        ASSERT_EQ(w.server.Requests.size(), before + 1);
        ASSERT_EQ(KartaOf(w.server.Requests.back().Url), karta);
        ++sends;
    }
    EXPECT_GT(sends, run.Passes * 3 / 4);
    EXPECT_GT(busy, run.Passes / 4);
    EXPECT_GT(held, busy * 3 / 4) << "a listing served most passes of a longer queue";
}

const ListingRun Mixed{40, 3, 400, 3, true};

TEST_F(Fast, EveryPassSendsWhatAFreshListingWouldChoose) { SendsAsAFreshListingChooses(w, Mixed); }

// More entries than a listing keeps: the sender lists again when those
// are used up, and goes on in the same order.
TEST_F(Fast, ABacklogLongerThanAListingKeepsItsOrder) {
    const int files = static_cast<int>(MaxListedEntries) + 100;
    SendsAsAFreshListingChooses(w, {files, 1, files + 200, 0, false});
}

// A backlog past what a listing keeps, found by the scan at a start or
// listed as it arrives, drained while new entries come: the sender lists
// again as soon as the listing is used up, with no pass lost, and every
// event goes once in the order it happened, also one that came meanwhile
// and is older than those the listing left out, or newer than all.
TEST_F(Fast, PastAListingsEntriesTheBacklogGoesOnInItsOrder) {
    confirm = true;
    const int backlog = static_cast<int>(MaxListedEntries) + 50;
    const auto put = [](const std::string& name, int second) {
        char t[16];
        std::snprintf(t, sizeof t, "%02d:%02d:%02d", 7 + second / 3600, second / 60 % 60, second % 60);
        WriteFile(name, "?karta=" + std::string(t) + "&termcas=" + t + "&termdatum=2024-05-06\n");
    };
    for (const bool atStart : {true, false}) {
        SCOPED_TRACE(atStart ? "found at a start" : "arriving while the service runs");
        w.server.Requests.clear();
        // Named in the reverse of their order.
        for (int i = 0; i < backlog; ++i) put(std::to_string(100000 - i) + ".dat", 2 * i);
        if (atStart) w.Restart();
        w.RunPasses(30);
        put("5.dat", 2 * (backlog - 10) + 1);  // among those the listing left out
        put("6.dat", 2 * 500 + 1);             // among the listed ones
        w.PresentChip("abcdefghijklmn");       // happened now, after all
        w.RunFor(static_cast<int64_t>(backlog + 10) * 250);
        std::vector<std::string> sent;
        for (const std::string& url : w.Urls()) sent.push_back(url.substr(url.find("karta=") + 6, 8));
        ASSERT_EQ(sent.size(), static_cast<size_t>(backlog) + 3) << "each once";
        EXPECT_EQ(sent.back(), "abcdefgh");
        sent.pop_back();
        EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end()));
        EXPECT_EQ(std::adjacent_find(sent.begin(), sent.end()), sent.end());
        EXPECT_EQ(QueueFiles(), std::vector<std::string>{});
        // One send a pass from the first to the last, the new listings' too.
        int64_t longest = 0;
        for (size_t i = 1; i < w.server.Requests.size(); ++i)
            longest = std::max(longest, w.server.Requests[i].At - w.server.Requests[i - 1].At);
        EXPECT_LE(longest, 2 * RhythmPassMs + 50);
    }
}

// tmpfs lists the newest entry first, so the failed names just made come
// before the untried ones (as root; skipped otherwise).
TEST(FastOnTmpfs, EveryPassSendsWhatAFreshListingWouldChoose) {
    World w{"2024-05-07 09:10:10"};
    SmallDisk disk("4m");
    if (!disk.Mounted()) GTEST_SKIP() << "no tmpfs of the test's own can be mounted here";
    w.ConfigureFast();
    w.StartService();
    w.RunFor(6000);
    SendsAsAFreshListingChooses(w, Mixed);
}

// A stop of the service during the request: the event is in send.tmp, and
// the next start sends it again.
struct ServiceStopped {};

TEST_F(Fast, AStopDuringASendLosesNothing) {
    WriteFile("1.dat", "?karta=a\n");
    std::vector<std::string> duringRequest;
    w.server.Answer = [&](const std::string&) -> std::string {
        duringRequest = QueueFiles();
        throw ServiceStopped{};
    };
    EXPECT_THROW(w.RunPasses(1), ServiceStopped);
    EXPECT_EQ(duringRequest, std::vector<std::string>{"send.tmp"}) << "in send.tmp before its queue file went";
    EXPECT_EQ(ReadFile("send.tmp"), "http://localhost/tarvenikplus/zapiszterm.php?karta=a\n");
    w.server.Answer = [](const std::string&) { return std::string("--OK--"); };
    w.Restart();
    w.RunPasses(1);
    EXPECT_EQ(w.Urls().back(), "http://localhost/tarvenikplus/zapiszterm.php?karta=a&terfast=1");
    EXPECT_EQ(QueueFiles(), std::vector<std::string>{});
}

TEST_F(Fast, AnExistingSendTmpIsNeverOverwritten) {
    // Left by a failed rename, say; the service runs on meanwhile.
    WriteFile("send.tmp", "http://x/zapiszterm.php?karta=earlier\n");
    WriteFile("1.dat", "?karta=later\n");
    w.RunPasses(3);
    std::vector<std::string> sent = w.Urls();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[0].find("karta=earlier"), std::string::npos);
    EXPECT_NE(sent[1].find("karta=later"), std::string::npos);
    EXPECT_EQ(QueueFiles(), std::vector<std::string>{});
}

TEST(FastMode, OffLeavesQueueFilesAlone) {
    World w;
    w.ConfigureOnline();
    WriteFile("1.dat", "?karta=a\n");
    w.StartService();
    w.RunFor(5000);
    EXPECT_TRUE(w.server.Requests.empty());
    EXPECT_TRUE(EntryExists("1.dat"));
}

}  // namespace

namespace {

size_t RequestsFor(World& w, const std::string& karta) {
    size_t n = 0;
    for (const std::string& url : w.Urls()) n += url.find("karta=" + karta) != std::string::npos;
    return n;
}

std::string LineFor(const std::string& karta) {
    return "http://localhost/tarvenikplus/zapiszterm.php?karta=" + karta + "&typ=1&kod=-1&typpr=-1\n";
}

// A move by link and unlink cut short, in an order the disk reordered,
// leaves one file under two (or more) queue names: the next start keeps one
// name, the plain one where there is one, so that the event goes once; a
// link outside the queue and a file of its own are left alone.
TEST_F(Fast, AQueueFileUnderTwoQueueNamesIsSentOnce) {
    const struct {
        std::vector<std::string> names;  // the first is written, the rest are links to it
        std::string kept;
    } cases[] = {
        {{"err456.dat", "123.dat"}, "123.dat"},
        {{"123.dat", "err456.dat", "err789.dat"}, "123.dat"},
        {{"err1.dat", "err2.dat"}, ""},  // either; one of them
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.names.front() + " and " + std::to_string(c.names.size() - 1) + " more");
        for (const std::string& n : QueueFiles()) ::unlink(n.c_str());
        WriteFile(c.names.front(), LineFor("twicetwicetwic"));
        for (size_t i = 1; i < c.names.size(); ++i) ASSERT_EQ(::link(c.names.front().c_str(), c.names[i].c_str()), 0);
        ASSERT_EQ(::link(c.names.front().c_str(), "outside.txt"), 0);
        WriteFile("9.dat", LineFor("aloneealoneeal"));
        w.Restart();
        const std::vector<std::string> left = QueueFiles();
        EXPECT_EQ(std::count_if(left.begin(), left.end(), [](const std::string& n) { return n.ends_with(".dat"); }), 2)
            << ::testing::PrintToString(left);
        if (!c.kept.empty()) {
            EXPECT_TRUE(EntryExists(c.kept));
        }
        const auto notices = w.notices.Only("<5>FAST: ");
        EXPECT_EQ(notices.size(), c.names.size() - 1) << ::testing::PrintToString(notices);
        w.server.Requests.clear();
        w.RunFor(3000);
        EXPECT_EQ(RequestsFor(w, "twicetwicetwic"), 1u);
        EXPECT_EQ(RequestsFor(w, "aloneealoneeal"), 1u);
        EXPECT_TRUE(EntryExists("outside.txt")) << "a link outside the queue is not the queue's";
        ::unlink("outside.txt");
        w.notices.Heard.clear();
    }
}

// A FIFO that comes under a queue name between the listing and the take is
// opened without blocking, found to be no regular file and passed over, in
// the same pass: the queue goes on with the others. (Without that, the open
// would wait for a writer; one opens it after a few seconds here, so that
// such a fault fails instead of hanging.)
TEST_F(Fast, AFifoUnderAQueueNameIsPassedOverWithoutWaiting) {
    WriteFile("1.dat", LineFor("fifofifofifofi"));
    WriteFile("2.dat", LineFor("plainplainplai"));
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int waited = 0; !done && waited < 3000; waited += 10) ::usleep(10000);
        for (const char* name : {"send.tmp", "1.dat"})
            if (const int fd = ::open(name, O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
    });
    std::string swapped;
    BeforeNextRenameTo("send.tmp", [&](const std::string& from) {
        swapped = from;
        ::unlink(from.c_str());
        if (::mkfifo(from.c_str(), 0600) != 0) std::abort();
    });
    w.notices.Heard.clear();
    const auto start = std::chrono::steady_clock::now();
    w.RunFor(2000);
    const auto took = std::chrono::steady_clock::now() - start;
    done = true;
    writer.join();
    EXPECT_LT(took, std::chrono::seconds(2)) << "a pass waited in the FIFO's open";
    ASSERT_FALSE(swapped.empty()) << "no take was tried";
    EXPECT_EQ(RequestsFor(w, swapped == "1.dat" ? "plainplainplai" : "fifofifofifofi"), 1u) << "the other entry";
    const auto warnings = w.notices.Only("<4>FAST: ");
    ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
    EXPECT_NE(warnings[0].find("not a regular file"), std::string::npos) << warnings[0];
}

// A file rewritten in place at the same size, its LF still missing: its
// writer is still at work, however many bytes it has, so the quiet time
// starts again from the change; taken as it is only once it has stayed so.
TEST_F(Fast, AFileRewrittenAtTheSameSizeIsAWriterStillAtWork) {
    WriteFile("7.dat", "?karta=aaaa");
    w.RunFor(WriterQuietMs - 1000);
    // The file system's clock moves on, so that the change shows in its times.
    ::usleep(20000);
    WriteFile("7.dat", "?karta=bbbb");
    w.RunFor(1500);
    EXPECT_TRUE(w.Urls().empty()) << "taken while its writer was at work: " << ::testing::PrintToString(w.Urls());
    w.RunFor(WriterQuietMs);
    EXPECT_EQ(w.Urls(), std::vector<std::string>{"http://localhost/tarvenikplus/zapiszterm.php?karta=bbbb&terfast=1"});
}

}  // namespace
