// Server faults and bad terminal input: the right display or queue outcome,
// and the service runs on. The terminal and the clock are simulated; the
// HTTP client is the real one, against a loopback server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "core/directory_watch.h"
#include "core/files.h"
#include "loopback_server.h"
#include "server/http_client.h"
#include "support/process.h"
#include "support/world.h"

namespace {

const std::string SummaryPage = "<pre>\nObdobi: 05/2024\nFond: 168:00 hod\nRozdil+/-: +2:30\nCelkem\n</pre>\n";

struct FaultCase {
    std::string name;
    LoopbackServer::Handler handler;  // empty: nothing listens
    std::string onlineDisplay;        // what the employee sees online
    bool fastConfirmed;               // whether a FAST send counts as done
};

std::vector<FaultCase> Faults() {
    const std::string error = World::Lines("Chyba prenosu", "nebo spatny cip");
    const std::string summary = World::Lines("Fond: 168:00", "Balanc: +2:30");
    auto answer = [](std::string online, std::string fast) {
        return [online, fast](const std::string& request) -> std::optional<std::string> {
            return request.find("&terfast=1") != std::string::npos ? fast : online;
        };
    };
    return {
        {"connection refused", nullptr, error, false},
        {"accepts and closes", [](const std::string&) { return std::nullopt; }, error, false},
        {"answers slowly",
         [](const std::string& r) -> std::optional<std::string> {
             std::this_thread::sleep_for(std::chrono::milliseconds(1500));
             return LoopbackServer::Reply(200, r.find("&terfast=1") != std::string::npos ? "--OK--" : SummaryPage);
         },
         summary, true},
        {"status 500 with a body", answer(LoopbackServer::Reply(500, SummaryPage), LoopbackServer::Reply(500, "--OK--\n")),
         summary, true},
        {"garbage", answer("\x01\x02garbage\r\n\r\n", "--OK--garbage\r\n\r\n"), error, false},
        // What came before the connection broke is the reply.
        {"cut short after the summary",
         answer(std::string("HTTP/1.0 200 OK\r\nContent-Length: 99999\r\n\r\n") + SummaryPage,
                std::string("HTTP/1.0 200 OK\r\nContent-Length: 99999\r\n\r\n--OK--\nand then")),
         summary, true},
        {"several megabytes",
         answer(LoopbackServer::Reply(200, SummaryPage + std::string(5 << 20, 'x')),
                LoopbackServer::Reply(200, "--OK--\n" + std::string(5 << 20, 'x'))),
         summary, true},
    };
}

// A service whose server behaves as the case says.
struct FaultWorld {
    FaultWorld(const FaultCase& c, HttpClient& http, const char* fast) : w("2024-05-07 09:10:10", &http) {
        if (c.handler) server = std::make_unique<LoopbackServer>(c.handler);
        w.Configure("2", server ? server->Url("/tarvenikplus/") : LoopbackServer::RefusingUrl("/tarvenikplus/"),
                    "localhost", fast);
        w.StartService();
    }
    std::unique_ptr<LoopbackServer> server;
    World w;
};

TEST(ServerFaults, OnlineShowsSummaryOrTransferErrorAndRunsOn) {
    CurlHttpClient http;
    for (const FaultCase& c : Faults()) {
        SCOPED_TRACE(c.name);
        FaultWorld f(c, http, "0");
        World& w = f.w;
        w.RunFor(6000);
        w.PresentChip("abcdefghijklmn");
        w.RunFor(1000);
        EXPECT_EQ(w.Display(), c.onlineDisplay);
        EXPECT_EQ(ListFiles(), std::vector<std::string>{"terminal.cfg"}) << "no reply file left";
        w.Press(Key::Arrival);
        w.RunFor(1000);
        EXPECT_EQ(w.Display(), World::Lines("Prichod", "")) << "the dialogue goes on";
    }
}

TEST(ServerFaults, FastKeepsTheEventUntilAConfirmation) {
    CurlHttpClient http;
    for (const FaultCase& c : Faults()) {
        SCOPED_TRACE(c.name);
        FaultWorld f(c, http, "1");
        World& w = f.w;
        w.PresentChip("abcdefghijklmn");
        w.RunPasses(3);
        ASSERT_TRUE(w.RunWhileSending());
        std::vector<std::string> files = ListFiles();
        if (c.fastConfirmed) {
            EXPECT_EQ(files, std::vector<std::string>{"terminal.cfg"});
        } else {
            ASSERT_EQ(files.size(), 2u);
            EXPECT_EQ(files[0].substr(0, 3), "err");
            EXPECT_NE(ReadFile(files[0]).find("karta=abcdefghijklmn"), std::string::npos);
        }
        w.RunPasses(2);  // and again, without trouble
        ASSERT_TRUE(w.RunWhileSending());
        EXPECT_EQ(ListFiles().size(), files.size());
    }
}

// The employee does not wait for the server: while a FAST send waits for a
// server that says nothing, keys are answered and chips are queued, and
// they go out once it answers.
TEST(ServerFaults, AStalledServerHoldsNoPass) {
    std::atomic<bool> answer{false};
    LoopbackServer server([&](const std::string&) -> std::optional<std::string> {
        while (!answer) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return LoopbackServer::Reply(200, "--OK--\n");
    });
    struct Release {
        std::atomic<bool>& flag;
        ~Release() { flag = true; }
    } release{answer};
    CurlHttpClient http;
    World w("2024-05-07 09:10:10", &http);
    w.Configure("2", server.Url("/tarvenikplus/"), "localhost", "1");
    WriteFile("1.dat", "?karta=waiting&typ=1\n");
    w.StartService();
    w.RunPasses(1);
    ASSERT_TRUE(w.service->queue.Sending) << "the send of 1.dat waits";
    w.Press(Key::Arrival);
    w.RunPasses(3);
    EXPECT_EQ(w.Display(), World::Lines("Prichod ", "")) << "the key is answered by its prompt";
    w.PresentChip("abcdefghijklmn");
    w.RunPasses(3);
    EXPECT_EQ(w.Display(), World::Lines("Posilam data,", "cekejte ..."));
    std::vector<std::string> files = ListFiles();
    ASSERT_EQ(files.size(), 3u) << "the chip's queue file, send.tmp, terminal.cfg";
    EXPECT_NE(ReadFile(files[0]).find("karta=abcdefghijklmn"), std::string::npos);
    EXPECT_EQ(files[1], "send.tmp");
    w.RunFor(5000);
    EXPECT_EQ(w.Display(), World::Lines("Ut 7.5.2024", "Cas: 9:10")) << "the clock runs";
    EXPECT_EQ(server.Targets().size(), 1u) << "one send at a time";

    answer = true;
    ASSERT_TRUE(w.RunWhileSending());
    w.RunPasses(1);
    ASSERT_TRUE(w.RunWhileSending());
    const std::vector<std::string> sent = server.Targets();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[0].find("karta=waiting"), std::string::npos);
    EXPECT_NE(sent[1].find("karta=abcdefghijklmn"), std::string::npos);
    EXPECT_NE(sent[1].find("&terfast=1"), std::string::npos);
    EXPECT_EQ(ListFiles(), std::vector<std::string>{"terminal.cfg"});
}

