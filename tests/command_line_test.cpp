// The command-line conventions of the service and its tools: help and
// version, bad options named with exit status 2, clear failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "loopback_server.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

struct Case {
    std::vector<std::string> argv;
    int exitCode;
    std::string out;  // the start of standard output
    std::string err;  // a part of standard error
};

void Check(const Case& c, const std::string& directory) {
    std::string line;
    for (const auto& a : c.argv) line += a.substr(a.rfind('/') + 1) + " ";
    SCOPED_TRACE(line);
    const ProcessResult r = RunProcess(c.argv, directory, 10000);
    EXPECT_EQ(r.ExitCode, c.exitCode);
    EXPECT_EQ(r.Out.substr(0, c.out.size()), c.out);
    EXPECT_NE(r.Err.find(c.err), std::string::npos) << r.Err;
    if (c.exitCode == 2) {
        EXPECT_EQ(std::count(r.Err.begin(), r.Err.end(), '\n'), 1) << r.Err;
    }
}

// Help, version and mistakes touch no file: no terminal.cfg appears and no
// port is opened in whatever directory the command was given.
TEST(CommandLine, TheServiceTakesNoArguments) {
    TempDir dir(false);
    const std::string service = TARVENIK_EXECUTABLE;
    const Case cases[] = {
        {{service, "--help"}, 0, "Usage: tarvenik-terminal\n", ""},
        {{service, "--version"}, 0, std::string("tarvenik-terminal ") + TARVENIK_VERSION + "\n", ""},
        {{service, "--bogus"}, 2, "", "tarvenik-terminal: --bogus: no such option (see --help)\n"},
        {{service, "--port", "3"}, 2, "", "tarvenik-terminal: --port: no such option (see --help)\n"},
        {{service, "--help", "x"}, 2, "", "tarvenik-terminal: x: no such option (see --help)\n"},
        {{service, "--version", "--help"}, 2, "", "tarvenik-terminal: --help: one option at a time (see --help)\n"},
        {{service, "terminal.cfg"}, 2, "", "tarvenik-terminal: terminal.cfg: no such option (see --help)\n"},
    };
    for (const Case& c : cases) Check(c, dir.Path());
    EXPECT_EQ(ListFiles(dir.Path()), std::vector<std::string>{});
    // Each build says where its device and lock file are.
    EXPECT_NE(RunProcess({service, "--help"}, dir.Path(), 10000).Out.find("device /dev/ttyS<n-1>; its lock file is\n/var/lock/LCK.."),
              std::string::npos);
    EXPECT_NE(RunProcess(std::vector<std::string>{TARVENIK_LOCAL_EXECUTABLE, "--help"}, dir.Path(), 10000).Out.find("device ttyS<n-1>; its lock file is\n./LCK.."),
              std::string::npos);
}

// The version has one source, the package's changelog: what dpkg shows.
TEST(CommandLine, TheVersionIsThePackages) {
    const std::string head = ReadFile(TARVENIK_SOURCE_DIR "/debian/changelog");
    const size_t open = head.find(" ("), close = head.find(')');
    ASSERT_LT(open, close);
    const std::string version = head.substr(open + 2, close - open - 2);
    const ProcessResult r = RunProcess(std::vector<std::string>{TARVENIK_EXECUTABLE, "--version"}, ".", 10000);
    EXPECT_EQ(r.Out, "tarvenik-terminal " + version + "\n");
}

TEST(CommandLine, TheSampleServerChecksItsOptions) {
    TempDir dir(false);
    const std::string server = TARVENIK_SAMPLE_SERVER;
    LoopbackServer busy([](const std::string&) { return std::nullopt; });
    const Case cases[] = {
        {{server, "--help"}, 0, "usage: tarvenik-sample-server", ""},
        {{server, "--port", "abc"}, 2, "", "--port: 'abc' is not a number from 1 to 65535"},
        {{server, "--port", "99999"}, 2, "", "--port: '99999' is not a number from 1 to 65535"},
        {{server, "--port", "0"}, 2, "", "--port: '0'"},
        {{server, "--port"}, 2, "", "--port: a value is missing"},
        {{server, "--fail-how", "foo"}, 2, "", "--fail-how: 'foo' is neither close nor 500"},
        {{server, "--fail-every", "-1"}, 2, "", "--fail-every: '-1'"},
        {{server, "--fail-for", "x"}, 2, "", "--fail-for: 'x'"},
        {{server, "--bogus"}, 2, "", "--bogus: no such option"},
        {{server, "--port", std::to_string(busy.Port())}, 1, "",
         "tarvenik-sample-server: cannot listen on 127.0.0.1:" + std::to_string(busy.Port()) + ": Address already in use\n"},
    };
    for (const Case& c : cases) Check(c, dir.Path());
}

TEST(CommandLine, TheSimulatorChecksItsOptions) {
    TempDir dir(false);
    const std::string sim = TARVENIK_SIM;
    const Case cases[] = {
        {{sim, "--help"}, 0, "usage: tarvenik-terminal-sim", ""},
        {{sim, "--bogus"}, 2, "", "--bogus: no such option"},
        {{sim, "--chip"}, 2, "", "--chip: a value is missing"},
        {{sim, "--pace", "abc"}, 2, "", "--pace: 'abc' is not a number"},
        {{sim, "--workdir", "/nonexistent", "--", "/bin/true"}, 2, "", "--workdir /nonexistent: No such file or directory"},
        {{sim, "--", "./no-such-service"}, 2, "", "./no-such-service: No such file or directory"},
        {{sim, "--"}, 2, "", "--: the service to start is missing"},
    };
    for (const Case& c : cases) Check(c, dir.Path());
}

