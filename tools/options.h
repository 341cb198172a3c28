#pragma once
// Command-line checks shared by the tools: a bad option or value is one line
// that names it, and exit status 2.
#include <cerrno>
#include <cstdlib>
#include <string>

struct OptionError {
    std::string message;
};

// The value that follows the option at argv[i]; i moves past it.
inline std::string OptionValue(int argc, char** argv, int& i) {
    if (i + 1 >= argc) throw OptionError{std::string(argv[i]) + ": a value is missing"};
    return argv[++i];
}

// A whole decimal number from min to max.
inline long OptionNumber(const std::string& option, const std::string& value, long min, long max) {
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || errno != 0 || n < min || n > max)
        throw OptionError{option + ": '" + value + "' is not a number from " + std::to_string(min) + " to " +
                          std::to_string(max)};
    return n;
}