TEST(BadInput, AChipIdOfControlBytesIsOneWellFormedRequest) {
    LoopbackServer server([](const std::string&) { return LoopbackServer::Reply(200, SummaryPage); });
    CurlHttpClient http;
    World w("2024-05-07 09:10:10", &http);
    w.Configure("2", server.Url("/tarvenikplus/"), "localhost", "0");
    w.StartService();
    w.RunFor(6000);
    w.PresentChip(std::string("a\r\n b&c#\0d?e=f%", 14));
    w.RunFor(1000);
    ASSERT_EQ(server.Targets().size(), 1u);
    EXPECT_EQ(server.Targets()[0],
              "/tarvenikplus/zapiszterm.php?karta=a%0D%0A%20b%26c%23%00d%3Fe%3Df&ibutton=%3Df%3Fe%00dc%23b%26%0A%20"
              "&typ=-1&kod=-1&typpr=-1");
    EXPECT_EQ(w.Display(), World::Lines("Fond: 168:00", "Balanc: +2:30"));
    // The log line stays one line: control bytes are written visibly.
    const std::string console = w.Console();
    EXPECT_EQ(console.substr(console.rfind("Cas:")), "Cas: 09:10:16  Cip: =f?e\\x00dc#b&\\x0A \n");
}

// A flood on the line: the collection reads and drops what no frame could
// hold, ends at its deadline with the frame error, and the service runs on.
TEST(BadInput, AFloodOnTheLineKeepsMemoryFlat) {
    World w("2024-05-07 09:10:10");
    w.ConfigureOnline();
    w.StartService();
    w.RunFor(6000);
    const int64_t start = w.clock.Ms();
    w.terminal.Deliver(start, "Z");
    w.terminal.Flood(start + 300, start + 4000);
    const long before = PeakResidentKiB();
    w.RunFor(5000);
    // Some 3,000 packets of 4 KiB came during the collection: kept, they
    // would be 12 MB. (AddressSanitizer keeps freed memory in quarantine, so
    // only a plain build can tell.)
#ifndef __SANITIZE_ADDRESS__
    EXPECT_LT(PeakResidentKiB() - before, 4 * 1024);
#else
    (void)before;
#endif
    EXPECT_EQ(w.Display(), World::Lines("Chyba terminalu,", "resetuji ..."));
    w.RunFor(6000);
    w.Press(Key::Arrival);
    w.RunFor(1000);
    EXPECT_EQ(w.Display(), World::Lines("Prichod ", ""));
}

