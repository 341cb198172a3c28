#pragma once
// The service catches no error: each of these ends it at the entry point
// with one line "<kind>: <message>" on standard error and exit status 1.
#include <stdexcept>
#include <string>

struct ServiceError : std::runtime_error {
    ServiceError(const char* kind, const std::string& message)
        : std::runtime_error(message), Kind(kind) {}
    // The process's exit status when this error ends the service.
    virtual int ExitStatus() const { return 1; }
    const char* Kind;
};

// A file or console operation failed; Error is its errno (0 when unknown).
struct InOutError : ServiceError {
    explicit InOutError(const std::string& message, int error = 0)
        : ServiceError("InOutError", message), Error(error) {}
    int Error;
};

// A line of terminal.cfg or popisabs.txt is not an integer.
struct ConvertError : ServiceError {
    explicit ConvertError(const std::string& message) : ServiceError("ConvertError", message) {}
};

// A serial port operation failed; message "Communication error <n>: <text>".
struct CommunicationError : ServiceError {
    CommunicationError(int number, const std::string& text, const std::string& detail = "")
        : ServiceError("CommunicationError", "Communication error " + std::to_string(number) + ": " +
                                                 text + (detail.empty() ? "" : " (" + detail + ")")),
          Number(number) {}
    int Number;
};

// InOutError "<path>: <system's description>" for the errno of a failed file operation.
[[noreturn]] void RaiseFileError(const std::string& path, int error);
