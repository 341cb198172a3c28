// The real service under a service manager played by the test: NOTIFY_SOCKET
// on a socket in its directory, JOURNAL_STREAM naming its standard error.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <unistd.h>

#include "core/files.h"
#include "core/system_notify.h"
#include "report/event_words.h"
#include "loopback_server.h"
#include "notify_socket.h"
#include "pty.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/world.h"

namespace {

class UnderManager : public ::testing::Test {
protected:
    UnderManager() : dir(false), notify(dir / "notify") {
        if (::symlink(pty.SlavePath().c_str(), (dir / "ttyS1").c_str()) != 0) throw std::runtime_error("symlink");
    }
    void Configure(const std::string& url, const std::string& fast) {
        WriteFile(dir / "terminal.cfg", "[Port]\n2\n[WWWserver]\n" + url + "\n[HTTPhost]\nlocalhost\n[FAST]\n" + fast + "\n");
    }
    // The environment of a service whose standard error is the journal.
    std::vector<std::string> Managed(bool journal = true) {
        WriteFile(dir / ".stderr", "");
        const int fd = ::open((dir / ".stderr").c_str(), O_RDONLY);
        const std::string stream = StreamName(fd);
        ::close(fd);
        std::vector<std::string> env{"NOTIFY_SOCKET=" + notify.Path()};
        if (journal) env.push_back("JOURNAL_STREAM=" + stream);
        return env;
    }
    // Messages until one starts with prefix or timeoutMs passes; all kept in heard.
    bool WaitFor(const std::string& prefix, int timeoutMs = 5000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < until) {
            for (const std::string& m : notify.Receive(20)) {
                heard.push_back(m);
                if (m.rfind(prefix, 0) == 0) return true;
            }
        }
        return false;
    }
    std::vector<std::string> Lines(const std::string& text, const std::string& prefix) {
        std::vector<std::string> lines;
        size_t start = 0;
        for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
            if (text.compare(start, prefix.size(), prefix) == 0) lines.push_back(text.substr(start, nl - start));
        return lines;
    }

    PtyPair pty;
    TempDir dir;
    NotifySocket notify;
    std::vector<std::string> heard;
    std::atomic<bool> failing{true};
    LoopbackServer server{[this](const std::string&) -> std::optional<std::string> {
        // Failing: a sick application, the whole queue's trouble.
        return failing ? LoopbackServer::Reply(500, "try later\n") : LoopbackServer::Reply(200, "--OK--\n");
    }};
};

TEST_F(UnderManager, ReadyAfterTheBannerThenStatusAndJournalFollowAnOutage) {
    Configure(server.Url("/tarvenikplus/"), "1");
    ChildProcess service({TARVENIK_LOCAL_EXECUTABLE}, dir.Path(), Managed());
    EXPECT_EQ(pty.ReadDisplay(5000), World::Lines("Tarvenik Plus", "Kamil Tvorek"));
    ASSERT_TRUE(WaitFor("READY=1")) << ::testing::PrintToString(heard);
    // Nobody has touched the terminal yet.
    EXPECT_EQ(heard, (std::vector<std::string>{"STATUS=nothing heard from the terminal on ttyS1 yet; FAST: 0 waiting",
                                               "READY=1"}));

    for (const char* chip : {"aaaaaaaaaaaaaa", "bbbbbbbbbbbbbb", "cccccccccccccc"}) {
        pty.Write(ChipFrame(chip));
        ::usleep(1300000);
    }
    ASSERT_TRUE(WaitFor("STATUS=FAST: 3 waiting since ")) << ::testing::PrintToString(heard);
    // Once the last new event's try has failed too, the trouble's wait holds the queue.
    if (heard.back().find("; next try") == std::string::npos) {
        ASSERT_TRUE(WaitFor("STATUS=FAST: 3 waiting since ")) << ::testing::PrintToString(heard);
    }
    EXPECT_TRUE(std::regex_match(heard.back(), std::regex("STATUS=FAST: 3 waiting since \\d\\d:\\d\\d:\\d\\d; "
                                                          "failing since \\d\\d:\\d\\d:\\d\\d: HTTP 500: try later; "
                                                          "next try within 10 s \\(the server's trouble\\)")))
        << heard.back();
    const size_t requests = server.Targets().size();
    EXPECT_FALSE(WaitFor("STATUS=", 1500)) << "no new status while every attempt fails alike";
    // The trouble's wait: a try comes within its bound.
    for (int i = 0; i < 750 && server.Targets().size() == requests; ++i) ::usleep(20000);
    EXPECT_GT(server.Targets().size(), requests) << "it kept trying meanwhile";

    failing = false;
    // The trouble's wait and the pace after it: a few seconds each.
    ASSERT_TRUE(WaitFor("STATUS=FAST: 0 waiting; confirmed ", 30000)) << ::testing::PrintToString(heard);
    EXPECT_FALSE(WaitFor("STATUS=", 1000)) << "nothing changes once the queue is empty";

    const std::string journal = service.Err();
    EXPECT_EQ(Lines(journal, "<6>tarvenik-terminal ").size(), 1u) << journal;
    EXPECT_NE(journal.find(": device ttyS1, server " + server.Url("/tarvenikplus/") + ", FAST mode, 0 waiting\n"),
              std::string::npos)
        << journal;
    const auto warnings = Lines(journal, "<4>"), notices = Lines(journal, "<5>");
    ASSERT_EQ(warnings.size(), 1u) << journal;
    EXPECT_TRUE(std::regex_match(warnings[0], std::regex("<4>FAST: the server does not confirm the event \\d{4}-\\d\\d-\\d\\d "
                                                         "\\d\\d:\\d\\d:\\d\\d no kind chosen, chip [a-c]{12} \\(karta [a-c]{14}\\), id [0-9a-f]{10}: "
                                                         "HTTP 500: try later; 1 waiting since .*")))
        << warnings[0];
    // The event the warning named ends its story at its confirmation; the
    // end of the trouble is told after a minute without a failure (in
    // simulated time in operator_report_test.cpp).
    const std::string named = warnings[0].substr(0, warnings[0].find(": HTTP 500")).substr(std::strlen("<4>FAST: the server does not confirm the event "));
    ASSERT_EQ(notices.size(), 1u) << journal;
    EXPECT_TRUE(notices[0].starts_with("<5>FAST: the event " + named + " is confirmed after ")) << notices[0];
    EXPECT_TRUE(std::regex_search(notices[0], std::regex(" tries, not confirmed since \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$")))
        << notices[0];
    EXPECT_EQ(Lines(journal, "<").size(), 3u) << journal;
    EXPECT_EQ(Lines(service.Out(), "Cas: ").size(), 3u) << "the console lines stay as they are";

    service.Signal(SIGTERM);
    EXPECT_TRUE(WaitFor("STOPPING=1")) << ::testing::PrintToString(heard);
    EXPECT_EQ(service.Wait(5000), 128 + SIGTERM);
}

