/*
 * Sends one HTTP GET at a time through libcurl's multi interface, in short slices so that the
 * caller is never held for the length of a transfer. Start only prepares a transfer; repeated
 * Advance calls move it, and while they run, libcurl's callbacks fill the body and the two kept
 * headers. Once Advance returns true, the reply is read from Body, Status and RetryAfterSeconds,
 * and a broken transfer shows in Failure's text, not as an exception. Apart from sending,
 * CheckServerAddress tests the configured address with libcurl's own URL parser and throws a
 * ConfigurationError at the first thing wrong.
 */
#include "server/http_client.h"

#include <curl/curl.h>

#include "core/errors.h"
#include "core/settings.h"
#include "core/stop_request.h"
#include "core/system_clock.h"
#include "core/wait.h"
#include "core/text_lines.h"
#include "server/event_query.h"

#include <algorithm>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <strings.h>
#include <sys/select.h>

namespace {

// Owns both libcurl handles. libcurl keeps raw pointers to body_, headers_ and error_, so the
// object must stay at one address while the handles live. The clock is held by reference and must
// outlive the transfer.
class CurlTransfer : public HttpTransfer {
public:
    CurlTransfer(const std::string& url, const HttpLimits& limits, Clock& clock) : clock_(clock) {
        multi_ = curl_multi_init();
        easy_ = curl_easy_init();
        if (multi_ == nullptr || easy_ == nullptr) {
            // The transfer counts as ended from the start, so that Advance returns true without
            // touching a null handle.
            done_ = true;
            return;
        }
        curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
        curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
        // An empty proxy switches proxies off, also those named in the environment.
        curl_easy_setopt(easy_, CURLOPT_PROXY, "");
        // A redirect is not followed: its 3xx status and body are the reply that the caller sees.
        curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
        // Without this libcurl may use SIGALRM to time out name lookups, a signal that would hit
        // the whole process.
        curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075700
        // The end of the service never waits for a name still being resolved.
        curl_easy_setopt(easy_, CURLOPT_QUICK_EXIT, 1L);
#endif
        // Together with the next option: less than one byte a second for NoDataSeconds ends the
        // transfer, so a silent server is given up before the total limit if that is longer.
        curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, limits.NoDataSeconds);
        // libcurl counts the TLS handshake as part of connecting.
        curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT, limits.ConnectSeconds);
        // What came before the bound is the reply, as after any broken transfer.
        curl_easy_setopt(easy_, CURLOPT_TIMEOUT, limits.TotalSeconds);
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, Keep);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &body_);
        curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, Header);
        curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &headers_);
        curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_);
        if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) done_ = true;
    }

    // Also cuts short a transfer that has not ended, as after a stop thrown out of Advance. The
    // order matters to libcurl: the easy handle leaves the multi handle before either is cleaned
    // up.
    ~CurlTransfer() override {
        if (multi_ != nullptr && easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
        if (easy_ != nullptr) curl_easy_cleanup(easy_);
        if (multi_ != nullptr) curl_multi_cleanup(multi_);
    }

    // The transfer's sockets wait in the one wait of the service: a stop
    // ends it at once, and one that came before it ends it before anything
    // more goes to the server.
    bool Advance(int ms) override {
        ThrowIfStopRequested();
        // The deadline is looked at only after a perform, so even Advance(0) moves the transfer
        // one step.
        const int64_t deadline = clock_.MonotonicMs() + ms;
        while (!done_) {
            int running = 0;
            // This multi handle holds a single transfer, so none running means that it has ended,
            // well or badly; Failure tells which.
            if (curl_multi_perform(multi_, &running) != CURLM_OK || running == 0) {
                done_ = true;
                break;
            }
            const int64_t now = clock_.MonotonicMs();
            if (now >= deadline) break;
            long curlMs = -1;
            curl_multi_timeout(multi_, &curlMs);
            WaitFd fds[MaxWaitFds];
            const size_t count = TransferSockets(fds);
            // With no socket to watch (a resolver without one), libcurl
            // asks to be called again soon.
            const int64_t wake = curlMs >= 0 ? now + curlMs : count == 0 ? now + NoSocketPollMs : deadline;
            // Whichever comes first, libcurl's timer or the deadline. With now 1000 and deadline
            // 1010, a timer of 3 ms wakes at 1003; no timer but a socket waits until 1010; neither
            // gives 1100, cut to 1010. A ready socket ends the wait sooner.
            WaitReadyUntil(clock_, std::span(fds, count), wake < deadline ? wake : deadline);
        }
        return done_;
    }

    const std::string& Body() const override { return body_; }

    // 0 as long as no status line has arrived.
    long Status() const override {
        long status = 0;
        if (easy_ != nullptr) curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
        return status;
    }

    int64_t RetryAfterSeconds() const override {
        if (headers_.RetryAfter.empty()) return 0;
        // The wall clock, not clock_: a date in a header can only be compared with calendar time.
        return RetryAfterOfHeaders(headers_.RetryAfter, headers_.Date, static_cast<int64_t>(std::time(nullptr)));
    }

    // Meant for after the end: the first call that finds the buffer empty reads libcurl's message
    // queue and fixes the result for later calls, as each message is handed out only once.
    std::string Failure() const override {
        if (easy_ == nullptr) return "libcurl cannot start a transfer";
        if (error_[0] != '\0') return error_;
        // Some refusals (an address libcurl cannot parse) leave the buffer
        // empty: the transfer's result code tells them.
        if (!resultRead_) {
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi_, &left))
                if (message->msg == CURLMSG_DONE && message->easy_handle == easy_) result_ = message->data.result;
            resultRead_ = true;
        }
        return result_ == CURLE_OK ? "" : curl_easy_strerror(result_);
    }

