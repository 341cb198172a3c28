// The FAST sender's requests, in simulated time (the service's own passes,
// a scripted server): a 10-minute outage with the rhythm and at one try a
// pass, the first send after the server recovers, one event the
// application refuses for an hour beside others it confirms, and the
// drain of a 10,000-file backlog.
// Prints each figure with its goal.
//   build/bench/tarvenik-backoff-bench [SEEDS]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/service.h"
#include "support/temp_dir.h"
#include "support/world.h"

namespace {

constexpr int64_t Minute = 60 * 1000;

struct Outage {
    size_t Requests = 0;     // while the server failed
    size_t FirstMinute = 0;  // of them, in its first minute
    int64_t RecoveryMs = 0;  // from its recovery to the first confirmed send
};

// waiting queue files, the server failing for outageMs, then confirming.
Outage Run(bool backOff, unsigned seed, int waiting, int64_t outageMs) {
    World w("2024-05-07 09:10:10");
    w.ConfigureFast();
    w.StartService();
    w.RunFor(6000);
    SendRhythm& b = w.service->queue.Rhythm;
    b.Spread.seed(seed);
    b.EveryPass = !backOff;
    bool confirming = false;
    // No reply: a server in trouble.
    w.server.Answer = [&](const std::string&) { return confirming ? std::string("--OK--\n") : std::string(); };
    for (int i = 0; i < waiting; ++i) WriteFile(std::to_string(i + 1) + ".dat", "?karta=w" + std::to_string(i) + "\n");
    const int64_t start = w.clock.Ms();
    w.RunFor(outageMs);
    Outage o;
    o.Requests = w.server.Requests.size();
    for (const RecordedRequest& r : w.server.Requests) o.FirstMinute += r.At - start < Minute;
    confirming = true;
    const int64_t recovered = w.clock.Ms();
    while (w.server.Requests.size() == o.Requests && w.clock.Ms() - recovered < Minute) w.RunPasses(1);
    o.RecoveryMs = w.server.Requests.size() > o.Requests ? w.server.Requests[o.Requests].At - recovered : -1;
    return o;
}

// Tries of one event the application refuses in an hour, beside a chip
// every 20 s that it confirms.
size_t RefusedTries(unsigned seed) {
    World w("2024-05-07 09:10:10");
    w.ConfigureFast();
    w.StartService();
    w.RunFor(6000);
    w.service->queue.Rhythm.Spread.seed(seed);
    w.server.Answer = [](const std::string& url) {
        return url.find("karta=unknown") != std::string::npos ? std::string("Neznamy cip\n") : std::string("--OK--\n");
    };
    WriteFile("1.dat", "?karta=unknown\n");
    for (int i = 0; i < 180; ++i) {
        w.RunFor(20000);
        WriteFile(std::to_string(100 + i) + ".dat", "?karta=k" + std::to_string(i) + "\n");
    }
    size_t tries = 0;
    for (const RecordedRequest& r : w.server.Requests) tries += r.Url.find("karta=unknown") != std::string::npos;
    return tries;
}

// Sends a pass while the server confirms a backlog of files.
double DrainShare(int files) {
    World w("2024-05-07 09:10:10");
    w.ConfigureFast();
    w.server.Answer = [](const std::string&) { return std::string("--OK--\n"); };
    for (int i = 0; i < files; ++i) WriteFile(std::to_string(100000 + i) + ".dat", "?karta=d" + std::to_string(i) + "\n");
    w.StartService();
    int passes = 0;
    const size_t before = w.server.Requests.size();
    while (w.server.Requests.size() - before < static_cast<size_t>(files) && passes < 3 * files) {
        w.RunPasses(1);
        ++passes;
    }
    return static_cast<double>(w.server.Requests.size() - before) / passes;
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned seeds = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 20;
    TempDir dir;
    const Outage today = Run(false, 1, 3, 10 * Minute);
    std::vector<size_t> requests, firsts;
    std::vector<int64_t> recovery;
    for (unsigned seed = 1; seed <= seeds; ++seed) {
        const Outage o = Run(true, seed, 3, 10 * Minute);
        requests.push_back(o.Requests);
        firsts.push_back(o.FirstMinute);
        recovery.push_back(o.RecoveryMs);
    }
    std::sort(requests.begin(), requests.end());
    std::sort(firsts.begin(), firsts.end());
    std::sort(recovery.begin(), recovery.end());
    const auto percent = [](size_t part, size_t whole) { return 100.0 * static_cast<double>(part) / static_cast<double>(whole); };
    std::printf("10-minute outage: %zu requests at one try a pass, %zu-%zu with the rhythm over %u seeds "
                "(at most %.1f %% of it; goal <= 5 %%)\n",
                today.Requests, requests.front(), requests.back(), seeds, percent(requests.back(), today.Requests));
    std::printf("  in its first minute: %zu-%zu requests against %zu at one try a pass\n", firsts.front(), firsts.back(),
                today.FirstMinute);
    std::printf("first send after the recovery: %.1f-%.1f s over %u seeds (goal <= 12 s; one try a pass: %.1f s)\n",
                static_cast<double>(recovery.front()) / 1000, static_cast<double>(recovery.back()) / 1000, seeds,
                static_cast<double>(today.RecoveryMs) / 1000);
    std::vector<size_t> refused;
    for (unsigned seed = 1; seed <= 5; ++seed) refused.push_back(RefusedTries(seed));
    std::sort(refused.begin(), refused.end());
    std::printf("one event refused for an hour beside a confirmed chip every 20 s: %zu-%zu tries over 5 seeds "
                "(one try a pass would be about 17,500)\n", refused.front(), refused.back());
    const double drain = DrainShare(10000);
    std::printf("drain of a 10,000-file backlog: %.3f sends a pass (goal >= 0.98)\n", drain);
    return 0;
}