TEST_F(UnderManager, AFailedOnlineSubmissionNamesTheChip) {
    LoopbackServer broken([](const std::string&) { return LoopbackServer::Reply(500, "database\tdown\nmore\n"); });
    Configure(broken.Url("/tarvenikplus/"), "0");
    ChildProcess service({TARVENIK_LOCAL_EXECUTABLE}, dir.Path(), Managed());
    ASSERT_TRUE(WaitFor("READY=1"));
    pty.Write(ChipFrame("abcdefghijklmn"));
    ASSERT_TRUE(WaitFor("STATUS=online: last event ")) << ::testing::PrintToString(heard);
    EXPECT_TRUE(std::regex_match(heard.back(), std::regex("STATUS=online: last event \\d\\d:\\d\\d:\\d\\d failed: HTTP 500: database\\\\x09down")))
        << heard.back();
    const auto warnings = Lines(service.Err(), "<4>");
    ASSERT_EQ(warnings.size(), 1u) << service.Err();
    EXPECT_TRUE(std::regex_match(warnings[0], std::regex("<4>online: the server did not record the event \\d{4}-\\d\\d-\\d\\d "
                                                         "\\d\\d:\\d\\d:\\d\\d no kind chosen, chip mnklijghefcd \\(karta abcdefghijklmn\\), id [0-9a-f]{10}: "
                                                         "HTTP 500: database\\\\x09down")))
        << warnings[0];
}

// At most four pings an interval; an interval too short for that (a quarter
// of it below a millisecond) gets one every pass, of about 200 ms.
TEST_F(UnderManager, TheWatchdogHearsAtMostFourTimesAnInterval) {
    Configure(server.Url("/tarvenikplus/"), "0");
    const struct {
        const char* usec;
        long least, most;  // pings in 3 s
    } cases[] = {{"2000000", 3, 7}, {"2", 10, 17}, {"3999", 10, 17}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("WATCHDOG_USEC=") + c.usec);
        std::vector<std::string> env = Managed();
        env.push_back(std::string("WATCHDOG_USEC=") + c.usec);
        ChildProcess service({TARVENIK_LOCAL_EXECUTABLE}, dir.Path(), env);
        ASSERT_TRUE(WaitFor("READY=1"));
        heard.clear();
        WaitFor("never", 3000);
        const long count = std::count(heard.begin(), heard.end(), "WATCHDOG=1");
        EXPECT_GE(count, c.least) << "the passes go on telling it";
        EXPECT_LE(count, c.most) << "at most four times an interval, or once a pass";
        service.Signal(SIGTERM);
        EXPECT_EQ(service.Wait(5000), 128 + SIGTERM);
        pty.Read(4096, 100);
        notify.Receive(0);
    }
}