// The simulator starts the service by a path taken from where it was called,
// says why it ended, and fails when the service failed.
TEST(CommandLine, TheSimulatorReportsAFailedService) {
    TempDir dir(false);
    TempDir work(false);
    WriteFile(work / "terminal.cfg", "[Port]\nabc\n[WWWserver]\nhttp://127.0.0.1:9/\n[HTTPhost]\n\n[FAST]\n0\n");
    WriteFile(dir / "script", "wait 1500\n");
    const std::string local = TARVENIK_LOCAL_EXECUTABLE;
    // A relative path: resolved before the simulator changes into --workdir.
    const std::string relative = std::filesystem::relative(local, dir.Path()).string();
    const ProcessResult r = RunProcess({TARVENIK_SIM, "--script", "script", "--workdir", work.Path(), "--", relative},
                                       dir.Path(), 20000);
    EXPECT_EQ(r.ExitCode, 1) << r.Out << r.Err;
    EXPECT_NE(r.Out.find("service: service ended, exit status 78: ConvertError: 'abc' is not a valid integer value"),
              std::string::npos)
        << r.Out;
}

}  // namespace

namespace {

// The simulator is the service's manager: its script begins once the service
// is ready (a first chip without a wait is not lost), and it shows the status
// line and the journal lines.
// The simulator playing the script against a FAST service in work whose
// server refuses every connection.
ProcessResult SimulateAgainstARefusingServer(const TempDir& work, const std::string& script,
                                             const std::vector<std::string>& options, int timeoutMs) {
    TempDir dir(false);
    WriteFile(work / "terminal.cfg", "[Port]\n2\n[WWWserver]\n" + LoopbackServer::RefusingUrl("/t/") +
                                         "\n[HTTPhost]\nlocalhost\n[FAST]\n1\n");
    WriteFile(dir / "script", script);
    std::vector<std::string> argv{TARVENIK_SIM, "--script", "script"};
    argv.insert(argv.end(), options.begin(), options.end());
    for (const std::string& a : {std::string("--link"), work / "ttyS1", std::string("--workdir"), work.Path(),
                                 std::string("--"), std::string(TARVENIK_LOCAL_EXECUTABLE)})
        argv.push_back(a);
    return RunProcess(argv, dir.Path(), timeoutMs);
}

TEST(CommandLine, TheSimulatorShowsStatusAndJournalAndWaitsForReadiness) {
    TempDir work(false);
    const ProcessResult r =
        SimulateAgainstARefusingServer(work, "chip abcdefghijklmn\nwait 1000\nquit\n", {}, 20000);
    EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    const size_t ready = r.Out.find("status: FAST: 0 waiting\n");
    const size_t shown = r.Out.find("display: [Posilam data,   |cekejte ...     ]");
    EXPECT_NE(ready, std::string::npos) << r.Out;
    EXPECT_NE(shown, std::string::npos) << "the first chip reached the service\n" << r.Out;
    EXPECT_LT(ready, shown);
    EXPECT_NE(r.Out.find("status: FAST: 1 waiting since "), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("journal: <6>tarvenik-terminal "), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("journal: <4>FAST: the server does not confirm the event "), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("service: Cas: "), std::string::npos) << r.Out;
}

// A pace faster than a terminal sends is raised to its spacing, with a
// warning: keys 300 ms apart would join into one frame error, and the
// chosen absence would be lost.
TEST(CommandLine, TheSimulatorKeepsTheTerminalsSpacingOfFrames) {
    TempDir work(false);
    const ProcessResult r = SimulateAgainstARefusingServer(
        work, "absence\ndigits 12\nchip abcdefghijklmn\nwait 1000\nquit\n", {"--pace", "300"}, 30000);
    EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    EXPECT_EQ(r.Err, "tarvenik-terminal-sim: --pace 300: a terminal sends key and chip frames at least 1000 ms apart "
                     "(sooner, the service loses both to a frame error); pacing at 1000 ms\n");
    EXPECT_EQ(r.Out.find("Chyba terminalu"), std::string::npos) << r.Out;
    std::string queued;
    for (const std::string& name : ListFiles(work.Path()))
        if (name.ends_with(".dat")) queued += ReadFile(work / name);
    EXPECT_NE(queued.find("&typ=4&kod=12&typpr=-1&"), std::string::npos) << "the absence and its code: " << queued;
}

// Interactively too the lines are labelled, the journal's with its priority
// by name, never with the raw prefix.
TEST(CommandLine, TheInteractiveSimulatorLabelsItsLines) {
    TempDir dir(false);
    TempDir work(false);
    WriteFile(work / "terminal.cfg", "[Port]\n2\n[WWWserver]\n" + LoopbackServer::RefusingUrl("/t/") +
                                         "\n[HTTPhost]\nlocalhost\n[FAST]\n1\n");
    // Keys from a pipe that stays open for two seconds, then ends the session.
    const std::string command = "sleep 2 | '" + std::string(TARVENIK_SIM) + "' --link '" + (work / "ttyS1") + "' --workdir '" +
                                work.Path() + "' -- '" + TARVENIK_LOCAL_EXECUTABLE + "'";
    const ProcessResult r = RunProcess(std::vector<std::string>{"/bin/sh", "-c", command}, dir.Path(), 20000);
    EXPECT_NE(r.Out.find("journal info: tarvenik-terminal "), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("service: Obsluha terminalu spustena ..."), std::string::npos) << r.Out;
    EXPECT_EQ(r.Out.find("<6>"), std::string::npos) << r.Out;
}

}  // namespace
