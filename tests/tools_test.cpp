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

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "core/settings.h"
#include "server/event_trails.h"
#include "report/event_words.h"
#include "server/queue_files.h"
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


// An address that refuses connections stays so: its port cannot be taken
// by a server of this process or another, and every connection is refused.
TEST(LoopbackServers, TheRefusingAddressKeepsItsPort) {
    const std::string url = LoopbackServer::RefusingUrl("/t/");
    EXPECT_EQ(LoopbackServer::RefusingUrl("/t/"), url) << "one port for all";
    const int port = std::stoi(url.substr(url.rfind(':') + 1));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(Client(port).Connected());
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_NE(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << "a server could take it";
    EXPECT_EQ(errno, EADDRINUSE);
    ::close(s);
    EXPECT_THROW(LoopbackServer([](const std::string&) { return std::nullopt; }, port), std::exception);
}

// The sample server as a process, on a free port.
class SampleServer {
public:
    explicit SampleServer(const std::vector<std::string>& options = {}) {
        port_ = LoopbackServer::FreePort();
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
    const std::string label = EventId(Departure);
    WriteFile(dir / "terminal.cfg", DefaultConfiguration());
    WriteFile(dir / "80006123.dat", Departure);
    WriteFile(dir / "send.tmp", Departure);
    WriteFile(dir / "notes.txt", "x\n");
    ASSERT_EQ(::mkdir((dir / "x.dat").c_str(), 0700), 0);
    ASSERT_EQ(::symlink("nowhere", (dir / "gone.dat").c_str()), 0);
    ASSERT_EQ(::mkdir((dir / "elsewhere").c_str(), 0700), 0);
    const std::string queued = QueueEntryId(dir / "80006123.dat"), sending = QueueEntryId(dir / "send.tmp");
    ASSERT_NE(queued, sending) << "two files of one line are two events";
    const std::string words = DepartureWords + ", id " + label;
    RunCases(dir.Path(), {
        {{}, 0, queued + " " + words + ": 80006123.dat, waiting\n" + sending + " " + words + ": send.tmp, being sent\n", ""},
        {{"remove", "send.tmp"}, 1, "", "tarvenik-terminal-queue: send.tmp: the event is being sent now"},
        {{"remove", sending}, 1, "", "tarvenik-terminal-queue: " + sending + ": the event is being sent now"},
        {{"remove", label}, 1, "", label + ": 2 events hold this line (queue ids "},
        {{"remove", "notes.txt"}, 1, "", "notes.txt: neither an event's queue id"},
        {{"remove", "../80006123.dat"}, 1, "", "../80006123.dat: neither an event's queue id"},
        {{"remove", "x.dat"}, 1, "", "tarvenik-terminal-queue: x.dat: not in the queue"},
        {{"remove", "gone.dat"}, 1, "", "tarvenik-terminal-queue: gone.dat: not in the queue"},
        {{"remove", "1.dat"}, 1, "", "tarvenik-terminal-queue: 1.dat: not in the queue"},
        {{"hold", "0123456789"}, 1, "", "tarvenik-terminal-queue: 0123456789: not in the queue"},
        {{"hold", "0123456789ab"}, 1, "", "tarvenik-terminal-queue: 0123456789ab: not in the queue"},
        {{"hold", "h12"}, 1, "", "tarvenik-terminal-queue: h12: not in the queue"},
        {{"remove"}, 2, "", "remove: no event named"},
        {{"retry", label}, 2, "", "retry: it takes no names"},
        {{"--instance", "../etc"}, 2, "", "--instance: '../etc' is not an instance's name"},
        {{"--directory", ".", "--instance", "door1"}, 2, "", "--instance: one of --directory and --instance, once"},
        {{"--directory", ".", "--directory", "."}, 2, "", "--directory: one of --directory and --instance, once"},
        {{"--directory", dir.Path() + "/none"}, 78, "", dir.Path() + "/none: No such file or directory: not a terminal's working directory"},
        {{"--directory", dir.Path() + "/notes.txt"}, 78, "", "notes.txt: Not a directory: not a terminal's working directory"},
        {{"--instance", "nosuch-instance"}, 78, "", "/var/lib/tarvenik-terminal/nosuch-instance: No such file or directory"},
        {{"--directory", dir / "elsewhere"}, 78, "", "elsewhere: no terminal.cfg here: not a terminal's working directory"},
        {{"remove", "80006123.dat", "2.dat"}, 1, "removed " + words + ": 80006123.dat, waiting\n", "2.dat: not in the queue"},
        {{}, 0, sending + " " + words + ": send.tmp, being sent\n1 event waits, 1 being sent\n", ""},
    });
    EXPECT_TRUE(std::filesystem::exists(dir / "send.tmp"));
    EXPECT_TRUE(std::filesystem::exists(dir / "notes.txt"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "gone.dat"));
}

// hold, release and remove by the event's queue id, which every move keeps:
// held aside in hold/ and listed so, back under a new queue name. A line's
// label names the one event that holds it, and is refused once two do. The
// service's record of its tries is shown, and goes with the event.
TEST(QueueTool, HoldsReleasesAndRemovesByIdentity) {
    TempDir dir(false);
    const std::string label = EventId(Departure);
    const std::string arrival = std::regex_replace(Departure, std::regex("typ=2"), "typ=1");
    const std::string otherLabel = EventId(arrival);
    WriteFile(dir / "terminal.cfg", DefaultConfiguration());
    WriteFile(dir / "80006123.dat", Departure);
    WriteFile(dir / "err80007000.dat", arrival);
    const std::string id = QueueEntryId(dir / "80006123.dat"), other = QueueEntryId(dir / "err80007000.dat");
    ASSERT_EQ(::mkdir((dir / "runtime").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir / "runtime/tries").c_str(), 0700), 0);
    WriteFile(dir / ("runtime/tries/" + other), "3\n2024-05-07 08:02:40\nHTTP 200: Neznamy cip\n");
    const std::string words = DepartureWords + ", id " + label;
    const std::string otherWords = "2024-05-07 08:00:06 arrival, chip F7E6D5C4B3A2 (karta 01A2B3C4D5E6F7), id " + otherLabel;
    const std::string held = "held aside " + words + ": hold/" + id + ".dat, held aside\n";
    RunCases(dir.Path(), {
        {{}, 0, id + " " + words + ": 80006123.dat, waiting\n" + other + " " + otherWords +
                    ": err80007000.dat, failed; 3 tries, the last 2024-05-07 08:02:40: HTTP 200: Neznamy cip\n"
                    "2 events wait, 1 of them failed\n", ""},
        {{"hold", label}, 0, held, ""},
        {{"hold", id}, 1, "", "tarvenik-terminal-queue: " + id + ": held aside already"},
        {{}, 0, other + " " + otherWords + ": err80007000.dat, failed; 3 tries, the last 2024-05-07 08:02:40: " +
                    "HTTP 200: Neznamy cip\n" + id + " " + words + ": hold/" + id + ".dat, held aside\n" +
                    "1 event waits, 1 of them failed; 1 held aside\n", ""},
        {{"release", other}, 1, "", other + ": not held aside: it waits already"},
    });
    EXPECT_EQ(ReadFile(dir / ("hold/" + id + ".dat")), Departure);
    EXPECT_TRUE(std::filesystem::exists(dir / "changed.request")) << "the service hears of it";
    ::unlink((dir / "changed.request").c_str());

    const ProcessResult released = RunProcess({TARVENIK_QUEUE, "release", id}, dir.Path(), 10000);
    EXPECT_EQ(released.ExitCode, 0) << released.Err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(released.Out, m, std::regex("^released .*, id " + label + ": ([0-9]+\\.dat), waiting\n$")))
        << released.Out;
    EXPECT_EQ(ReadFile(dir / m[1].str()), Departure);
    EXPECT_EQ(QueueEntryId(dir / m[1].str()), id) << "the move kept its identity";
    EXPECT_TRUE(std::filesystem::is_empty(dir / "hold"));

    // The same line queued again, held aside: two events, the label names neither.
    WriteFile(dir / "err80009000.dat", arrival);
    const std::string again = QueueEntryId(dir / "err80009000.dat");
    RunCases(dir.Path(), {{{"hold", "err80009000.dat"}, 0, "held aside ", ""},
                          {{"remove", otherLabel}, 1, "", otherLabel + ": 2 events hold this line (queue ids "}});
    EXPECT_TRUE(std::filesystem::exists(dir / "err80007000.dat"));
    const ProcessResult removed = RunProcess({TARVENIK_QUEUE, "remove", other, again}, dir.Path(), 10000);
    EXPECT_EQ(removed.ExitCode, 0) << removed.Err;
    EXPECT_EQ(removed.Out, "removed " + otherWords + ": err80007000.dat, failed\nremoved " + otherWords + ": hold/" +
                               again + ".dat, held aside\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "err80007000.dat"));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "hold"));
    EXPECT_FALSE(std::filesystem::exists(dir / ("runtime/tries/" + other))) << "its record went with it";
    for (const std::string& n : ListFiles(dir.Path())) EXPECT_EQ(n.find(".tarvenik-"), std::string::npos) << n;
}

// Who asked, in one phrase, and the beginning of the event's story in the
// runtime directory, which the first hold keeps through a release; a
// removal takes it with the event.
TEST(QueueTool, NamesWhoAskedAndBeginsTheStoryItsConfirmationEnds) {
    TempDir dir(false);
    const std::string id = EventId(Departure);
    WriteFile(dir / "terminal.cfg", DefaultConfiguration());
    WriteFile(dir / "80006123.dat", Departure);
    const std::string queued = QueueEntryId(dir / "80006123.dat");
    ASSERT_EQ(::mkdir((dir / "runtime").c_str(), 0700), 0);
    // The service's runtime directory, as its unit makes it for its user.
    const uid_t service = 65534;
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown((dir / "runtime").c_str(), service, service), 0);
    }
    const auto run = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv{TARVENIK_QUEUE};
        argv.insert(argv.end(), args.begin(), args.end());
        ChildProcess tool(argv, dir.Path(), {"SUDO_USER=alice"});
        EXPECT_EQ(tool.Wait(10000), 0) << tool.Err();
        return tool.Err();
    };
    const std::string held = run({"hold", id});
    // Without a journal the line goes to standard error.
    if (!std::filesystem::exists("/run/systemd/journal/socket")) {
        EXPECT_NE(held.find("held aside by alice through sudo ("), std::string::npos) << held;
        EXPECT_NE(held.find("): " + DepartureWords + ", id " + id), std::string::npos) << held;
    }
    // Under its queue id, which the hold and the release keep.
    const std::string trail = dir / ("runtime/" + std::string(TrailsDirectory) + "/" + queued);
    const std::string began = ReadFile(trail);
    EXPECT_TRUE(std::regex_match(began, std::regex("held aside 20\\d\\d-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d by alice through "
                                                   "sudo \\([^ ()]+\\)\n")))
        << began;
    struct stat st {};
    if (root) {
        ASSERT_EQ(::stat(trail.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, service) << "the service may read and remove it";
        ASSERT_EQ(::stat((dir / "runtime/trails").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, service);
    }
    run({"release", id});
    EXPECT_EQ(ReadFile(trail), began) << "the first beginning stays";
    run({"remove", id});
    EXPECT_FALSE(std::filesystem::exists(trail)) << "it went with the event";

    // A link where the folder should be is not followed.
    WriteFile(dir / "80006124.dat", Departure);
    std::filesystem::remove_all(dir / "runtime/trails");
    ASSERT_EQ(::mkdir((dir / "elsewhere").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "runtime/trails").c_str()), 0);
    run({"hold", id});
    EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));
}