// A request that the server holds for 3 s (online, so the pass waits for
// it): the pings go on from inside the wait, a quarter of the 2 s interval
// apart, never more than three eighths of it.
TEST_F(UnderManager, TheWatchdogHearsThroughALongRequest) {
    using Clock = std::chrono::steady_clock;
    std::atomic<int64_t> heldFrom{0}, heldUntil{0};
    const auto ms = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
    };
    LoopbackServer slow([&](const std::string&) -> std::optional<std::string> {
        heldFrom = ms();
        ::usleep(3000000);
        heldUntil = ms();
        return LoopbackServer::Reply(200, "--OK--\n");
    });
    Configure(slow.Url("/tarvenikplus/"), "0");
    std::vector<std::string> env = Managed();
    env.push_back("WATCHDOG_USEC=2000000");
    ChildProcess service({TARVENIK_LOCAL_EXECUTABLE}, dir.Path(), env);
    ASSERT_TRUE(WaitFor("READY=1"));
    pty.Write(ChipFrame("abcdefghijklmn"));
    std::vector<int64_t> pings;
    for (const int64_t until = ms() + 10000; heldUntil == 0 && ms() < until;)
        for (const std::string& m : notify.Receive(10))
            if (m == "WATCHDOG=1") pings.push_back(ms());
    ASSERT_NE(heldUntil, 0) << "the request never came";
    std::erase_if(pings, [&](int64_t at) { return at < heldFrom || at > heldUntil; });
    EXPECT_GE(pings.size(), 4u) << "3 s at a ping a half second";
    int64_t last = heldFrom, longest = 0;
    for (const int64_t at : pings) longest = std::max(longest, at - std::exchange(last, at));
    longest = std::max(longest, heldUntil - last);
    EXPECT_LE(longest, 800) << "past three eighths of the interval";
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(5000), 128 + SIGTERM);
}

// The manager's side of the watchdog in simulated time: calls at most half
// a step apart, as the waits make them, at random moments; the pings go a
// quarter of WATCHDOG_USEC apart at least and three eighths at most, or
// about a pass apart where a quarter is below a millisecond.
TEST(WatchdogPings, GoAQuarterToThreeEighthsOfTheIntervalApart) {
    TempDir dir(false);
    NotifySocket manager(dir / "notify");
    const struct {
        const char* Usec;
        int64_t Step;  // the least gap; the most is half as much again
    } cases[] = {{"2000000", 500}, {"60000000", 15000}, {"40000", 10}, {"3999", 200}, {"2", 200}};
    // This process's own manager, if any, is told nothing meanwhile.
    const auto saved = [](const char* name) { return std::getenv(name) ? std::optional<std::string>(std::getenv(name)) : std::nullopt; };
    const std::optional<std::string> socket = saved("NOTIFY_SOCKET"), usec = saved("WATCHDOG_USEC"), pid = saved("WATCHDOG_PID");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("WATCHDOG_USEC=") + c.Usec);
        ::setenv("NOTIFY_SOCKET", manager.Path().c_str(), 1);
        ::setenv("WATCHDOG_USEC", c.Usec, 1);
        ::unsetenv("WATCHDOG_PID");
        SimClock clock(1000000);
        std::vector<int64_t> pings;
        {
            SystemNotify notify(clock);
            ::unsetenv("NOTIFY_SOCKET");
            ::unsetenv("WATCHDOG_USEC");
            EXPECT_EQ(notify.WatchdogStepMs(), c.Step);
            std::mt19937 random(7);
            for (int call = 0; call < 400; ++call) {
                notify.Watchdog();
                for (const std::string& m : manager.Receive(0))
                    if (m == "WATCHDOG=1") pings.push_back(clock.Ms());
                clock.Sleep(1 + static_cast<int>(random() % static_cast<unsigned>(std::max<int64_t>(1, c.Step / 2))));
            }
        }
        ASSERT_GE(pings.size(), 10u);
        EXPECT_EQ(pings.front(), 1000000) << "the first call pings";
        for (size_t i = 1; i < pings.size(); ++i) {
            EXPECT_GE(pings[i] - pings[i - 1], c.Step) << i;
            EXPECT_LE(pings[i] - pings[i - 1], c.Step + c.Step / 2) << i;
        }
    }
    if (socket) ::setenv("NOTIFY_SOCKET", socket->c_str(), 1);
    if (usec) ::setenv("WATCHDOG_USEC", usec->c_str(), 1);
    if (pid) ::setenv("WATCHDOG_PID", pid->c_str(), 1);
}

