// Whether a fleet spares its server: N instances of the service in FAST
// mode, each with a backlog and a chip now and then, against one loopback
// server that answers HTTP 500 for a while and then confirms at most R
// requests in any one second, refusing the rest with 503. Counts the
// requests of the outage, the refused share after it and how long the
// queues take to empty, each beside its goal; ends by itself.
//   build/bench/tarvenik-fleet-bench [--instances N] [--outage-seconds S] [--cap R]
//                                    [--retry-after SECONDS] [--executable PATH] [--seed N] [--svg FILE]
// --svg writes the fleet's requests a second and one instance's as a plot.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "loopback_server.h"
#include "options.h"
#include "pty.h"
#include "server/queue_files.h"
#include "svg_plot.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "terminal_frames.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int QueuedPerInstance = 20;
constexpr int ChipMinSeconds = 60, ChipMaxSeconds = 120;
// How long the queues may take to empty after the recovery before the run gives up.
constexpr int DrainBoundSeconds = 600;
constexpr int LookEveryMs = 200;
// After the queues are empty: the wait before the confirmations are counted.
constexpr int SettleSeconds = 3;

struct Options {
    int Instances = 50;
    int OutageSeconds = 300;
    int Cap = 20;
    int RetryAfter = 0;  // seconds; 0: no Retry-After header
    unsigned Seed = 1;
    std::string Executable = TARVENIK_LOCAL_EXECUTABLE;
    std::string Svg;  // "": no plot
};

int64_t MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Time the process has spent on a processor, in seconds.
double RunSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    long long ns = 0;
    in >> ns;
    return static_cast<double>(ns) / 1e9;
}

// The value of a query parameter in a request head, undecoded.
std::string Parameter(const std::string& request, const std::string& name) {
    const size_t question = request.find('?');
    const size_t end = request.find(' ', question);
    if (question == std::string::npos || end == std::string::npos) return "";
    const std::string query = "&" + request.substr(question + 1, end - question - 1);
    size_t at = query.find("&" + name + "=");
    if (at == std::string::npos) return "";
    at += name.size() + 2;
    return query.substr(at, query.find('&', at) - at);
}

// An event's identity: "q" (queued before the start) or "c" (a chip), the
// instance's three digits, then its own number; filled up to a chip's 14
// characters, as a chip frame fills it.
std::string Identity(char kind, int instance, int number) {
    char text[16];
    std::snprintf(text, sizeof text, "%c%03de%04d", kind, instance % 1000, number % 10000);
    std::string id = text;
    id.resize(14, '0');
    return id;
}

int InstanceOf(const std::string& identity) {
    if (identity.size() < 4 || (identity[0] != 'q' && identity[0] != 'c')) return -1;
    return std::atoi(identity.substr(1, 3).c_str());
}

enum class Answer { Failed, Confirmed, Refused, Other };

struct Request {
    int64_t AtMs;  // since the start of the outage
    int Instance;
    Answer Given;
    std::string Identity;  // of a confirmed one
};

// 500 until the outage ends; then "--OK--" to at most cap requests in any
// one second (a sliding window of the confirmations given), 503 beyond.
class FleetServer {
public:
    explicit FleetServer(const Options& o)
        : outageMs_(int64_t{o.OutageSeconds} * 1000),
          cap_(static_cast<size_t>(o.Cap)),
          refusal_("HTTP/1.0 503 X\r\nContent-Type: text/html\r\nContent-Length: 5\r\n" +
                   (o.RetryAfter > 0 ? "Retry-After: " + std::to_string(o.RetryAfter) + "\r\n" : std::string()) +
                   "Connection: close\r\n\r\nbusy\n"),
          server_([this](const std::string& request) { return Respond(request); }) {}

