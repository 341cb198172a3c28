#pragma once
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