// A manager that stopped reading its socket, which is full before the
// service starts: the terminal still answers every key, readiness is told
// once the manager reads again, and a stop on a full socket still ends the
// service at once.
TEST_F(UnderManager, AManagerThatDoesNotReadHoldsNeitherTheTerminalNorAStop) {
    Configure(server.Url("/tarvenikplus/"), "0");
    ASSERT_GT(notify.Fill(), 0);
    std::vector<std::string> env = Managed();
    env.push_back("WATCHDOG_USEC=40000");  // a ping every pass
    ChildProcess service({TARVENIK_LOCAL_EXECUTABLE}, dir.Path(), env);
    ASSERT_EQ(pty.ReadDisplay(5000), World::Lines("Tarvenik Plus", "Kamil Tvorek"));
    // Arrival and departure in turn, each shown as it is pressed.
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        const std::string expected = i % 2 == 0 ? "Prichod" : "Odchod";
        pty.Write(KeyFrame(i % 2 == 0 ? 0x0A : 0x0B));
        EXPECT_EQ(pty.ReadDisplayStartingWith(expected, 3000).substr(0, expected.size()), expected)
            << "the key had no answer";
        ::usleep(500000);
    }
    // Once the manager reads again, the readiness it missed comes, and then
    // it stops reading for good.
    notify.Receive(0);
    EXPECT_TRUE(WaitFor("READY=1", 2000)) << "the missed readiness was dropped: " << ::testing::PrintToString(heard);
    ASSERT_GT(notify.Fill(), 0);
    const auto stopped = std::chrono::steady_clock::now();
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(5000), 128 + SIGTERM) << "the stop did not end it";
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(3)) << "the stop waited on the manager";
    EXPECT_FALSE(EntryExists(dir / "LCK..ttyS1"));
}

TEST_F(UnderManager, TheFinalDiagnosticIsAnErrorOnlyInTheJournal) {
    WriteFile(dir / "terminal.cfg", "[Port]\n3 \n");
    const std::string message = "ConvertError: '3 ' is not a valid integer value (terminal.cfg, line 2: port n is /dev/ttyS<n-1>, 1 the first)\n";
    {
        ChildProcess service({TARVENIK_LOCAL_EXECUTABLE}, dir.Path(), Managed());
        EXPECT_EQ(service.Wait(10000), 78) << "a configuration error";
        EXPECT_EQ(service.Err(), "<3>" + message);
    }
    {
        // A journal stream that is not this standard error: a person's terminal.
        std::vector<std::string> env = Managed(false);
        env.push_back("JOURNAL_STREAM=" + StreamName(pty.Master()));
        ChildProcess service({TARVENIK_LOCAL_EXECUTABLE}, dir.Path(), env);
        EXPECT_EQ(service.Wait(10000), 78);
        EXPECT_EQ(service.Err(), message);
    }
    WriteFile(dir / "terminal.cfg", "[Port]\n2\n[WWWserver]\nhttp://127.0.0.1:9/\n[HTTPhost]\n\n[FAST]\n0\n");
    WriteFile(dir / "popisabs.txt", "1\nNemoc\nx\nDovol\n");
    ProcessResult r = RunProcess(TARVENIK_LOCAL_EXECUTABLE, dir.Path(), 10000);
    EXPECT_EQ(r.Err, "ConvertError: 'x' is not a valid integer value (popisabs.txt, line 3)\n");
}

// A start that finds its working directory held by another process waits
// for it, and the status says why: a holder that ends within the wait lets
// it start; one that stays ends it after the wait with 78 (the unit then
// ends failed), named in the journal, before the start line.
TEST_F(UnderManager, ADirectoryAnotherHoldsIsWaitedForAFewSeconds) {
    Configure(server.Url("/tarvenikplus/"), "0");
    const std::string directory = std::filesystem::canonical(dir.Path()).string();
    for (const bool holderEnds : {true, false}) {
        SCOPED_TRACE(holderEnds ? "the holder ends within the wait" : "the holder stays");
        // Ended on every way out of the round, a failed assertion's too.
        DirectoryLockHolder held(dir.Path());
        const pid_t holder = held.Pid;
        ASSERT_TRUE(held.Locked);
        heard.clear();
        ChildProcess service({TARVENIK_LOCAL_EXECUTABLE}, dir.Path(), Managed());
        ASSERT_TRUE(WaitFor("STATUS=")) << ::testing::PrintToString(heard);
        EXPECT_EQ(heard.back(), "STATUS=waiting for the working directory " + directory +
                                    ": another service works in it (pid " + std::to_string(holder) + ")");
        if (holderEnds) {
            held.End();
            EXPECT_EQ(pty.ReadDisplay(10000), World::Lines("Tarvenik Plus", "Kamil Tvorek")) << "it started";
            EXPECT_TRUE(WaitFor("READY=1")) << ::testing::PrintToString(heard);
            service.Signal(SIGTERM);
            EXPECT_EQ(service.Wait(5000), 128 + SIGTERM);
            continue;
        }
        EXPECT_EQ(service.Wait(30000), 78);
        held.End();
        EXPECT_EQ(service.Err(), "<3>DirectoryInUse: " + directory + ": another service works in this directory (pid " +
                                     std::to_string(holder) + "), still after 5 s; one directory takes one service\n");
        EXPECT_EQ(service.Out(), "");
        EXPECT_FALSE(EntryExists(dir / "LCK..ttyS1")) << "the port not touched";
    }
}