    std::string Url() const { return server_.Url("/tarvenikplus/"); }
    void Start() {
        std::lock_guard<std::mutex> lock(mutex_);
        start_ = Clock::now();
        started_ = true;
    }
    std::vector<Request> Requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    std::optional<std::string> Respond(const std::string& request) {
        std::lock_guard<std::mutex> lock(mutex_);
        const int64_t now = started_ ? MsSince(start_) : -1;
        const std::string identity = Parameter(request, "karta");
        Request r{now, InstanceOf(identity), Answer::Failed, ""};
        std::string reply = LoopbackServer::Reply(500, "<html><body>Internal error</body></html>\n");
        if (request.find("/zapiszterm.php?") == std::string::npos || r.Instance < 0) {
            r.Given = Answer::Other;
            reply = LoopbackServer::Reply(404, "not found\n");
        } else if (now >= outageMs_) {
            while (!confirmed_.empty() && confirmed_.front() <= now - 1000) confirmed_.pop_front();
            if (confirmed_.size() < cap_) {
                confirmed_.push_back(now);
                r.Given = Answer::Confirmed;
                r.Identity = identity;
                reply = LoopbackServer::Reply(200, "--OK--\n");
            } else {
                r.Given = Answer::Refused;
                reply = refusal_;
            }
        }
        requests_.push_back(r);
        return reply;
    }

    const int64_t outageMs_;
    const size_t cap_;
    const std::string refusal_;
    std::mutex mutex_;
    Clock::time_point start_;
    bool started_ = false;
    std::deque<int64_t> confirmed_;
    std::vector<Request> requests_;
    LoopbackServer server_;  // last: its thread goes first
};

struct Instance {
    PtyPair pty;
    TempDir dir{false};
    std::unique_ptr<ChildProcess> service;
    int64_t NextChipMs = 0;
    int Chips = 0;
    bool Answered = false;  // the banner, or any frame, came
};

// Its directory as the service leaves it after a stop: terminal.cfg in FAST
// mode and a backlog of queue files named and written as QueueEvent names
// and writes them, a minute apart before now.
void Prepare(Instance& in, int index, const std::string& url) {
    if (::symlink(in.pty.SlavePath().c_str(), (in.dir / "ttyS1").c_str()) != 0) std::perror("symlink");
    WriteFile(in.dir / "terminal.cfg", "[Port]\n2\n[WWWserver]\n" + url + "\n[HTTPhost]\nlocalhost\n[FAST]\n1\n");
    const std::time_t now = std::time(nullptr);
    for (int e = 0; e < QueuedPerInstance; ++e) {
        const std::time_t at = now - (QueuedPerInstance - e) * 60;
        std::tm t{};
        ::localtime_r(&at, &t);
        char when[64];
        std::snprintf(when, sizeof when, "&termcas=%02d:%02d:%02d&termdatum=%04d-%02d-%02d", t.tm_hour, t.tm_min,
                      t.tm_sec, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
        const std::string id = Identity('q', index, e);
        WriteFile(in.dir / QueueFileName("", t.tm_hour, t.tm_min, t.tm_sec, (index * 37 + e) % 1000),
                  url + "zapiszterm.php?karta=" + id + "&ibutton=" + id + when + "&typ=1&kod=-1&typpr=-1\n");
    }
}

// Plays every terminal on one thread: takes what the services show, and
// presents each instance's chip at its random moments.
class Terminals {
public:
    Terminals(std::vector<std::unique_ptr<Instance>>& fleet, Clock::time_point start, unsigned seed)
        : fleet_(fleet), start_(start), random_(seed) {
        for (auto& in : fleet_) in->NextChipMs = NextGap();
        thread_ = std::thread([this] { Run(); });
    }
    ~Terminals() { Stop(); }
    // No chip after this.
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int ChipsPresented() {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(presented_.size());
    }
    // Chips presented before the moment (ms since the start).
    int ChipsBefore(int64_t ms) {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(std::count_if(presented_.begin(), presented_.end(), [ms](int64_t at) { return at < ms; }));
    }
    int Answered() {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (auto& in : fleet_) n += in->Answered;
        return n;
    }

private:
    int64_t NextGap() {
        return std::uniform_int_distribution<int64_t>(ChipMinSeconds * 1000, ChipMaxSeconds * 1000)(random_);
    }
    void Run() {
        std::vector<pollfd> fds;
        for (auto& in : fleet_) fds.push_back({in->pty.Master(), POLLIN, 0});
        char buffer[512];
        while (!stop_) {
            const int64_t now = MsSince(start_);
            int64_t next = now + 500;  // the stop is looked at twice a second
            for (size_t i = 0; i < fleet_.size(); ++i) {
                Instance& in = *fleet_[i];
                if (now >= in.NextChipMs) {
                    try {
                        in.pty.Write(ChipFrame(Identity('c', static_cast<int>(i), in.Chips++)));
                    } catch (const std::runtime_error&) {
                        // A line that takes nothing more: its service is gone, as the end will say.
                    }
                    in.NextChipMs += NextGap();
                    std::lock_guard<std::mutex> lock(mutex_);
                    presented_.push_back(now);
                }
                next = std::min(next, in.NextChipMs);
            }
            if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(next - now, 1))) <= 0) continue;
            for (size_t i = 0; i < fds.size(); ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                if (::read(fds[i].fd, buffer, sizeof buffer) > 0 && !fleet_[i]->Answered) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    fleet_[i]->Answered = true;
                }
            }
        }
    }

    std::vector<std::unique_ptr<Instance>>& fleet_;
    const Clock::time_point start_;
    std::mt19937 random_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<int64_t> presented_;
    std::thread thread_;
};

