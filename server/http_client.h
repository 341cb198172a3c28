#pragma once
#include <string>

#include "core/platform.h"

// How long a transfer may wait: for the connection (TLS handshake included),
// and for reply data while none comes. Tests make them short.
struct HttpLimits {
    long ConnectSeconds = 300;
    long NoDataSeconds = 300;
};

// HTTP/1.0 GETs through libcurl's multi interface, one client per request:
// no proxy whatever the environment says, no redirects, no signals.
class CurlHttpClient : public HttpClient {
public:
    explicit CurlHttpClient(HttpLimits limits = {});  // initialises libcurl once for the process
    std::unique_ptr<HttpTransfer> Start(const std::string& url) override;

private:
    HttpLimits limits_;
};