TEST_F(UnderManager, RunByHandStandardErrorStaysEmptyDuringAnOutage) {
    Configure(LoopbackServer::RefusingUrl("/tarvenikplus/"), "1");
    ChildProcess service(TARVENIK_LOCAL_EXECUTABLE, dir.Path());
    EXPECT_EQ(pty.ReadDisplay(5000), World::Lines("Tarvenik Plus", "Kamil Tvorek"));
    // The failed files' names, each try's new one.
    std::set<std::string> failedNames;
    const auto tries = [&] {
        for (const std::string& n : ListFiles(dir.Path()))
            if (n.starts_with("err") && n.ends_with(".dat")) failedNames.insert(n);
        return failedNames.size();
    };
    const auto waitUntil = [](const std::function<bool()>& ready) {
        for (int i = 0; i < 1000 && !ready(); ++i) ::usleep(10000);
        return ready();
    };
    pty.Write(ChipFrame("abcdefghijklmn"));
    // Its log line, and the outage: a first try and one more.
    ASSERT_TRUE(waitUntil([&] { return service.Out().find("  Cip: mnklijghefcd\n") != std::string::npos && tries() >= 2; }))
        << service.Out() << ::testing::PrintToString(failedNames);
    pty.Read(1 << 16, 50);  // what it showed so far
    pty.Write(KeyFrame(0x0A) + std::string(1, 'Z'));  // and a broken frame
    // The broken frame is seen: the terminal is reset.
    EXPECT_EQ(pty.ReadDisplayStartingWith("Chyba terminalu", 8000), World::Lines("Chyba terminalu,", "resetuji ..."));
    EXPECT_EQ(service.Err(), "");
    EXPECT_EQ(notify.Receive(0), std::vector<std::string>{});
    EXPECT_TRUE(std::regex_match(service.Out(), std::regex("\nObsluha terminalu spustena ...\nCas: \\d\\d:\\d\\d:\\d\\d  Cip: mnklijghefcd\n")))
        << service.Out();
}

// By hand, without a journal: an event the server did not record still
// reaches the person at the terminal, without a priority prefix.
TEST_F(UnderManager, RunByHandAnUnrecordedEventIsNamedOnStandardError) {
    Configure(LoopbackServer::RefusingUrl("/tarvenikplus/"), "0");
    ChildProcess service(TARVENIK_LOCAL_EXECUTABLE, dir.Path());
    EXPECT_EQ(pty.ReadDisplay(5000), World::Lines("Tarvenik Plus", "Kamil Tvorek"));
    pty.Write(KeyFrame(0x0B));
    ::usleep(600000);
    pty.Write(ChipFrame("abcdefghijklmn"));
    ::usleep(2500000);
    EXPECT_TRUE(std::regex_match(service.Err(), std::regex("online: the server did not record the event \\d{4}-\\d\\d-\\d\\d "
                                                           "\\d\\d:\\d\\d:\\d\\d departure, chip mnklijghefcd \\(karta abcdefghijklmn\\), id [0-9a-f]{10}: .*\n")))
        << service.Err();
}

}  // namespace

namespace {

// Reserves room in a file for what the service still writes to it, so that a
// disk filled afterwards refuses only new files.
void Reserve(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0 || ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 16 * 4096) != 0) std::abort();
    ::close(fd);
}

