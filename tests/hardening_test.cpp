// The hardened unit can only be run where systemd is the init; here the
// service runs without privileges or capabilities, and the rest of the
// unit's restrictions are checked against what it does: every system call
// it makes is in the unit's filter, its sockets are of the allowed families,
// and it never maps memory writable and executable.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <unistd.h>

#include "loopback_server.h"
#include "pty.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "terminal_frames.h"

namespace {

std::string Run(const std::string& command) {
    std::string out;
    if (std::FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
        ::pclose(p);
    }
    return out;
}

// The system calls of a filter set such as "@system-service", nested sets expanded.
void Expand(const std::string& set, std::set<std::string>& calls, std::set<std::string>& seen) {
    if (!seen.insert(set).second) return;
    std::istringstream lines(Run("systemd-analyze syscall-filter " + set + " 2>/dev/null"));
    std::string line;
    std::getline(lines, line);  // the set's own name
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string word;
        if (!(words >> word) || word[0] == '#') continue;
        if (word[0] == '@') Expand(word, calls, seen);
        else calls.insert(word);
    }
}

// What the unit's SystemCallFilter= lines allow, in their order.
// The system call of a strace line ("1234  openat(AT_FDCWD, ...") or "" for
// other lines (signals, exits, resumed calls).
std::string CallOf(const std::string& line) {
    size_t at = 0;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
    if (at > 0) {
        const size_t digits = at;
        while (at < line.size() && line[at] == ' ') ++at;
        if (at == digits) return "";
    }
    const size_t start = at;
    while (at < line.size() && ((line[at] >= 'a' && line[at] <= 'z') || (line[at] >= '0' && line[at] <= '9') || line[at] == '_'))
        ++at;
    if (at == start || at >= line.size() || line[at] != '(') return "";
    return line.substr(start, at - start);
}

std::set<std::string> AllowedByTheUnit() {
    std::ifstream unit(TARVENIK_SOURCE_DIR "/packaging/tarvenik-terminal@.service.in");
    std::set<std::string> allowed;
    for (std::string line; std::getline(unit, line);) {
        if (line.rfind("SystemCallFilter=", 0) != 0) continue;
        std::string list = line.substr(17);
        const bool deny = !list.empty() && list[0] == '~';
        if (deny) list = list.substr(1);
        std::istringstream words(list);
        for (std::string set; words >> set;) {
            std::set<std::string> calls, seen;
            if (set[0] == '@') Expand(set, calls, seen);
            else calls.insert(set);
            for (const auto& c : calls) deny ? (void)allowed.erase(c) : (void)allowed.insert(c);
        }
    }
    return allowed;
}

TEST(HardenedUnit, TheServiceStaysWithinTheUnitsRestrictions) {
    if (std::system("strace -V >/dev/null 2>&1") != 0 || std::system("systemd-analyze --version >/dev/null 2>&1") != 0 ||
        std::system("setpriv --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace, systemd-analyze or setpriv is not installed";
    const std::set<std::string> allowed = AllowedByTheUnit();
    ASSERT_GT(allowed.size(), 200u) << "the filter could not be read";

    // One FAST event sent beside the passes, and one online event; then a stop.
    LoopbackServer server([](const std::string& request) {
        return LoopbackServer::Reply(200, request.find("terfast") != std::string::npos
                                              ? "--OK--\n"
                                              : "<pre>\nObdobi\nFond: 1\nRozdil+: 2\nCelkem\n</pre>\n");
    });
    std::set<std::string> used;
    std::vector<std::string> problems;
    for (const char* fast : {"1", "0"}) {
        PtyPair pty;
        TempDir dir(false);
        ASSERT_EQ(::symlink(pty.SlavePath().c_str(), (dir / "ttyS1").c_str()), 0);
        WriteFile(dir / "terminal.cfg", "[Port]\n2\n[WWWserver]\n" + server.Url("/tarvenikplus/") +
                                            "\n[HTTPhost]\nlocalhost\n[FAST]\n" + fast + "\n");
        const std::string trace = dir.Path() + ".trace";
        {
            // What a tool can apply here of the unit: no new privileges, no
            // capabilities even for root.
            ChildProcess service({"setpriv", "--no-new-privs", "--bounding-set=-all", "--inh-caps=-all", "strace",
                                  "-f", "-qq", "-o", trace, TARVENIK_LOCAL_EXECUTABLE},
                                 dir.Path());
            ASSERT_EQ(pty.ReadDisplay(5000).substr(0, 13), "Tarvenik Plus");
            const size_t before = server.Targets().size();
            pty.Write(ChipFrame("abcdefghijklmn"));
            for (int i = 0; i < 250 && server.Targets().size() == before; ++i) ::usleep(20000);
            ASSERT_GT(server.Targets().size(), before) << "the event did not reach the server";
            ::usleep(500000);
            service.SignalGroup(SIGTERM);
            service.Wait(5000);
        }
        std::ifstream in(trace);
        bool started = false;
        for (std::string line; std::getline(in, line);) {
            const std::string name = CallOf(line);
            if (name.empty()) continue;
            if (!started) {  // what the tracer does before the service runs is not the service's
                started = name == "execve";
                continue;
            }
            used.insert(name);
            const auto family = [&](const char* f) { return line.find(std::string("socket(") + f + ",") != std::string::npos; };
            if (name == "socket" && !family("AF_INET") && !family("AF_INET6") && !family("AF_UNIX"))
                problems.push_back("a socket of another family: " + line);
            if ((name == "mmap" || name == "mprotect") && line.find("PROT_WRITE|PROT_EXEC") != std::string::npos)
                problems.push_back("writable and executable memory: " + line);
        }
        ::unlink(trace.c_str());
    }
    for (const std::string& name : used)
        if (!allowed.count(name)) problems.push_back("outside the unit's system-call filter: " + name);
    EXPECT_GT(used.size(), 20u);
    EXPECT_EQ(problems, std::vector<std::string>{});
}

}  // namespace