// ALL: every event the command takes, asking nothing, each said; nothing
// to act on is no failure; ALL stands alone.
TEST(QueueTool, AllActsOnEveryEventTheCommandTakes) {
    TempDir dir(false);
    const std::string arrival = std::regex_replace(Departure, std::regex("typ=2"), "typ=1");
    const std::string change = std::regex_replace(Departure, std::regex("typ=2"), "typ=3");
    WriteFile(dir / "terminal.cfg", DefaultConfiguration());
    WriteFile(dir / "80006123.dat", Departure);
    WriteFile(dir / "err80007000.dat", arrival);
    WriteFile(dir / "80008000.dat", arrival);  // a second event of that line
    ASSERT_EQ(::mkdir((dir / "hold").c_str(), 0750), 0);
    WriteFile(dir / ("hold/" + EventId(change) + ".dat"), change);
    const auto count = [](const std::string& out, const std::string& word) {
        size_t n = 0;
        for (size_t at = out.find(word); at != std::string::npos; at = out.find(word, at + 1)) n += at == 0 || out[at - 1] == '\n';
        return n;
    };
    ProcessResult r = RunProcess({TARVENIK_QUEUE, "hold", "ALL"}, dir.Path(), 10000);
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(count(r.Out, "held aside "), 3u) << r.Out;
    EXPECT_EQ(ListFiles(dir / "hold").size(), 4u);
    r = RunProcess({TARVENIK_QUEUE, "hold", "ALL"}, dir.Path(), 10000);
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Out, "ALL: no event waits\n");
    r = RunProcess({TARVENIK_QUEUE, "release", "ALL"}, dir.Path(), 10000);
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(count(r.Out, "released "), 4u) << r.Out;
    EXPECT_TRUE(std::filesystem::is_empty(dir / "hold"));
    RunCases(dir.Path(), {
        {{"release", "ALL"}, 0, "ALL: no event is held aside\n", ""},
        {{"remove", "ALL", EventId(change)}, 2, "", "remove: ALL stands alone"},
        {{"remove", "all"}, 1, "", "all: neither an event's queue id"},
    });
    r = RunProcess({TARVENIK_QUEUE, "remove", "ALL"}, dir.Path(), 10000);
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(count(r.Out, "removed "), 4u) << r.Out;
    for (const std::string& n : ListFiles(dir.Path())) EXPECT_FALSE(n.ends_with(".dat")) << n;
    RunCases(dir.Path(), {{{"remove", "ALL"}, 0, "ALL: no event waits\n", ""}});

    // Held in memory by the service: named as left, not acted on.
    ASSERT_EQ(::mkdir((dir / "runtime").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir / "runtime/held").c_str(), 0700), 0);
    WriteFile(dir / "runtime/held/1", "http://localhost/tarvenikplus/zapiszterm.php" + Departure + "departure\n");
    RunCases(dir.Path(), {{{"remove", "ALL"}, 1, "", "ALL: 1 event held in memory by the service"}});
    EXPECT_TRUE(std::filesystem::exists(dir / "runtime/held/1"));
}

