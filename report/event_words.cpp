#include "report/event_words.h"

#include <cstdint>
#include <cstdio>

std::string EventId(const std::string& queryLine) {
    const size_t q = queryLine.find('?');
    const size_t from = q == std::string::npos ? 0 : q + 1;
    // FNV-1a, 64 bits: stable across builds and machines, which a
    // std::hash is not promised to be.
    uint64_t h = 14695981039346656037ull;
    for (size_t i = from; i < queryLine.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(queryLine[i]);
        if (c == '\n' || c == '\r') break;
        h ^= c;
        h *= 1099511628211ull;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return std::string(text, 10);
}
