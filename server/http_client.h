#pragma once
#include <cstdint>
#include <string>

#include "core/platform.h"

// The longest a whole transfer lasts, connecting included: a server that
// trickles its reply holds neither the employee nor the queue for longer.
inline constexpr long MaxTransferSeconds = 600;

// How long a transfer may wait: for the connection (TLS handshake included),
// for reply data while none comes, and in all. Tests make them short.
struct HttpLimits {
    long ConnectSeconds = 300;
    long NoDataSeconds = 300;
    long TotalSeconds = MaxTransferSeconds;
};

// A reply's Retry-After in seconds from its two headers' values: a number
// of seconds as it is; a date against the reply's own Date, so that a
// terminal whose clock is off reads what the server meant; against
// nowSeconds (since the epoch) only when the reply has no Date. 0 for
// none, for garbage and for a date gone by.
int64_t RetryAfterOfHeaders(const std::string& retryAfter, const std::string& date, int64_t nowSeconds);

// HTTP/1.0 GETs through libcurl's multi interface, one client per request:
// no proxy whatever the environment says, no redirects, no signals.
struct Settings;
// The one check of the server address, at start: one that can never work
// (empty, a scheme but http and https, a "#" or "?", no final "/") or that
// libcurl refuses (a space, a control byte, a broken IPv6 bracket; also with
// HTTPhost) is a ConfigurationError naming its line of terminal.cfg, so that
// no send fails for it.
void CheckServerAddress(const Settings& settings);

class CurlHttpClient : public HttpClient {
public:
    // Initialises libcurl once for the process. The clock times the waits;
    // without one, the machine's.
    explicit CurlHttpClient(HttpLimits limits = {});
    explicit CurlHttpClient(Clock& clock, HttpLimits limits = {});
    std::unique_ptr<HttpTransfer> Start(const std::string& url) override;

private:
    Clock& clock_;
    HttpLimits limits_;
};
