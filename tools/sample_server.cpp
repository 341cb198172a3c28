// A sample attendance server for trying the service: answers zapiszterm.php
// with a summary page, FAST sends ("&terfast=1") with "--OK--", prints each
// event, and can be told to fail so the FAST queue can be seen at work.
// Each connection is served on its own; any other path is 404, as it is at
// the real server, so a wrong address in terminal.cfg shows in the demo.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "loopback_server.h"
#include "options.h"

namespace {

// Written by the signal handler and read by main's wait loop: sig_atomic_t is written in one
// piece, and volatile makes the loop read it anew each time.
volatile std::sig_atomic_t stop = 0;

// A handler may do very little safely, so it just sets the flag; main does the leaving once its
// wait returns.
void Stop(int) { stop = 1; }

void Usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: tarvenik-sample-server [--port N] [--fail-first N] [--fail-every K] [--fail-for S]\n"
                 "                              [--fail-how close|500]\n"
                 "  listens on 127.0.0.1 (default port 8080); the service's address is\n"
                 "  http://127.0.0.1:PORT/tarvenikplus/\n"
                 "  --fail-first N   the first N requests fail\n"
                 "  --fail-every K   every K-th request fails (sent again at once: short to watch)\n"
                 "  --fail-for S     outages of S seconds: every request fails in the first S\n"
                 "                   seconds of every 2*S, counted from the start\n"
                 "  --fail-how       close: no answer at all; 500: an error page (default close)\n"
                 "  --help           this text; see tarvenik-sample-server(1)\n");
}

// The path of a request target, without its query.
std::string PathOf(const std::string& target) { return target.substr(0, target.find('?')); }

// The size test comes first because the subtraction would wrap around for an s shorter than end.
bool EndsWith(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// The value of a query parameter, undecoded.
std::string Parameter(const std::string& target, const std::string& name) {
    size_t q = target.find('?');
    if (q == std::string::npos) return "";
    // The added '&' makes the first parameter look like the others, so one search finds a whole
    // name wherever it stands: "&typ=" does not match inside "&typpr=1".
    std::string query = "&" + target.substr(q + 1);
    size_t at = query.find("&" + name + "=");
    if (at == std::string::npos) return "";
    at += name.size() + 2;
    // For the last parameter find gives npos, and the huge length left after subtracting at just
    // makes substr run to the end.
    return query.substr(at, query.find('&', at) - at);
}

// The balance is made up from the chip's characters, so a card shows the same one at each request.
// For "1" the sum is 49: odd gives '+', 49 % 9 is 4 and 49 % 60 is 49, so "+4:49"; an empty chip
// gives "-0:00". A long chip wraps the unsigned sum, which is well defined.
std::string Summary(const std::string& chip) {
    unsigned sum = 0;
    for (char c : chip) sum = sum * 31 + static_cast<unsigned char>(c);
    char balance[16];
    std::snprintf(balance, sizeof balance, "%c%u:%02u", sum % 2 ? '+' : '-', sum % 9, sum % 60);
    return "<html><head><title>Tarvenik Plus</title></head><body><pre>\n"
           "Zamestnanec: " + chip + "\n"
           "Obdobi: aktualni mesic\n"
           "Fond: 168:00 hod\n"
           "Rozdil+/-: " + std::string(balance) + "\n"
           "Celkem\n"
           "</pre></body></html>\n";
}

}  // namespace

