// Measures the real service: idle CPU and memory, system calls per idle pass,
// chip-to-request latency, FAST backlog drain, and the in-process cost of a
// queue directory scan and of the reply display. Prints each figure with its goal.
//   build/bench/tarvenik-bench [--idle-seconds N] [--strace-seconds N]
//   build/bench/tarvenik-bench --idle-only | --fast-only | --drain-only | --in-process-only | --held-only
//   build/bench/tarvenik-bench --wear DIR DEVICE SECONDS   (bench/outage-wear sets it up)
//   build/bench/tarvenik-bench --outage-cpu [SECONDS [EXECUTABLE]]
//   build/bench/tarvenik-bench --idle-compare EXECUTABLE   (idle FAST, another build beside this one)
//   build/bench/tarvenik-bench --idle-side-by-side EXECUTABLE [SECONDS [INSTANCES]]
//                              (idle online, then FAST, of both builds and the one-wait floor at once; two rounds)
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/runtime_store.h"
#include "loopback_server.h"
#include "server/fast_queue.h"
#include "server/held_events.h"
#include "server/queue_files.h"
#include "server/queue_order.h"
#include "server/server_reply.h"
#include "support/process.h"
#include "pty.h"
#include "support/temp_dir.h"
#include "support/world.h"

namespace {

// Everything written so far on the directory's file system, on its device:
// the written-sector counts before and after a window then hold only it.
void SyncFileSystem(const std::string& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::syncfs(fd);
    ::close(fd);
}


using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Time a process has spent on a processor, in seconds, as the scheduler
// counts it (exact, where utime and stime are sampled at clock ticks).
double RunSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    long long ns = 0;
    in >> ns;
    return static_cast<double>(ns) / 1e9;
}

