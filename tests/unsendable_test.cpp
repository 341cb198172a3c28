// A queued line that cannot go out whole is set aside with its reason and
// never sent cut short, while the rest of the queue goes on.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/runtime_store.h"
#include "core/service.h"
#include "server/queue_by_hand.h"
#include "server/queue_files.h"
#include "server/unsendable.h"
#include "support/process.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"
#include "support/world.h"

namespace {

// These tests queue event lines that no request can carry whole and check that such a line never
// reaches the test server, while its neighbours do. The first test puts WhyUnsendable to single
// lines. The fixture's tests lay queue files or held events down first, then start the service in
// simulated time and look at the recorded requests, the files left and the warnings. The last one
// runs the queue tool on a hand-made directory. The same reason text is expected from the
// function, the service's warnings and the tool's list.
const std::string Url = "http://localhost/tarvenikplus/zapiszterm.php";

// karta goes in unescaped, which is how the tests get a space, a "#" or a control byte into a
// line. The address is 44 bytes and "?karta=" 7 more, so the card starts at byte 52, and the
// fourth character of "bad space" is byte 55, as the expected reasons say.
std::string EventLine(const std::string& karta, const std::string& time) {
    return Url + "?karta=" + karta + "&ibutton=x&termcas=" + time + "&termdatum=2024-05-07&typ=1&kod=-1&typpr=-1";
}

// Positions count from 1 at the start of the stored line: with 51 bytes before the card, the space
// in "a b" is byte 53, while in the bare "karta=a b" it is byte 8. The two long cards differ by
// one byte, so they pin the limit from both sides: 999 bytes pass, 1000 do not.
TEST(UnsendableLines, ToldByWhatKeepsThemFromGoingWhole) {
    const std::string query = "?karta=abc&typ=1";
    struct Case {
        // An empty Why means the line can go out whole.
        std::string Line, Why;
    } cases[] = {
        {Url + query, ""},
        {query, ""},
        {Url + query + "&httphost=old host#x", ""},  // the stored host is replaced
        {Url + "?karta=a%20b%23c&typ=1", ""},
        {Url + "?karta=" + std::string(QueryMostBytes - 7, 'a'), ""},
        {Url + "?karta=\xc3\xa9", ""},  // libcurl sends such bytes as they are
        {Url + "?karta=a b&typ=1", "it holds a space at byte 53"},
        {Url + "?karta=a#b&typ=1", "it holds a \"#\" at byte 53, where the request would end"},
        {Url + "?karta=a\tb", "it holds the control byte 0x09 at byte 53"},
        {Url + "?karta=a" + std::string(1, '\0') + "b", "it holds the control byte 0x00 at byte 53"},
        {Url + "?karta=a\x7f", "it holds the control byte 0x7f at byte 53"},
        {Url + "?karta=a\rb", "it holds the control byte 0x0d at byte 53"},
        {Url + "?karta=" + std::string(QueryMostBytes - 6, 'a'), "its query is 1000 bytes long, past the 999 a request carries"},
        {"karta=abc&typ=1", ""},  // sent as it is, as a foreign file's line
        {"", ""},
        {"karta=a b", "it holds a space at byte 8"},
    };
    for (const Case& c : cases) EXPECT_EQ(WhyUnsendable(c.Line), c.Why) << c.Line;
}

class Unsendable : public ::testing::Test {
protected:
    void SetUp() override {
        w.ConfigureFast();
        // The server confirms every request, so an entry that stays behind or goes to hold/ does
        // so because of its line and not for want of an answer.
        w.server.Answer = [](const std::string&) { return std::string("--OK--\n"); };
    }
    // Kept apart from SetUp so that each test can lay down its queue first; what the service finds
    // at its start is part of the case.
    void Start() {
        w.StartService();
        w.RunFor(6000);
    }
    // Matches by the beginning of the card: "bad" also counts a request cut off right after
    // "karta=bad", which an exact comparison would miss.
    size_t RequestsFor(const std::string& karta) const {
        size_t n = 0;
        for (const RecordedRequest& r : w.server.Requests) n += r.Url.find("karta=" + karta) != std::string::npos;
        return n;
    }
    // Names what still waits in the queue. Entries moved to hold/ are not among them, so an empty
    // result means sent or set aside.
    std::vector<std::string> QueueFiles() const {
        std::vector<std::string> names;
        for (const std::string& n : ListFiles())
            if (n.ends_with(".dat") || n == "send.tmp") names.push_back(n);
        return names;
    }
    // The latest status without its 7-byte "STATUS=" prefix. At least one status must have been
    // heard, as back() needs an element.
    std::string Status() const { return w.notices.Only("STATUS=").back().substr(7); }
    World w{"2024-05-07 09:10:10"};
};

// The oldest file, unsendable, is set aside at its turn; the files behind
// it go at once, one a pass, and so does a new chip's event.
TEST_F(Unsendable, AnUnsendableFileIsSetAsideAndTheRestFlows) {
    struct Case {
        std::string Karta, Why;
    } cases[] = {{"bad space", "it holds a space at byte 55"},
                 {"bad#cut", "it holds a \"#\" at byte 55, where the request would end"},
                 {"bad\x1b[2J", "it holds the control byte 0x1b at byte 55"}};
    for (int n = 1; n <= 3; ++n)
        WriteFile(std::to_string(n) + ".dat", EventLine(cases[n - 1].Karta, "08:00:0" + std::to_string(n)) + "\n");
    for (const char* k : {"good1", "good2", "good3"}) WriteFile(std::string(k) + ".dat", EventLine(k, "09:00:00") + "\n");
    std::vector<std::string> ids;
    // The ids are taken before the start, while the files still have their queue names; afterwards
    // each is found only as hold/<id>.dat.
    for (int i = 1; i <= 3; ++i) ids.push_back(QueueEntryId(std::to_string(i) + ".dat"));
    Start();
    w.RunFor(2000);
    for (const char* k : {"good1", "good2", "good3"}) EXPECT_EQ(RequestsFor(k), 1u) << k;
    for (const std::string k : {"bad", "ibutton=x&termcas=08"}) EXPECT_EQ(RequestsFor(k), 0u) << "never sent, not even cut short";
    EXPECT_EQ(QueueFiles(), std::vector<std::string>{});
    const std::vector<std::string> warned = w.notices.Only("<4>FAST: ");
    // Must stop the test on a mismatch, since the loop below indexes warned by the same three
    // cases.
    ASSERT_EQ(warned.size(), 3u) << ::testing::PrintToString(warned);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(EntryExists(std::string(HoldDirectory) + "/" + ids[i] + ".dat")) << ids[i];
        EXPECT_NE(warned[i].find("(queue id " + ids[i] + ") cannot be sent whole: " + cases[i].Why + "; set aside as hold/" +
                                 ids[i] + ".dat, never sent"),
                  std::string::npos)
            << warned[i];
        // The third card holds a raw escape byte; the warning has to name it without passing it on
        // to whoever reads the log.
        EXPECT_EQ(warned[i].find('\x1b'), std::string::npos) << "shown as visible text";
    }
    EXPECT_NE(Status().find("FAST: 0 waiting, 3 held aside"), std::string::npos) << Status();
    // The outage warning begins this way. An entry that is never sent must not count as a send the
    // server failed to confirm.
    EXPECT_EQ(w.notices.Only("<4>FAST: the server").size(), 0u) << "no trouble of the server's";

