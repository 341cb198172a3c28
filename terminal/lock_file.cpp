#include "terminal/lock_file.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/errors.h"
#include "core/files.h"
#include "core/processes.h"
#include "core/settings.h"
#include "core/text_lines.h"

namespace {

// The lock directory is writable for every user: whatever waits there under
// the lock's name is opened as every outside name is (core/files.h
// OpenOutsideFile: no link followed, no FIFO or device opened), and only a
// regular file counts as a lock file.

[[noreturn]] void RefuseForeignEntry(const std::string& path) {
    throw CommunicationError(9991, "Port owned by other process", path + ": not a regular file");
}

// The pid on the lock file's first line; 0 when it is not a number or
// cannot be read.
long LockOwner(const std::string& path) {
    const int fd = OpenOutsideFile(AT_FDCWD, path);
    if (fd < 0) {
        // A link, a FIFO, a device, a socket: no lock file.
        if (errno == ELOOP || errno == ENXIO) RefuseForeignEntry(path);
        return 0;
    }
    char buffer[64];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n <= 0) return 0;
    try {
        return ConvertInteger(FirstLine(std::string(buffer, static_cast<size_t>(n))));
    } catch (const ConvertError&) {
        return 0;
    }
}

// The lock file this process took, for the end of the service.
std::string heldLockPath;

// A stale lock file goes under a name of this process's own first, and is
// checked once more there: of two services that found it stale together,
// the later one then holds the earlier one's fresh lock file, sees its live
// owner and puts it back instead of removing it.
void SetStaleLockAside(const std::string& path) {
    const std::string aside = TemporaryNameBeside(path);
    if (RenameNoReplace(path, aside) != 0) return;
    if (!OtherProcessRuns(LockOwner(aside))) {
        ::unlink(aside.c_str());
        return;
    }
    // Taken again meanwhile by a third: the live one's file stays aside,
    // never removed, and is named.
    if (RenameNoReplace(aside, path) != 0)
        throw CommunicationError(9991, "Port owned by other process", path + ", set aside as " + aside);
    throw CommunicationError(9991, "Port owned by other process", path);
}

}  // namespace

std::string LockFileContent(long pid) {
    char text[32];
    std::snprintf(text, sizeof text, "%10ld\n", pid);
    return text;
}

void RemoveLockIfItNames(const std::string& path, long pid) {
    if (LockOwner(path) == pid) ::unlink(path.c_str());
}

void TakeLock(const std::string& directory, const std::string& path) {
    if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) RaiseFileError(directory, errno);
    const std::string content = LockFileContent(static_cast<long>(::getpid()));
    // Written whole and linked into place, so that of two services starting
    // together one wins, and nobody ever reads a half-written lock file.
    // Readable and writable for everybody, whatever the umask.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (CreateNewFile(path, content, false, 0666)) {
            heldLockPath = path;
            return;
        }
        if (OtherProcessRuns(LockOwner(path))) throw CommunicationError(9991, "Port owned by other process", path);
        SetStaleLockAside(path);
    }
    throw CommunicationError(9991, "Port owned by other process", path);
}

void RemoveHeldLockFile() {
    if (heldLockPath.empty()) return;
    try {
        RemoveLockIfItNames(heldLockPath, static_cast<long>(::getpid()));
    } catch (const CommunicationError&) {
        // Something else under the lock's name now (no regular file): not ours.
    }
}
