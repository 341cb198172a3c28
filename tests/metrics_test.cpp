// The metrics textfile in simulated time: its text in the exposition
// format, its figures through an outage and a recovery, at most one write
// a second and none without a change, a directory that refuses it told once.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <regex>
#include <sys/stat.h>

#include "core/files.h"
#include "core/service.h"
#include "report/event_words.h"
#include "support/process.h"
#include "report/metrics.h"
#include "support/world.h"

namespace {

using Texts = std::vector<std::string>;

// The samples of a textfile, "name{labels}" -> value; every sample's family
// has its HELP and TYPE lines before it, else the sample is named "bad: ...".
std::map<std::string, long long> Samples(const std::string& text) {
    // Integers only: a value with a fraction or an exponent does not match and comes out as "bad:
    // ...", as does an empty line.
    static const std::regex sample(R"(^(tarvenik_terminal_[a-z_]+)(\{[^}]*\}) (-?\d+)$)");
    static const std::regex head(R"(^# (HELP|TYPE) (tarvenik_terminal_[a-z_]+) .+$)");
    std::map<std::string, long long> samples;
    std::map<std::string, int> heads;
    size_t start = 0;
    while (start < text.size()) {
        // Without a final newline end is npos; the length then runs past the text, substr takes
        // what is left, and start moves to the end to stop the loop.
        const size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        std::smatch m;
        // Counts a family's HELP and TYPE lines together. A sample is accepted at a count of
        // exactly 2, so the three sends_total samples share one pair of heads.
        if (std::regex_match(line, m, head)) ++heads[m[2]];
        else if (std::regex_match(line, m, sample) && heads[m[1]] == 2) samples[m[1].str() + m[2].str()] = std::stoll(m[3]);
        else samples["bad: " + line] = 0;
    }
    return samples;
}

// Seconds since the epoch of a local reading "2024-05-07 07:58:12".
long long Epoch(const std::string& when) {
    tm t{};
    strptime(when.c_str(), "%Y-%m-%d %H:%M:%S", &t);
    // Lets mktime find out whether summer time applies. The 0 left by the initialiser would claim
    // winter time and put a May reading an hour off in a zone that has summer time.
    t.tm_isdst = -1;
    return static_cast<long long>(std::mktime(&t));
}

TEST(MetricsText, EveryFigureInTheFormatWithTheInstanceLabelled) {
    // The seven counts differ from one another, so two figures written under each other's names
    // would show.
    MetricsFigures f;
    f.Waiting = 7;
    f.FailedFiles = 5;
    f.HeldAside = 1;
    f.HeldInMemory = 2;
    f.OldestWaiting = ParseTime("2024-05-07 07:58:12");
    f.Confirmed = 40;
    f.Refused = 3;
    f.Failed = 12;
    f.Trouble = true;
    f.TroubleSince = ParseTime("2024-05-07 08:00:01");
    // The fraction shows that a time is cut to the second, not rounded: 07:59:59.900 is expected
    // as 07:59:59, not 08:00:00.
    f.LastConfirmed = ParseTime("2024-05-07 07:59:59.900");
    f.DeviceAnswers = true;
    const std::string l = "{instance=\"hall\"";
    // Compared as a whole map, so a missing sample, an extra one or a "bad: ..." line fails the
    // test.
    const std::map<std::string, long long> want{
        {"tarvenik_terminal_events_waiting" + l + "}", 7},
        {"tarvenik_terminal_events_failed" + l + "}", 5},
        {"tarvenik_terminal_events_held_aside" + l + "}", 1},
        {"tarvenik_terminal_events_held_in_memory" + l + "}", 2},
        {"tarvenik_terminal_oldest_waiting_event_timestamp_seconds" + l + "}", Epoch("2024-05-07 07:58:12")},
        {"tarvenik_terminal_sends_total" + l + ",outcome=\"confirmed\"}", 40},
        {"tarvenik_terminal_sends_total" + l + ",outcome=\"refused\"}", 3},
        {"tarvenik_terminal_sends_total" + l + ",outcome=\"failed\"}", 12},
        {"tarvenik_terminal_server_trouble" + l + "}", 1},
        {"tarvenik_terminal_server_trouble_since_timestamp_seconds" + l + "}", Epoch("2024-05-07 08:00:01")},
        {"tarvenik_terminal_last_confirmation_timestamp_seconds" + l + "}", Epoch("2024-05-07 07:59:59")},
        {"tarvenik_terminal_device_answers" + l + "}", 1},
    };
    const std::string text = MetricsText(f, "hall");
    EXPECT_EQ(Samples(text), want) << text;
    // Samples accepts any words after TYPE, so the kinds are checked in the text itself.
    EXPECT_NE(text.find("# TYPE tarvenik_terminal_sends_total counter\n"), std::string::npos);
    EXPECT_NE(text.find("# TYPE tarvenik_terminal_events_waiting gauge\n"), std::string::npos);

    // No time that there is none of: no trouble, no confirmation, nothing waits.
    const std::map<std::string, long long> quiet = Samples(MetricsText(MetricsFigures{}, "hall"));
    // Of the 12 samples above the 3 timestamps are left out and 9 remain; counts of zero are still
    // written.
    EXPECT_EQ(quiet.size(), want.size() - 3);
    for (const auto& [name, value] : quiet) EXPECT_EQ(name.find("timestamp"), std::string::npos) << name;
}

TEST(MetricsText, AnInstanceOfAnyBytesIsOneVisibleLabel) {
    // Two layers of escaping: a byte that is not to appear raw becomes visible text such as \x0A,
    // and the format then doubles that backslash. The quote needs the format's own \" and nothing
    // more. So the newline ends up as \\x0A in the file, and the label stays on one line.
    const std::string text = MetricsText(MetricsFigures{}, "a\"b\\c\nd\xff");
    EXPECT_NE(text.find("tarvenik_terminal_events_waiting{instance=\"a\\\"b\\\\x5Cc\\\\x0Ad\\\\xFF\"} 0\n"), std::string::npos)
        << text;
    EXPECT_EQ(Samples(text).count("tarvenik_terminal_events_waiting{instance=\"a\\\"b\\\\x5Cc\\\\x0Ad\\\\xFF\"}"), 1u);
}

TEST(MetricsSetUp, TheInstanceIsTheRuntimeDirectorysName) {
    struct Case {
        const char* directory;
        const char* runtime;
        std::string wantDirectory, wantFile;
    };
    // The rows cover a trailing slash dropped from either path, the first entry taken from a
    // colon-separated list, and an unset or empty runtime directory, which gives a file name
    // without an instance. A null or empty metrics directory gives "", which leaves the export
    // off, while the instance is still set.
    for (const Case& c : std::vector<Case>{
             {"/var/lib/prometheus/node-exporter", "/run/tarvenik-terminal/hall", "/var/lib/prometheus/node-exporter",
              "tarvenik-terminal-hall.prom"},
             {"/var/lib/prometheus/node-exporter/", "/run/tarvenik-terminal/hall/", "/var/lib/prometheus/node-exporter",
              "tarvenik-terminal-hall.prom"},
             {"/m", "/run/tarvenik-terminal/gate:/run/other", "/m", "tarvenik-terminal-gate.prom"},
             {"/m", nullptr, "/m", "tarvenik-terminal.prom"},
             {"/m", "", "/m", "tarvenik-terminal.prom"},
             {nullptr, "/run/tarvenik-terminal/hall", "", "tarvenik-terminal-hall.prom"},
             {"", nullptr, "", "tarvenik-terminal.prom"},
         }) {
        MetricsExport m;
        SetUpMetrics(m, c.directory, c.runtime);
        EXPECT_EQ(m.Directory, c.wantDirectory) << (c.directory ? c.directory : "(unset)");
        EXPECT_EQ(MetricsFileName(m.Instance), c.wantFile) << (c.runtime ? c.runtime : "(unset)");
    }
}

// Runs the service in simulated time and reads its textfile back from the disk. The path is fixed
// under "exported", which the fixture does not create: a test that makes the directory first sees
// writes, one that does not sees the refusal.
class Metrics : public ::testing::Test {
protected:
    void StartFast(const std::string& directory) {
        w.ConfigureFast();
        // Set directly, past SetUpMetrics and the environment, and before StartService, so that
        // the first write already goes to the test's directory.
        w.service->metrics.Directory = directory;
        w.service->metrics.Instance = "hall";
        w.StartService();
        w.service->queue.Rhythm.EveryPass = true;
        // The empty answer counts as a failed send. The flag is read at each request, so a test
        // can end the outage in the middle of a run.
        w.server.Answer = [this](const std::string&) { return confirm ? std::string("--OK--\n") : std::string(); };
    }
    std::map<std::string, long long> Figures() { return Samples(ReadFile(file)); }
    long long Figure(const std::string& name, const std::string& more = "") {
        const auto figures = Figures();
        const auto f = figures.find("tarvenik_terminal_" + name + "{instance=\"hall\"" + more + "}");
        return f == figures.end() ? -1 : f->second;
    }
    // Passes for ms; how many of them left a new file (each is removed once seen).
    int WritesWithin(int64_t ms) {
        // Removing the file first keeps an earlier write from being counted. Afterwards it stays
        // missing until the service next writes, so let a figure change before calling Figure
        // again.
        int writes = 0;
        ::unlink(file.c_str());
        const int64_t until = w.clock.Ms() + ms;
        while (w.clock.Ms() < until) {
            // One pass at a time, because two writes between looks would count as one.
            w.RunPasses(1);
            if (EntryExists(file)) ++writes;
            ::unlink(file.c_str());
        }
        return writes;
    }

