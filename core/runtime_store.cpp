#include "core/runtime_store.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/errors.h"
#include "core/files.h"

std::string RuntimeDirectoryPath(const char* fromEnvironment, const std::string& fallback) {
    if (fromEnvironment == nullptr || *fromEnvironment == '\0') return fallback;
    // systemd lists one path per RuntimeDirectory= entry, separated by ':'.
    const std::string all = fromEnvironment;
    return all.substr(0, all.find(':'));
}

std::string HeldFolderPath(const std::string& runtimeDirectory) { return runtimeDirectory + "/" + HeldFolder; }

namespace {

constexpr const char* TemporarySuffix = ".part";

std::string TemporaryName(uint64_t number) { return "." + std::to_string(number) + TemporarySuffix; }

// A name in the folder: "17", or ".17.part" under which 17 was written.
struct FolderName {
    uint64_t Number = 0;  // 0: neither form
    bool Temporary = false;
};

FolderName ParseName(const std::string& name) {
    FolderName parsed;
    std::string digits = name;
    if (name.starts_with(".") && name.ends_with(TemporarySuffix)) {
        digits = name.substr(1, name.size() - 1 - std::char_traits<char>::length(TemporarySuffix));
        parsed.Temporary = true;
    }
    uint64_t number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // Only the form this service writes: no sign, no leading zero.
    if (error != std::errc() || end != digits.data() + digits.size() || number == 0 || digits != std::to_string(number))
        return {};
    parsed.Number = number;
    return parsed;
}

// The most a copy holds: far more than a query line and a kind.
constexpr size_t MaxCopyBytes = 2 * MaxFirstLineBytes;

// A whole copy: a regular file of one link holding an event's query line
// and its kind, each ending in LF; false for anything else (cut, empty, a
// line more or less, not a query line).
bool ReadCopy(int directory, const std::string& name, KeptHeldEvent& copy) {
    const int fd = ::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    std::string content;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_size > 0 &&
        static_cast<size_t>(st.st_size) <= MaxCopyBytes) {
        char buffer[4096];
        for (ssize_t n; content.size() <= MaxCopyBytes && (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                content.clear();
                break;
            }
            content.append(buffer, static_cast<size_t>(n));
        }
        copy.Written = st.st_mtime;
    }
    ::close(fd);
    const size_t first = content.find('\n');
    if (content.empty() || content.back() != '\n' || first == std::string::npos || first == 0 ||
        content.find('\n', first + 1) != content.size() - 1)
        return false;
    copy.Line = content.substr(0, first);
    copy.Kind = content.substr(first + 1, content.size() - first - 2);
    // The form a queued event has, as a queue file's line must.
    return copy.Line.find("zapiszterm.php?karta=") != std::string::npos;
}

struct FolderEntry {
    std::string Name;
    FolderName Parsed;
};

// The folder's entries, numbered ones first in their order (a name before
// a temporary one of the same number), then the rest. false when the
// folder is not there; InOutError when it cannot be read.
bool ListFolder(const std::string& folder, DIR*& dir, std::vector<FolderEntry>& entries) {
    dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        if (errno == ENOENT) return false;
        RaiseFileError(folder, errno);
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") entries.push_back({name, ParseName(name)});
    }
    std::sort(entries.begin(), entries.end(), [](const FolderEntry& a, const FolderEntry& b) {
        const uint64_t na = a.Parsed.Number == 0 ? UINT64_MAX : a.Parsed.Number;
        const uint64_t nb = b.Parsed.Number == 0 ? UINT64_MAX : b.Parsed.Number;
        return na != nb ? na < nb : a.Parsed.Temporary < b.Parsed.Temporary;
    });
    return true;
}

// Writes content to a new file, whole or not at all: 0 or the errno.
int WriteNew(const std::string& path, const std::string& content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (fd < 0) return errno;
    int error = 0;
    for (size_t done = 0; done < content.size() && error == 0;) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n > 0) done += static_cast<size_t>(n);
        else if (n == 0) error = ENOSPC;
        else if (errno != EINTR) error = errno;
    }
    // No fsync: tmpfs has no disk to sync to, and the reboot that would need
    // one empties it anyway.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) ::unlink(path.c_str());
    return error;
}

}  // namespace