// Whether the directory holds a queue entry: a "*.dat" (failed ones among
// them) or send.tmp.
bool HoldsQueueEntry(const std::string& directory) {
    for (const std::string& name : ListFiles(directory))
        if (IsQueueEntryName(name)) return true;
    return false;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void Report(const Options& o, const std::vector<Request>& requests, int64_t drainedMs, int events, int made,
            int answered, double outageCpu, double drainCpu) {
    const int64_t outageMs = int64_t{o.OutageSeconds} * 1000;
    const int64_t until = drainedMs >= 0 ? drainedMs : std::numeric_limits<int64_t>::max();
    long duringOutage = 0, firstMinute = 0, after = 0, refused = 0, confirmed = 0, other = 0;
    std::map<int64_t, long> perSecond;
    std::map<int, int64_t> firstConfirmation;
    std::map<int, long> outageOf;
    std::set<std::string> confirmedEvents;
    for (const Request& r : requests) {
        if (r.Given == Answer::Other) {
            ++other;
            continue;
        }
        if (r.AtMs < outageMs) {
            ++duringOutage;
            ++outageOf[r.Instance];
            if (r.AtMs < 60000) ++firstMinute;
            continue;
        }
        if (r.Given == Answer::Confirmed) {
            confirmedEvents.insert(r.Identity);
            firstConfirmation.try_emplace(r.Instance, r.AtMs - outageMs);
        }
        if (r.AtMs >= until) continue;
        ++after;
        ++perSecond[(r.AtMs - outageMs) / 1000];
        if (r.Given == Answer::Refused) ++refused;
        if (r.Given == Answer::Confirmed) ++confirmed;
    }
    long peak = 0;
    for (const auto& [second, count] : perSecond) peak = std::max(peak, count);
    std::printf("fleet: %d instances (%d answered on their lines), %d queued events each, a chip every %d-%d s; "
                "outage %d s of HTTP 500, then at most %d confirmations a second, 503 beyond%s\n",
                o.Instances, answered, QueuedPerInstance, ChipMinSeconds, ChipMaxSeconds, o.OutageSeconds, o.Cap,
                o.RetryAfter > 0 ? (" with Retry-After: " + std::to_string(o.RetryAfter)).c_str() : "");
    long most = 0;
    for (const auto& [instance, count] : outageOf) most = std::max(most, count);
    std::printf("requests during the outage: %ld, %ld of them in its first minute; at most %ld of one instance "
                "(goal at most 50 an instance in a 5-minute outage)\n",
                duringOutage, firstMinute, most);
    std::printf("after the recovery, until every queue was empty: %ld requests, %ld refused by the cap: %.1f %% "
                "(goal at most 10 %%), %ld confirmed; at most %ld in one second\n",
                after, refused, after ? 100.0 * static_cast<double>(refused) / static_cast<double>(after) : 0.0,
                confirmed, peak);
    const double ideal = static_cast<double>(events) / o.Cap;
    if (drainedMs >= 0) {
        const double took = static_cast<double>(drainedMs - outageMs) / 1000;
        std::printf("every queue empty %.1f s after the recovery: %.2f times the ideal %.1f s (%d events at %d a "
                    "second; goal at most 1.6)\n",
                    took, took / ideal, ideal, events, o.Cap);
    } else {
        std::printf("the queues were not empty %d s after the recovery (ideal %.1f s for %d events at %d a second)\n",
                    DrainBoundSeconds, ideal, events, o.Cap);
    }
    std::vector<double> first;
    for (const auto& [instance, ms] : firstConfirmation) first.push_back(static_cast<double>(ms) / 1000);
    std::sort(first.begin(), first.end());
    std::printf("first confirmation after the recovery, per instance: min %.1f s, median %.1f s, max %.1f s "
                "(%zu of %d instances)\n",
                first.empty() ? 0 : first.front(), Median(first), first.empty() ? 0 : first.back(), first.size(),
                o.Instances);
    // The instance whose last confirmation came last: its sends after the
    // recovery, so that a slow drain shows where it waited.
    std::map<int, int64_t> lastConfirmation;
    for (const Request& r : requests)
        if (r.Given == Answer::Confirmed && r.AtMs >= outageMs && r.AtMs < until) lastConfirmation[r.Instance] = r.AtMs;
    int slowest = -1;
    for (const auto& [instance, ms] : lastConfirmation)
        if (slowest < 0 || ms > lastConfirmation[slowest]) slowest = instance;
    if (slowest >= 0) {
        std::string line;
        for (const Request& r : requests)
            if (r.Instance == slowest && r.AtMs >= outageMs && r.AtMs < until)
                line += " " + std::to_string((r.AtMs - outageMs) / 100 / 10.0).substr(0, 5) +
                        (r.Given == Answer::Confirmed ? "" : r.Given == Answer::Refused ? "r" : "f");
        std::printf("the last instance to empty (%d), its requests after the recovery (s; r: 503):%s\n", slowest,
                    line.c_str());
    }
    std::printf("events confirmed by the end: %zu distinct of the %d made (%s)%s\n", confirmedEvents.size(), made,
                static_cast<int>(confirmedEvents.size()) == made ? "every one" : "some never confirmed",
                other ? (", and " + std::to_string(other) + " requests of no event").c_str() : "");
    std::printf("fleet CPU: %.1f CPU-s through the outage (%.1f CPU-s per instance per hour), %.1f CPU-s through the "
                "drain\n",
                outageCpu, outageCpu / o.Instances / o.OutageSeconds * 3600, drainCpu);
}

// The requests over time as an SVG beside the figures (bench/svg_plot.h).
void Plot(const Options& o, const std::vector<Request>& requests, int64_t drainedMs) {
    std::vector<PlotRequest> plotted;
    int64_t last = 0;
    for (const Request& r : requests) {
        if (r.Given == Answer::Other) continue;
        plotted.push_back({r.AtMs, r.Instance, r.Given == Answer::Confirmed});
        last = std::max(last, r.AtMs);
    }
    RequestsPlot plot;
    plot.Title = std::to_string(o.Instances) + " instances, " + std::to_string(o.OutageSeconds) +
                 " s of HTTP 500, then at most " + std::to_string(o.Cap) + " confirmations a second";
    plot.RecoveryMs = int64_t{o.OutageSeconds} * 1000;
    plot.DrainedMs = drainedMs;
    plot.EndMs = std::max(last, drainedMs) + 10000;
    if (!WriteRequestsPlot(o.Svg, plot, plotted)) std::fprintf(stderr, "tarvenik-fleet-bench: %s: not written\n", o.Svg.c_str());
    else std::printf("plot: %s\n", o.Svg.c_str());
}

Options Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--instances") o.Instances = static_cast<int>(OptionNumber(a, OptionValue(argc, argv, i), 1, 500));
        else if (a == "--outage-seconds") o.OutageSeconds = static_cast<int>(OptionNumber(a, OptionValue(argc, argv, i), 0, 3600));
        else if (a == "--cap") o.Cap = static_cast<int>(OptionNumber(a, OptionValue(argc, argv, i), 1, 10000));
        else if (a == "--retry-after") o.RetryAfter = static_cast<int>(OptionNumber(a, OptionValue(argc, argv, i), 0, 3600));
        else if (a == "--seed") o.Seed = static_cast<unsigned>(OptionNumber(a, OptionValue(argc, argv, i), 0, 1L << 30));
        else if (a == "--executable") o.Executable = OptionValue(argc, argv, i);
        else if (a == "--svg") o.Svg = OptionValue(argc, argv, i);
        else throw OptionError{a + ": no such option"};
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    try {
        o = Parse(argc, argv);
    } catch (const OptionError& e) {
        std::fprintf(stderr, "tarvenik-fleet-bench: %s\n", e.message.c_str());
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("fleet bench: %s; load average at the start %s\n", o.Executable.c_str(), LoadAverage().c_str());
    FleetServer server(o);
    std::vector<std::unique_ptr<Instance>> fleet;
    for (int i = 0; i < o.Instances; ++i) {
        fleet.push_back(std::make_unique<Instance>());
        Prepare(*fleet.back(), i, server.Url());
    }
    // The outage begins as the first instance starts.
    server.Start();
    const Clock::time_point start = Clock::now();
    for (auto& in : fleet) in->service = std::make_unique<ChildProcess>(o.Executable, in->dir.Path());
    const auto fleetCpu = [&] {
        double sum = 0;
        for (auto& in : fleet) sum += RunSeconds(in->service->Pid());
        return sum;
    };
    int64_t drainedMs = -1;
    int events = 0, answered = 0, made = 0;
    double outageCpu = 0, drainCpu = 0;
    {
        Terminals terminals(fleet, start, o.Seed);
        const int64_t outageMs = int64_t{o.OutageSeconds} * 1000;
        std::this_thread::sleep_until(start + std::chrono::milliseconds(outageMs));
        outageCpu = fleetCpu();
        std::printf("recovery at %d s; load average %s\n", o.OutageSeconds, LoadAverage().c_str());
        while (MsSince(start) < outageMs + DrainBoundSeconds * 1000) {
            const int64_t looked = MsSince(start);
            if (std::none_of(fleet.begin(), fleet.end(), [](auto& in) { return HoldsQueueEntry(in->dir.Path()); })) {
                drainedMs = looked;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(LookEveryMs));
        }
        drainCpu = fleetCpu() - outageCpu;
        answered = terminals.Answered();
        events = o.Instances * QueuedPerInstance +
                 terminals.ChipsBefore(drainedMs >= 0 ? drainedMs : std::numeric_limits<int64_t>::max());
        // A chip presented just before is still on its way to the queue:
        // no more chips, and time for the last ones to be confirmed.
        terminals.Stop();
        made = o.Instances * QueuedPerInstance + terminals.ChipsPresented();
        std::this_thread::sleep_for(std::chrono::seconds(SettleSeconds));
    }
    std::printf("load average at the end %s\n", LoadAverage().c_str());
    for (auto& in : fleet) in->service->Signal(SIGTERM);
    int stopped = 0;
    for (auto& in : fleet) stopped += in->service->Wait(5000) != -1;
    Report(o, server.Requests(), drainedMs, events, made, answered, outageCpu, drainCpu);
    std::printf("stopped: %d of %d instances ended on SIGTERM within 5 s\n", stopped, o.Instances);
    if (!o.Svg.empty()) Plot(o, server.Requests(), drainedMs);
    return drainedMs >= 0 ? 0 : 1;
}