private:
    // Keeps the body up to the bound; past it the transfer ends, and what
    // was kept is the reply.
    static size_t Keep(char* data, size_t size, size_t count, void* target) {
        std::string& body = *static_cast<std::string*>(target);
        const size_t n = size * count;
        // Cannot wrap below zero, since no append takes the body past MaxReplyBytes. With room for
        // 100 bytes and 150 arriving, 100 are kept and 0 is returned; a count other than the one
        // offered makes libcurl end the transfer with a write error.
        const size_t room = MaxReplyBytes - body.size();
        body.append(data, n < room ? n : room);
        return n <= room ? n : 0;
    }

    // The two headers the rhythm reads, of the last reply's head (a new
    // status line begins another).
    struct Headers {
        std::string RetryAfter, Date;
    };
    static size_t Header(char* data, size_t size, size_t count, void* target) {
        Headers& h = *static_cast<Headers*>(target);
        const size_t n = size * count;
        // libcurl passes one header line a call, without a terminating zero, hence the copy.
        const std::string line(data, n);
        if (line.starts_with("HTTP/")) h = {};
        // The value of the named header, without regard to case, trimmed and cut to 100
        // characters; nullopt for another header. In "Retry-After: 120" the name's length is 11,
        // the colon stands at 11 and the value runs from 13 to 15. A header with nothing after the
        // colon gives "".
        const auto value = [&line](const char* name) -> std::optional<std::string> {
            const size_t length = std::char_traits<char>::length(name);
            if (line.size() <= length || line[length] != ':' || strncasecmp(line.c_str(), name, length) != 0)
                return std::nullopt;
            const size_t from = line.find_first_not_of(" \t", length + 1);
            const size_t to = line.find_last_not_of(" \t\r\n");
            return from == std::string::npos || to < from ? "" : line.substr(from, std::min<size_t>(to + 1 - from, 100));
        };
        if (auto v = value("Retry-After")) h.RetryAfter = *v;
        if (auto v = value("Date")) h.Date = *v;
        return n;
    }

    // libcurl's sockets of the moment, as the one wait takes them.
    size_t TransferSockets(WaitFd* fds) {
        fd_set readable, writable, failed;
        FD_ZERO(&readable);
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        // Stays -1 when libcurl has no socket to show; the loop then does not run, and the count
        // of 0 makes Advance poll.
        int highest = -1;
        if (curl_multi_fdset(multi_, &readable, &writable, &failed, &highest) != CURLM_OK) return 0;
        size_t count = 0;
        for (int fd = 0; fd <= highest && count < MaxWaitFds; ++fd) {
            short events = 0;
            if (FD_ISSET(fd, &readable)) events |= POLLIN;
            if (FD_ISSET(fd, &writable)) events |= POLLOUT;
            if (FD_ISSET(fd, &failed)) events |= POLLPRI;
            if (events != 0) fds[count++] = {fd, events};
        }
        return count;
    }

    static constexpr int NoSocketPollMs = 100;
    Clock& clock_;
    CURLM* multi_ = nullptr;
    CURL* easy_ = nullptr;
    std::string body_;
    Headers headers_;
    bool done_ = false;
    char error_[CURL_ERROR_SIZE] = {};
    mutable CURLcode result_ = CURLE_OK;
    mutable bool resultRead_ = false;
};