    // The expected times below are counted from this start: two seconds of running put the first
    // chip at 07:58:12.
    World w{"2024-05-07 07:58:10"};
    bool confirm = false;
    // Initialised from w.dir, so it must stay declared after w.
    const std::string file = w.dir / "exported/tarvenik-terminal-hall.prom";
};

TEST_F(Metrics, FiguresThroughAnOutageAndItsRecovery) {
    ASSERT_EQ(::mkdir((w.dir / "exported").c_str(), 0755), 0);
    // This umask would take the read right for others from a newly created file; the mode check at
    // the end shows that the textfile has it all the same.
    const mode_t umask = ::umask(027);  // the unit's
    StartFast(w.dir / "exported");
    w.RunFor(1000);
    EXPECT_EQ(Figure("events_waiting"), 0);
    EXPECT_EQ(Figure("device_answers"), 0) << "nothing heard yet";
    EXPECT_EQ(Figure("oldest_waiting_event_timestamp_seconds"), -1);
    EXPECT_EQ(Figure("last_confirmation_timestamp_seconds"), -1);

    w.RunFor(1000);
    for (int i = 0; i < 3; ++i) {
        // Three different chips a second apart, at 07:58:12, :13 and :14.
        w.PresentChip(std::string(14, static_cast<char>('a' + i)));
        w.RunFor(1000);
    }
    w.RunFor(60000);
    EXPECT_EQ(Figure("events_waiting"), 3);
    EXPECT_EQ(Figure("events_failed"), 1) << "a server in trouble is asked with the oldest only";
    // Holds the figure against the disk: five entries less the one counted as failed leaves four.
    EXPECT_EQ(ListFiles(".").size() - Figure("events_failed"), 4u) << "terminal.cfg, 2 plain files, the exported directory";
    EXPECT_EQ(Figure("device_answers"), 1);
    EXPECT_EQ(Figure("oldest_waiting_event_timestamp_seconds"), Epoch("2024-05-07 07:58:12"));
    EXPECT_EQ(Figure("server_trouble"), 1);
    EXPECT_EQ(Figure("server_trouble_since_timestamp_seconds"), Epoch("2024-05-07 07:58:12"));
    // A loose lower bound: at about five passes a second, a minute brings some 300.
    EXPECT_GT(Figure("sends_total", ",outcome=\"failed\""), 100) << "one a pass";

    confirm = true;
    w.RunFor(2000);
    EXPECT_EQ(Figure("events_waiting"), 0);
    EXPECT_EQ(Figure("events_failed"), 0);
    EXPECT_EQ(Figure("oldest_waiting_event_timestamp_seconds"), -1);
    EXPECT_EQ(Figure("sends_total", ",outcome=\"confirmed\""), 3);
    EXPECT_EQ(Figure("server_trouble"), 1) << "over after a quiet minute, as the journal tells it";
    // Kept to show below that the counter stands still through the quiet minute, and does not go
    // back to zero when the trouble ends. Prometheus would take a fall for a restart.
    const long long failed = Figure("sends_total", ",outcome=\"failed\"");
    EXPECT_EQ(failed, static_cast<long long>(w.service->report.Totals.Failed));
    const long long confirmedAt = Figure("last_confirmation_timestamp_seconds");
    // 1 + 1 + 3 + 60 seconds of running since 07:58:10 make 07:59:15, when the server starts to
    // confirm.
    EXPECT_GE(confirmedAt, Epoch("2024-05-07 07:59:15"));
    EXPECT_LE(confirmedAt, Epoch("2024-05-07 07:59:16"));
    // With the 2 s above, this puts more than a minute between the last failure and the next
    // check.
    w.RunFor(60000);
    EXPECT_EQ(Figure("server_trouble"), 0);
    EXPECT_EQ(Figure("server_trouble_since_timestamp_seconds"), -1);
    EXPECT_EQ(Figure("sends_total", ",outcome=\"failed\""), failed);
    EXPECT_EQ(ListFiles(w.dir / "exported"), Texts{"tarvenik-terminal-hall.prom"}) << "no temporary file left";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions with the set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "readable by the exporter's user, whatever the umask";
    ::umask(umask);
}

TEST_F(Metrics, AtMostOneWriteASecondAndNoneWithoutAChange) {
    ASSERT_EQ(::mkdir((w.dir / "exported").c_str(), 0755), 0);
    StartFast(w.dir / "exported");
    w.PresentChip("abcdefghijklmn");
    w.RunFor(1000);
    // Every pass fails a send: the counters move five times a second.
    const int writes = WritesWithin(10000);
    // One write a second makes 10 in 10 s, give or take one for where the window falls. A write at
    // each pass would make about 50.
    EXPECT_GE(writes, 9);
    EXPECT_LE(writes, 11);
    confirm = true;
    // Longer than the quiet minute, so the end of the trouble, the last change, is written before
    // the next window opens. It also brings back the file that WritesWithin removed.
    w.RunFor(65000);
    EXPECT_EQ(Figure("server_trouble"), 0) << "over a quiet minute later";
    EXPECT_EQ(WritesWithin(30000), 0) << "nothing changed: the file stays as it is";
    w.PresentChip("bcdefghijklmno");
    const int changes = WritesWithin(3000);
    EXPECT_GE(changes, 1) << "the queued event and its confirmation";
    // The two changes may share a write or fall into separate seconds, hence one or two.
    EXPECT_LE(changes, 2);
}

TEST_F(Metrics, AnEventHeldAsideByTheQueueToolLeavesTheWaitingForTheHeldAside) {
    ASSERT_EQ(::mkdir((w.dir / "exported").c_str(), 0755), 0);
    StartFast(w.dir / "exported");
    w.PresentChip("abcdefghijklmn");
    w.RunFor(5000);
    EXPECT_EQ(Figure("events_waiting"), 1);
    EXPECT_EQ(Figure("events_failed"), 1);
    EXPECT_EQ(Figure("events_held_aside"), 0);
    const std::string& url = w.server.Requests.front().Url;
    TempDir outside(false);
    // The id comes from the queued line, while the address sent has "&terfast=1" after it, so that
    // is cut off first. The tool runs in a directory of its own to keep its output files out of
    // the queue's.
    const ProcessResult held = RunProcess(
        std::vector<std::string>{TARVENIK_QUEUE, "--directory", w.dir.Path(), "hold", EventId(url.substr(0, url.rfind("&terfast=1")))},
        outside.Path(), 10000);
    ASSERT_EQ(held.ExitCode, 0) << held.Err;
    // The tool changes the directory from another process; the service needs a few passes to
    // notice and up to a second to write.
    w.RunFor(2000);
    EXPECT_EQ(Figure("events_held_aside"), 1);
    EXPECT_EQ(Figure("events_waiting"), 0);
    EXPECT_EQ(Figure("events_failed"), 0) << "counted again when the other figures moved";
}

TEST_F(Metrics, ADirectoryThatRefusesTheFileIsToldOnceAndAgainWhenItTakesIt) {
    confirm = true;
    // The directory is deliberately not made yet, so opening the file in it fails with "No such
    // file or directory".
    StartFast(w.dir / "exported");
    w.RunFor(5000);
    const std::string why = "<4>metrics: " + file + " cannot be written: No such file or directory; tried again each "
                            "second, and told when it is written again";
    // Five seconds hold several attempts, yet one notice is expected. The prefixes are syslog
    // priorities: <4> is a warning, <5> a notice.
    EXPECT_EQ(w.notices.Only("<4>metrics"), Texts{why});
    ASSERT_EQ(::mkdir((w.dir / "exported").c_str(), 0755), 0);
    // A little over the one-second retry interval, so an attempt is sure to fall within it.
    w.RunFor(1200);
    EXPECT_EQ(w.notices.Only("<5>metrics"), Texts{"<5>metrics: " + file + " is written again"});
    EXPECT_EQ(Figure("events_waiting"), 0) << "written although no figure changed";
    w.RunFor(5000);
    EXPECT_EQ(w.notices.Only("<4>metrics").size(), 1u);
    EXPECT_EQ(w.notices.Only("<5>metrics").size(), 1u);

    // Gone again: a change is a new refusal, told once more.
    ASSERT_EQ(::unlink(file.c_str()), 0);
    ASSERT_EQ(::rmdir((w.dir / "exported").c_str()), 0);
    w.RunFor(5000);
    EXPECT_EQ(w.notices.Only("<4>metrics").size(), 1u) << "no figure changed: nothing written, nothing to tell";
    // Queueing and confirming this event moves the figures, which brings the write that is
    // refused.
    w.PresentChip("abcdefghijklmn");
    w.RunFor(5000);
    // The parentheses keep the preprocessor from splitting the macro's arguments at the comma
    // inside the braces.
    EXPECT_EQ(w.notices.Only("<4>metrics"), (Texts{why, why}));
}

TEST_F(Metrics, OffWithoutADirectory) {
    StartFast("");
    w.PresentChip("abcdefghijklmn");
    w.RunFor(3000);
    EXPECT_EQ(w.notices.Only("<4>metrics"), Texts{});
    EXPECT_FALSE(w.service->metrics.HaveWritten);
    // Looks for the suffix in any name, so a textfile left in the working directory under another
    // instance would be found too.
    for (const std::string& name : ListFiles(w.dir.Path())) EXPECT_EQ(name.find(".prom"), std::string::npos) << name;
}

}  // namespace
