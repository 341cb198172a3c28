#include "core/service.h"

#include <cerrno>
#include <cstring>

#include "core/errors.h"
#include "core/line_output.h"

void WriteConsoleLine(Service& s, const std::string& line) {
    std::string text = line + "\n";
    // Standard output goes through a bounded buffer: a reader that stalls
    // never holds the terminal or a stop.
    if (s.console == stdout) {
        if (const int error = StandardOutput().Put(text); error != 0)
            throw InOutError(std::string("standard output: ") + std::strerror(error), error);
        return;
    }
    if (std::fwrite(text.data(), 1, text.size(), s.console) != text.size() || std::fflush(s.console) != 0) {
        int error = errno;
        std::clearerr(s.console);
        throw InOutError(std::string("standard output: ") + std::strerror(error), error);
    }
}
