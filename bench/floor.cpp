// The memory floor: a process with the service's libraries loaded and
// initialised, doing nothing else.
#include <curl/curl.h>
#include <unistd.h>

#include <string>

int main() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::string keep = "floor";
    ::pause();
    return keep.empty();
}
