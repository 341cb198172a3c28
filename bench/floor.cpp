// The floors of a process with the service's libraries loaded and
// initialised, doing nothing else: with no argument it only waits (the
// memory floor); with "wait-on-line" it waits on a pseudo-terminal for
// 205 ms at a time, as an idle pass does (the CPU floor of that rhythm).
#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <cstring>
#include <string>

int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::string keep = "floor";
    if (argc > 1 && std::strcmp(argv[1], "wait-on-line") == 0) {
        int master, slave;
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return 1;
        for (;;) {
            pollfd p{slave, POLLIN, 0};
            ::poll(&p, 1, 205);
        }
    }
    ::pause();
    return keep.empty();
}
