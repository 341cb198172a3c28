// The metrics as the monitoring reads them: the real service on a
// pseudo-terminal against a loopback server that fails and then confirms,
// its textfile read by a real node exporter on loopback, its figures read
// from the exporter's /metrics.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <functional>
#include <map>
#include <sstream>

#include "loopback_server.h"
#include "pty.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "terminal_frames.h"

namespace {

// Scrapes, parses and polls: a raw socket fetch feeds a parser that turns the exporter's page into
// a map, and a waiting helper repeats both until a condition holds. The wait is needed because
// service and exporter are separate processes that meet in a shared directory, each at its own
// pace. The single test goes through idle, outage, recovery and stop in that order. One atomic
// flag turns the server from failing to confirming, and times saved during the outage bound the
// ones seen after it.
const char* const Exporter = "/usr/bin/prometheus-node-exporter";


// The body of GET path on 127.0.0.1:port; "" when nothing answered within a second or two.
std::string Get(int port, const std::string& path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    // The bound is for one socket call, not the whole exchange. On Linux the send timeout limits
    // connect as well.
    const timeval bound{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    // Asking in HTTP/1.0 without keep-alive makes the server close after its reply, so the read
    // loop finds the end at 0 without parsing a length or chunks.
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        char buffer[8192];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    const size_t body = reply.find("\r\n\r\n");
    // Any status but 200 gives "" too, so Scrape returns an empty map and a waiting test simply
    // looks again.
    return reply.rfind("HTTP/1.0 200", 0) == 0 && body != std::string::npos ? reply.substr(body + 4) : "";
}

// The exporter's samples of this project and of its textfile collector,
// "name{labels}" -> value.
std::map<std::string, double> Scrape(int port) {
    std::map<std::string, double> samples;
    std::istringstream lines(Get(port, "/metrics"));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("tarvenik_terminal_", 0) != 0 && line.rfind("node_textfile_scrape_error", 0) != 0) continue;
        // Split at the last space, since a label value may hold spaces and the number cannot. The
        // exporter may print large values as 1.7e+09, hence stod and not an integer parse.
        const size_t space = line.rfind(' ');
        samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return samples;
}

// Whether done() comes true within 20 s, looked at every 100 ms.
bool Eventually(const std::function<bool()>& done) {
    for (int looks = 0; looks < 200; ++looks) {
        if (done()) return true;
        ::usleep(100000);
    }
    // One more look after the last sleep, so a condition met during it still counts.
    return done();
}

TEST(MetricsEndToEnd, TheInstancesFiguresThroughTheExporterInAnOutageAndARecovery) {
    if (::access(Exporter, X_OK) != 0) GTEST_SKIP() << Exporter << " is not installed (Debian: prometheus-node-exporter)";
    PtyPair pty;
    TempDir dir(false), textfiles(false), runtime(false), exporterDir(false);
    ASSERT_EQ(::symlink(pty.SlavePath().c_str(), (dir / "ttyS1").c_str()), 0);
    // The last part of this path, "gate", becomes the instance label and part of the textfile's
    // name.
    ASSERT_EQ(::mkdir((runtime / "gate").c_str(), 0750), 0);
    std::atomic<bool> down{true};
    LoopbackServer server([&](const std::string&) -> std::optional<std::string> {
        return down ? LoopbackServer::Reply(500, "<html>Internal error</html>\n") : LoopbackServer::Reply(200, "--OK--\n");
    });
    WriteFile(dir / "terminal.cfg",
              "[Port]\n2\n[WWWserver]\n" + server.Url("/tarvenikplus/") + "\n[HTTPhost]\nlocalhost\n[FAST]\n1\n");

    const int port = LoopbackServer::FreePort();
    ChildProcess exporter({Exporter, "--web.listen-address=127.0.0.1:" + std::to_string(port), "--collector.disable-defaults",
                           "--collector.textfile", "--collector.textfile.directory=" + textfiles.Path()},
                          exporterDir.Path());
    // Taken before the service starts, so it is a lower bound for the times the service reports.
    const std::time_t started = std::time(nullptr);
    ChildProcess service({TARVENIK_LOCAL_EXECUTABLE}, dir.Path(),
                         {"TARVENIK_METRICS_DIRECTORY=" + textfiles.Path(), "RUNTIME_DIRECTORY=" + runtime / "gate"});
    ASSERT_FALSE(pty.ReadDisplay(5000).empty()) << "the banner";
    // -1 stands for a missing sample. The extra labels bring their own leading comma:
    // "sends_total" with ",outcome=\"failed\"" looks up
    // tarvenik_terminal_sends_total{instance="gate",outcome="failed"}.
    const auto figure = [&](const std::map<std::string, double>& m, const std::string& name, const std::string& more = "") {
        const auto f = m.find("tarvenik_terminal_" + name + "{instance=\"gate\"" + more + "}");
        return f == m.end() ? -1.0 : f->second;
    };
    std::map<std::string, double> m;
    // Assigning m inside the condition keeps the very scrape that met it, so the checks below
    // speak of one moment. Until the exporter serves the file the figure is -1, which does not
    // pass for 0.
    ASSERT_TRUE(Eventually([&] { return figure(m = Scrape(port), "events_waiting") == 0; }))
        << "the exporter serves the instance's file; " << service.Err() << exporter.Err();
    EXPECT_EQ(m["node_textfile_scrape_error"], 0);
    EXPECT_EQ(figure(m, "server_trouble"), 0);

    pty.Write(ChipFrame("abcdefghijklmn"));
    ASSERT_TRUE(Eventually([&] {
        m = Scrape(port);
        return figure(m, "server_trouble") == 1 && figure(m, "events_waiting") == 1;
    })) << "the outage, as the exporter tells it; " << service.Err();
    EXPECT_EQ(figure(m, "events_failed"), 1);
    EXPECT_EQ(figure(m, "device_answers"), 1);
    EXPECT_GE(figure(m, "sends_total", ",outcome=\"failed\""), 2);
    EXPECT_EQ(figure(m, "sends_total", ",outcome=\"confirmed\""), 0);
    const double since = figure(m, "server_trouble_since_timestamp_seconds");
    const double oldest = figure(m, "oldest_waiting_event_timestamp_seconds");
    EXPECT_GE(since, static_cast<double>(started) - 1);
    EXPECT_LE(since, static_cast<double>(std::time(nullptr)));
    EXPECT_GE(oldest, static_cast<double>(started) - 1);
    // The event is queued before a send of it can fail, so it is no younger than the trouble;
    // whole seconds may be equal.
    EXPECT_LE(oldest, since);
    EXPECT_EQ(figure(m, "last_confirmation_timestamp_seconds"), -1);

    down = false;
    pty.Write(ChipFrame("bcdefghijklmno"));
    ASSERT_TRUE(Eventually([&] {
        m = Scrape(port);
        return figure(m, "events_waiting") == 0 && figure(m, "sends_total", ",outcome=\"confirmed\"") == 2;
    })) << "the recovery; " << service.Err();
    // The trouble itself is not expected to be over here: it lasts a quiet minute more, longer
    // than Eventually waits.
    EXPECT_EQ(figure(m, "events_failed"), 0);
    EXPECT_EQ(figure(m, "oldest_waiting_event_timestamp_seconds"), -1);
    EXPECT_GE(figure(m, "last_confirmation_timestamp_seconds"), since);
    EXPECT_EQ(m["node_textfile_scrape_error"], 0);
    EXPECT_EQ(ListFiles(textfiles.Path()), std::vector<std::string>{"tarvenik-terminal-gate.prom"});
    EXPECT_EQ(service.Wait(0), -1) << "still running";

    // A stopped service's figures would be read as current: they go.
    service.Signal(SIGTERM);
    EXPECT_NE(service.Wait(5000), -1);
    EXPECT_EQ(ListFiles(textfiles.Path()), std::vector<std::string>{});
    EXPECT_TRUE(Eventually([&] { return figure(Scrape(port), "events_waiting") == -1; }))
        << "the exporter no longer serves the instance";
}

}  // namespace
