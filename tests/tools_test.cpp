// The tools beside the service: the sample server serves each client on its
// own, answers only the real script path and bounds a request head; the
// simulator's --link never replaces what it did not make; the shipped
// example configuration is the file the service writes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <regex>

#include "core/settings.h"
#include "report/event_words.h"
#include "loopback_server.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

// A client connection to 127.0.0.1.
class Client {
public:
    explicit Client(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { ::close(fd_); }
    bool Connected() const { return connected_; }
    void Send(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }
    // Everything until the server closes (or 20 s pass).
    std::string Reply() {
        std::string reply;
        char buffer[4096];
        pollfd p{fd_, POLLIN, 0};
        while (::poll(&p, 1, 20000) > 0) {
            ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) break;
            reply.append(buffer, static_cast<size_t>(n));
        }
        return reply;
    }
    // Nothing came and the server has not closed: it still waits for us.
    bool StillWaitedFor() {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

std::string Get(const std::string& target) { return "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"; }

std::string StatusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// The sample server as a process, on a free port.
class SampleServer {
public:
    explicit SampleServer(const std::vector<std::string>& options = {}) {
        const std::string url = LoopbackServer::RefusingUrl();
        port_ = std::stoi(url.substr(url.rfind(':') + 1));
        std::vector<std::string> argv{TARVENIK_SAMPLE_SERVER, "--port", std::to_string(port_)};
        argv.insert(argv.end(), options.begin(), options.end());
        process_ = std::make_unique<ChildProcess>(argv, dir_.Path());
        // Its output file appears only once the child runs.
        const std::string out = dir_ / ".stdout";
        struct stat st;
        for (int i = 0; i < 250 && (::stat(out.c_str(), &st) != 0 || Out().find("sample server on") == std::string::npos); ++i)
            ::usleep(20000);
    }
    ~SampleServer() {
        if (process_->Wait(0) == -1) Stop();
    }
    int Port() const { return port_; }
    std::string Out() const { return process_->Out(); }
    int Stop() {
        process_->Signal(SIGTERM);
        return process_->Wait(5000);
    }

private:
    TempDir dir_{false};
    int port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

// A client that has sent half a request and then waits holds up nobody: the
// next client is answered while the first is still waited for, and the first
// is answered when its request is complete.
TEST(SampleServer, ServesEachClientOnItsOwn) {
    SampleServer server;
    Client idle(server.Port());
    ASSERT_TRUE(idle.Connected());
    idle.Send("GET /tarvenikplus/zapiszterm.php?karta=AAAA HTTP/1.0\r\n");
    ::usleep(100000);  // the server has taken the first connection
    Client other(server.Port());
    other.Send(Get("/tarvenikplus/zapiszterm.php?karta=BBBB&typ=1"));
    const std::string reply = other.Reply();
    EXPECT_EQ(StatusLine(reply), "HTTP/1.0 200 X");
    EXPECT_NE(reply.find("Zamestnanec: BBBB"), std::string::npos) << reply;
    EXPECT_TRUE(idle.StillWaitedFor()) << "the first client was dropped to serve the second";
    idle.Send("Host: 127.0.0.1\r\n\r\n");
    EXPECT_NE(idle.Reply().find("Zamestnanec: AAAA"), std::string::npos);
    EXPECT_EQ(server.Stop(), 0);
}

// Outages one can watch: every request fails for the first seconds, and is
// answered once they are over.
TEST(SampleServer, FailsForSecondsAtATime) {
    SampleServer server({"--fail-for", "2"});
    Client early(server.Port());
    early.Send(Get("/tarvenikplus/zapiszterm.php?karta=AAAA&typ=1&terfast=1"));
    EXPECT_EQ(early.Reply(), "") << "closed without an answer";
    ::usleep(2300000);
    Client later(server.Port());
    later.Send(Get("/tarvenikplus/zapiszterm.php?karta=AAAA&typ=1&terfast=1"));
    EXPECT_NE(later.Reply().find("--OK--"), std::string::npos);
    EXPECT_NE(server.Out().find("-> failed (close)"), std::string::npos) << server.Out();
}

// Only a path ending in "/zapiszterm.php" is the script: an address in
// terminal.cfg without its trailing slash fails here as at the real server.
TEST(SampleServer, AnswersOnlyTheScriptsPath) {
    SampleServer server;
    const std::pair<const char*, const char*> cases[] = {
        {"/tarvenikplus/zapiszterm.php?karta=1&typ=1", "HTTP/1.0 200 X"},
        {"/zapiszterm.php?karta=1", "HTTP/1.0 200 X"},
        {"/tarvenikplus/zapiszterm.php?karta=1&typ=1&terfast=1", "HTTP/1.0 200 X"},
        {"/tarvenikpluszapiszterm.php?karta=1&typ=1", "HTTP/1.0 404 X"},
        {"/tarvenikplus/zapiszterm.php.bak?karta=1", "HTTP/1.0 404 X"},
        {"/tarvenikplus/?next=/zapiszterm.php", "HTTP/1.0 404 X"},
        {"/tarvenikplus/", "HTTP/1.0 404 X"},
    };
    for (auto [target, status] : cases) {
        SCOPED_TRACE(target);
        Client client(server.Port());
        client.Send(Get(target));
        EXPECT_EQ(StatusLine(client.Reply()), status);
    }
    EXPECT_NE(server.Out().find("not found: /tarvenikpluszapiszterm.php"), std::string::npos) << server.Out();
}

// A request head past 64 KiB is refused with 431; a long one below it is answered.
TEST(SampleServer, BoundsTheRequestHead) {
    SampleServer server;
    {
        Client client(server.Port());
        client.Send("GET /tarvenikplus/zapiszterm.php?karta=1 HTTP/1.0\r\nX-Filler: " + std::string(70000, 'x'));
        EXPECT_EQ(StatusLine(client.Reply()), "HTTP/1.0 431 Request Header Fields Too Large");
    }
    {
        Client client(server.Port());
        client.Send("GET /tarvenikplus/zapiszterm.php?karta=1 HTTP/1.0\r\nX-Filler: " + std::string(60000, 'x') +
                    "\r\n\r\n");
        EXPECT_EQ(StatusLine(client.Reply()), "HTTP/1.0 200 X");
    }
    EXPECT_EQ(server.Stop(), 0);
}

// --link replaces only a symbolic link (one an earlier session left), and at
// the end removes only the link it made.
TEST(Simulator, LinksOnlyWhereNothingButALinkIs) {
    TempDir dir(false);
    WriteFile(dir / "ttyS1", "a file of someone else's\n");
    ASSERT_EQ(::mkdir((dir / "ttyS2").c_str(), 0755), 0);
    for (const char* name : {"ttyS1", "ttyS2"}) {
        SCOPED_TRACE(name);
        const ProcessResult r =
            RunProcess({TARVENIK_SIM, "--link", dir / name, "--script", "/dev/null"}, dir.Path(), 10000);
        EXPECT_EQ(r.ExitCode, 2);
        EXPECT_EQ(r.Err, "tarvenik-terminal-sim: --link " + (dir / name) +
                             ": exists and is not a symbolic link (see --help)\n");
    }
    EXPECT_EQ(ReadFile(dir / "ttyS1"), "a file of someone else's\n");
    struct stat st;
    EXPECT_TRUE(::stat((dir / "ttyS2").c_str(), &st) == 0 && S_ISDIR(st.st_mode));

    // A stale link is replaced, and gone after the session.
    ASSERT_EQ(::symlink("/dev/pts/nonexistent", (dir / "ttyS3").c_str()), 0);
    WriteFile(dir / "script", "wait 100\n");
    const ProcessResult r = RunProcess({TARVENIK_SIM, "--link", dir / "ttyS3", "--script", "script"}, dir.Path(), 10000);
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Out.substr(0, 10), "terminal: ");
    EXPECT_NE(::lstat((dir / "ttyS3").c_str(), &st), 0);

    // A link that someone pointed elsewhere meanwhile stays.
    WriteFile(dir / "script", "wait 1500\n");
    ChildProcess sim({TARVENIK_SIM, "--link", dir / "ttyS4", "--script", "script"}, dir.Path());
    char target[256] = {};
    for (int i = 0; i < 100 && ::readlink((dir / "ttyS4").c_str(), target, sizeof target - 1) < 0; ++i) ::usleep(10000);
    ASSERT_EQ(std::string(target).substr(0, 9), "/dev/pts/");
    ASSERT_EQ(::unlink((dir / "ttyS4").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/null", (dir / "ttyS4").c_str()), 0);
    EXPECT_EQ(sim.Wait(10000), 0);
    const ssize_t n = ::readlink((dir / "ttyS4").c_str(), target, sizeof target - 1);
    EXPECT_EQ(std::string(target, n > 0 ? static_cast<size_t>(n) : 0), "/dev/null");
}

// The example an administrator copies is what the service writes by itself.
TEST(Packaging, TheExampleConfigurationIsTheDefaultFile) {
    EXPECT_EQ(ReadFile(TARVENIK_SOURCE_DIR "/packaging/terminal.cfg"), DefaultConfiguration());
}

}  // namespace

namespace {

const std::string Departure =
    "?karta=01A2B3C4D5E6F7&ibutton=F7E6D5C4B3A2&termcas=08:00:06&termdatum=2024-05-07&typ=2&kod=-1&typpr=-1\n";
const std::string DepartureWords = "2024-05-07 08:00:06 departure, chip F7E6D5C4B3A2 (karta 01A2B3C4D5E6F7)";

struct ToolCase {
    std::vector<std::string> args;
    int status;
    std::string out, err;  // what each begins with or holds
};

void RunCases(const std::string& directory, const std::vector<ToolCase>& cases) {
    for (const auto& c : cases) {
        std::vector<std::string> argv{TARVENIK_QUEUE};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const ProcessResult r = RunProcess(argv, directory, 10000);
        EXPECT_EQ(r.ExitCode, c.status) << r.Err;
        EXPECT_EQ(r.Out.rfind(c.out, 0), 0u) << r.Out;
        EXPECT_NE(r.Err.find(c.err), std::string::npos) << r.Err;
    }
}

// The queue tool's answers to what an operator may type: each mistake one
// line that names it and a non-zero status, nothing removed but what was
// named and is a queue entry.
TEST(QueueTool, RefusesWhatIsNoQueueFileAndRemovesOnlyWhatIsNamed) {
    TempDir dir(false);
    const std::string id = EventId(Departure);
    WriteFile(dir / "terminal.cfg", DefaultConfiguration());
    WriteFile(dir / "80006123.dat", Departure);
    WriteFile(dir / "send.tmp", Departure);
    WriteFile(dir / "notes.txt", "x\n");
    ASSERT_EQ(::mkdir((dir / "x.dat").c_str(), 0700), 0);
    ASSERT_EQ(::symlink("nowhere", (dir / "gone.dat").c_str()), 0);
    ASSERT_EQ(::mkdir((dir / "elsewhere").c_str(), 0700), 0);
    RunCases(dir.Path(), {
        {{}, 0, id + " " + DepartureWords + ": 80006123.dat, waiting\n", ""},
        {{"remove", "send.tmp"}, 1, "", "tarvenik-terminal-queue: send.tmp: the event is being sent now"},
        {{"remove", "notes.txt"}, 1, "", "notes.txt: neither an event's identity"},
        {{"remove", "../80006123.dat"}, 1, "", "../80006123.dat: neither an event's identity"},
        {{"remove", "x.dat"}, 1, "", "tarvenik-terminal-queue: x.dat: not in the queue"},
        {{"remove", "gone.dat"}, 1, "", "tarvenik-terminal-queue: gone.dat: not in the queue"},
        {{"remove", "1.dat"}, 1, "", "tarvenik-terminal-queue: 1.dat: not in the queue"},
        {{"hold", "0123456789"}, 1, "", "tarvenik-terminal-queue: 0123456789: not in the queue"},
        {{"remove"}, 2, "", "remove: no event named"},
        {{"retry", id}, 2, "", "retry: it takes no names"},
        {{"--instance", "../etc"}, 2, "", "--instance: '../etc' is not an instance's name"},
        {{"--directory", ".", "--instance", "door1"}, 2, "", "--instance: one of --directory and --instance, once"},
        {{"--directory", ".", "--directory", "."}, 2, "", "--directory: one of --directory and --instance, once"},
        {{"--directory", dir.Path() + "/none"}, 1, "", "InOutError: " + dir.Path() + "/none: No such file"},
        {{"--directory", dir / "elsewhere"}, 78, "", "elsewhere: no terminal.cfg here: not a terminal's working directory"},
        {{"remove", "80006123.dat", "2.dat"}, 1, "removed " + DepartureWords + ", id " + id + ": 80006123.dat, waiting\n",
         "2.dat: not in the queue"},
        {{}, 0, id + " " + DepartureWords + ": send.tmp, being sent\n1 event waits, 1 being sent\n", ""},
    });
    EXPECT_TRUE(std::filesystem::exists(dir / "send.tmp"));
    EXPECT_TRUE(std::filesystem::exists(dir / "notes.txt"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "gone.dat"));
}

// hold, release and remove by the event's identity: held aside in hold/ and
// listed so, back under a new queue name, and an event queued twice acted
// on in both places, said so. The service's record of its tries is shown,
// and goes with the event.
TEST(QueueTool, HoldsReleasesAndRemovesByIdentity) {
    TempDir dir(false);
    const std::string id = EventId(Departure);
    const std::string arrival = std::regex_replace(Departure, std::regex("typ=2"), "typ=1");
    const std::string other = EventId(arrival);
    WriteFile(dir / "terminal.cfg", DefaultConfiguration());
    WriteFile(dir / "80006123.dat", Departure);
    WriteFile(dir / "err80007000.dat", arrival);
    ASSERT_EQ(::mkdir((dir / "runtime").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir / "runtime/tries").c_str(), 0700), 0);
    WriteFile(dir / ("runtime/tries/" + other), "3\n2024-05-07 08:02:40\nHTTP 200: Neznamy cip\n");
    const std::string held = "held aside " + DepartureWords + ", id " + id + ": hold/" + id + ".dat, held aside\n";
    RunCases(dir.Path(), {
        {{}, 0, id + " " + DepartureWords + ": 80006123.dat, waiting\n" + other + " 2024-05-07 08:00:06 arrival" +
                    ", chip F7E6D5C4B3A2 (karta 01A2B3C4D5E6F7): err80007000.dat, failed; 3 tries, the last " +
                    "2024-05-07 08:02:40: HTTP 200: Neznamy cip\n2 events wait, 1 of them failed\n", ""},
        {{"hold", id}, 0, held, ""},
        {{"hold", id}, 1, "", "tarvenik-terminal-queue: " + id + ": held aside already"},
        {{}, 0, other + " 2024-05-07 08:00:06 arrival, chip F7E6D5C4B3A2 (karta 01A2B3C4D5E6F7): err80007000.dat, failed; " +
                    "3 tries, the last 2024-05-07 08:02:40: HTTP 200: Neznamy cip\n" + id + " " + DepartureWords +
                    ": hold/" + id + ".dat, held aside\n1 event waits, 1 of them failed; 1 held aside\n", ""},
        {{"release", other}, 1, "", other + ": not held aside: it waits already"},
    });
    EXPECT_EQ(ReadFile(dir / ("hold/" + id + ".dat")), Departure);
    EXPECT_TRUE(std::filesystem::exists(dir / "changed.request")) << "the service hears of it";
    ::unlink((dir / "changed.request").c_str());

    const ProcessResult released = RunProcess({TARVENIK_QUEUE, "release", id}, dir.Path(), 10000);
    EXPECT_EQ(released.ExitCode, 0) << released.Err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(released.Out, m, std::regex("^released .*, id " + id + ": ([0-9]+\\.dat), waiting\n$")))
        << released.Out;
    EXPECT_EQ(ReadFile(dir / m[1].str()), Departure);
    EXPECT_TRUE(std::filesystem::is_empty(dir / "hold"));

    // Queued twice, once held aside: one removal takes both.
    WriteFile(dir / "err80009000.dat", arrival);
    RunCases(dir.Path(), {{{"hold", "err80009000.dat"}, 0, "held aside ", ""}});
    const ProcessResult removed = RunProcess({TARVENIK_QUEUE, "remove", other}, dir.Path(), 10000);
    EXPECT_EQ(removed.ExitCode, 0) << removed.Err;
    EXPECT_NE(removed.Out.find(other + ": 2 entries of the one event (queued more than once), all removed\n"), std::string::npos)
        << removed.Out;
    EXPECT_FALSE(std::filesystem::exists(dir / "err80007000.dat"));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "hold"));
    EXPECT_FALSE(std::filesystem::exists(dir / ("runtime/tries/" + other))) << "its record went with it";
    for (const std::string& n : ListFiles(dir.Path())) EXPECT_EQ(n.find(".tarvenik-"), std::string::npos) << n;
}

}  // namespace