// The listing for scripts: one JSON object a line, each parsed back by a
// JSON parser whatever bytes the files hold (NUL, ESC, quotes, a
// backslash, invalid UTF-8), in a queue line and in a held copy's kind.
TEST(QueueTool, ListsForScriptsOneJsonObjectALineWhateverTheFilesHold) {
    TempDir dir(false);
    const std::string id = EventId(Departure);
    const std::string hostile = "?karta=a%00b%1B[2J%22%5C%FF&ibutton=q\"\\\x1b\xc3(&termcas=08:00:07&termdatum=2024-05-07&typ=1\n";
    const std::string heldLine = "http://localhost/t/zapiszterm.php?karta=heldheldheld&ibutton=x&termcas=08:00:08&termdatum=2024-05-07&typ=2";
    const std::string kind = std::string("dep\0\x1b[2J\"\\\xff", 11);
    WriteFile(dir / "terminal.cfg", DefaultConfiguration());
    WriteFile(dir / "80006123.dat", hostile);
    WriteFile(dir / "err80007000.dat", Departure);
    ASSERT_EQ(::mkdir((dir / "hold").c_str(), 0750), 0);
    WriteFile(dir / "hold/0123456789.dat", Departure);
    WriteFile(dir / ".tarvenik-removing-1-1", Departure);
    ASSERT_EQ(::mkdir((dir / "runtime").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir / "runtime/tries").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir / "runtime/held").c_str(), 0700), 0);
    const std::string failedId = QueueEntryId(dir / "err80007000.dat");
    WriteFile(dir / ("runtime/tries/" + failedId), "3\n2024-05-07 08:02:40\nHTTP 200: Neznamy \"cip\"\n");
    WriteFile(dir / "runtime/held/1", heldLine + "\n" + kind + "\n");

    const ProcessResult r = RunProcess(std::vector<std::string>{TARVENIK_QUEUE, "--json"}, dir.Path(), 10000);
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    const ProcessResult again = RunProcess({TARVENIK_QUEUE, "list", "--json"}, dir.Path(), 10000);
    EXPECT_EQ(again.Out, r.Out);
    for (const char c : r.Out) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << "a raw control byte";
    std::map<std::string, nlohmann::json> byState;
    std::istringstream lines(r.Out);
    size_t count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        SCOPED_TRACE(line);
        nlohmann::json o;
        ASSERT_NO_THROW(o = nlohmann::json::parse(line));
        ASSERT_TRUE(o.is_object());
        for (const char* key : {"id", "label", "file", "state", "date", "time", "kind", "chip", "karta", "tries",
                                "last_try", "last_reason", "next_try", "next_try_reason", "unreadable", "unsendable"})
            EXPECT_TRUE(o.contains(key)) << key;
        byState[o["state"].get<std::string>()] = o;
    }
    EXPECT_EQ(count, 5u) << r.Out;

    const nlohmann::json& waiting = byState["waiting"];
    EXPECT_EQ(waiting["file"], "80006123.dat");
    EXPECT_EQ(waiting["id"], QueueEntryId(dir / "80006123.dat"));
    EXPECT_EQ(waiting["label"], EventId(hostile));
    EXPECT_EQ(waiting["unsendable"], "it holds the control byte 0x1b at byte 40") << "its raw ESC";
    EXPECT_EQ(waiting["karta"], std::string("a\0b\x1b[2J\"\\\xef\xbf\xbd", 12)) << "NUL, ESC and quotes kept, 0xFF replaced";
    EXPECT_EQ(waiting["chip"], "q\"\\\x1b\xef\xbf\xbd(");
    EXPECT_EQ(waiting["date"], "2024-05-07");
    EXPECT_EQ(waiting["time"], "08:00:07");
    EXPECT_EQ(waiting["tries"], 0);
    EXPECT_TRUE(waiting["last_try"].is_null());
    EXPECT_TRUE(waiting["next_try"].is_null());

    const nlohmann::json& failed = byState["failed"];
    EXPECT_EQ(failed["id"], failedId);
    EXPECT_EQ(failed["label"], id);
    EXPECT_TRUE(failed["unsendable"].is_null());
    EXPECT_EQ(failed["kind"], "departure");
    EXPECT_EQ(failed["chip"], "F7E6D5C4B3A2");
    EXPECT_EQ(failed["karta"], "01A2B3C4D5E6F7");
    EXPECT_EQ(failed["tries"], 3);
    EXPECT_EQ(failed["last_try"], "2024-05-07 08:02:40");
    EXPECT_EQ(failed["last_reason"], "HTTP 200: Neznamy \"cip\"");

    // No service runs: its copy waits for the next start.
    EXPECT_EQ(byState["kept for the next start"]["kind"], std::string("dep\0\x1b[2J\"\\\xef\xbf\xbd", 13));
    EXPECT_EQ(byState["kept for the next start"]["karta"], "heldheldheld");
    EXPECT_EQ(byState["held aside"]["file"], "hold/0123456789.dat");
    EXPECT_EQ(byState["being removed"]["file"], ".tarvenik-removing-1-1");
    EXPECT_EQ(byState["being removed"]["id"], QueueEntryId(dir / ".tarvenik-removing-1-1"));
    EXPECT_EQ(byState["being removed"]["label"], id);
    EXPECT_EQ(byState["kept for the next start"]["id"], "h1");

    RunCases(dir.Path(), {
        {{"remove", "--json", id}, 1, "", ""},
        {{"--json", "remove", id}, 2, "", "--json: only for the listing"},
        {{"list", id}, 2, "", "list: it takes no names"},
    });
}

