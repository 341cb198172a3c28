#include "core/runtime_store.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "core/errors.h"
#include "core/files.h"

std::string RuntimeDirectoryPath(const char* fromEnvironment, const std::string& fallback) {
    if (fromEnvironment == nullptr || *fromEnvironment == '\0') return fallback;
    // systemd lists one path per RuntimeDirectory= entry, separated by ':'.
    const std::string all = fromEnvironment;
    return all.substr(0, all.find(':'));
}

bool RebootEmpties(const std::string& runtimeDirectory) {
    struct statfs fs {};
    if (::statfs(runtimeDirectory.c_str(), &fs) != 0) return false;
    return fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC;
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
    // Only the form this service writes: no sign, no leading zero, no
    // number it would not reach.
    if (error != std::errc() || end != digits.data() + digits.size() || number == 0 || number > MaxHeldNumber ||
        digits != std::to_string(number))
        return {};
    parsed.Number = number;
    return parsed;
}

// The most a copy holds: far more than a query line and a kind.
constexpr size_t MaxCopyBytes = 2 * MaxFirstLineBytes;

enum class Copy { Whole, Cut, NotAFile, Gone };

// A whole copy: a regular file of one link holding an event's query line
// and its kind, each ending in LF; Cut for a regular file that is anything
// else (cut, empty, a line more or less, not a query line), with the first
// line it has in copy.Line; NotAFile for the rest (a link, a FIFO, ...);
// Gone when it cannot be opened (gone since the listing, say).
Copy ReadCopy(int directory, const std::string& name, KeptHeldEvent& copy) {
    struct stat st {};
    const int fd = OpenOutsideFile(directory, name, false, &st);
    if (fd < 0) return errno == ELOOP || errno == ENXIO ? Copy::NotAFile : Copy::Gone;
    std::string content;
    if (st.st_nlink == 1 && st.st_size > 0 && static_cast<size_t>(st.st_size) <= MaxCopyBytes) {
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
    copy.Line = content.substr(0, first);
    if (content.empty() || content.back() != '\n' || first == std::string::npos || first == 0 ||
        content.find('\n', first + 1) != content.size() - 1)
        return Copy::Cut;
    copy.Kind = content.substr(first + 1, content.size() - first - 2);
    // The form a queued event has, as a queue file's line must.
    return copy.Line.find("zapiszterm.php?karta=") != std::string::npos ? Copy::Whole : Copy::Cut;
}

// A folder of the runtime directory, opened without following a link: the
// descriptor, or -1 with errno (ENOENT: not there; ELOOP: a link). make:
// made when missing (the runtime directory too, for the local build).
int OpenFolder(const std::string& runtimeDirectory, const std::string& folder, bool make) {
    const std::string path = runtimeDirectory + "/" + folder;
    constexpr int Flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(path.c_str(), Flags);
    if (fd >= 0 || errno != ENOENT || !make) return fd;
    // The local build's runtime directory, and the folder, are made at the
    // first file (the unit's own directory is systemd's).
    if (::mkdir(runtimeDirectory.c_str(), 0750) != 0 && errno != EEXIST) RaiseFileError(runtimeDirectory, errno);
    if (::mkdir(path.c_str(), 0750) != 0 && errno != EEXIST) RaiseFileError(path, errno);
    return ::open(path.c_str(), Flags);
}

struct FolderEntry {
    std::string Name;
    FolderName Parsed;
};

// The folder's entries, numbered ones first in their order (a name before
// a temporary one of the same number), then the rest; dir is the open
// folder. false when the folder is not there; InOutError when it cannot be
// read (a link in its place too).
bool ListFolder(const std::string& runtimeDirectory, DIR*& dir, std::vector<FolderEntry>& entries) {
    const std::string folder = HeldFolderPath(runtimeDirectory);
    const int fd = OpenFolder(runtimeDirectory, HeldFolder, false);
    if (fd < 0) {
        if (errno == ENOENT) return false;
        RaiseFileError(folder, errno);
    }
    dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const int error = errno;
        ::close(fd);
        RaiseFileError(folder, error);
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

// Writes content to a new file of the folder, whole or not at all: 0 or the errno.
int WriteNew(int folder, const std::string& name, const std::string& content) {
    const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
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
    if (error != 0) ::unlinkat(folder, name.c_str(), 0);
    return error;
}

}  // namespace

void WriteRuntimeFile(const std::string& runtimeDirectory, const std::string& folderName, const std::string& temporary,
                      const std::string& name, const std::string& content, bool replace) {
    const std::string folder = runtimeDirectory + "/" + folderName;
    const int fd = OpenFolder(runtimeDirectory, folderName, true);
    if (fd < 0) RaiseFileError(folder, errno);
    int error = WriteNew(fd, temporary, content);
    if (error == 0) {
        error = replace ? (::renameat(fd, temporary.c_str(), fd, name.c_str()) == 0 ? 0 : errno)
                        : RenameNoReplaceAt(fd, temporary, name);
        if (error != 0) ::unlinkat(fd, temporary.c_str(), 0);
    }
    ::close(fd);
    if (error != 0) RaiseFileError(folder, error);
}

std::optional<std::string> ReadRuntimeFile(const std::string& runtimeDirectory, const std::string& folder,
                                           const std::string& name, size_t limit) {
    const int dir = OpenFolder(runtimeDirectory, folder, false);
    if (dir < 0) return std::nullopt;
    const int fd = OpenOutsideFile(dir, name);
    ::close(dir);
    if (fd < 0) return std::nullopt;
    std::string content(limit, '\0');
    size_t got = 0;
    while (got < limit) {
        const ssize_t n = ::read(fd, content.data() + got, limit - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    content.resize(got);
    return content;
}

bool DropRuntimeFile(const std::string& runtimeDirectory, const std::string& folder, const std::string& name) {
    const int dir = OpenFolder(runtimeDirectory, folder, false);
    if (dir < 0) return errno == ENOENT;
    const bool dropped = ::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT;
    ::close(dir);
    return dropped;
}

std::vector<std::string> ListRuntimeFolder(const std::string& runtimeDirectory, const std::string& folder) {
    std::vector<std::string> names;
    const int fd = OpenFolder(runtimeDirectory, folder, false);
    if (fd < 0) return names;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return names;
    }
    while (const dirent* entry = ::readdir(dir)) {
        struct stat st {};
        if (entry->d_name[0] != '.' && ::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode))
            names.push_back(entry->d_name);
    }
    ::closedir(dir);
    return names;
}

void KeepHeldEvent(const std::string& runtimeDirectory, uint64_t number, const std::string& line,
                   const std::string& kind) {
    WriteRuntimeFile(runtimeDirectory, HeldFolder, TemporaryName(number), std::to_string(number),
                     line + "\n" + kind + "\n", false);
}

bool DropKeptHeldEvent(const std::string& runtimeDirectory, uint64_t number) {
    return DropRuntimeFile(runtimeDirectory, HeldFolder, std::to_string(number));
}

LeftHeldEvents AdoptLeftHeldEvents(const std::string& runtimeDirectory, size_t most) {
    LeftHeldEvents left;
    const std::string folder = HeldFolderPath(runtimeDirectory);
    DIR* dir = nullptr;
    std::vector<FolderEntry> entries;
    if (!ListFolder(runtimeDirectory, dir, entries)) return left;
    const int fd = ::dirfd(dir);
    uint64_t last = 0;  // the number of the last whole copy met
    for (const FolderEntry& e : entries) {
        KeptHeldEvent kept;
        const Copy copy = e.Parsed.Number != 0 ? ReadCopy(fd, e.Name, kept) : Copy::NotAFile;
        if (copy == Copy::Gone) continue;
        if (e.Parsed.Number == 0 || copy == Copy::NotAFile) {
            left.Foreign.push_back(folder + "/" + e.Name);
            continue;
        }
        // A second copy of a number that has its name already is not a second event.
        const bool twice = copy == Copy::Whole && last == e.Parsed.Number;
        if (copy == Copy::Cut || twice) {
            // A second copy's event is held: only a cut one's is named.
            const bool named = !twice && kept.Line.find("zapiszterm.php?karta=") != std::string::npos;
            if (::unlinkat(fd, e.Name.c_str(), 0) == 0)
                left.Removed.push_back({folder + "/" + e.Name, named ? kept.Line : ""});
            continue;
        }
        last = e.Parsed.Number;
        left.Highest = std::max(left.Highest, e.Parsed.Number);
        // Past the most taken, it waits in the folder, under whichever name it has.
        if (left.Whole.size() >= most) {
            ++left.Beyond;
            continue;
        }
        kept.Number = e.Parsed.Number;
        if (e.Parsed.Temporary) {
            const std::string name = std::to_string(e.Parsed.Number);
            if (RenameNoReplaceAt(fd, e.Name, name) != 0) {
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
    if (!ListFolder(runtimeDirectory, dir, entries)) return kept;
    const int fd = ::dirfd(dir);
    for (const FolderEntry& e : entries) {
        KeptHeldEvent copy;
        // Caught between its two names: one event.
        if (e.Parsed.Number == 0 || (!kept.empty() && kept.back().Number == e.Parsed.Number) ||
            ReadCopy(fd, e.Name, copy) != Copy::Whole)
            continue;
        copy.Number = e.Parsed.Number;
        kept.push_back(std::move(copy));
    }
    ::closedir(dir);
    return kept;
}
