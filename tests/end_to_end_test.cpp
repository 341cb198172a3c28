// The real service in real time: its start-up and cycle, the termios port on
// a pseudo-terminal, the libcurl client against a loopback server.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <regex>
#include <unistd.h>

#include "core/files.h"
#include "loopback_server.h"
#include "support/process.h"
#include "pty.h"
#include "support/temp_dir.h"
#include "support/world.h"

namespace {

// The bar stands between the display's two lines and the spaces before it are padding, so "Ut
// 7.5.2024   |Cas: 9:10   " matches. Day, month and hour may have one digit, minutes must have
// two.
const std::regex ClockDisplay(R"((Ne|Po|Ut|St|Ct|Pa|So) \d{1,2}\.\d{1,2}\.\d{4} *\|Cas: \d{1,2}:\d\d *)");

// Each test writes the configuration first and then starts the service as a child process in dir.
// From there it acts only from outside: frames go in through the pseudo-terminal, and the display,
// the server's requests and the directory show the result.
class EndToEnd : public ::testing::Test {
protected:
    EndToEnd() : dir(false) {
        // Port 2 in the configuration is ttyS1 here, so this link leads the service to the
        // pseudo-terminal. A constructor cannot use ASSERT macros, hence the throw.
        if (::symlink(pty.SlavePath().c_str(), (dir / "ttyS1").c_str()) != 0) throw std::runtime_error("symlink");
    }
    void Configure(const std::string& fast) {
        WriteFile(dir / "terminal.cfg", "[Port]\n2\n[WWWserver]\n" + server.Url("/tarvenikplus/") +
                                            "\n[HTTPhost]\nlocalhost\n[FAST]\n" + fast + "\n");
    }
    std::vector<std::string> QueueFiles() {
        std::vector<std::string> names;
        // Failed events, named err*.dat, count too; send.tmp does not, so callers look for it
        // separately.
        for (const auto& n : ListFiles(dir.Path()))
            if (n.size() > 4 && n.substr(n.size() - 4) == ".dat") names.push_back(n);
        return names;
    }

    // Whether done() comes true within 30 s, looked at every 20 ms.
    static bool Eventually(const std::function<bool()>& done) {
        for (int looks = 0; looks < 1500; ++looks) {
            if (done()) return true;
            ::usleep(20000);
        }
        // One last look, since the loop ends with a sleep.
        return done();
    }

    PtyPair pty;
    TempDir dir;
    std::atomic<int> requests{0};
    // Set before the service starts, because the server's handler reads it without a lock.
    int failFirst = 0;
    // Declared after the counters its handler uses, so it is destroyed before them.
    LoopbackServer server{[this](const std::string& request) -> std::optional<std::string> {
        ++requests;
        // With failFirst = 1, request 1 gets "try later" (1 <= 1) and request 2 gets "--OK--".
        if (request.find("&terfast=1") != std::string::npos)
            return LoopbackServer::Reply(200, requests <= failFirst ? "try later\n" : "--OK--\n");
        return LoopbackServer::Reply(200, "<pre>\nObdobi: 05/2024\nFond: 168:00 hod\nRozdil+/-: +2:30\nCelkem\n</pre>\n");
    }};
};

TEST_F(EndToEnd, OneEventOnline) {
    Configure("0");
    ChildProcess service(TARVENIK_LOCAL_EXECUTABLE, dir.Path());
    EXPECT_EQ(pty.ReadDisplay(5000), World::Lines("Tarvenik Plus", "Kamil Tvorek"));
    EXPECT_TRUE(std::regex_match(pty.ReadDisplay(7000), ClockDisplay)) << "the clock after the banner";

    pty.Write(KeyFrame(0x0A));
    std::string shown = pty.ReadDisplay(3000);
    if (std::regex_match(shown, ClockDisplay)) shown = pty.ReadDisplay(3000);  // a minute began meanwhile
    EXPECT_EQ(shown, World::Lines("Prichod", ""));
    pty.Write(ChipFrame("abcdefghijklmn"));
    EXPECT_EQ(pty.ReadDisplay(3000), World::Lines("Posilam data,", "cekejte ..."));
    EXPECT_EQ(pty.ReadDisplay(3000), World::Lines("Fond: 168:00", "Balanc: +2:30"));
    // ibutton is karta in pairs, last pair first, without the leading "ab": mn kl ij gh ef cd.
    EXPECT_EQ(server.Targets(), std::vector<std::string>{
                                    "/tarvenikplus/zapiszterm.php?karta=abcdefghijklmn&ibutton=mnklijghefcd&typ=1&kod=-1&typpr=-1"});
    EXPECT_TRUE(std::regex_match(service.Out(), std::regex("\nObsluha terminalu spustena ...\nCas: \\d\\d:\\d\\d:\\d\\d  Cip: mnklijghefcd\n")))
        << service.Out();
    EXPECT_TRUE(std::regex_match(pty.ReadDisplay(7000), ClockDisplay)) << "the clock again";
    // The lock file is there because the service still runs; an online event leaves no queue file.
    EXPECT_EQ(ListFiles(dir.Path()), (std::vector<std::string>{".stderr", ".stdout", "LCK..ttyS1", "terminal.cfg", "ttyS1"}));
    EXPECT_EQ(service.Wait(0), -1) << "still running";
}

TEST_F(EndToEnd, OneEventInFastModeThroughAFailedSend) {
    failFirst = 1;
    Configure("1");
    ChildProcess service(TARVENIK_LOCAL_EXECUTABLE, dir.Path());
    EXPECT_EQ(pty.ReadDisplay(5000), World::Lines("Tarvenik Plus", "Kamil Tvorek"));
    pty.Write(ChipFrame("abcdefghijklmn"));
    EXPECT_EQ(pty.ReadDisplay(3000), World::Lines("Posilam data,", "cekejte ..."));
    // Bounds on what each step needs, for a loaded machine.
    ASSERT_TRUE(Eventually([&] { return server.Targets().size() >= 2; }));
    std::vector<std::string> sent = server.Targets();
    ASSERT_GE(sent.size(), 2u) << "failed once, then sent again";
    // No key came before the chip, so typ is -1.
    EXPECT_TRUE(std::regex_match(sent[0], std::regex("/tarvenikplus/zapiszterm.php\\?karta=abcdefghijklmn&ibutton=mnklijghefcd"
                                                     "&termcas=\\d\\d:\\d\\d:\\d\\d&termdatum=\\d{4}-\\d\\d-\\d\\d"
                                                     "&typ=-1&kod=-1&typpr=-1&terfast=1")))
        << sent[0];
    // Equal down to termcas: the retry carries the time of the event, not of the send.
    EXPECT_EQ(sent[1], sent[0]) << "the same event";
    EXPECT_TRUE(Eventually([&] { return QueueFiles().empty() && !EntryExists(dir / "send.tmp"); }))
        << "confirmed, and gone from the disk";
    EXPECT_TRUE(std::regex_match(pty.ReadDisplay(3000), ClockDisplay)) << "the clock at the next second";
    // By now the clock is back, so a confirmed event sent once more would show as a third request.
    EXPECT_EQ(server.Targets().size(), 2u);
}

}  // namespace