void FillDisk(const std::string& directory) {
    const int fd = ::open((directory + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
}

// A stop while the disk refuses an event's queue file: the held event goes to
// the disk if it takes it by then, and is named in the journal if not; the
// service ends by the signal either way.
TEST_F(UnderManager, AStopWritesHeldEventsOrNamesThem) {
    if (::geteuid() != 0 || ::mount("tmpfs", dir.Path().c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "no tmpfs of the test's own can be mounted here";
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{dir.Path()};
    if (::symlink(pty.SlavePath().c_str(), (dir / "ttyS1").c_str()) != 0) FAIL();
    Configure(LoopbackServer::RefusingUrl("/tarvenikplus/"), "1");
    for (const bool freed : {false, true}) {
        SCOPED_TRACE(freed ? "space freed before the stop" : "the disk still full at the stop");
        ChildProcess service({TARVENIK_LOCAL_EXECUTABLE}, dir.Path(), Managed());
        ASSERT_EQ(pty.ReadDisplay(5000).substr(0, 13), "Tarvenik Plus");
        Reserve(dir / ".stdout");
        Reserve(dir / ".stderr");
        FillDisk(dir.Path());
        pty.Write(ChipFrame("abcdefghijklmn"));
        ::usleep(1500000);
        if (freed) ::unlink((dir / "filler").c_str());
        service.Signal(SIGTERM);
        EXPECT_EQ(service.Wait(5000), 128 + SIGTERM);
        const std::string journal = service.Err();
        EXPECT_EQ(Lines(journal, "<4>the working directory " + dir.Path() + " refuses files: ").size(), 1u) << journal;
        std::vector<std::string> queued;
        for (const std::string& n : ListFiles(dir.Path()))
            if (n.ends_with(".dat")) queued.push_back(n);
        if (freed) {
            EXPECT_EQ(Lines(journal, "<5>stopping: 1 held event written to the disk").size(), 1u) << journal;
            ASSERT_EQ(queued.size(), 1u);
            EXPECT_NE(ReadFile(dir / queued[0]).find("karta=abcdefghijklmn&"), std::string::npos);
            ::unlink((dir / queued[0]).c_str());
        } else {
            EXPECT_EQ(Lines(journal, "<4>stopping: 1 of 1 held event could not be written").size(), 1u) << journal;
            const auto lost = Lines(journal, "<4>lost: ");
            ASSERT_EQ(lost.size(), 1u) << journal;
            EXPECT_TRUE(std::regex_match(lost[0], std::regex("<4>lost: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d no kind chosen, chip mnklijghefcd \\(karta abcdefghijklmn\\), id [0-9a-f]{10}")))
                << lost[0];
            EXPECT_TRUE(queued.empty());
            ::unlink((dir / "filler").c_str());
        }
        pty.Read(4096, 100);
    }
}

// The operator's queue tool on a directory the service is sending from:
// the list names each waiting event once, with both numbers, its file and
// whether it failed; a remove races the sender's renames safely: it either
// removes the event (never sent again) or says why not, and the others go
// on to the server.
TEST_F(UnderManager, TheQueueToolListsAndRemovesWhileTheServiceSends) {
    const std::vector<std::string> chips{"aaaaaaaaaaaaaa", "bbbbbbbbbbbbbb", "cccccccccccccc"};
    std::vector<std::string> ids;
    for (size_t i = 0; i < chips.size(); ++i) {
        const std::string line = "http://127.0.0.1/t/zapiszterm.php?karta=" + chips[i] + "&ibutton=ibutton" + std::to_string(i) +
                                 "&termcas=08:00:0" + std::to_string(i) + "&termdatum=2024-05-07&typ=" + std::to_string(i + 1) +
                                 "&kod=-1&typpr=-1\n";
        WriteFile(dir / (std::to_string(80000100 + i) + ".dat"), line);
        ids.push_back(EventId(line));
    }
    Configure(server.Url("/tarvenikplus/"), "1");
    ChildProcess service({TARVENIK_LOCAL_EXECUTABLE}, dir.Path(), Managed());
    ASSERT_TRUE(WaitFor("READY=1"));
    ASSERT_TRUE(WaitFor("STATUS=nothing heard from the terminal on ttyS1 yet; FAST: 3 waiting since ") &&
                heard.back().find("failing") != std::string::npos)
        << ::testing::PrintToString(heard);
    const std::vector<std::string> kinds{"arrival", "departure", "work-type change to -1"};
    auto list = [&] { return RunProcess(std::string(TARVENIK_QUEUE), dir.Path(), 5000); };
    // Each event once, in time order, by its identity; a listing may meet a rename of the sender's.
    bool whole = false;
    for (int tries = 0; tries < 20 && !whole; ++tries) {
        const ProcessResult r = list();
        ASSERT_EQ(r.ExitCode, 0) << r.Err;
        const auto lines = Lines(r.Out, "");
        if (lines.size() != 4) continue;
        whole = true;
        for (size_t i = 0; i < 3; ++i)
            EXPECT_TRUE(std::regex_match(lines[i], std::regex("[0-9a-f]{12} 2024-05-07 08:00:0" + std::to_string(i) + " " + kinds[i] +
                                                              ", chip ibutton" + std::to_string(i) + " \\(karta " +
                                                              chips[i] + "\\), id " + ids[i] + ": (err\\d+\\.dat, failed; \\d+ tr(y|ies), the last "
                                                              "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d: HTTP 500: try later|\\d+\\.dat, waiting|"
                                                              "send\\.tmp, being sent)")))
                << lines[i];
        EXPECT_NE(r.Out.find("3 events wait, "), std::string::npos) << r.Out;
    }
    EXPECT_TRUE(whole) << "a listing with each event once";

    // The second event goes by its line's label, which it alone holds, whatever
    // name the sender gave it since.
    const ProcessResult removal =
        RunProcess(std::vector<std::string>{TARVENIK_QUEUE, "--directory", dir.Path(), "remove", ids[1]}, dir.Path(), 10000);
    EXPECT_EQ(removal.ExitCode, 0) << removal.Err;
    EXPECT_EQ(removal.Out.rfind("removed 2024-05-07 08:00:01 departure, chip ibutton1 (karta bbbbbbbbbbbbbb), id " + ids[1] + ": ", 0), 0u)
        << removal.Out;
    ASSERT_TRUE(WaitFor("STATUS=nothing heard from the terminal on ttyS1 yet; FAST: 2 waiting since ")) << "the count follows: " << ::testing::PrintToString(heard);
    const ProcessResult missing = RunProcess(std::vector<std::string>{TARVENIK_QUEUE, "remove", "12345.dat"}, dir.Path(), 5000);
    EXPECT_EQ(missing.ExitCode, 1);
    EXPECT_NE(missing.Err.find("tarvenik-terminal-queue: 12345.dat: not in the queue"), std::string::npos) << missing.Err;

    // A send of it under way when it went is its last.
    ::usleep(300000);
    const size_t before = server.Targets().size();
    failing = false;
    // The trouble's wait and the pace after it: a few seconds each.
    ASSERT_TRUE(WaitFor("STATUS=nothing heard from the terminal on ttyS1 yet; FAST: 0 waiting; confirmed ", 30000))
        << ::testing::PrintToString(heard);
    const std::vector<std::string> all = server.Targets();
    const std::vector<std::string> after(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    auto sent = [&](const std::string& chip) {
        return std::count_if(after.begin(), after.end(), [&](const std::string& u) { return u.find("karta=" + chip) != std::string::npos; });
    };
    EXPECT_EQ(sent(chips[1]), 0) << ::testing::PrintToString(after);
    EXPECT_GE(sent(chips[0]), 1);
    EXPECT_GE(sent(chips[2]), 1);
    const ProcessResult empty = list();
    EXPECT_EQ(empty.Out, "0 events wait\n");
    EXPECT_TRUE(std::filesystem::is_empty(dir / "runtime/tries")) << "a confirmed event's record goes";
}

}  // namespace

namespace {

// hold, retry and release against a service whose sends fail: the event
// held aside is counted in the status, never sent, still held after a
// restart, and sent once released; a retry is taken and told; each change
// is a line of the tool's (standard error without a journal).
// The queue tool's status of the real service, from the file it keeps in
// its runtime directory; once the service has stopped, the tool says so
// and the file is gone, while the rhythm stays for the next start.
TEST_F(UnderManager, TheQueueToolTellsWhatTheServiceDoesAndThatItStopped) {
    WriteFile(dir / "80000100.dat", "http://127.0.0.1/t/zapiszterm.php?karta=aaaaaaaaaaaaaa&termcas=08:00:00&termdatum=2024-05-07\n");
    ASSERT_EQ(::mkdir((dir / "runtime").c_str(), 0750), 0);
    Configure(server.Url("/tarvenikplus/"), "1");
    ChildProcess service({TARVENIK_LOCAL_EXECUTABLE}, dir.Path(), Managed());
    ASSERT_TRUE(WaitFor("READY=1"));
    ASSERT_TRUE(WaitFor("STATUS=nothing heard from the terminal on ttyS1 yet; FAST: 1 waiting since ") &&
                heard.back().find("failing") != std::string::npos)
        << ::testing::PrintToString(heard);
    ProcessResult r;
    for (int i = 0; i < 30; ++i, ::usleep(100000)) {
        r = RunProcess(std::vector<std::string>{TARVENIK_QUEUE, "status"}, dir.Path(), 5000);
        if (r.Out.find("in trouble") != std::string::npos) break;
    }
    EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    EXPECT_NE(r.Out.find("Service         : running (pid "), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("Sends           : the server is in trouble since "), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("Waiting         : 1, the oldest of 2024-05-07 08:00:00\n"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("Queue           : 1 event waits"), std::string::npos) << r.Out;
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(5000), 128 + SIGTERM);
    const ProcessResult stopped = RunProcess(std::vector<std::string>{TARVENIK_QUEUE, "status"}, dir.Path(), 5000);
    EXPECT_EQ(stopped.ExitCode, 3) << stopped.Out << stopped.Err;
    EXPECT_EQ(stopped.Out, "Service         : not running\nQueue           : 1 event waits, 1 of them failed\n");
    EXPECT_FALSE(EntryExists(dir / "runtime/state/status"));
    EXPECT_TRUE(EntryExists(dir / "runtime/state/rhythm"));
}

TEST_F(UnderManager, AHeldEventSurvivesARestartUnsentAndIsSentOnceReleased) {
    const std::vector<std::string> chips{"aaaaaaaaaaaaaa", "bbbbbbbbbbbbbb"};
    std::vector<std::string> ids;
    for (size_t i = 0; i < chips.size(); ++i) {
        const std::string line = "http://127.0.0.1/t/zapiszterm.php?karta=" + chips[i] + "&ibutton=ibutton" +
                                 std::to_string(i) + "&termcas=08:00:0" + std::to_string(i) +
                                 "&termdatum=2024-05-07&typ=1&kod=-1&typpr=-1\n";
        WriteFile(dir / (std::to_string(80000100 + i) + ".dat"), line);
        ids.push_back(EventId(line));
    }
    Configure(server.Url("/tarvenikplus/"), "1");
    // Run from elsewhere: its output files must not take the service's place.
    TempDir elsewhere(false);
    auto tool = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv{TARVENIK_QUEUE, "--directory", dir.Path()};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProcess(argv, elsewhere.Path(), 10000);
    };
    auto sent = [&](const std::string& chip, size_t from = 0) {
        const std::vector<std::string> all = server.Targets();
        return std::count_if(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end(),
                             [&](const std::string& u) { return u.find("karta=" + chip) != std::string::npos; });
    };
    {
        ChildProcess service({TARVENIK_LOCAL_EXECUTABLE}, dir.Path(), Managed());
        bool failingSeen = false;
        while (!failingSeen && WaitFor("STATUS=nothing heard from the terminal on ttyS1 yet; FAST: 2 waiting since "))
            failingSeen = heard.back().find("; failing since ") != std::string::npos;
        ASSERT_TRUE(failingSeen) << ::testing::PrintToString(heard);
        const ProcessResult held = tool({"hold", ids[1]});
        EXPECT_EQ(held.ExitCode, 0) << held.Err;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(held.Out, m, std::regex("held aside 2024-05-07 08:00:01 arrival, chip ibutton1 \\(karta "
                                                             "bbbbbbbbbbbbbb\\), id " + ids[1] +
                                                             ": hold/([0-9a-f]{12})\\.dat, held aside\n")))
            << held.Out;
        const std::string heldId = m[1].str();
        EXPECT_TRUE(std::regex_search(held.Err, std::regex("^tarvenik-terminal-queue: held aside by \\S+ \\(uid \\d+\\): "
                                                           "2024-05-07 08:00:01 arrival, .*, id " + ids[1] +
                                                           " \\(queue id " + heldId + ", hold/" + heldId + "\\.dat in ")))
            << held.Err;
        ASSERT_TRUE(WaitFor("STATUS=nothing heard from the terminal on ttyS1 yet; FAST: 1 waiting since ")) << ::testing::PrintToString(heard);
        EXPECT_NE(heard.back().find(", 1 held aside; failing since "), std::string::npos) << heard.back();
        const size_t afterHold = server.Targets().size();

        const ProcessResult retry = tool({"retry"});
        EXPECT_EQ(retry.ExitCode, 0) << retry.Err;
        EXPECT_EQ(retry.Out, "the service tries every waiting event now (1 waiting)\n");
        // The listing: the held one as such, the other with its tries.
        const ProcessResult listed = tool({});
        EXPECT_TRUE(std::regex_search(listed.Out, std::regex("[0-9a-f]{12} 2024-05-07 08:00:00 arrival, .*, id " + ids[0] +
                                                             ": err\\d+\\.dat, failed; \\d+ tr(y|ies), "
                                                             "the last \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d: HTTP 500: try later\n")))
            << listed.Out;
        EXPECT_NE(listed.Out.find(heldId + " 2024-05-07 08:00:01 arrival, chip ibutton1 (karta bbbbbbbbbbbbbb), id " +
                                  ids[1] + ": hold/" + heldId + ".dat, held aside"),
                  std::string::npos)
            << listed.Out;
        EXPECT_NE(listed.Out.find("\n1 event waits, 1 of them failed; 1 held aside\n"), std::string::npos) << listed.Out;
        EXPECT_EQ(sent(chips[1], afterHold), 0) << "a held event is not sent";
        service.Signal(SIGTERM);
        EXPECT_EQ(service.Wait(5000), 128 + SIGTERM);
        EXPECT_EQ(Lines(service.Err(), "<5>the queue tool asks for every waiting event to be tried now: 1 waiting").size(), 1u)
            << service.Err();
    }
    pty.Read(4096, 100);
    heard.clear();

    // After a restart it is still held aside, and stays unsent while the rest goes.
    const size_t beforeRestart = server.Targets().size();
    failing = false;
    ChildProcess service({TARVENIK_LOCAL_EXECUTABLE}, dir.Path(), Managed());
    ASSERT_TRUE(WaitFor("STATUS=nothing heard from the terminal on ttyS1 yet; FAST: 0 waiting, 1 held aside; confirmed ")) << ::testing::PrintToString(heard);
    EXPECT_EQ(sent(chips[1], beforeRestart), 0);
    EXPECT_EQ(sent(chips[0], beforeRestart), 1);

    const ProcessResult released = tool({"release", ids[1]});
    EXPECT_EQ(released.ExitCode, 0) << released.Err;
    EXPECT_TRUE(std::regex_match(released.Out, std::regex("released 2024-05-07 08:00:01 arrival, .*, id " + ids[1] +
                                                          ": \\d+\\.dat, waiting\n")))
        << released.Out;
    ASSERT_TRUE(WaitFor("STATUS=nothing heard from the terminal on ttyS1 yet; FAST: 0 waiting; confirmed ")) << ::testing::PrintToString(heard);
    EXPECT_EQ(sent(chips[1], beforeRestart), 1) << "released, it is sent once";
    EXPECT_EQ(tool({}).Out, "0 events wait\n");
}

}  // namespace
