#pragma once
// Each of these ends the service at the entry point (app/main.cpp: the one
// end, for a stop too) with one line "<kind>: <message>" on standard error
// and exit status 1, or ConfigurationExit for a setting that stays wrong
// until a person edits it (two services on one directory too): the unit then
// ends failed instead of starting again and again.
//
// Inside, an error is caught only where the service lives with it:
// - InOutError of a disk that refuses writes or reads (DiskRefuses,
//   OutOfDescriptors): the queue holds the event in memory, passes an
//   unreadable entry over or looks again next pass (server/fast_queue,
//   held_events); a reply is judged from memory (core/files scratch copies);
//   the start-up write check reports instead of ending. Any other errno is
//   thrown on.
// - InOutError of the runtime directory's copy of a held event
//   (held_events): the event stays held in memory, and the operator is told;
//   at start, leftovers there that cannot be read stay for a later start.
// - InOutError of a directory sync after a rename (core/files,
//   server/queue_files, held_events): the file counts once renamed, so a
//   second copy must not be kept.
// - ConvertError: in settings, to name the file and line; of a lock file's
//   pid, which is then stale (terminal/lock_file).
// - CommunicationError of a device that is missing at the start, waited for
//   within its bound (terminal/open_terminal), and of the lock file's
//   removal at the end, which must not hide the error that ends it.
// - Anything while held events are written at the end: the lock file still
//   goes and the diagnostic is still said (app/main.cpp).
// - The operator's queue tool passes over an entry it cannot read, as the
//   sender does (InOutError).
#include <stdexcept>
#include <string>

// EX_CONFIG of sysexits.h; the unit names it in RestartPreventExitStatus=.
inline constexpr int ConfigurationExit = 78;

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

// Another service holds the working directory still after the start's wait
// for it: two services pointed at one directory stay so until a person
// mends it.
struct DirectoryInUse : ServiceError {
    explicit DirectoryInUse(const std::string& message) : ServiceError("DirectoryInUse", message) {}
    int ExitStatus() const override { return ConfigurationExit; }
};

// A line of terminal.cfg or popisabs.txt is not an integer.
struct ConvertError : ServiceError {
    explicit ConvertError(const std::string& message) : ServiceError("ConvertError", message) {}
    int ExitStatus() const override { return ConfigurationExit; }
};

// A setting that the service cannot work with: message "<file>, line <n>: ...".
struct ConfigurationError : ServiceError {
    explicit ConfigurationError(const std::string& message) : ServiceError("ConfigurationError", message) {}
    int ExitStatus() const override { return ConfigurationExit; }
};

// A serial port operation failed; message "Communication error <n>: <text>".
struct CommunicationError : ServiceError {
    CommunicationError(int number, const std::string& text, const std::string& detail = "")
        : ServiceError("CommunicationError", "Communication error " + std::to_string(number) + ": " +
                                                 text + (detail.empty() ? "" : " (" + detail + ")")),
          Number(number) {}
    // 9993: port 0 in terminal.cfg, wrong until a person edits it.
    int ExitStatus() const override { return Number == 9993 ? ConfigurationExit : 1; }
    int Number;
};

// InOutError "<path>: <system's description>" for the errno of a failed file operation.
[[noreturn]] void RaiseFileError(const std::string& path, int error);
