#include "core/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/errors.h"
#include "core/wait.h"
#include "core/text_lines.h"

namespace {

// Reads an open file from the start until limit bytes came, the end, or
// (stopAtLine) a LF, and closes it; errors name path.
std::string ReadOpenFile(int fd, const std::string& path, size_t limit, bool stopAtLine) {
    std::string content;
    char buffer[8192];
    while (content.size() < limit) {
        const size_t want = std::min(sizeof buffer, limit - content.size());
        ssize_t n = ::read(fd, buffer, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            ::close(fd);
            RaiseFileError(path, error);
        }
        if (n == 0) break;
        content.append(buffer, static_cast<size_t>(n));
        if (stopAtLine && std::memchr(buffer, '\n', static_cast<size_t>(n)) != nullptr) break;
    }
    ::close(fd);
    return content;
}

}  // namespace

int OpenOutsideFile(int directory, const std::string& name, bool followLink, struct stat* st) {
    struct stat before {};
    // Looked at before the open: a device is not even opened (an open
    // raises a serial line's DTR and RTS).
    if (::fstatat(directory, name.c_str(), &before, followLink ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (S_ISLNK(before.st_mode) || !S_ISREG(before.st_mode)) {
        errno = S_ISLNK(before.st_mode) ? ELOOP : ENXIO;
        return -1;
    }
    const int fd = ::openat(directory, name.c_str(),
                            O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
    if (fd < 0) return -1;
    struct stat after {};
    const bool known = ::fstat(fd, &after) == 0;
    if (!known || !S_ISREG(after.st_mode)) {
        const int error = known ? ENXIO : errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    if (st != nullptr) *st = after;
    return fd;
}

std::string ReadFirstLineOf(int fd, const std::string& path) {
    return FirstLine(ReadOpenFile(fd, path, MaxFirstLineBytes, true));
}

namespace {

// A regular file's descriptor; -1 for anything else (a link too, unless
// followLink); InOutError when it cannot be opened.
int OpenRegularFile(const std::string& path, bool followLink) {
    const int fd = OpenOutsideFile(AT_FDCWD, path, followLink);
    if (fd < 0 && (errno == ENXIO || errno == ELOOP)) return -1;
    if (fd < 0) RaiseFileError(path, errno);
    return fd;
}

std::string ReadFrom(const std::string& path, size_t limit, bool stopAtLine) {
    const int fd = OpenRegularFile(path, false);
    if (fd < 0) throw InOutError(path + ": not a regular file");
    return ReadOpenFile(fd, path, limit, stopAtLine);
}

}  // namespace

std::string ReadFileHead(const std::string& path, size_t limit) { return ReadFrom(path, limit, false); }

std::string ReadFirstLine(const std::string& path) { return FirstLine(ReadFrom(path, MaxFirstLineBytes, true)); }

std::string ReadSettingsFile(const std::string& path) {
    // What is there instead of a regular file stays until a person mends
    // it: a configuration error.
    const int fd = OpenRegularFile(path, true);
    if (fd < 0) throw ConfigurationError(path + ": not a regular file");
    // One that grows meanwhile is still cut at the bound.
    const std::string content = ReadOpenFile(fd, path, MaxSettingsFileBytes + 1, false);
    if (content.size() > MaxSettingsFileBytes)
        throw ConfigurationError(path + ": larger than " + std::to_string(MaxSettingsFileBytes / 1024) + " KiB");
    return content;
}

int RenameNoReplace(const std::string& from, const std::string& to) { return RenameNoReplaceAt(AT_FDCWD, from, to); }

int RenameNoReplaceAt(int directory, const std::string& from, const std::string& to) {
    if (::renameat2(directory, from.c_str(), directory, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // File systems without the flag: a hard link cannot replace either.
    if (::linkat(directory, from.c_str(), directory, to.c_str(), 0) != 0) return errno;
    // Never two names for good: the new one goes again when the old stays.
    if (::unlinkat(directory, from.c_str(), 0) != 0) {
        const int error = errno;
        ::unlinkat(directory, to.c_str(), 0);
        return error;
    }
    return 0;
}

void SyncDirectory(const std::string& directory) {
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) RaiseFileError(directory, errno);
    // Some file systems cannot sync a directory; their entries are as safe as they get.
    if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
        int error = errno;
        ::close(fd);
        RaiseFileError(directory, error);
    }
    ::close(fd);
    // A slow disk's syncs, one after another, still let the watchdog hear.
    PingWatchdogIfDue();
}

namespace {

const char* PurposeWord(TemporaryPurpose purpose) {
    switch (purpose) {
        case TemporaryPurpose::NewQueueFile: return "queue";
        case TemporaryPurpose::Rewrite: return "rewrite";
        case TemporaryPurpose::Scratch: return "scratch";
        case TemporaryPurpose::Probe: return "probe";
        case TemporaryPurpose::Other: break;
    }
    return "other";
}

}  // namespace

std::string TemporaryNameBeside(const std::string& path, TemporaryPurpose purpose) {
    static unsigned long counter = 0;
    const size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    return directory + TemporaryPrefix + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "." +
           PurposeWord(purpose);
}

namespace {

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Opens a new temporary file beside path; errors name path.
int OpenTemporary(const std::string& path, TemporaryPurpose purpose, std::string& temporary) {
    for (;;) {
        temporary = TemporaryNameBeside(path, purpose);
        int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return fd;
        if (errno != EEXIST) RaiseFileError(path, errno);
    }
}

// A failed step: the temporary file goes, and the error names path.
[[noreturn]] void Abandon(int fd, const std::string& temporary, const std::string& path, int error) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    RaiseFileError(path, error);
}

}  // namespace

namespace {

// Writes content under a fresh temporary name beside path (synced when
// durable); a failed step leaves nothing behind and raises InOutError
// naming path.
std::string WriteTemporary(const std::string& path, const std::string& content, TemporaryPurpose purpose,
                           bool durable, int mode) {
    std::string temporary;
    int fd = OpenTemporary(path, purpose, temporary);
    for (size_t done = 0; done < content.size();) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) Abandon(fd, temporary, path, errno);
        done += static_cast<size_t>(n);
    }
    if (mode >= 0 && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) Abandon(fd, temporary, path, errno);
    if (durable && ::fdatasync(fd) != 0) Abandon(fd, temporary, path, errno);
    if (durable) PingWatchdogIfDue();
    if (::close(fd) != 0) Abandon(-1, temporary, path, errno);
    return temporary;
}

bool CreateNew(const std::string& path, const std::string& content, TemporaryPurpose purpose, bool syncContent,
               bool syncName, int mode) {
    const std::string temporary = WriteTemporary(path, content, purpose, syncContent, mode);
    if (int error = RenameNoReplace(temporary, path); error != 0) {
        if (error == EEXIST) {
            ::unlink(temporary.c_str());
            return false;
        }
        Abandon(-1, temporary, path, error);
    }
    // Once it has its name the file counts, also when the directory's sync
    // fails: an error now would have the caller keep a second copy.
    if (syncName) {
        try {
            SyncDirectory(DirectoryOf(path));
        } catch (const InOutError&) {
        }
    }
    return true;
}

}  // namespace

bool CreateNewFile(const std::string& path, const std::string& content, bool durable, int mode) {
    return CreateNew(path, content, TemporaryPurpose::Other, durable, durable, mode);
}

std::string WriteNewQueueFile(const std::string& content) {
    return WriteTemporary(".", content, TemporaryPurpose::NewQueueFile, true, -1);
}

void ReplaceFile(const std::string& path, const std::string& content) {
    const std::string temporary = WriteTemporary(path, content, TemporaryPurpose::Rewrite, true, -1);
    if (::rename(temporary.c_str(), path.c_str()) != 0) Abandon(-1, temporary, path, errno);
}

bool OutOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

bool DiskRefuses(int error) {
    switch (error) {
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
        case EROFS:
        case EIO:
        case EACCES:
        case EPERM:
        case EISDIR:
        case EEXIST:
            return true;
        default:
            // Descriptors are given back with time: asked again, like a full disk.
            return OutOfDescriptors(error);
    }
}

bool PlaceScratchFile(const std::string& path, const std::string& content, std::string* refusal) {
    ::unlink(path.c_str());
    try {
        // Whatever is still in the way (a directory) refuses it like a full disk.
        if (!CreateNew(path, content, TemporaryPurpose::Scratch, false, false, -1)) RaiseFileError(path, EEXIST);
    } catch (const InOutError& e) {
        if (!DiskRefuses(e.Error)) throw;
        if (refusal != nullptr) *refusal = e.what();
        return false;
    }
    return true;
}

std::string CheckWritableDirectory() {
    char buffer[4096];
    const std::string directory = ::getcwd(buffer, sizeof buffer) != nullptr ? buffer : ".";
    try {
        std::string probe;
        int fd;
        // A name taken by an earlier process of the same number is passed over.
        do {
            probe = TemporaryNameBeside("probe", TemporaryPurpose::Probe);
            fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        } while (fd < 0 && errno == EEXIST);
        if (fd < 0) RaiseFileError(directory, errno);
        // Data too, not only a name: a full disk still takes names.
        const std::string block(4096, '\n');
        const ssize_t written = ::write(fd, block.data(), block.size());
        if (written != static_cast<ssize_t>(block.size())) Abandon(fd, probe, directory, written < 0 ? errno : ENOSPC);
        if (::fdatasync(fd) != 0) Abandon(fd, probe, directory, errno);
        PingWatchdogIfDue();
        if (::close(fd) != 0) Abandon(-1, probe, directory, errno);
        if (::unlink(probe.c_str()) != 0) RaiseFileError(directory, errno);
    } catch (const InOutError& e) {
        if (!DiskRefuses(e.Error)) throw;
        return e.what();
    }
    return "";
}

namespace {

// The line of a new queue file that a stop left whole; false for anything
// else (not regular, a second link, empty, cut, more than one line).
bool ReadWholeLine(int directory, const char* name, std::string& line) {
    struct stat st {};
    const int fd = OpenOutsideFile(directory, name, false, &st);
    if (fd < 0) return false;
    if (st.st_nlink != 1 || st.st_size <= 0 ||
        static_cast<size_t>(st.st_size) > MaxFirstLineBytes) {
        ::close(fd);
        return false;
    }
    try {
        line = ReadOpenFile(fd, name, MaxFirstLineBytes, false);
    } catch (const InOutError&) {
        return false;
    }
    if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) return false;
    line.pop_back();
    return !line.empty();
}

}  // namespace

std::vector<LeftQueueFile> RemoveTemporaryFiles() {
    DIR* dir = ::opendir(".");
    if (dir == nullptr) RaiseFileError(".", errno);
    const std::string queueSuffix = std::string(".") + PurposeWord(TemporaryPurpose::NewQueueFile);
    std::vector<LeftQueueFile> whole;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (!name.starts_with(TemporaryPrefix)) continue;
        // A stop between a queue file's write and its rename: the event is
        // whole under the temporary name, and has no other.
        std::string line;
        if (name.ends_with(queueSuffix) && ReadWholeLine(::dirfd(dir), entry->d_name, line)) {
            whole.push_back({name, line});
            continue;
        }
        ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
    ::closedir(dir);
    return whole;
}

bool EntryExists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}