    // A new chip goes at once.
    w.Press(Key::Arrival);
    w.RunFor(1000);
    w.PresentChip("abcdefghijklmn");
    w.RunFor(1000);
    EXPECT_EQ(RequestsFor("abcdefghijklmn"), 1u);
}

// send.tmp left by a stop, its line unsendable: set aside too, and the
// others are taken by rename as before.
TEST_F(Unsendable, ALeftSendTmpIsSetAsideToo) {
    WriteFile("send.tmp", EventLine("bad space", "08:00:00") + "\n");
    WriteFile("1.dat", EventLine("good", "08:00:01") + "\n");
    const std::string id = QueueEntryId("send.tmp");
    Start();
    w.RunFor(2000);
    EXPECT_EQ(RequestsFor("good"), 1u);
    EXPECT_EQ(RequestsFor("bad"), 0u);
    EXPECT_EQ(QueueFiles(), std::vector<std::string>{});
    EXPECT_TRUE(EntryExists(std::string(HoldDirectory) + "/" + id + ".dat"));
}

// Where hold/ cannot be made, the entry stays, passed over, told; the rest goes.
TEST_F(Unsendable, WithNoHoldFolderItStaysPassedOver) {
    // A plain file under the folder's name makes creating anything inside it fail, hence the "Not
    // a directory" in the warning below.
    WriteFile(HoldDirectory, "not a folder\n");
    WriteFile("1.dat", EventLine("bad space", "08:00:00") + "\n");
    WriteFile("2.dat", EventLine("good", "08:00:01") + "\n");
    Start();
    w.RunFor(5000);
    EXPECT_EQ(RequestsFor("good"), 1u);
    EXPECT_EQ(RequestsFor("bad"), 0u);
    // The name is looked up rather than taken to be 1.dat, and the warning is then held to that
    // same name.
    const std::vector<std::string> files = QueueFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(ReadFile(files[0]), EventLine("bad space", "08:00:00") + "\n");
    const std::vector<std::string> warned = w.notices.Only("<4>FAST: ");
    // One warning after some eleven simulated seconds: passing the entry over again does not
    // repeat it.
    ASSERT_EQ(warned.size(), 1u) << ::testing::PrintToString(warned);
    EXPECT_NE(warned[0].find("cannot be sent whole: it holds a space at byte 55; it stays as " + files[0] +
                             " (hold/: Not a directory), never sent, passed over until the next start"),
              std::string::npos)
        << warned[0];
}

