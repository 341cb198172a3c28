#include "core/service.h"

#include <cerrno>
#include <cstring>

#include "core/errors.h"

void WriteConsoleLine(Service& s, const std::string& line) {
    std::string text = line + "\n";
    if (std::fwrite(text.data(), 1, text.size(), s.console) != text.size() || std::fflush(s.console) != 0) {
        int error = errno;
        std::clearerr(s.console);
        throw InOutError(std::string("standard output: ") + std::strerror(error), error);
    }
}
