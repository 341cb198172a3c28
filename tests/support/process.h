#pragma once
// Runs the service executable as a child process in a working directory.
#include <string>
#include <vector>
#include <sys/types.h>

// The status ChildProcess::Wait gives for a service ended by a signal:
// SIGINT and SIGQUIT end it with exit status 1, the others by the signal.
int StatusAfterStop(int signal);

// Another process that holds the flock on a directory, as a second service
// would, until End() or its destruction (a failed assertion's way out too).
struct DirectoryLockHolder {
    explicit DirectoryLockHolder(const std::string& directory);
    ~DirectoryLockHolder() { End(); }
    DirectoryLockHolder(const DirectoryLockHolder&) = delete;
    DirectoryLockHolder& operator=(const DirectoryLockHolder&) = delete;
    void End();
    pid_t Pid = -1;
    bool Locked = false;  // it holds the lock
};

// This process's peak resident memory so far (VmHWM), in KiB.
long PeakResidentKiB();

struct ProcessResult {
    std::string Out;
    std::string Err;
    int ExitCode = -1;  // -1 when it was still running and had to be killed
};

// Runs it until it exits or timeoutMs passes (then SIGKILL).
ProcessResult RunProcess(const std::string& executable, const std::string& directory, int timeoutMs);
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& directory, int timeoutMs);

// A running service; output goes to files in the directory.
class ChildProcess {
public:
    ChildProcess(const std::string& executable, const std::string& directory);
    // The program and its arguments, for a service run under a tracer.
    // env: "NAME=value" entries added to this process's environment.
    ChildProcess(const std::vector<std::string>& argv, const std::string& directory,
                 const std::vector<std::string>& env = {});
    ~ChildProcess();
    pid_t Pid() const { return pid_; }
    // Waits up to timeoutMs for it to end; -1 when it still runs.
    int Wait(int timeoutMs);
    void Signal(int signal);
    // The child and everything it started (a tracer and its service).
    void SignalGroup(int signal);
    std::string Out() const;
    std::string Err() const;

private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::string directory_;
};
