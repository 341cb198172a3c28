// Settings, absence labels, the start of the process and the pass rhythm.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <cstring>
#include <map>
#include <thread>
#include <tuple>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/absence_labels.h"
#include "core/directory_watch.h"
#include "core/errors.h"
#include "core/settings.h"
#include "core/system_clock.h"
#include "core/files.h"
#include "core/text_lines.h"
#include "core/work_lock.h"
#include "support/process.h"
#include "support/world.h"

namespace {

// The value is compared only where valid is true; the refused rows carry 0 as a filler.
struct ConversionCase {
    std::string line;
    bool valid;
    int32_t value;
};

TEST(IntegerConversion, FollowsTheWholeLineRule) {
    // Blanks may lead but not follow, and a tab is no blank. The prefixes 0x, x and $ mean
    // hexadecimal and take no sign before them. Hexadecimal may fill all 32 bits, so 0xFFFFFFFF
    // comes out as -1, while a decimal must fit the signed range: 2147483647 passes and
    // 2147483648, one more, is refused.
    const ConversionCase cases[] = {
        {"3", true, 3},          {" 3", true, 3},          {"   42", true, 42},
        {"+7", true, 7},         {"-1", true, -1},         {"0x3", true, 3},
        {"0X1f", true, 31},      {"$ff", true, 255},       {"xA", true, 10},
        {"X10", true, 16},       {"007", true, 7},         {"2147483647", true, 2147483647},
        {"-2147483648", true, INT32_MIN},                  {"0xFFFFFFFF", true, -1},
        {"3 ", false, 0},        {"", false, 0},           {"   ", false, 0},
        {"a", false, 0},         {"+", false, 0},          {"$", false, 0},
        {"0x", false, 0},        {"-0x3", false, 0},       {"+$3", false, 0},
        {"2147483648", false, 0},{"-2147483649", false, 0},{"0x100000000", false, 0},
        {"\t3", false, 0},       {"3.0", false, 0},        {"1e3", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("line '" + c.line + "'");
        if (c.valid) {
            EXPECT_EQ(ConvertInteger(c.line), c.value);
        } else {
            // Caught by hand because the text of the error is checked too. ADD_FAILURE does not
            // leave the test, so one wrongly accepted line still lets the remaining rows run.
            try {
                ConvertInteger(c.line);
                ADD_FAILURE() << "accepted";
            } catch (const ConvertError& e) {
                // The line is expected as VisibleText shows it, so the row with the tab is
                // compared in its printable form and not with the raw byte.
                EXPECT_EQ(std::string(e.what()), "'" + VisibleText(c.line) + "' is not a valid integer value");
            }
        }
    }
}

TEST(Configuration, MissingFileIsWrittenWithTheDefaults) {
    // The bare file names in these tests need TempDir to make its directory the current one. The
    // tests that start a process pass false instead and name their files through the directory's
    // path.
    TempDir dir;
    Settings s;
    ReadConfiguration(s);
    EXPECT_EQ(ReadFile("terminal.cfg"),
              "[Port]  - Seriovy port 1-4  (1=COM1, 2=COM2 ...)\n"
              "2\n"
              "[WWWserver]   - webova adresa tarveniku\n"
              "http://localhost/tarvenikplus/\n"
              "[HTTPhost]  - napr. localhost nebo 127.0.0.1 - jak server kontaktuje sam sebe\n"
              "localhost\n"
              "[FAST]  - rezim FAST - terminal po ID neceka na zpracovani serverem 0/1\n"
              "0\n");
    // The same call that writes the file also fills the settings, so a first start needs no second
    // read.
    EXPECT_EQ(s.PortNumber, 2);
    EXPECT_EQ(s.ServerUrl, "http://localhost/tarvenikplus/");
    EXPECT_EQ(s.HttpHost, "localhost");
    EXPECT_EQ(s.FastMode, 0);
}

// The fields after the file's text are the expected settings. A line that the file does not have
// gives an empty string, or 0 for the mode.
struct ConfigCase {
    std::string name;
    std::string file;
    int32_t port;
    std::string url, host;
    int fast;
};

TEST(Configuration, ReadsValuesByPosition) {
    // Only the position counts: empty labels change nothing, and lines past the eighth are
    // ignored. The port goes through the integer conversion, so " 3" is 3 and "0x3" is 3, but the
    // mode is on only when its line is exactly "1": " 1" and "1 " both give 0. The address and the
    // host keep their blanks.
    const ConfigCase cases[] = {
        {"LF", "p\n3\nw\nhttp://a/\nh\nhost\nf\n1\n", 3, "http://a/", "host", 1},
        {"CR LF", "p\r\n3\r\nw\r\nhttp://a/\r\nh\r\nhost\r\nf\r\n1\r\n", 3, "http://a/", "host", 1},
        {"stray CR dropped", "p\n3\nw\nhttp://\ra/\nh\nhost\nf\n1", 3, "http://a/", "host", 1},
        {"space before 1", "p\n3\nw\nu\nh\nh\nf\n 1\n", 3, "u", "h", 0},
        {"space after 1", "p\n3\nw\nu\nh\nh\nf\n1 \n", 3, "u", "h", 0},
        {"blanks kept in values", "p\n 3\nw\n u \nh\n h\nf\n0\n", 3, " u ", " h", 0},
        {"hex port", "p\n0x3\n", 3, "", "", 0},
        {"two lines", "a\n4", 4, "", "", 0},
        {"labels emptied", "\n1\n\nu\n\nh\n\n1\n", 1, "u", "h", 1},
        {"more than eight lines", "p\n1\nw\nu\nh\nh\nf\n1\nextra\n9\n", 1, "u", "h", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteFile("terminal.cfg", c.file);
        Settings s;
        ReadConfiguration(s);
        EXPECT_EQ(s.PortNumber, c.port);
        EXPECT_EQ(s.ServerUrl, c.url);
        EXPECT_EQ(s.HttpHost, c.host);
        EXPECT_EQ(s.FastMode, c.fast);
        EXPECT_EQ(ReadFile("terminal.cfg"), c.file) << "an existing file is never rewritten";
    }
}

TEST(Configuration, BadPortLineAndUnreadableFileEndTheService) {
    TempDir dir;
    Settings s;
    // The file and the line are named, whoever reads the message.
    const std::pair<const char*, const char*> bad[] = {
        {"p\n3 \n", "'3 ' is not a valid integer value (terminal.cfg, line 2: port n is /dev/ttyS<n-1>, 1 the first)"},
        {"p\n", "'' is not a valid integer value (terminal.cfg, line 2: port n is /dev/ttyS<n-1>, 1 the first)"},  // no second line
        {"p\r\n0x\r\n", "'0x' is not a valid integer value (terminal.cfg, line 2: port n is /dev/ttyS<n-1>, 1 the first)"},
    };
    // One Settings object serves all the rows, since each of them must throw at its second line.
    for (auto [file, message] : bad) {
        WriteFile("terminal.cfg", file);
        try {
            ReadConfiguration(s);
            ADD_FAILURE() << "accepted: " << file;
        } catch (const ConvertError& e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
    // The last bad file still has the name, and mkdir fails on a name that is taken.
    std::remove("terminal.cfg");
    ASSERT_EQ(::mkdir("terminal.cfg", 0755), 0);
    EXPECT_THROW(ReadConfiguration(s), ConfigurationError) << "exists but is no file: a person must mend it";
}

// A settings file the service's user may not read, or a link to nothing,
// stays so until a person mends it: a configuration error (status 78)
// naming the full path, and the user.
TEST(Configuration, AnUnreadableFileOrALinkToNothingIsAConfigurationError) {
    TempDir dir;
    // The reader may be uid 65534, which must be able to pass through the directory. Otherwise the
    // refusal would come from the directory and not from the file under test.
    ASSERT_EQ(::chmod(".", 0755), 0);
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    const std::string here = cwd;
    const bool root = ::geteuid() == 0;
    // Root reads anything: the check runs as nobody then.
    const uid_t reader = root ? 65534 : ::geteuid();
    const passwd* pw = ::getpwuid(reader);
    // With a passwd entry the expected text is the name and the number, such as "nobody (uid
    // 65534)"; without one it is "uid 65534" alone.
    const std::string user = (pw ? std::string(pw->pw_name) + " (uid " : "uid ") + std::to_string(reader) + (pw ? ")" : "");
    for (const char* file : {"terminal.cfg", "popisabs.txt"}) {
        SCOPED_TRACE(file);
        // A good terminal.cfg comes first, so that in the popisabs.txt round ReadConfiguration
        // passes and the error comes from LoadAbsenceLabels. In the terminal.cfg round the next
        // write replaces it.
        WriteFile("terminal.cfg", "p\n2\nw\nhttp://localhost/t/\n");
        WriteFile(file, std::string(file) == "terminal.cfg" ? "p\n2\n" : "1\nDovol\n");
        ASSERT_EQ(::chmod(file, 0), 0);
        if (root) {
            // Only the effective user changes. The real one stays root, which is what lets the
            // test switch back below, before it removes the file and makes the link.
            ASSERT_EQ(::seteuid(reader), 0);
        }
        // Stays empty when nothing throws, so an accepted file fails the comparison below.
        std::string message;
        try {
            Settings settings;
            AbsenceLabels labels;
            ReadConfiguration(settings);
            LoadAbsenceLabels(labels);
        } catch (const ConfigurationError& e) {
            message = e.what();
        }
        if (root) {
            ASSERT_EQ(::seteuid(0), 0);
        }
        EXPECT_EQ(message, here + "/" + file + ": Permission denied: the service runs as user " + user + ", who may not read it");
        std::remove(file);
        // Opening a link to nothing fails just as a missing file does, and a missing terminal.cfg
        // is answered by writing the defaults, a missing popisabs.txt by plain numbers. The error
        // expected here keeps a broken link apart from both.
        ASSERT_EQ(::symlink("/nonexistent/terminal.cfg", file), 0);
        try {
            Settings settings;
            AbsenceLabels labels;
            ReadConfiguration(settings);
            LoadAbsenceLabels(labels);
            ADD_FAILURE() << "a link to nothing accepted";
        } catch (const ConfigurationError& e) {
            EXPECT_EQ(std::string(e.what()), here + "/" + file + ": a link to \"/nonexistent/terminal.cfg\", which does not exist");
        }
        std::remove(file);
    }
}

// The holder of a working directory's lock is named from the kernel's
// table, and where that is hidden (the unit's ProcSubset=pid), from the
// descriptors of the processes in sight; a waiter's line is no holder.
TEST(WorkLock, TheHolderIsNamedFromTheKernel) {
    TempDir dir;
    struct stat st;
    ASSERT_EQ(::stat(".", &st), 0);
    DirectoryLockHolder holder(".");
    const pid_t child = holder.Pid;
    // Without the lock in the child's hands the lookups below would have nobody to find, so the
    // test stops here.
    ASSERT_TRUE(holder.Locked);
    EXPECT_EQ(FlockHolder(st.st_dev, st.st_ino), child) << "from /proc/locks";
    // A table path that does not exist forces the second way, the search through the descriptors
    // of processes.
    EXPECT_EQ(FlockHolder(st.st_dev, st.st_ino, "/nonexistent"), child) << "from the holder's descriptors";
    SystemClock clock;
    EXPECT_THROW(WorkLock(clock, NoOperator(), ".", 0), DirectoryInUse);
    holder.End();
    EXPECT_NO_THROW(WorkLock(clock, NoOperator(), ".", 0)) << "let go when its holder ends";
    char device[32];
    // The table writes a file as major:minor:inode, the device numbers in hexadecimal with at
    // least two digits and the inode in decimal. Device 8, 1 gives "08:01:".
    std::snprintf(device, sizeof device, "%02x:%02x:", major(st.st_dev), minor(st.st_dev));
    // Three lines for the same file, of which one counts: 11 holds a POSIX lock, which is another
    // kind, 22 holds the flock, and 33, marked "->", is still waiting for it.
    WriteFile("locks", "1: POSIX  ADVISORY  WRITE 11 " + std::string(device) + std::to_string(st.st_ino) + " 0 EOF\n" +
                           "2: FLOCK  ADVISORY  WRITE 22 " + device + std::to_string(st.st_ino) + " 0 EOF\n" +
                           "2: -> FLOCK  ADVISORY  WRITE 33 " + device + std::to_string(st.st_ino) + " 0 EOF\n");
    EXPECT_EQ(FlockHolder(st.st_dev, st.st_ino, "locks"), 22);
    // Some file systems show another device in the table than stat gives:
    // the one flock of that inode is taken then, but never before one that
    // names this very file, and two of them name nobody.
    const std::string inode = std::to_string(st.st_ino);
    // A holder of 0 means that nobody is named. In the second row the foreign device stands first,
    // so taking the first match would give 55 instead of 66. The last row adds a digit to the
    // inode, 123 becoming 1231 for instance, so a comparison of the beginning alone would wrongly
    // name 88.
    const struct {
        const char* what;
        std::string table;
        long holder;
    } others[] = {
        {"the one of that inode, shown with another device", "3: FLOCK  ADVISORY  WRITE 44 ff:ff:" + inode + " 0 EOF\n", 44},
        {"this file's own before another device's",
         "3: FLOCK  ADVISORY  WRITE 55 ff:ff:" + inode + " 0 EOF\n4: FLOCK  ADVISORY  WRITE 66 " + device + inode + " 0 EOF\n",
         66},
        {"two of that inode on other devices",
         "3: FLOCK  ADVISORY  WRITE 55 ff:ff:" + inode + " 0 EOF\n4: FLOCK  ADVISORY  WRITE 77 fe:01:" + inode + " 0 EOF\n", 0},
        {"another inode", "3: FLOCK  ADVISORY  WRITE 88 " + std::string(device) + inode + "1 0 EOF\n", 0},
    };
    for (const auto& c : others) {
        WriteFile("locks", c.table);
        EXPECT_EQ(FlockHolder(st.st_dev, st.st_ino, "locks"), c.holder) << c.what;
    }
}

// Only the entries that differ from the defaults are listed in changed; the test expects every
// other one to be its own number as text.
struct LabelCase {
    std::string name;
    std::string file;
    std::map<int, std::string> changed;
};

TEST(AbsenceLabels, DefaultsThenPairsOfTheFile) {
    // An index outside 1 to 20 is skipped together with its label line: after "0", the line "nula"
    // is not tried as an index, which would be a conversion error. A last index with no line after
    // it, the 7 here, gets an empty label.
    const LabelCase cases[] = {
        {"twelve characters cut to eight", "3\nDovolena dlouha\n", {{3, "Dovolena"}}},
        {"later pair wins", "3\nprvni\n3\ndruha\n", {{3, "druha"}}},
        {"indexes out of range skipped", "0\nnula\n21\nx\n-1\ny\n", {}},
        {"ends after an index line", "5\nNemoc\n7", {{5, "Nemoc"}, {7, ""}}},
        {"empty file", "", {}},
        {"CR LF and hex index", "0x4\r\nLekar\r\n", {{4, "Lekar"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteFile("popisabs.txt", c.file);
        AbsenceLabels labels;
        LoadAbsenceLabels(labels);
        // An empty file counts as loaded too; it is only the missing file that leaves this at 0.
        EXPECT_EQ(labels.LabelsLoaded, 1);
        for (int i = 1; i <= 20; ++i) {
            auto it = c.changed.find(i);
            EXPECT_EQ(labels.Entry[i], it == c.changed.end() ? std::to_string(i) : it->second) << "entry " << i;
        }
    }
}

TEST(AbsenceLabels, WithoutTheFileNotLoaded) {
    TempDir dir;
    AbsenceLabels labels;
    LoadAbsenceLabels(labels);
    EXPECT_EQ(labels.LabelsLoaded, 0);
    EXPECT_EQ(labels.Entry[1], "1");
    EXPECT_EQ(labels.Entry[20], "20");
}

TEST(AbsenceLabels, AnEmptyIndexLineIsAConversionError) {
    TempDir dir;
    // The third line exists and is empty, and it stands where an index is due. The end of the file
    // there would simply end the list, so one blank line too many at the end is enough to stop the
    // start.
    WriteFile("popisabs.txt", "3\nNemoc\n\n");
    AbsenceLabels labels;
    try {
        LoadAbsenceLabels(labels);
        FAIL() << "accepted";
    } catch (const ConvertError& e) {
        EXPECT_STREQ(e.what(), "'' is not a valid integer value (popisabs.txt, line 3)");
    }
}

// terminal.cfg and popisabs.txt are read only as regular files, and only up
// to a bound: anything else put there ends the start at once with an error
// that names the file, never a hang (a FIFO) or an endless read (/dev/zero).
TEST(SettingsFiles, OnlyRegularFilesOfBoundedSizeAreRead) {
    // Make puts the thing under the given name and returns 0 when that worked. Reason is what the
    // error must say after the file's name.
    struct Kind {
        const char* What;
        std::function<int(const std::string&)> Make;
        const char* Reason;
    } kinds[] = {
        {"a link to /dev/zero", [](const std::string& p) { return ::symlink("/dev/zero", p.c_str()); },
         "not a regular file"},
        {"a FIFO", [](const std::string& p) { return ::mkfifo(p.c_str(), 0644); }, "not a regular file"},
        {"a link to a FIFO",
         [](const std::string& p) { return ::mkfifo("fifo", 0644) | ::symlink("fifo", p.c_str()); },
         "not a regular file"},
        {"a socket",
         [](const std::string& p) {
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             // The address starts as zeros and the copy stops one byte short of the field, so the
             // path stays terminated even when it is cut.
             p.copy(address.sun_path, sizeof address.sun_path - 1);
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             const int result = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
             ::close(fd);
             // Closing the descriptor does not remove the name that bind made, so the socket is
             // still there for the reader.
             return result;
         },
         "not a regular file"},
        {"a directory", [](const std::string& p) { return ::mkdir(p.c_str(), 0755); }, "not a regular file"},
        {"a file past the bound",
         [](const std::string& p) {
             // The content is valid and truncate then stretches the file to one byte past the
             // bound, so its size alone can be the reason for the refusal. The added part is a
             // hole, with no data written.
             WriteFile(p, "[Port]\n2\n");
             return ::truncate(p.c_str(), static_cast<off_t>(MaxSettingsFileBytes) + 1);
         },
         "larger than 1024 KiB"},
    };
    const std::pair<const char*, std::function<void()>> files[] = {
        {"terminal.cfg",
         [] {
             Settings s;
             ReadConfiguration(s);
         }},
        {"popisabs.txt",
         [] {
             AbsenceLabels l;
             LoadAbsenceLabels(l);
         }},
    };
    for (const auto& [file, read] : files) {
        for (const Kind& k : kinds) {
            SCOPED_TRACE(std::string(file) + " as " + k.What);
            TempDir dir;
            // In the terminal.cfg round the unlink that follows takes this file away again to free
            // the name. In the popisabs.txt round there is nothing to unlink, and its result is
            // not looked at.
            WriteFile("terminal.cfg", DefaultConfiguration());
            ::unlink(file);
            ASSERT_EQ(k.Make(file), 0) << std::strerror(errno);
            std::promise<std::string> result;
            // The read runs on a thread of its own so that a blocked one shows as a missed limit
            // of five seconds instead of stopping the whole test. Both an ordinary return and a
            // caught exception set the result, so the get after the join has an answer waiting.
            std::thread reading([&, read = read] {
                try {
                    read();
                    result.set_value("read");
                } catch (const ConfigurationError& e) {
                    result.set_value(e.what());
                } catch (const std::exception& e) {
                    result.set_value(std::string("other error: ") + e.what());
                }
            });
            // The thread may have finished by now; the promise keeps the result until the future
            // asks for it.
            std::future<std::string> answer = result.get_future();
            const bool ended = answer.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
            // A reader blocked on the FIFO is let go by opening its other end.
            if (!ended) ::close(::open(file, O_WRONLY | O_NONBLOCK));
            // The thread uses the promise by reference, so it must end before this round's
            // variables go.
            reading.join();
            EXPECT_TRUE(ended) << "hung";
            EXPECT_EQ(answer.get(), std::string(file) + ": " + k.Reason);
        }
    }
}

// A wait of n seconds ends where the wall clock's second start+n begins,
// as a moment on the monotonic clock (here a different origin).
TEST(SessionState, StartWaitEndsAtTheStartOfSecondPlusN) {
    // The wait is cut to whole seconds of the wall clock, so it lasts more than n - 1 and at most
    // n seconds. From 09:04:57.999 with n = 5 it ends at 09:05:02.000, which is 4001 ms; from
    // 09:04:59.500 with n = 1 it ends at 09:05:00.000, after 500 ms.
    const std::tuple<const char*, int, int64_t> cases[] = {
        {"2024-05-06 09:04:57.000", 5, 5000}, {"2024-05-06 09:04:57.999", 5, 4001}, {"2024-05-06 09:04:55.300", 5, 4700},
        {"2024-05-06 09:04:59.500", 1, 500},  {"2024-05-06 09:04:10.040", 3, 2960}};
    for (auto [time, n, expected] : cases) {
        constexpr int64_t Week = 7 * 86400000LL;
        SimClock clock(ParseTime(time) + Week);
        clock.StepWall(-Week);  // the monotonic clock a week ahead of the wall clock
        SessionState st;
        StartWait(st, clock, n);
        // The week between the two clocks shows a mix-up: an end stored in wall time would give
        // 5000 - 604,800,000 for the first row instead of 5000.
        EXPECT_EQ(st.WaitUntilMs - clock.MonotonicMs(), expected) << time << " + " << n;
    }
}

TEST(SessionState, ResetEntryTouchesOnlyTheEntry) {
    SessionState st;
    // Each field gets a value other than the one a reset gives, so a field that was reset can be
    // told from one that was left alone.
    st.EventKind = 5;
    st.EventCode = 12;
    st.WorkType = 3;
    st.ChipId = "abcdefghijklmn";
    st.CardText = "mnklijghefcd";
    st.EntryMode = 2;
    st.AbsenceDate = "31.05.2024";
    st.DatePosition = 7;
    st.SubmitStage = 3;
    st.ClockMode = 2;
    st.WaitUntilMs = 17000;
    ResetEntry(st);
    EXPECT_EQ(st.EventKind, -1);
    EXPECT_EQ(st.EventCode, -1);
    EXPECT_EQ(st.WorkType, -1);
    EXPECT_EQ(st.ChipId, "");
    EXPECT_EQ(st.EntryMode, 1);
    // From here on the values must be those set above: a reset of the entry must not disturb a
    // submission stage, a running wait or the clock's mode.
    EXPECT_EQ(st.CardText, "mnklijghefcd");
    EXPECT_EQ(st.AbsenceDate, "31.05.2024");
    EXPECT_EQ(st.DatePosition, 7);
    EXPECT_EQ(st.SubmitStage, 3);
    EXPECT_EQ(st.ClockMode, 2);
    EXPECT_EQ(st.WaitUntilMs, 17000);
}

TEST(SimulatedTime, DatesAndWeekdays) {
    SimClock clock(ParseTime("2024-05-06 09:05:03.042"));
    ClockReading r = clock.Now();
    // Days count from 1 for Sunday, so Monday is 2.
    EXPECT_EQ(r.DayOfWeek, 2) << "Monday";
    EXPECT_EQ(r.Year, 2024);
    EXPECT_EQ(r.Month, 5);
    EXPECT_EQ(r.Day, 6);
    EXPECT_EQ(r.Hour, 9);
    EXPECT_EQ(r.Minute, 5);
    EXPECT_EQ(r.Second, 3);
    EXPECT_EQ(r.MSec, 42);
    EXPECT_EQ(SimClock(ParseTime("2024-05-05 12:00:00")).Now().DayOfWeek, 1) << "Sunday";
    clock.Set(ParseTime("2024-12-31 23:59:59.999"));
    // One millisecond carries through every field at once, from 23:59:59.999 on the last day of
    // 2024 to midnight in 2025.
    clock.Sleep(1);
    EXPECT_EQ(FormatTime(clock.Ms()), "00:00:00.000");
    EXPECT_EQ(clock.Now().Year, 2025);
}

TEST(ServicePasses, EachPassIsFollowedBy200msOfSleep) {
    World w;
    w.ConfigureOnline();
    w.StartService();
    w.RunFor(1000);
    // The chip's pass is held for three seconds by the server request.
    w.server.DelayMs = 3000;
    w.PresentChip("abcdefghijklmn");
    w.RunPasses(3);  // marker found, hold, collection and request
    ASSERT_EQ(w.server.Requests.size(), 1u);
    // The request is recorded when it is made, and the server's delay comes on top of that; the
    // sum is the moment the held pass gets its answer.
    const int64_t heldPassEnd = w.server.Requests[0].At + 3000;
    // A fixed beat of 200 ms would owe about 15 passes after the 3000 ms hold and run them without
    // a pause. The 205 ms measured here are one ordinary pause and poll.
    EXPECT_EQ(w.clock.Ms() - heldPassEnd, 200 + 5)
        << "the pause follows the held pass, with the next pass's poll in the same wait; nothing is caught up";
    const int64_t before = w.clock.Ms();
    w.RunPasses(1);
    EXPECT_EQ(w.clock.Ms() - before, 200 + 5) << "an idle pass: the pause and one 5 ms poll";
}

// The pause is one wait on the port: an idle pass costs one wake-up, and
// input that comes during the pause is found by the next pass, as after a
// plain sleep.
TEST(ServicePasses, ThePauseCoversTheNextPassPoll) {
    World w;
    w.ConfigureOnline();
    w.StartService();
    w.RunFor(6000);
    const int64_t start = w.clock.Ms();
    // The input comes 50 ms into the pause. The remaining 150 ms are still slept, so the pass
    // takes 200 ms, without the 5 ms poll that an idle one adds.
    w.terminal.Deliver(start + 50, "Z");
    w.RunPasses(1);
    EXPECT_EQ(w.clock.Ms() - start, 200) << "input early in the pause: the rest of 200 ms is slept";
    // The input is waiting but not yet read: the marker belongs to the next pass, which sets the
    // count.
    EXPECT_EQ(w.State().RxHoldCount, 0);
    w.RunPasses(1);
    EXPECT_EQ(w.State().RxHoldCount, 3) << "the next pass finds the marker at once";
}

TEST(ServicePasses, ProbeFailureStillStartsThePasses) {
    World w;
    w.ConfigureOnline();
    // Must be set before the start, since the probe of the line is part of it.
    w.terminal.Writable = false;
    w.StartService();
    EXPECT_FALSE(w.service->queue.Sending.has_value());
    EXPECT_TRUE(w.terminal.Frames.empty()) << "no banner";
    EXPECT_EQ(w.State().ClockMode, 0);
    EXPECT_EQ(w.State().EventKind, -1);
    EXPECT_EQ(w.State().EntryMode, 1);
    // Seventy seconds hold at least one change of the minute, so a running clock would have had
    // something new to draw.
    w.RunFor(70000);
    EXPECT_TRUE(w.terminal.Frames.empty()) << "the clock does not start by itself";
    w.Press(Key::Cancel);
    w.RunFor(6000);
    EXPECT_EQ(w.Display(), World::Lines("Po 6.5.2024", "Cas: 9:06")) << "a cancel arms the clock";
}

// What makes an idle FAST pass list the directory again.
TEST(DirectoryWatch, ReportsEntriesThatCome) {
    TempDir dir;
    DirectoryWatch watch;
    EXPECT_TRUE(watch.Changed(0)) << "the first look always lists";
    EXPECT_FALSE(watch.Changed(0));
    // Creating and writing the file may be several events; one look takes them all and answers
    // once, which is why the next one says no.
    WriteFile("1.dat", "?karta=a\n");
    EXPECT_TRUE(watch.Changed(0)) << "created and written";
    EXPECT_FALSE(watch.Changed(0));
    ASSERT_EQ(::mkdir("sub", 0755), 0);
    // Written before the look, so that look can only owe its yes to the new subdirectory, and the
    // no after it shows that this file left nothing to tell.
    WriteFile("sub/2.dat", "x");
    EXPECT_TRUE(watch.Changed(0)) << "the subdirectory's creation";
    EXPECT_FALSE(watch.Changed(0)) << "what happens inside a subdirectory is not the queue's";
    // The move starts in a place that is not watched, so its arrival here is all there is to
    // notice.
    ASSERT_EQ(::rename("sub/2.dat", "2.dat"), 0);
    EXPECT_TRUE(watch.Changed(0)) << "moved in";
    ASSERT_EQ(::unlink("1.dat"), 0);
    EXPECT_TRUE(watch.Changed(0)) << "removed";
    EXPECT_FALSE(watch.Changed(0));
}

// A pause that watched the descriptor and saw nothing spares the next
// look its read; a name that comes after that pause is still told.
TEST(DirectoryWatch, NothingCameSparesOneReadAndLosesNoNews) {
    TempDir dir;
    DirectoryWatch watch;
    EXPECT_EQ(watch.Descriptor(), -1) << "no watch before the first look";
    // There is no watch yet, so this must not spare anything: the first look still has to list
    // what was there before.
    watch.NothingCame();
    EXPECT_TRUE(watch.Changed(0)) << "the first look sets the watch up";
    ASSERT_GE(watch.Descriptor(), 0);
    // It spares exactly one look. The file written next is passed over by the first look, which
    // does not read, and told by the second, so the news comes one look late but is not lost.
    watch.NothingCame();
    WriteFile("1.dat", "?karta=a\n");
    EXPECT_FALSE(watch.Changed(0)) << "the pause saw nothing: no read";
    EXPECT_TRUE(watch.Changed(0)) << "the name that came since";
    EXPECT_FALSE(watch.Changed(0));
}

TEST(DirectoryWatch, WithoutAWatchEveryLookLists) {
    auto dir = std::make_unique<TempDir>();
    DirectoryWatch watch;
    EXPECT_TRUE(watch.Changed(0));
    const std::string path = dir->Path();
    // The watched directory goes away: the watch ends, and every look lists.
    ASSERT_EQ(::chdir("/"), 0);
    // Works only because the test has put nothing into the directory; rmdir refuses one that has
    // entries.
    ASSERT_EQ(::rmdir(path.c_str()), 0);
    // Asked twice on purpose: with a living watch the second look would say no.
    EXPECT_TRUE(watch.Changed(0));
    EXPECT_TRUE(watch.Changed(0));
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);  // for the TempDir to remove
}

// The whole process, with the device and lock in its working directory. A
// missing device is waited for (the whole wait in simulated time is in
// operator_report_test.cpp).
TEST(Process, EmptyDirectoryGetsDefaultsThenThePortIsOpened) {
    TempDir dir(false);
    // With no terminal.cfg the default port 2 applies, which is ttyS1 here. The service does not
    // end by itself while it waits, so the run is stopped at 1500 ms and the exit status is -1.
    ProcessResult r = RunProcess(TARVENIK_LOCAL_EXECUTABLE, dir.Path(), 1500);
    EXPECT_EQ(r.Out, "\nObsluha terminalu spustena ...\n");
    EXPECT_EQ(r.ExitCode, -1) << "waits for its device";
    // Without a journal the wait is told as a plain line naming the device.
    EXPECT_EQ(r.Err, "the terminal's device is missing (Communication error 2: SynaSer error: 2 (ttyS1: No such file or "
                     "directory)): waiting for it, asked every 10 s\n");
    // The first 51 characters are the port's label line, 49 with its line end, and the value 2
    // with its own.
    EXPECT_EQ(ReadFile(dir / "terminal.cfg").substr(0, 51), "[Port]  - Seriovy port 1-4  (1=COM1, 2=COM2 ...)\n2\n");
    EXPECT_FALSE(EntryExists(dir / "LCK..ttyS1")) << "the lock goes again when the open fails";
}

// What a person runs into by hand: the value shown escaped and cut, the
// exit status of a configuration error, and no start line before it.
TEST(Process, AConfigurationErrorEndsWithItsOwnStatus) {
    // The expected text is only a beginning, because libcurl's own words follow in some rows. The
    // first row gives its length, 10, since a zero byte would otherwise end the literal. A million
    // digits stay below the bound of 1,048,576 bytes, so that line is read and shown cut to 40;
    // three million are refused for the size. Only the last row writes popisabs.txt.
    const struct {
        std::string config, err, labels = "";
    } cases[] = {
        {std::string("[Port]\n2\0\n", 10), "ConvertError: '2\\x00' is not a valid integer value (terminal.cfg, line 2: port n is /dev/ttyS<n-1>, 1 the first)\n"},
        {"[Port]\n\x1b[2J3\n", "ConvertError: '\\x1B[2J3' is not a valid integer value (terminal.cfg, line 2: port n is /dev/ttyS<n-1>, 1 the first)\n"},
        {"[Port]\n" + std::string(1000000, '7') + "x\n",
         "ConvertError: '" + std::string(40, '7') + "...' is not a valid integer value (terminal.cfg, line 2: port n is /dev/ttyS<n-1>, 1 the first)\n"},
        {"[Port]\n" + std::string(3000000, '7') + "x\n", "ConfigurationError: terminal.cfg: larger than 1024 KiB\n"},
        {"[Port]\n2\n[WWWserver]\nhttp://local host/t/\n[HTTPhost]\nlocalhost\n[FAST]\n1\n",
         "ConfigurationError: terminal.cfg, line 4: libcurl refuses the server address \"http://local host/t/\": "},
        {"[Port]\n2\n[WWWserver]\nhttp://[::1/t/\n[HTTPhost]\nlocalhost\n[FAST]\n1\n",
         "ConfigurationError: terminal.cfg, line 4: libcurl refuses the server address \"http://[::1/t/\": "},
        {"[Port]\n2\n[WWWserver]\nhttp:///\n[HTTPhost]\nlocalhost\n[FAST]\n1\n",
         "ConfigurationError: terminal.cfg, line 4: the server address \"http:///\" names no host: write it after \"http://\"\n"},
        {"[Port]\n2\n[WWWserver]\nhttp://localhost/t/\n[HTTPhost]\nmy host\n[FAST]\n1\n",
         "ConfigurationError: terminal.cfg, line 6: libcurl refuses the address with HTTPhost \"my host\": "},
        {"[Port]\n2\n[WWWserver]\nhttp://localhost/tarvenikplus\n[HTTPhost]\nlocalhost\n[FAST]\n1\n",
         "ConfigurationError: terminal.cfg, line 4: the server address \"http://localhost/tarvenikplus\" does not end in "
         "\"/\": zapiszterm.php is appended to it\n"},
        {"[Port]\n2\n[WWWserver]\nhttp://localhost/t/\n[HTTPhost]\nlocalhost\n[FAST]\n1\n",
         "ConvertError: '' is not a valid integer value (popisabs.txt, line 3)\n", "1\nDovol\n\n"},
    };
    for (const auto& c : cases) {
        TempDir dir(false);
        WriteFile(dir / "terminal.cfg", c.config);
        if (!c.labels.empty()) WriteFile(dir / "popisabs.txt", c.labels);
        ProcessResult r = RunProcess(TARVENIK_LOCAL_EXECUTABLE, dir.Path(), 10000);
        SCOPED_TRACE(c.err);
        EXPECT_EQ(r.Err.substr(0, c.err.size()), c.err);
        // A value of a million characters must not reach the message whole.
        EXPECT_LT(r.Err.size(), 400u);
        EXPECT_EQ(r.ExitCode, 78);
        EXPECT_EQ(r.Out, "") << "the service never said that it started";
        EXPECT_FALSE(EntryExists(dir / "LCK..ttyS1")) << "nor touched the port";
    }
}

TEST(Process, BadPortLineEndsBeforeThePortIsTouched) {
    TempDir dir(false);
    WriteFile(dir / "terminal.cfg", "[Port]\n3 \n");
    ProcessResult r = RunProcess(TARVENIK_LOCAL_EXECUTABLE, dir.Path(), 10000);
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err, "ConvertError: '3 ' is not a valid integer value (terminal.cfg, line 2: port n is /dev/ttyS<n-1>, 1 the first)\n");
    EXPECT_EQ(r.ExitCode, 78);
    // The line means port 3, whose device would be ttyS2, so this is the lock file that an early
    // open would have left.
    EXPECT_FALSE(EntryExists(dir / "LCK..ttyS2"));
}

// Something that is no terminal where the device should be stays until a
// person mends it: the service waits for it as for a missing device (no
// restarts every few seconds), with a line that says what is there.
TEST(Process, SomethingThatIsNoTerminalWhereTheDeviceShouldBeIsWaitedFor) {
    // Two error numbers come up because the check fails at two places: a directory cannot be
    // opened for writing at all, which is 21, while the others open and then refuse the terminal
    // calls, which is 25.
    const struct {
        const char* what;
        std::function<void(const std::string&)> make;
        std::string line;
    } cases[] = {
        {"a regular file", [](const std::string& p) { WriteFile(p, ""); },
         "the terminal's device ttyS1 is no terminal: a regular file is there (Communication error 25: SynaSer error: 25 "
         "(ttyS1: Inappropriate ioctl for device)): waiting for it, asked every 10 s\n"},
        {"a directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); },
         "the terminal's device ttyS1 is no terminal: a directory is there (Communication error 21: SynaSer error: 21 "
         "(ttyS1: Is a directory)): waiting for it, asked every 10 s\n"},
        {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
         "the terminal's device ttyS1 is no terminal: a FIFO is there (Communication error 25: SynaSer error: 25 "
         "(ttyS1: Inappropriate ioctl for device)): waiting for it, asked every 10 s\n"},
        {"/dev/null", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/null", p.c_str()), 0); },
         "the terminal's device ttyS1 is no terminal: a character device that is no terminal is there (Communication "
         "error 25: SynaSer error: 25 (ttyS1: Inappropriate ioctl for device)): waiting for it, asked every 10 s\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir(false);
        c.make(dir / "ttyS1");
        const ProcessResult r = RunProcess(TARVENIK_LOCAL_EXECUTABLE, dir.Path(), 1500);
        EXPECT_EQ(r.ExitCode, -1) << "waits";
        EXPECT_EQ(r.Err, c.line);
    }
}

TEST(Process, PortZeroIsAWrongParameter) {
    TempDir dir(false);
    // Zero is a valid integer, so the conversion lets it through and the refusal comes from the
    // connection, as a communication error. It still names the line of the file and ends with 78,
    // since asking again cannot help.
    WriteFile(dir / "terminal.cfg", "[Port]\n0\n[WWWserver]\nhttp://localhost/tarvenikplus/\n");
    ProcessResult r = RunProcess(TARVENIK_LOCAL_EXECUTABLE, dir.Path(), 10000);
    EXPECT_EQ(r.Err, "CommunicationError: Communication error 9993: Wrong paramter at call (terminal.cfg, line 2: port n is "
                     "/dev/ttyS<n-1>, 1 the first)\n");
    EXPECT_EQ(r.ExitCode, 78) << "a configuration error";
}

TEST(Process, UnwritableStandardOutputIsAnInputOutputError) {
    TempDir dir(false);
    // Writes to /dev/full fail with "No space left on device". The last command of the shell is
    // the echo, so the shell itself ends with 0 and the service's own status is read from
    // code.txt.
    const std::string command = std::string("cd ") + dir.Path() + " && " + TARVENIK_LOCAL_EXECUTABLE +
                                " >/dev/full 2>err.txt; echo $? > code.txt";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(ReadFile(dir / "code.txt"), "1\n");
    EXPECT_EQ(ReadFile(dir / "err.txt"), "InOutError: standard output: No space left on device\n");
    // The settings come before the start line; the terminal after it.
    EXPECT_TRUE(EntryExists(dir / "terminal.cfg"));
    EXPECT_FALSE(EntryExists(dir / "LCK..ttyS1")) << "ends at the start line, before the terminal";
}

}  // namespace

namespace {

TEST(Process, BrokenPipeOnStandardOutputIsAnInputOutputError) {
    TempDir dir(false);
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    ::close(pipeEnds[0]);  // nobody reads: the first line meets a broken pipe
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipeEnds[1], 1);
        int err = ::open((dir / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(err, 2);
        // The child leaves by _exit, so it does not go on as a second copy of the test program.
        // Both 126 and 127 differ from the expected 1, so a failed preparation is not taken for
        // the service's answer.
        if (::chdir(dir.Path().c_str()) != 0) ::_exit(126);
        ::execl(TARVENIK_LOCAL_EXECUTABLE, TARVENIK_LOCAL_EXECUTABLE, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipeEnds[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // With the default handling of SIGPIPE the first write would kill the process. A normal exit
    // shows that the write came back with an error which the service could report.
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(ReadFile(dir / "err.txt"), "InOutError: standard output: Broken pipe\n");
}

}  // namespace