// libcurl's reason for refusing an address, "" when it takes it.
std::string AddressRefusal(const std::string& url) {
    CURLU* parsed = curl_url();
    if (parsed == nullptr) throw std::bad_alloc();
    // The flags let an address without a scheme or with an unknown one through the parser;
    // CheckServerAddress judges the scheme itself, with a clearer message.
    const CURLUcode result = curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
    curl_url_cleanup(parsed);
    return result == CURLUE_OK ? "" : curl_url_strerror(result);
}

// Seconds of a number that is all digits, bounded; -1 else.
int64_t SecondsOf(const std::string& text) {
    // Twelve digits at most fit an int64_t with ease, so stoll cannot overflow.
    if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::stoll(text);
}

Clock& SharedSystemClock() {
    static SystemClock clock;
    return clock;
}

}  // namespace

int64_t RetryAfterOfHeaders(const std::string& retryAfter, const std::string& date, int64_t nowSeconds) {
    // Plain seconds are tried first, because curl_getdate could take bare digits for a date.
    if (const int64_t seconds = SecondsOf(retryAfter); seconds >= 0) return seconds;
    const time_t until = curl_getdate(retryAfter.c_str(), nullptr);
    if (until < 0) return 0;
    const time_t sent = date.empty() ? -1 : curl_getdate(date.c_str(), nullptr);
    // Measured from the server's own Date where it can be read, so a wrong clock on this machine
    // does not matter: a time 60 seconds after Date gives 60. A time already past gives 0, as does
    // text that is no date.
    const int64_t from = sent >= 0 ? static_cast<int64_t>(sent) : nowSeconds;
    return std::max<int64_t>(0, static_cast<int64_t>(until) - from);
}

CurlHttpClient::CurlHttpClient(HttpLimits limits) : CurlHttpClient(SharedSystemClock(), limits) {}

CurlHttpClient::CurlHttpClient(Clock& clock, HttpLimits limits) : clock_(clock), limits_(limits) {
    // Runs once in the process; each later client sees the same stored result.
    static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (initialised != CURLE_OK) throw std::runtime_error("libcurl cannot be initialised");
}

void CheckServerAddress(const Settings& settings) {
    const std::string& url = settings.ServerUrl;
    const std::string shown = VisibleText(url.substr(0, 200));
    auto refuse = [&](const std::string& why) {
        throw ConfigurationError(std::string(ConfigurationFile) + ", line 4: the server address \"" + shown + "\" " + why);
    };
    if (url.empty()) refuse("is empty: it is the address of the directory that holds zapiszterm.php, ending in \"/\"");
    // After either sign the script's name would become part of the query or fragment, not of the
    // path.
    if (const size_t data = url.find_first_of("#?"); data != std::string::npos)
        refuse("holds \"" + std::string(1, url[data]) +
               "\": the event's data follows the address; write the directory's address only, ending in \"/\"");
    const size_t mark = url.find("://");
    // Text before "://" counts as a scheme only if it is made wholly of scheme characters; the
    // search then stops at the colon, which is at mark. Otherwise these checks are skipped and
    // libcurl's parser decides.
    if (mark != std::string::npos && mark > 0 &&
        url.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") == mark) {
        std::string scheme = url.substr(0, mark);
        for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (scheme != "http" && scheme != "https") refuse("has the scheme \"" + VisibleText(scheme) + "\": only http and https work");
        // Else libcurl takes the script's name for the host at every send.
        std::string authority = url.substr(mark + 3, url.find('/', mark + 3) - (mark + 3));
        // User data before the last "@" is no host: "user@:80" leaves ":80", which is refused.
        if (const size_t user = authority.rfind('@'); user != std::string::npos) authority.erase(0, user + 1);
        if (authority.empty() || authority[0] == ':') refuse("names no host: write it after \"" + scheme + "://\"");
    }
    // The script's name follows the address as it stands.
    if (url.back() != '/') refuse("does not end in \"/\": zapiszterm.php is appended to it");
    const std::string script = url + "zapiszterm.php?karta=0";
    std::string refusal = AddressRefusal(script);
    if (!refusal.empty())
        throw ConfigurationError(std::string(ConfigurationFile) + ", line 4: libcurl refuses the server address \"" + shown +
                                 "\": " + refusal);
    refusal = AddressRefusal(script + HttpHostParameter(settings));
    if (!refusal.empty())
        throw ConfigurationError(std::string(ConfigurationFile) + ", line 6: libcurl refuses the address with HTTPhost \"" +
                                 VisibleText(settings.HttpHost.substr(0, 200)) + "\": " + refusal);
}

// Nothing goes to the server until the first Advance. The transfer refers to the clock, not to
// this client.
std::unique_ptr<HttpTransfer> CurlHttpClient::Start(const std::string& url) {
    return std::make_unique<CurlTransfer>(url, limits_, clock_);
}
