/*
 * Runs programs as child processes for the tests and reports how they ended. A child gets its own
 * directory and process group, with its output going to files there that can be read back even
 * while it runs. Wait must reap the child before its status is known, and the destructor kills a
 * child not yet reaped. RunProcess joins these steps into one call, and a separate forked process
 * can hold a directory's lock.
 */
#include "support/process.h"

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "support/temp_dir.h"

// SIGINT and SIGQUIT give 1; another signal gives 128 plus its number, so SIGTERM (15) gives 143.
int StatusAfterStop(int signal) { return signal == SIGINT || signal == SIGQUIT ? 1 : 128 + signal; }

long PeakResidentKiB() {
    std::ifstream in("/proc/self/status");
    // stol skips the blanks after the six-character label and stops before the unit.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

ChildProcess::ChildProcess(const std::string& executable, const std::string& directory)
    : ChildProcess(std::vector<std::string>{executable}, directory) {}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& directory,
                           const std::vector<std::string>& env)
    : directory_(directory) {
    std::vector<std::string> environment = env;
    std::vector<char*> args;
    // These pointers borrow from argv, which must live until the exec; the null ends the list.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string out = directory + "/.stdout", err = directory + "/.stderr";
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        if (::chdir(directory.c_str()) != 0) ::_exit(126);
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Truncated, not replaced: a test may name the file's inode beforehand.
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int n = ::open("/dev/null", O_RDONLY);
        ::dup2(n, 0);
        ::dup2(o, 1);
        ::dup2(e, 2);
        ::setpgid(0, 0);
        // putenv keeps the pointer itself, so the strings must stay in place until execvp.
        for (std::string& e : environment) ::putenv(e.data());
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
}

ChildProcess::~ChildProcess() {
    // Until it is reaped, the child keeps its pid, so the kill cannot reach a later process that
    // was given the same number.
    if (status_ == -1 && pid_ > 0) {
        // The whole group: a service run under a tracer goes with it.
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // Where this process reaps orphans, those of the group end here too, so
    // that no zombie keeps a lock file looking alive.
    while (::waitpid(-pid_, nullptr, WNOHANG) > 0) {
    }
}

// Gives -1 on a timeout, and the same status again once the child is reaped. It looks before it
// checks the time: Wait(0) looks once, Wait(25) at 0, 10, 20 and 30 ms.
int ChildProcess::Wait(int timeoutMs) {
    if (status_ != -1) return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    for (int waited = 0;; waited += 10) {
        int status;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = status;
            return Wait(0);
        }
        if (waited >= timeoutMs) return -1;
        ::usleep(10000);
    }
}

void ChildProcess::Signal(int signal) { ::kill(pid_, signal); }
void ChildProcess::SignalGroup(int signal) { ::kill(-pid_, signal); }

std::string ChildProcess::Out() const { return ReadFile(directory_ + "/.stdout"); }
std::string ChildProcess::Err() const { return ReadFile(directory_ + "/.stderr"); }

ProcessResult RunProcess(const std::string& executable, const std::string& directory, int timeoutMs) {
    return RunProcess(std::vector<std::string>{executable}, directory, timeoutMs);
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& directory, int timeoutMs) {
    ProcessResult result;
    {
        ChildProcess child(argv, directory);
        result.ExitCode = child.Wait(timeoutMs);
        // ExitCode stays -1 after the kill, which tells the caller of the timeout.
        if (result.ExitCode == -1) {
            child.Signal(SIGKILL);
            child.Wait(5000);
        }
        result.Out = child.Out();
        result.Err = child.Err();
    }
    ::unlink((directory + "/.stdout").c_str());
    ::unlink((directory + "/.stderr").c_str());
    return result;
}

DirectoryLockHolder::DirectoryLockHolder(const std::string& directory) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    Pid = ::fork();
    if (Pid == 0) {
        const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY);
        // LOCK_NB makes a lock held elsewhere answer 'n' at once.
        const char ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
        if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    char ok = 0;
    // The read blocks until the child has tried the lock, so Locked is settled when the
    // constructor returns.
    if (Pid > 0 && ::read(ready[0], &ok, 1) == 1) Locked = ok == 'y';
    ::close(ready[0]);
    ::close(ready[1]);
}

void DirectoryLockHolder::End() {
    if (Pid <= 0) return;
    ::kill(Pid, SIGKILL);
    ::waitpid(Pid, nullptr, 0);
    // Makes a second End do nothing.
    Pid = -1;
}