// utime + stime of a process, in seconds.
double CpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> f; ++i) {
        if (i == 14) utime = std::stol(f);
        if (i == 15) {
            stime = std::stol(f);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A field of /proc/PID/status in KiB (VmHWM, VmRSS).
long StatusKiB(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// A tmpfs of its own on a directory (as root), while it lives.
struct TmpfsMount {
    explicit TmpfsMount(const std::string& path, bool wanted)
        : path(path), mounted(wanted && ::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=256m") == 0) {}
    ~TmpfsMount() {
        if (mounted) ::umount2(path.c_str(), MNT_DETACH);
    }
    std::string path;
    bool mounted;
};

struct Rig {
    explicit Rig(bool fast, LoopbackServer& server, bool tmpfs = false) : dir(false), mount(dir.Path(), tmpfs) {
        if (::symlink(pty.SlavePath().c_str(), (dir / "ttyS1").c_str()) != 0) std::perror("symlink");
        WriteFile(dir / "terminal.cfg", "[Port]\n2\n[WWWserver]\n" + server.Url("/tarvenikplus/") +
                                            "\n[HTTPhost]\nlocalhost\n[FAST]\n" + (fast ? "1" : "0") + "\n");
    }
    void Start(const std::string& executable = TARVENIK_LOCAL_EXECUTABLE) {
        service = std::make_unique<ChildProcess>(executable, dir.Path());
        pty.ReadDisplay(5000);  // the banner
    }
    PtyPair pty;
    TempDir dir;
    TmpfsMount mount;
    std::unique_ptr<ChildProcess> service;
};

// label names a build other than this one's (executable), measured alike.
void Idle(bool fast, int seconds, int straceSeconds, int instances,
          const std::string& executable = TARVENIK_LOCAL_EXECUTABLE, const char* label = "") {
    LoopbackServer server([](const std::string&) { return LoopbackServer::Reply(200, "--OK--\n"); });
    std::vector<std::unique_ptr<Rig>> rigs;
    for (int i = 0; i < instances; ++i) {
        rigs.push_back(std::make_unique<Rig>(fast, server));
        rigs.back()->Start(executable);
    }
    ::sleep(2);
    double cpu0 = 0, run0 = 0, cpu = 0, run = 0;
    for (auto& r : rigs) {
        cpu0 += CpuSeconds(r->service->Pid());
        run0 += RunSeconds(r->service->Pid());
    }
    ::sleep(static_cast<unsigned>(seconds));
    for (auto& r : rigs) {
        cpu += CpuSeconds(r->service->Pid());
        run += RunSeconds(r->service->Pid());
    }
    const pid_t pid = rigs[0]->service->Pid();
    std::printf("idle %-6s%s: %.3f CPU-seconds per hour each on the processor (%.1f by utime+stime ticks; %d instances "
                "over %d s), peak RSS %ld KiB, RSS %ld KiB\n",
                fast ? "FAST" : "online", label, (run - run0) / instances / seconds * 3600,
                (cpu - cpu0) / instances / seconds * 3600, instances, seconds, StatusKiB(pid, "VmHWM"),
                StatusKiB(pid, "VmRSS"));
    Rig& rig = *rigs[0];
    if (straceSeconds <= 0) return;
    const std::string out = rig.dir / "strace.txt";
    pid_t tracer = ::fork();
    if (tracer == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execlp("strace", "strace", "-c", "-o", out.c_str(), "-p", std::to_string(pid).c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::sleep(static_cast<unsigned>(straceSeconds));
    ::kill(tracer, SIGINT);
    int status = 0;
    ::waitpid(tracer, &status, 0);
    std::ifstream in(out);
    if (!in) {
        std::printf("idle %-6s%s: strace not available\n", fast ? "FAST" : "online", label);
        return;
    }
    std::string line, calls;
    long total = 0, sleeps = 0;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::vector<std::string> w{std::istream_iterator<std::string>(f), {}};
        if (w.size() < 4 || !std::isdigit(static_cast<unsigned char>(w[0][0]))) continue;
        // columns: % time, seconds, usecs/call, calls, [errors], syscall
        const std::string name = w.back();
        const long count = std::stol(w[3]);
        if (name == "total") {
            total = count;
            continue;
        }
        // One wait ends each idle pass: the pause's poll of the port.
        if (name == "poll" || name == "ppoll") sleeps += count;
        calls += " " + name + "=" + w[3];
    }
    std::printf("idle %-6s%s: %.2f system calls per pass (%ld calls in %ld passes over %d s:%s; goal at most 3)\n",
                fast ? "FAST" : "online", label, sleeps ? static_cast<double>(total) / sleeps : 0.0, total, sleeps,
                straceSeconds, calls.c_str());
}

// What the machine charges for an idle rhythm alone, in processes that do
// nothing else, measured beside the service in the same run: the old one of
// a 5 ms poll and a 200 ms sleep (two wake-ups a pass), a plain 200 ms sleep
// loop (one wake-up), and one 205 ms wait on the line (the service's rhythm).
enum class Rhythm { PollThenSleep, Sleep, OneWait, OneWaitWithLibraries };

void IdleFloor(Rhythm rhythm, int seconds, int instances) {
    std::vector<pid_t> children;
    for (int i = 0; i < instances; ++i) {
        pid_t child = ::fork();
        if (child == 0 && rhythm == Rhythm::OneWaitWithLibraries) {
            ::execl(TARVENIK_FLOOR, TARVENIK_FLOOR, "wait-on-line", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (child == 0) {
            PtyPair pty;
            int line = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY);
            for (;;) {
                pollfd p{line, POLLIN, 0};
                if (rhythm == Rhythm::OneWait) {
                    ::poll(&p, 1, 205);
                    continue;
                }
                if (rhythm == Rhythm::PollThenSleep) ::poll(&p, 1, 5);
                timespec pause{0, 200000000};
                ::nanosleep(&pause, nullptr);
            }
        }
        children.push_back(child);
    }
    ::sleep(1);
    double run0 = 0, run = 0;
    for (pid_t c : children) run0 += RunSeconds(c);
    ::sleep(static_cast<unsigned>(seconds));
    for (pid_t c : children) run += RunSeconds(c);
    for (pid_t c : children) {
        ::kill(c, SIGKILL);
        ::waitpid(c, nullptr, 0);
    }
    std::printf("idle floor : %.3f CPU-seconds per hour each for a bare loop of %s (%d instances over %d s)\n",
                (run - run0) / instances / seconds * 3600,
                rhythm == Rhythm::PollThenSleep ? "a 5 ms poll and a 200 ms sleep"
                : rhythm == Rhythm::Sleep       ? "a plain 200 ms sleep"
                : rhythm == Rhythm::OneWait     ? "one 205 ms poll of the line"
                                                : "one 205 ms poll of the line, libcurl loaded and initialised",
                instances, seconds);
}

// The idle pass of this build and of another one, and the one-wait floor
// with libcurl, all running in the same window, so that whatever else the
// machine does weighs on each alike. Printed as CPU-seconds per hour each
// and as times the floor.
void IdleBeside(bool fast, int seconds, int instances, const std::string& other) {
    LoopbackServer server([](const std::string&) { return LoopbackServer::Reply(200, "--OK--\n"); });
    std::vector<std::unique_ptr<Rig>> mine, theirs;
    std::vector<pid_t> floors;
    for (int i = 0; i < instances; ++i) {
        theirs.push_back(std::make_unique<Rig>(fast, server));
        theirs.back()->Start(other);
        mine.push_back(std::make_unique<Rig>(fast, server));
        mine.back()->Start();
        const pid_t child = ::fork();
        if (child == 0) {
            ::execl(TARVENIK_FLOOR, TARVENIK_FLOOR, "wait-on-line", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        floors.push_back(child);
    }
    ::sleep(2);
    auto total = [&](auto pids) {
        double sum = 0;
        for (pid_t p : pids) sum += RunSeconds(p);
        return sum;
    };
    auto pidsOf = [](const std::vector<std::unique_ptr<Rig>>& rigs) {
        std::vector<pid_t> pids;
        for (const auto& r : rigs) pids.push_back(r->service->Pid());
        return pids;
    };
    const double mine0 = total(pidsOf(mine)), theirs0 = total(pidsOf(theirs)), floor0 = total(floors);
    ::sleep(static_cast<unsigned>(seconds));
    const double perHour = 3600.0 / instances / seconds;
    const double m = (total(pidsOf(mine)) - mine0) * perHour, t = (total(pidsOf(theirs)) - theirs0) * perHour,
                 f = (total(floors) - floor0) * perHour;
    for (pid_t c : floors) {
        ::kill(c, SIGKILL);
        ::waitpid(c, nullptr, 0);
    }
    std::printf("idle %-6s side by side (%d instances each over %d s): this build %.3f CPU-s/hour (%.2f x floor), "
                "the other build %.3f (%.2f x floor), floor %.3f; this/other %.2f\n",
                fast ? "FAST" : "online", instances, seconds, m, m / f, t, t / f, f, m / t);
}

void Latency(int trials) {
    std::mutex m;
    std::vector<Clock::time_point> arrivals;
    LoopbackServer server([&](const std::string&) {
        std::lock_guard<std::mutex> lock(m);
        arrivals.push_back(Clock::now());
        return LoopbackServer::Reply(200, "<pre>\nObdobi\nFond: 1\nRozdil+: 2\nCelkem\n</pre>\n");
    });
    Rig rig(false, server);
    rig.Start();
    std::mt19937 random(1);
    std::vector<double> ms;
    for (int t = 0; t < trials; ++t) {
        ::usleep(static_cast<useconds_t>(800000 + random() % 400000));
        const std::string frame = ChipFrame("abcdefghijklmn");
        rig.pty.Write(frame);
        const auto sent = Clock::now();
        for (int i = 0; i < 3000; ++i) {
            {
                std::lock_guard<std::mutex> lock(m);
                if (arrivals.size() > static_cast<size_t>(t)) break;
            }
            ::usleep(1000);
        }
        std::lock_guard<std::mutex> lock(m);
        if (arrivals.size() > static_cast<size_t>(t)) ms.push_back(Seconds(arrivals[t] - sent) * 1000);
    }
    if (ms.empty()) std::printf("chip to request: no request came; service said: %s %s\n", rig.service->Out().c_str(), rig.service->Err().c_str());
    std::sort(ms.begin(), ms.end());
    std::printf("chip to request: min %.0f ms, median %.0f ms, max %.0f ms over %zu chips "
                "(two passes plus 20 ms is about 430 ms)\n",
                ms.empty() ? 0 : ms.front(), Median(ms), ms.empty() ? 0 : ms.back(), ms.size());
}

// asStored: each file's line is the request URL, as the service stores it
// (taken by a rename alone); else an old address, rewritten at each take.
void Drain(int files, int seconds, bool asStored) {
    std::mutex m;
    int sent = 0;
    LoopbackServer server([&](const std::string&) {
        std::lock_guard<std::mutex> lock(m);
        ++sent;
        return LoopbackServer::Reply(200, "--OK--\n");
    });
    Rig rig(true, server);
    const std::string address = asStored ? server.Url("/tarvenikplus/") : "http://x/";
    for (int i = 0; i < files; ++i)
        WriteFile(rig.dir / ("b" + std::to_string(i) + ".dat"), address + "zapiszterm.php?karta=" + std::to_string(i) + "\n");
    rig.Start();
    const auto start = Clock::now();
    int before;
    {
        std::lock_guard<std::mutex> lock(m);
        before = sent;
    }
    ::sleep(static_cast<unsigned>(seconds));
    std::lock_guard<std::mutex> lock(m);
    const double rate = (sent - before) / Seconds(Clock::now() - start);
    std::printf("FAST drain, %s: %.2f events per second with a %d-file backlog, %.1f %% of one per 205 ms pass "
                "(%.2f; goal at least 98 %%)\n",
                asStored ? "lines as stored" : "lines of an old address, rewritten", rate, files,
                rate / (1000.0 / 205) * 100, 1000.0 / 205);
}

// CPU of the service through a server outage with files failed files
// waiting, against a server that answers at once without "--OK--": every
// pass sends one, which fails and is set aside under a new failed name.
// Per hour of outage, from /proc/<pid>/schedstat over seconds after the
// start; executable lets an earlier build be measured the same way.
double OutageCpu(int files, int seconds, const std::string& executable, bool tmpfs) {
    std::mutex m;
    int tries = 0;
    LoopbackServer server([&](const std::string&) {
        std::lock_guard<std::mutex> lock(m);
        ++tries;
        return LoopbackServer::Reply(200, "refused\n");
    });
    Rig rig(true, server, tmpfs);
    if (tmpfs && !rig.mount.mounted) {
        std::printf("outage CPU: no tmpfs of its own (needs root)\n");
        return 0;
    }
    for (int i = 0; i < files; ++i)
        WriteFile(rig.dir / ("err" + std::to_string(i) + ".dat"),
                  server.Url("/tarvenikplus/") + "zapiszterm.php?karta=" + std::to_string(i) + "\n");
    rig.Start(executable);
    ::sleep(3);  // its start, the first listing among them, is not the outage
    const double run0 = RunSeconds(rig.service->Pid());
    int before;
    {
        std::lock_guard<std::mutex> lock(m);
        before = tries;
    }
    ::sleep(static_cast<unsigned>(seconds));
    const double cpu = (RunSeconds(rig.service->Pid()) - run0) / seconds * 3600;
    std::lock_guard<std::mutex> lock(m);
    std::printf("outage CPU, %d failed file%s on %s: %.1f CPU-seconds per hour (%d tries in %d s, one per %.0f ms)\n",
                files, files == 1 ? "" : "s", tmpfs ? "tmpfs" : "the working disk", cpu, tries - before, seconds,
                seconds * 1000.0 / std::max(tries - before, 1));
    return cpu;
}

void OutageCpuRatio(int seconds, const std::string& executable, bool tmpfs) {
    const double one = OutageCpu(1, seconds, executable, tmpfs);
    if (one <= 0) return;
    const double many = OutageCpu(10000, seconds, executable, tmpfs);
    std::printf("outage CPU, 10,000 failed files against one on %s: %.2f times (goal at most 1.5)\n",
                tmpfs ? "tmpfs" : "the working disk", many / one);
}

// Key frame written to its prompt read back, FAST mode, with the queue idle
// or with a send that waits for a server that never answers.
void KeyResponse(bool stalled, int trials) {
    std::atomic<bool> stop{false};
    LoopbackServer server([&](const std::string&) -> std::optional<std::string> {
        while (stalled && !stop) ::usleep(2000);
        return LoopbackServer::Reply(200, "--OK--\n");
    });
    Rig rig(true, server);
    if (stalled) WriteFile(rig.dir / "1.dat", "?karta=stalled\n");
    rig.Start();
    std::mt19937 random(2);
    std::vector<double> ms;
    for (int t = 0; t < trials; ++t) {
        ::usleep(static_cast<useconds_t>(500000 + random() % 400000));
        rig.pty.Write(KeyFrame(t % 2 ? 0x0A : 0x0F));
        const auto sent = Clock::now();
        if (rig.pty.ReadDisplay(5000).empty()) continue;
        ms.push_back(Seconds(Clock::now() - sent) * 1000);
        rig.pty.ReadDisplay(300);  // the cancel notice follows a pass later
    }
    std::sort(ms.begin(), ms.end());
    std::printf("key to prompt, FAST, %s: min %.0f ms, median %.0f ms, max %.0f ms over %zu keys\n",
                stalled ? "a send stalled" : "queue idle", ms.empty() ? 0 : ms.front(), Median(ms),
                ms.empty() ? 0 : ms.back(), ms.size());
    stop = true;
}

// One queued event as the chip's pass stores it: written whole under a
// temporary name, synced, renamed into place, the directory synced.
void QueueCost(int events) {
    World w;
    std::vector<double> ms;
    for (int i = 0; i < events; ++i) {
        const auto t = Clock::now();
        QueueEvent(*w.service, "http://localhost/tarvenikplus/zapiszterm.php?karta=abcdefghijklmn&ibutton=mnklijghefcd"
                               "&termcas=09:10:17&termdatum=2024-05-07&typ=1&kod=-1&typpr=-1");
        ms.push_back(Seconds(Clock::now() - t) * 1000);
        w.clock.Sleep(7);
    }
    std::sort(ms.begin(), ms.end());
    std::printf("one queued event: median %.2f ms, max %.2f ms over %d events (openat, write, fdatasync, close, "
                "renameat2, openat, fsync, close)\n",
                Median(ms), ms.back(), events);
}

// A stop with events held in memory: all of them written as queue files
// in one go, their names within a millisecond or two.
void HeldFlush(int events) {
    World w;
    for (int i = 0; i < events; ++i)
        w.service->held.Events.push_back({"http://localhost/tarvenikplus/zapiszterm.php?karta=" + std::to_string(i), "",
                                          ++w.service->held.Numbered});
    const int64_t waited = w.clock.Ms();
    const auto t = Clock::now();
    StoreOrNameHeldEvents(*w.service);
    std::printf("held events written at a stop: %d in %.2f s, %lld ms waited for the clock (%zu files)\n", events,
                Seconds(Clock::now() - t), static_cast<long long>(w.clock.Ms() - waited), ListFiles().size());
}

// Holding an event now costs its copy in the runtime directory: one small
// file written on tmpfs and named (and removed once the event is on the
// disk), no sync.
void HeldCopyCost(int events) {
    char pattern[] = "/dev/shm/tarvenik-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    const std::string runtime = pattern;
    const std::string line = "http://localhost/tarvenikplus/zapiszterm.php?karta=abcdefghijklmn&ibutton=mnklijghefcd"
                             "&termcas=09:10:17&termdatum=2024-05-07&typ=1&kod=-1&typpr=-1";
    std::vector<double> keep, drop;
    for (int i = 1; i <= events; ++i) {
        const auto t = Clock::now();
        KeepHeldEvent(runtime, static_cast<uint64_t>(i), line, "arrival");
        keep.push_back(Seconds(Clock::now() - t) * 1e6);
    }
    for (int i = 1; i <= events; ++i) {
        const auto t = Clock::now();
        DropKeptHeldEvent(runtime, static_cast<uint64_t>(i));
        drop.push_back(Seconds(Clock::now() - t) * 1e6);
    }
    ::rmdir(HeldFolderPath(runtime).c_str());
    ::rmdir(runtime.c_str());
    std::sort(keep.begin(), keep.end());
    std::printf("a held event's copy on tmpfs: median %.0f us, max %.0f us to keep (open, write, close, renameat2); "
                "median %.0f us to drop (unlink); over %d events\n",
                Median(keep), keep.back(), Median(drop), events);
}

// SIGTERM to exit with events held while the working directory is full and
// the journal takes nothing: kept, their copies in the runtime directory
// (counted in one line); else each one named, into the stalled journal.
void StopWithHeldEvents(int events, bool kept) {
    TempDir work(false), outside(false), runtime(false);
    if (::geteuid() != 0 || ::mount("tmpfs", work.Path().c_str(), "tmpfs", 0, "size=256k") != 0) {
        std::printf("stop with held events: skipped (needs root for a tmpfs)\n");
        return;
    }
    const std::string fifo = outside / "journal";
    int reader = -1;
    if (::mkfifo(fifo.c_str(), 0600) == 0) reader = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    const std::string block(4096, 'x');
    while (reader >= 0 && ::write(reader, block.data(), block.size()) > 0) {
    }
    struct stat st {};
    ::fstat(reader, &st);
    PtyPair pty;
    LoopbackServer server([](const std::string&) -> std::optional<std::string> { return LoopbackServer::Reply(200, "later\n"); });
    ::symlink(pty.SlavePath().c_str(), (work / "ttyS1").c_str());
    WriteFile(work / "terminal.cfg", "[Port]\n2\n[WWWserver]\n" + server.Url("/tarvenikplus/") + "\n[HTTPhost]\nlocalhost\n[FAST]\n1\n");
    // Not kept: the local build's own runtime directory, on the full disk.
    std::vector<std::string> env{"JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)};
    if (kept) env.push_back("RUNTIME_DIRECTORY=" + runtime.Path());
    double seconds = -1;
    int held = 0;
    {
        ChildProcess service({"/bin/sh", "-c", "cd \"$1\" && exec \"$0\" 2>\"$2\"", TARVENIK_LOCAL_EXECUTABLE, work.Path(), fifo},
                             outside.Path(), env);
        if (pty.ReadDisplay(5000).substr(0, 13) == "Tarvenik Plus") {
            {
                std::ofstream filler(work / "filler");
                const std::string fill(4096, 'f');
                while (filler.write(fill.data(), static_cast<std::streamsize>(fill.size())) && filler.flush()) {
                }
            }
            for (int i = 0; i < events; ++i) {
                char chip[15];
                std::snprintf(chip, sizeof chip, "S%013d", i);
                pty.Write(ChipFrame(chip));
                for (int waited = 0; waited < 5000; waited += 10) {
                    size_t lines = 0;
                    for (size_t at = service.Out().find("Cip: "); at != std::string::npos; at = service.Out().find("Cip: ", at + 1)) ++lines;
                    if (lines > static_cast<size_t>(i)) break;
                    ::usleep(10000);
                }
                pty.Read(4096, 20);
            }
            for (size_t at = service.Out().find("Cip: "); at != std::string::npos; at = service.Out().find("Cip: ", at + 1)) ++held;
            const auto t = Clock::now();
            service.Signal(SIGTERM);
            if (service.Wait(10000) != -1) seconds = Seconds(Clock::now() - t);
        }
    }
    const std::string folder = HeldFolderPath(kept ? runtime.Path() : work / "runtime");
    const size_t left = EntryExists(folder) ? ListFiles(folder).size() : 0;
    std::printf("stop with %d held events and a stalled journal, %s: SIGTERM to exit %.0f ms, %zu copies left for the "
                "next start\n",
                held, kept ? "kept in the runtime directory" : "kept nowhere but in memory", seconds * 1000, left);
    if (reader >= 0) ::close(reader);
    ::umount2(work.Path().c_str(), MNT_DETACH);
}

void Scan(int files) {
    TempDir dir;
    for (int i = 0; i < files; ++i) WriteFile("q" + std::to_string(i) + ".dat", "?karta=x\n");
    std::vector<double> us;
    for (int i = 0; i < 50; ++i) {
        const auto t = Clock::now();
        const std::string found = FindQueueFile();
        us.push_back(Seconds(Clock::now() - t) * 1e6);
        if (found.empty()) std::abort();
    }
    std::printf("queue scan: %.0f us median for one scan of %d files (goal under 5000 us)\n", Median(us), files);
}

void Reply(size_t size) {
    std::string reply = "<html><body><pre>\n";
    while (reply.size() + 200 < size) reply += "<tr><td>12.05.2024</td><td>Prichod&nbsp;7:58</td><td>#</td></tr>\n";
    reply += "Obdobi: 05/2024\nFond: 168:00 hod\nRozdil+/-: +2:30\nCelkem\n</pre></body></html>\n";
    World w;
    std::vector<double> pure, whole;
    for (int i = 0; i < 20; ++i) {
        auto t = Clock::now();
        const std::string text = ComposeReplyText(reply);
        pure.push_back(Seconds(Clock::now() - t) * 1000);
        PlaceScratchFile(ReplyFile, reply);
        t = Clock::now();
        ShowServerReply(*w.service);
        whole.push_back(Seconds(Clock::now() - t) * 1000);
        if (text != w.service->DisplayText) std::abort();
    }
    std::printf("reply display: %.2f ms for a %zu KiB reply (%.2f ms with reading and removing get.txt)\n", Median(pure),
                reply.size() / 1024, Median(whole));
}

// Peak memory that the reply display adds for a 1 MiB reply of "#", the
// reply that expands most (each "#" becomes a line of 19 spaces).
void ReplyMemory() {
    const std::string reply(MaxReplyBytes, '#');
    pid_t child = ::fork();
    if (child == 0) {
        const long before = StatusKiB(::getpid(), "VmHWM");
        const std::string text = ComposeReplyText(reply);
        const long after = StatusKiB(::getpid(), "VmHWM");
        std::printf("reply display memory: %ld KiB more peak RSS for a 1 MiB reply of \"#\" (goal a few MiB)\n",
                    after - before);
        std::fflush(stdout);
        ::_exit(text.empty());
    }
    ::waitpid(child, nullptr, 0);
}

// Writes a block device has completed so far: requests and 512-byte sectors
// (fields 5 and 7 of /sys/block/<name>/stat).
struct DeviceWrites {
    long long Requests = 0, Sectors = 0;
};

DeviceWrites ReadDeviceWrites(const std::string& device) {
    std::ifstream in("/sys/block/" + device + "/stat");
    long long f[7] = {};
    for (long long& v : f) in >> v;
    return {f[4], f[6]};
}

void PrintWear(const char* what, DeviceWrites before, DeviceWrites after, double seconds) {
    const double hours = seconds / 3600;
    std::printf("outage wear, %s: %.1f MB and %.0f write requests per hour (%lld sectors, %lld requests in %.0f s)\n",
                what, (after.Sectors - before.Sectors) * 512.0 / 1e6 / hours,
                (after.Requests - before.Requests) / hours, after.Sectors - before.Sectors,
                after.Requests - before.Requests, seconds);
}

// One event waiting through an outage, in dir (a file system of its own on
// the block device): the service against a server that answers at once
// without "--OK--", then a bare loop of the same steps at the same rhythm
// without any sync. Both as written to the device, per hour.
void Wear(const std::string& dir, const std::string& device, int seconds) {
    std::mutex m;
    int tries = 0;
    LoopbackServer server([&](const std::string&) {
        std::lock_guard<std::mutex> lock(m);
        ++tries;
        return LoopbackServer::Reply(200, "refused\n");
    });
    PtyPair pty;
    if (::symlink(pty.SlavePath().c_str(), (dir + "/ttyS1").c_str()) != 0) std::perror("symlink");
    WriteFile(dir + "/terminal.cfg", "[Port]\n2\n[WWWserver]\n" + server.Url("/tarvenikplus/") +
                                         "\n[HTTPhost]\nlocalhost\n[FAST]\n1\n");
    // As the service stores it: the line is the request URL.
    const std::string line = server.Url("/tarvenikplus/") +
                             "zapiszterm.php?karta=abcdefghijklmn&ibutton=mnklijghefcd&termcas=09:10:17"
                             "&termdatum=2024-05-07&typ=1&kod=-1&typpr=-1\n";
    WriteFile(dir + "/91017000.dat", line);
    SyncFileSystem(dir);
    ChildProcess service(TARVENIK_LOCAL_EXECUTABLE, dir);
    ::sleep(3);  // its start (the write check, the lock file) is not the outage
    SyncFileSystem(dir);
    DeviceWrites before = ReadDeviceWrites(device);
    int n;
    {
        std::lock_guard<std::mutex> lock(m);
        n = -tries;
    }
    auto start = Clock::now();
    ::sleep(static_cast<unsigned>(seconds));
    SyncFileSystem(dir);
    double took = Seconds(Clock::now() - start);
    PrintWear("the service", before, ReadDeviceWrites(device), took);
    {
        std::lock_guard<std::mutex> lock(m);
        n += tries;
    }
    service.Signal(SIGTERM);
    service.Wait(5000);
    std::printf("outage wear: %d tries in %.0f s, one per %.0f ms\n", n, took, took * 1000 / std::max(n, 1));

    // The bare rhythm of a failed try: the listing that finds the file, the
    // take, the reply's scratch file written and renamed into place, the
    // failed name, the scratch file gone.
    std::string queued;
    for (const std::string& name : ListFiles(dir))
        if (name.ends_with(".dat")) queued = dir + "/" + name;
    const auto interval = std::chrono::duration<double>(took / std::max(n, 1));
    SyncFileSystem(dir);
    before = ReadDeviceWrites(device);
    start = Clock::now();
    const std::string send = dir + "/send.tmp", scratch = dir + "/get.tmp";
    for (int i = 0; Clock::now() - start < std::chrono::seconds(seconds); ++i) {
        if (ListFiles(dir).empty()) std::abort();
        if (::renameat2(AT_FDCWD, queued.c_str(), AT_FDCWD, send.c_str(), RENAME_NOREPLACE) != 0) std::perror("take");
        ::unlink(scratch.c_str());
        std::string line2;
        { std::ifstream in(send); std::getline(in, line2); }
        // Names as the service makes them: its temporary names, and failed
        // names from the time of day.
        const std::string part = dir + "/" + TemporaryNameBeside("get.tmp");
        WriteFile(part, "refused\n");
        ::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, scratch.c_str(), RENAME_NOREPLACE);
        const time_t now = ::time(nullptr);
        tm local{};
        ::localtime_r(&now, &local);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count() % 1000;
        queued = dir + "/" + QueueFileName("err", local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(ms));
        if (::renameat2(AT_FDCWD, send.c_str(), AT_FDCWD, queued.c_str(), RENAME_NOREPLACE) != 0) std::perror("fail");
        ::unlink(scratch.c_str());
        std::this_thread::sleep_until(start + interval * (i + 1));
    }
    SyncFileSystem(dir);
    PrintWear("bare renames at the same rhythm, no syncs", before, ReadDeviceWrites(device),
              Seconds(Clock::now() - start));
}

void Floor() {
    pid_t child = ::fork();
    if (child == 0) {
        ::execl(TARVENIK_FLOOR, TARVENIK_FLOOR, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::sleep(1);
    std::printf("memory floor: %ld KiB peak RSS for a process with libcurl and libstdc++ loaded and initialised\n",
                StatusKiB(child, "VmHWM"));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    int idleSeconds = 60, straceSeconds = 30;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--idle-seconds") == 0) idleSeconds = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--strace-seconds") == 0) straceSeconds = std::atoi(argv[i + 1]);
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int instances = 10;
    if (argc > 1 && std::strcmp(argv[1], "--drain-only") == 0) {
        Drain(10000, 30, true);
        Drain(10000, 30, false);
        return 0;
    }
    if (argc > 2 && std::strcmp(argv[1], "--idle-compare") == 0) {
        for (int round = 0; round < 2; ++round) {
            Idle(true, 30, 20, instances, argv[2], " (the other build)");
            Idle(true, 30, 20, instances);
        }
        return 0;
    }
    if (argc > 2 && std::strcmp(argv[1], "--idle-side-by-side") == 0) {
        const int seconds = argc > 3 ? std::atoi(argv[3]) : 30;
        const int many = argc > 4 ? std::atoi(argv[4]) : 50;
        for (int round = 0; round < 2; ++round) {
            IdleBeside(false, seconds, many, argv[2]);
            IdleBeside(true, seconds, many, argv[2]);
        }
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "--outage-cpu") == 0) {
        const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
        const std::string executable = argc > 3 ? argv[3] : TARVENIK_LOCAL_EXECUTABLE;
        OutageCpuRatio(seconds, executable, false);
        OutageCpuRatio(seconds, executable, true);
        return 0;
    }
    if (argc > 4 && std::strcmp(argv[1], "--wear") == 0) {
        Wear(argv[2], argv[3], std::atoi(argv[4]));
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "--idle-only") == 0) {
        IdleFloor(Rhythm::PollThenSleep, 30, instances);
        IdleFloor(Rhythm::Sleep, 30, instances);
        IdleFloor(Rhythm::OneWait, 30, instances);
        IdleFloor(Rhythm::OneWaitWithLibraries, 30, instances);
        Idle(false, 30, 0, instances);
        Idle(true, 30, 0, instances);
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "--held-only") == 0) {
        HeldCopyCost(1000);
        StopWithHeldEvents(43, true);
        StopWithHeldEvents(43, false);
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "--in-process-only") == 0) {
        QueueCost(200);
        HeldFlush(10000);
        HeldCopyCost(1000);
        Scan(10000);
        Reply(64 * 1024);
        Reply(1024 * 1024);
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "--fast-only") == 0) {
        Drain(10000, 30, true);
        Drain(10000, 30, false);
        KeyResponse(false, 20);
        KeyResponse(true, 20);
        QueueCost(200);
        HeldFlush(10000);
        HeldCopyCost(1000);
        StopWithHeldEvents(43, true);
        StopWithHeldEvents(43, false);
        return 0;
    }
    Floor();
    IdleFloor(Rhythm::PollThenSleep, idleSeconds, instances);
    IdleFloor(Rhythm::Sleep, idleSeconds, instances);
    IdleFloor(Rhythm::OneWait, idleSeconds, instances);
    IdleFloor(Rhythm::OneWaitWithLibraries, idleSeconds, instances);
    Idle(false, idleSeconds, straceSeconds, instances);
    Idle(true, idleSeconds, straceSeconds, instances);
    Latency(20);
    Drain(10000, 30, true);
    Drain(10000, 30, false);
    OutageCpuRatio(30, TARVENIK_LOCAL_EXECUTABLE, false);
    OutageCpuRatio(30, TARVENIK_LOCAL_EXECUTABLE, true);
    KeyResponse(false, 20);
    KeyResponse(true, 20);
    QueueCost(200);
    HeldFlush(10000);
    HeldCopyCost(1000);
    StopWithHeldEvents(43, true);
    StopWithHeldEvents(43, false);
    Scan(10000);
    Reply(64 * 1024);
    Reply(1024 * 1024);
    ReplyMemory();
    return 0;
}