void WriteRuntimeFile(const std::string& runtimeDirectory, const std::string& folderName, const std::string& temporary,
                      const std::string& name, const std::string& content, bool replace) {
    const std::string folder = runtimeDirectory + "/" + folderName;
    const std::string temporaryPath = folder + "/" + temporary;
    int error = WriteNew(temporaryPath, content);
    if (error == ENOENT) {
        // The local build's runtime directory, and the folder, are made at
        // the first file (the unit's own directory is systemd's).
        if (::mkdir(runtimeDirectory.c_str(), 0750) != 0 && errno != EEXIST) RaiseFileError(runtimeDirectory, errno);
        if (::mkdir(folder.c_str(), 0750) != 0 && errno != EEXIST) RaiseFileError(folder, errno);
        error = WriteNew(temporaryPath, content);
    }
    if (error != 0) RaiseFileError(folder, error);
    const std::string path = folder + "/" + name;
    error = replace ? (::rename(temporaryPath.c_str(), path.c_str()) == 0 ? 0 : errno) : RenameNoReplace(temporaryPath, path);
    if (error != 0) {
        ::unlink(temporaryPath.c_str());
        RaiseFileError(folder, error);
    }
}

void KeepHeldEvent(const std::string& runtimeDirectory, uint64_t number, const std::string& line,
                   const std::string& kind) {
    WriteRuntimeFile(runtimeDirectory, HeldFolder, TemporaryName(number), std::to_string(number),
                     line + "\n" + kind + "\n", false);
}

bool DropKeptHeldEvent(const std::string& runtimeDirectory, uint64_t number) {
    const std::string path = HeldFolderPath(runtimeDirectory) + "/" + std::to_string(number);
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

LeftHeldEvents AdoptLeftHeldEvents(const std::string& runtimeDirectory) {
    LeftHeldEvents left;
    const std::string folder = HeldFolderPath(runtimeDirectory);
    DIR* dir = nullptr;
    std::vector<FolderEntry> entries;
    if (!ListFolder(folder, dir, entries)) return left;
    const int fd = ::dirfd(dir);
    for (const FolderEntry& e : entries) {
        KeptHeldEvent kept;
        const bool whole = e.Parsed.Number != 0 && ReadCopy(fd, e.Name, kept);
        // A second copy of a number that has its name already is not a second event.
        const bool twice = !left.Whole.empty() && left.Whole.back().Number == e.Parsed.Number;
        if (!whole || twice) {
            if (::unlinkat(fd, e.Name.c_str(), 0) != 0 && errno == EISDIR) ::unlinkat(fd, e.Name.c_str(), AT_REMOVEDIR);
            left.Removed.push_back(folder + "/" + e.Name);
            continue;
        }
        kept.Number = e.Parsed.Number;
        if (e.Parsed.Temporary) {
            const std::string name = std::to_string(e.Parsed.Number);
            if (::renameat2(fd, e.Name.c_str(), fd, name.c_str(), RENAME_NOREPLACE) != 0) {
                // Held in memory only, then: a copy left behind would come back once more.
                ::unlinkat(fd, e.Name.c_str(), 0);
                kept.Kept = false;
            }
        }
        left.Whole.push_back(std::move(kept));
    }
    ::closedir(dir);
    return left;
}

std::vector<KeptHeldEvent> ListKeptHeldEvents(const std::string& runtimeDirectory) {
    std::vector<KeptHeldEvent> kept;
    DIR* dir = nullptr;
    std::vector<FolderEntry> entries;
    if (!ListFolder(HeldFolderPath(runtimeDirectory), dir, entries)) return kept;
    const int fd = ::dirfd(dir);
    for (const FolderEntry& e : entries) {
        KeptHeldEvent copy;
        // Caught between its two names: one event.
        if (e.Parsed.Number == 0 || (!kept.empty() && kept.back().Number == e.Parsed.Number) || !ReadCopy(fd, e.Name, copy))
            continue;
        copy.Number = e.Parsed.Number;
        kept.push_back(std::move(copy));
    }
    ::closedir(dir);
    return kept;
}