// A held copy (the disk refused its file) with such a line is never sent:
// kept in memory while the disk refuses, the others sent; set aside in
// hold/ once the disk takes files.
TEST_F(Unsendable, AHeldEventWithSuchALineIsNeverSent) {
    SmallDisk disk;
    if (!disk.Mounted()) GTEST_SKIP() << "no tmpfs of the test's own can be mounted here";
    w.ConfigureFast();  // on the small disk, now the working directory
    TempDir runtime(false);
    w.RuntimeDirectory = runtime.Path();
    KeepHeldEvent(runtime.Path(), 1, EventLine("bad#held", "08:00:00"), "arrival");
    KeepHeldEvent(runtime.Path(), 2, EventLine("goodheld", "08:00:01"), "arrival");
    // Read-only before the start, so the service finds both events in the runtime directory and
    // cannot write either to the disk.
    disk.ReadOnly(true);
    Start();
    w.RunFor(2000);
    EXPECT_EQ(RequestsFor("goodheld"), 1u);
    EXPECT_EQ(RequestsFor("bad"), 0u);
    EXPECT_EQ(RequestsFor("ibutton=x&termcas=08:00:00"), 0u) << "never cut short at the #";
    // The confirmed event has left memory; the one remaining is the unsendable line.
    ASSERT_EQ(w.service->held.Events.size(), 1u);
    const std::vector<std::string> warned = w.notices.Only("<4>FAST: ");
    ASSERT_EQ(warned.size(), 1u) << ::testing::PrintToString(warned);
    EXPECT_NE(warned[0].find("(queue id h1) cannot be sent whole: it holds a \"#\" at byte 55, where the request would "
                             "end; held in memory unsent, set aside in hold/ once the disk takes it"),
              std::string::npos)
        << warned[0];

    disk.ReadOnly(false);
    // A refused write is tried again about a second later, so three seconds leave room for the
    // retry.
    w.RunFor(3000);
    EXPECT_TRUE(w.service->held.Events.empty());
    EXPECT_EQ(RequestsFor("bad"), 0u);
    EXPECT_EQ(QueueFiles(), std::vector<std::string>{});
    const std::vector<std::string> held = ListHeldAside();
    ASSERT_EQ(held.size(), 1u);
    // The whole line is kept, with the part after the "#", and gains the line end that the held
    // copy was given without.
    EXPECT_EQ(ReadFile(std::string(HoldDirectory) + "/" + held[0]), EventLine("bad#held", "08:00:00") + "\n");
    // The first is the warning checked above; the second comes when the event leaves memory for
    // hold/.
    EXPECT_EQ(w.notices.Only("<4>FAST: ").size(), 2u) << "its story ends with a line";
}

// The queue tool lists the reason beside the event.
TEST(UnsendableListed, TheQueueToolShowsWhy) {
    TempDir dir(false);
    WriteFile(dir / "terminal.cfg", "");
    ASSERT_TRUE(std::filesystem::create_directory(dir / "hold"));
    WriteFile(dir / "hold/x.dat", EventLine("bad#x", "08:00:00") + "\n");
    WriteFile(dir / "1.dat", EventLine("bad y", "08:00:01") + "\n");
    // This directory holds none of the queue's files, so whatever the tool lists comes from
    // --directory.
    TempDir outside(false);
    const ProcessResult r = RunProcess(std::vector<std::string>{TARVENIK_QUEUE, "--directory", dir.Path()}, outside.Path(), 5000);
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    // The line end is part of the match, so nothing may follow the reason.
    EXPECT_NE(r.Out.find(": hold/x.dat, held aside, it cannot be sent whole: it holds a \"#\" at byte 55, where the request "
                         "would end\n"),
              std::string::npos)
        << r.Out;
    EXPECT_NE(r.Out.find(": 1.dat, waiting, it cannot be sent whole: it holds a space at byte 55\n"), std::string::npos) << r.Out;
}

}  // namespace