TEST(BadInput, MinutesOfNoiseDoNotStopTheService) {
    World w("2024-05-07 09:10:10");
    w.ConfigureFast();
    w.StartService();
    std::mt19937 random(7);
    const int64_t start = w.clock.Ms();
    for (int64_t at = 0; at < 5 * 60 * 1000; at += 20 + random() % 300) {
        std::string noise(1 + random() % 40, '\0');
        for (char& c : noise) c = static_cast<char>(random() % 4 == 0 ? 'Z' : random() % 256);
        w.terminal.Deliver(start + at, noise);
    }
    w.RunFor(5 * 60 * 1000 + 10000);
    w.Press(Key::Cancel);
    w.RunFor(6000);
    const SessionState& st = w.State();
    EXPECT_EQ(st.EventKind, -1);
    EXPECT_EQ(st.EntryMode, 1);
    EXPECT_EQ(st.ChipId, "");
    EXPECT_EQ(st.SubmitStage, 0);
    EXPECT_EQ(st.RxHoldCount, 0);
    EXPECT_EQ(w.Display(), World::Lines("Ut 7.5.2024", "Cas: 9:15"));
}

// A watch refused while no descriptor is free is asked for again once the
// retry's time has come, and then serves as one set up at once.
TEST(DirectoryWatchFaults, AWatchRefusedForNowIsTriedAgain) {
    TempDir dir;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<int> taken;
    DirectoryWatch watch;
    {
        rlimit low = saved;
        low.rlim_cur = 64;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
        EXPECT_TRUE(watch.Changed(0)) << "no watch: every look lists";
        for (int fd : taken) ::close(fd);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    }
    EXPECT_TRUE(watch.Changed(DirectoryWatch::RetryMs - 1)) << "not asked again yet";
    EXPECT_TRUE(watch.Changed(DirectoryWatch::RetryMs)) << "the new watch: names before it are not known";
    EXPECT_FALSE(watch.Changed(DirectoryWatch::RetryMs + 1)) << "the watch holds now";
    WriteFile("1.dat", "?karta=a\n");
    EXPECT_TRUE(watch.Changed(DirectoryWatch::RetryMs + 2));
}

// More events than the kernel queues: the names are not known, and the
// caller hears so (it lists again) instead of taking the listing as true.
TEST(DirectoryWatchFaults, AnOverflowSaysNamesAreNotKnown) {
    TempDir dir;
    DirectoryWatch watch;
    EXPECT_TRUE(watch.Changed(0));
    long queued = 16384;
    if (std::ifstream limit("/proc/sys/fs/inotify/max_queued_events"); limit) limit >> queued;
    if (queued > 100000) GTEST_SKIP() << "the kernel queues " << queued << " events";
    for (long i = 0; i <= queued; ++i) {
        const int fd = ::open(std::to_string(i).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    long unknown = 0, named = 0;
    EXPECT_TRUE(watch.Changed(1, [&](const char* name) { name == nullptr ? ++unknown : ++named; }));
    EXPECT_EQ(unknown, 1);
    EXPECT_GT(named, 0);
}

}  // namespace
