#pragma once
#include <string>

#include "core/platform.h"

// One blocking HTTP/1.0 GET per request through libcurl: no proxy whatever
// the environment says, no redirects, no signals, at most 300 s for each
// wait for reply data. The body whatever the status; empty on any failure.
class CurlHttpClient : public HttpClient {
public:
    CurlHttpClient();  // initialises libcurl once for the process
    std::string Get(const std::string& url) override;
};