// When each event's next try is due and why, as the running service's status
// file says: the queue's hold for most, a refused event's own rhythm where
// it ends later than the hold; nothing when the service does not run.
TEST(QueueTool, TheListingsSayWhenEachEventsNextTryIsDueAndWhy) {
    TempDir dir(false);
    const auto line = [](const char* karta, const char* at) {
        return std::string("http://localhost/t/zapiszterm.php?karta=") + karta + "&ibutton=x&termcas=" + at +
               "&termdatum=2024-05-07&typ=1\n";
    };
    const std::string plain = line("plain", "08:00:01"), late = line("late", "08:00:02"),
                      early = line("early", "08:00:03"), aside = line("aside", "08:00:04");
    WriteFile(dir / "terminal.cfg", DefaultConfiguration());
    WriteFile(dir / "1.dat", plain);
    WriteFile(dir / "err2.dat", late);
    WriteFile(dir / "err3.dat", early);
    ASSERT_EQ(::mkdir((dir / "hold").c_str(), 0750), 0);
    WriteFile(dir / "hold/0123456789.dat", aside);
    ASSERT_EQ(::mkdir((dir / "runtime").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir / "runtime/state").c_str(), 0700), 0);
    const std::string pid = "pid " + std::to_string(::getpid()) + "\n";
    // The refused ones' own rhythm: one past the queue's hold, one within it.
    const std::string events = "event " + QueueEntryId(dir / "err2.dat") + " 2024-05-07 09:30:00\nevent " +
                               QueueEntryId(dir / "err3.dat") + " 2024-05-07 09:10:00\n";
    const auto status = [&](const std::string& next, const std::string& head = "") {
        WriteFile(dir / "runtime/state/status",
                  "tarvenik-status 1\n" + (head.empty() ? pid : head) + "mode fast\nnext-try " + next + "\n" + events);
    };
    const auto listing = [&] {
        const ProcessResult r = RunProcess(std::vector<std::string>{TARVENIK_QUEUE, "--json"}, dir.Path(), 10000);
        EXPECT_EQ(r.ExitCode, 0) << r.Err;
        std::map<std::string, nlohmann::json> byKarta;
        std::istringstream lines(r.Out);
        for (std::string l; std::getline(lines, l);) {
            const nlohmann::json o = nlohmann::json::parse(l);
            byKarta[o["karta"].get<std::string>()] = o;
        }
        EXPECT_EQ(byKarta.size(), 4u) << r.Out;
        return byKarta;
    };
    const nlohmann::json null;
    struct Case {
        std::string Next;  // the file's next-try line
        nlohmann::json PlainAt, PlainWhy, EarlyAt, EarlyWhy;
    };
    const std::string now = "now";  // stands for the time of the question
    const std::vector<Case> cases{
        {"2024-05-07 09:20:00 trouble", "2024-05-07 09:20:00", "the server's trouble", "2024-05-07 09:20:00",
         "the server's trouble"},
        {"2024-05-07 09:20:00 retry-after", "2024-05-07 09:20:00", "Retry-After", "2024-05-07 09:20:00", "Retry-After"},
        {"2024-05-07 09:20:00 pace", "2024-05-07 09:20:00", "pace", "2024-05-07 09:20:00", "pace"},
        {"- now", now, "due", "2024-05-07 09:10:00", "its own rhythm"},
        {"- -", null, null, "2024-05-07 09:10:00", "its own rhythm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Next);
        status(c.Next);
        std::map<std::string, nlohmann::json> o = listing();
        if (c.PlainAt == now) {
            EXPECT_TRUE(std::regex_match(o["plain"]["next_try"].get<std::string>(),
                                         std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d")))
                << o["plain"];
        } else {
            EXPECT_EQ(o["plain"]["next_try"], c.PlainAt);
        }
        EXPECT_EQ(o["plain"]["next_try_reason"], c.PlainWhy);
        EXPECT_EQ(o["late"]["next_try"], "2024-05-07 09:30:00");
        EXPECT_EQ(o["late"]["next_try_reason"], "its own rhythm");
        EXPECT_EQ(o["early"]["next_try"], c.EarlyAt);
        EXPECT_EQ(o["early"]["next_try_reason"], c.EarlyWhy);
        EXPECT_TRUE(o["aside"]["next_try"].is_null());
        EXPECT_EQ(o["aside"]["next_try_reason"], "held aside");
    }

    // The plain listing: the queue's hold once below the count, an event's
    // own time beside it; the rest as before.
    status("2024-05-07 09:20:00 trouble");
    const ProcessResult words = RunProcess(std::vector<std::string>{TARVENIK_QUEUE}, dir.Path(), 10000);
    EXPECT_TRUE(words.Out.ends_with(
        "3 events wait, 2 of them failed; 1 held aside\nnext try at 2024-05-07 09:20:00 (the server's trouble)\n"))
        << words.Out;
    EXPECT_NE(words.Out.find("err2.dat, failed; next try at 2024-05-07 09:30:00 (its own rhythm)\n"), std::string::npos)
        << words.Out;
    EXPECT_NE(words.Out.find("err3.dat, failed\n"), std::string::npos) << words.Out;
    EXPECT_NE(words.Out.find("1.dat, waiting\n"), std::string::npos) << words.Out;

    // A service gone, a link in the file's place, no file: nothing is known.
    status("2024-05-07 09:20:00 trouble", "pid 999999999\n");
    WriteFile(dir / "elsewhere", "tarvenik-status 1\n" + pid + "mode fast\nnext-try 2024-05-07 09:20:00 trouble\n");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        for (auto& [karta, o] : listing()) {
            EXPECT_TRUE(o["next_try"].is_null()) << o;
            EXPECT_TRUE(o["next_try_reason"].is_null()) << karta << o;
        }
        const ProcessResult w = RunProcess(std::vector<std::string>{TARVENIK_QUEUE}, dir.Path(), 10000);
        EXPECT_EQ(w.Out.find("next try"), std::string::npos) << w.Out;
        ::unlink((dir / "runtime/state/status").c_str());
        if (round == 0) {
            ASSERT_EQ(::symlink("../../elsewhere", (dir / "runtime/state/status").c_str()), 0);
        }
    }
}

// The shell completion offers the commands, and the identities each command
// takes from the tool's own listing of the directory given.
TEST(Packaging, TheCompletionOffersTheCommandsAndTheIdentitiesEachTakes) {
    const char* library = "/usr/share/bash-completion/bash_completion";
    if (!std::filesystem::exists(library)) GTEST_SKIP() << "no bash-completion";
    TempDir dir(false);
    const std::string arrival = std::regex_replace(Departure, std::regex("typ=2"), "typ=1");
    WriteFile(dir / "terminal.cfg", DefaultConfiguration());
    WriteFile(dir / "80006123.dat", Departure);
    ASSERT_EQ(::mkdir((dir / "hold").c_str(), 0750), 0);
    WriteFile(dir / ("hold/" + EventId(arrival) + ".dat"), arrival);
    const std::string tools = std::filesystem::path(TARVENIK_QUEUE).parent_path();
    WriteFile(dir / "complete.sh",
              std::string("source ") + library + "\nsource " TARVENIK_SOURCE_DIR
              "/packaging/completion/tarvenik-terminal-queue\nPATH=" + tools + ":$PATH\n"
              "t() { COMP_WORDS=(\"$@\"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMP_LINE=\"$*\"; "
              "COMP_POINT=${#COMP_LINE}; COMPREPLY=(); _tarvenik_terminal_queue; echo \"${COMPREPLY[*]}\"; }\n"
              "t tarvenik-terminal-queue re\nt tarvenik-terminal-queue --directory " + dir.Path() + " hold ''\n"
              "t tarvenik-terminal-queue --directory " + dir.Path() + " release ''\n"
              "t tarvenik-terminal-queue --directory " + dir.Path() + " remove ''\n");
    const ProcessResult r = RunProcess(std::vector<std::string>{"/bin/bash", dir / "complete.sh"}, "/", 10000);
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    const std::string waiting = QueueEntryId(dir / "80006123.dat"), held = QueueEntryId(dir / ("hold/" + EventId(arrival) + ".dat"));
    EXPECT_EQ(r.Out, "remove release retry\nALL " + waiting + "\nALL " + held + "\nALL " + waiting + " " + held + "\n");
}

}  // namespace