// Reads the options, sets up the signals, then starts the server with the answer function and
// sleeps until SIGINT or SIGTERM. Exit status 2 means a bad option, 1 that the server could not
// start, 0 an ordinary stop.
int main(int argc, char** argv) {
    int port = 8080, failFirst = 0, failEvery = 0, failFor = 0;
    std::string failHow = "close";
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            if (a == "--help" || a == "-h") {
                Usage(stdout);
                return 0;
            }
            if (a == "--port") port = static_cast<int>(OptionNumber(a, OptionValue(argc, argv, i), 1, 65535));
            else if (a == "--fail-first") failFirst = static_cast<int>(OptionNumber(a, OptionValue(argc, argv, i), 0, 1000000000));
            else if (a == "--fail-for") failFor = static_cast<int>(OptionNumber(a, OptionValue(argc, argv, i), 0, 86400));
            else if (a == "--fail-every") failEvery = static_cast<int>(OptionNumber(a, OptionValue(argc, argv, i), 0, 1000000000));
            else if (a == "--fail-how") {
                failHow = OptionValue(argc, argv, i);
                if (failHow != "close" && failHow != "500") throw OptionError{a + ": '" + failHow + "' is neither close nor 500"};
            } else {
                throw OptionError{a + ": no such option"};
            }
        }
    } catch (const OptionError& e) {
        std::fprintf(stderr, "tarvenik-sample-server: %s (see --help)\n", e.message.c_str());
        return 2;
    }
    // Blocked but while waiting in sigsuspend, so that a signal between the
    // test of stop and the wait cannot be missed.
    sigset_t stopping, waiting;
    // The blocking comes before the server is made, as a thread started later inherits the mask
    // and leaves these signals to main's wait.
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGINT);
    sigaddset(&stopping, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &stopping, &waiting);
    struct sigaction action {};
    action.sa_handler = Stop;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    // Line buffering shows each event as it happens even when the output goes to a pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Atomic because connections served on their own may be answered at the same time, and each
    // must get its own number.
    std::atomic<int> count = 0;
    const std::time_t started = std::time(nullptr);
    auto answer = [&](const std::string& request) -> std::optional<std::string> {
        // A client that went away or stalled before its request was whole.
        if (request.find("\r\n\r\n") == std::string::npos) return std::nullopt;
        // The target lies between the first two spaces: in "GET /a?b=1 HTTP/1.1" they are at 3 and
        // 10, so 6 characters are taken from 4.
        const std::string target = request.substr(request.find(' ') + 1,
                                                  request.find(' ', request.find(' ') + 1) - request.find(' ') - 1);
        std::time_t now = std::time(nullptr);
        char stamp[16];
        std::tm local{};
        std::strftime(stamp, sizeof stamp, "%H:%M:%S", ::localtime_r(&now, &local));
        if (!EndsWith(PathOf(target), "/zapiszterm.php")) {
            std::printf("%s not found: %s (the address in terminal.cfg ends in '/')\n", stamp, PathOf(target).c_str());
            return LoopbackServer::Reply(404, "not found\n");
        }
        // Counted only after the path test, so incomplete requests and wrong addresses do not use
        // up --fail-first.
        const int number = ++count;
        const bool fast = target.find("&terfast=1") != std::string::npos;
        // An outage long enough that failed files and the journal's lines can be watched.
        const bool outage = failFor > 0 && (now - started) % (2 * failFor) < failFor;
        // Any one cause is enough: --fail-first 2 with --fail-every 3 fails requests 1, 2, 3, 6, 9
        // and so on. With --fail-for 10, seconds 0 to 9 fail and 10 to 19 do not. The test for
        // zero keeps the remainder from dividing by it.
        const bool fail = outage || number <= failFirst || (failEvery > 0 && number % failEvery == 0);
        // The temporary strings behind these c_str() calls live until printf returns, so they need
        // no names.
        std::printf("%s %s karta=%s typ=%s kod=%s typpr=%s%s%s -> %s\n", stamp, fast ? "FAST" : "online",
                    Parameter(target, "karta").c_str(), Parameter(target, "typ").c_str(),
                    Parameter(target, "kod").c_str(), Parameter(target, "typpr").c_str(),
                    fast ? (" termcas=" + Parameter(target, "termcas") + " termdatum=" + Parameter(target, "termdatum")).c_str() : "",
                    Parameter(target, "datumod").empty() ? "" : (" datumod=" + Parameter(target, "datumod")).c_str(),
                    fail ? ("failed (" + failHow + ")").c_str() : "ok");
        if (fail) {
            if (failHow == "500") return LoopbackServer::Reply(500, "<html><body>Internal error</body></html>\n");
            return std::nullopt;
        }
        if (fast) return LoopbackServer::Reply(200, "--OK--\n");
        return LoopbackServer::Reply(200, Summary(Parameter(target, "karta")));
    };
    // Declared after the variables that answer captures by reference, so it is destroyed before
    // them when main returns. The pointer lets construction sit inside the try while the server
    // lives on after it.
    std::unique_ptr<LoopbackServer> listening;
    try {
        listening = std::make_unique<LoopbackServer>(answer, port, LoopbackServer::Serving::EachOnItsOwn);
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "tarvenik-sample-server: %s\n", e.what());
        return 1;
    }
    LoopbackServer& server = *listening;
    std::printf("sample server on %s (address for terminal.cfg: %s)\n", server.Url("/").c_str(),
                server.Url("/tarvenikplus/").c_str());
    while (!stop) ::sigsuspend(&waiting);
    return 0;
}
