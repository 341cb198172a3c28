#include "server/queue_files.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <map>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/errors.h"
#include "core/files.h"
#include "core/service.h"
#include "report/disk.h"
#include "server/queue_order.h"
#include "report/event_words.h"
#include "server/send_rhythm.h"

namespace {

bool IsQueueFileName(const std::string& name) { return name.ends_with(".dat"); }

constexpr int64_t DayMs = 24LL * 3600 * 1000;
// How far names may run ahead of the clock after clashes (a stop that
// writes thousands of held events in one millisecond): further, and the
// clock stepped back; names follow it again.
constexpr int64_t NamesAheadMs = 60 * 1000;
// The first name to offer: from a fresh clock reading (left in the session's
// Now), or the millisecond after the last name given while the
// reading is not past it, so that names in one millisecond need no wait.
int64_t FirstNameMs(Service& s, int64_t last) {
    ReadClock(s.session, s.platform.clock);
    const SessionState& st = s.session;
    const int64_t now = ((st.Now.Hour * 60LL + st.Now.Minute) * 60 + st.Now.Second) * 1000 + st.Now.MSec;
    return last >= 0 && now <= last && last - now < NamesAheadMs ? (last + 1) % DayMs : now;
}

}  // namespace

std::string QueueFileName(const char* prefix, int hour, int minute, int second, int msec) {
    return prefix + std::to_string(hour) + std::to_string(minute) + std::to_string(second) + std::to_string(msec) +
           ".dat";
}

std::string QueueFileNameAt(const char* prefix, int64_t dayMs) {
    const int64_t seconds = dayMs / 1000;
    return QueueFileName(prefix, static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60),
                         static_cast<int>(seconds % 60), static_cast<int>(dayMs % 1000));
}

bool IsFailedQueueFile(const std::string& name) {
    return name.size() >= 7 && name.starts_with("err") && name.ends_with(".dat");
}

bool IsQueueEntryName(const std::string& name) { return IsQueueFileName(name) || name == InFlightFile; }

int RenameToFreeQueueName(const std::string& from, const char* prefix, int64_t firstMs, int64_t& last,
                          std::string& named) {
    int64_t at = firstMs;
    for (int tries = 0; tries < TriedNamesMost; ++tries, at = (at + 1) % DayMs) {
        named = QueueFileNameAt(prefix, at);
        last = at;
        const int error = RenameNoReplace(from, named);
        if (error != EEXIST) return error;
    }
    return EEXIST;
}

namespace {

// RenameToFreeQueueName from the clock, or the millisecond after the kind's
// last name given (see FirstNameMs).
int RenameToQueueName(Service& s, const std::string& from, const char* prefix, int64_t& last, std::string& named) {
    return RenameToFreeQueueName(from, prefix, FirstNameMs(s, last), last, named);
}

// A whole file under its temporary name as a new queue file.
int NameQueueFile(Service& s, const std::string& temporary, std::string& named) {
    const int error = RenameToQueueName(s, temporary, "", s.queue.Names.Plain, named);
    // A new entry: it takes its place in the sender's listing, and its
    // event brings a try at once.
    if (error == 0) {
        ListArrival(s.queue.Listing, s.queue.Rhythm, named);
        NoteNewEvent(s.queue.Rhythm);
        s.queue.FoundNothing = false;
    }
    return error;
}

}  // namespace

std::string WriteQueueFile(const std::string& line) { return WriteNewQueueFile(line + "\n"); }

std::string NameWrittenQueueFile(Service& s, const std::string& temporary, bool durable) {
    std::string name;
    if (const int error = NameQueueFile(s, temporary, name); error != 0) {
        ::unlink(temporary.c_str());
        RaiseFileError(".", error);
    }
    // Once it has its name the file counts, also when the directory's sync
    // fails: an error now would have the caller keep a second copy.
    if (!durable) return name;
    try {
        SyncDirectory(".");
    } catch (const InOutError&) {
    }
    return name;
}

std::vector<std::string> NameLeftQueueFiles(Service& s) {
    bool named = false;
    std::vector<std::string> lines;
    for (const LeftQueueFile& left : RemoveTemporaryFiles()) {
        // Only the form a queued event has: anything else is debris.
        if (left.Line.find("zapiszterm.php?karta=") == std::string::npos) {
            ::unlink(left.Temporary.c_str());
            continue;
        }
        // The stop may have come before the content's sync: it is on the
        // disk before the name counts.
        if (const int fd = OpenOutsideFile(AT_FDCWD, left.Temporary); fd >= 0) {
            ::fdatasync(fd);
            ::close(fd);
        }
        // Else (a disk that refuses the rename, another start that named it
        // first) it stays as it is, for a later start.
        std::string name;
        named = NameQueueFile(s, left.Temporary, name) == 0 || named;
        lines.push_back(left.Line);
    }
    if (!named) return lines;
    try {
        SyncDirectory(".");
    } catch (const InOutError&) {
    }
    return lines;
}

void RemoveSecondQueueNames(Service& s) {
    std::map<std::pair<dev_t, ino_t>, std::vector<std::string>> linked;
    DIR* dir = ::opendir(".");
    if (dir == nullptr) RaiseFileError(".", errno);
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        struct stat st;
        // A symlink is a name of its own: only hard links are one file.
        if (!IsQueueFileName(name) || ::lstat(entry->d_name, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink < 2)
            continue;
        linked[{st.st_dev, st.st_ino}].push_back(name);
    }
    ::closedir(dir);
    bool removed = false;
    for (const auto& [file, names] : linked) {
        if (names.size() < 2) continue;
        const auto plain =
            std::find_if(names.begin(), names.end(), [](const std::string& n) { return !IsFailedQueueFile(n); });
        const std::string kept = plain != names.end() ? *plain : names.front();
        for (const std::string& name : names) {
            if (name == kept) continue;
            // Still the same file: the name is not another event's since the listing.
            struct stat st;
            if (::lstat(name.c_str(), &st) != 0 || st.st_dev != file.first || st.st_ino != file.second) continue;
            if (::unlink(name.c_str()) != 0) continue;
            removed = true;
            ReportSecondQueueName(s, kept, name);
        }
    }
    if (!removed) return;
    s.queue.Listing.Stale = true;
    try {
        SyncDirectory(".");
    } catch (const InOutError&) {
    }
}

std::string SetInFlightFileAside(Service& s) {
    std::string name;
    return RenameToQueueName(s, InFlightFile, "err", s.queue.Names.Failed, name) == 0 ? name : "";
}

namespace {

// Whether the working directory holds a queue file that is the same file.
bool QueueFileLinks(const struct stat& file) {
    DIR* dir = ::opendir(".");
    if (dir == nullptr) RaiseFileError(".", errno);
    bool found = false;
    while (!found) {
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        struct stat st;
        found = IsQueueFileName(entry->d_name) && ::lstat(entry->d_name, &st) == 0 && st.st_dev == file.st_dev &&
                st.st_ino == file.st_ino;
    }
    ::closedir(dir);
    return found;
}

}  // namespace

InFlight RecoverInFlightFile(Service& s) {
    struct stat st;
    if (::lstat(InFlightFile, &st) != 0) return InFlight::Absent;
    // A take by link and unlink cut short between the two: the event is
    // still under its queue file's name, and one copy is enough.
    if (S_ISREG(st.st_mode) && st.st_nlink > 1 && QueueFileLinks(st) && ::unlink(InFlightFile) == 0)
        return InFlight::Absent;
    if (!SetInFlightFileAside(s).empty()) return InFlight::SetAside;
    // Else kept as send.tmp; the next pass tries again.
    return EntryExists(InFlightFile) ? InFlight::Stays : InFlight::Absent;
}

long CountWaitingEvents(std::time_t* oldest) {
    DIR* dir = ::opendir(".");
    if (dir == nullptr) RaiseFileError(".", errno);
    long count = 0;
    std::time_t first = 0;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        struct stat st;
        if (!IsQueueEntryName(name) || ::lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (count++ == 0 || st.st_mtime < first) first = st.st_mtime;
    }
    ::closedir(dir);
    if (oldest != nullptr) *oldest = first;
    return count;
}

long CountFailedQueueFiles() {
    DIR* dir = ::opendir(".");
    if (dir == nullptr) return -1;
    long count = 0;
    while (dirent* entry = ::readdir(dir)) {
        if (!IsFailedQueueFile(entry->d_name)) continue;
        // The listing's kind spares a stat of each file but for links.
        struct stat st;
        if (entry->d_type == DT_REG || (entry->d_type != DT_DIR && ::stat(entry->d_name, &st) == 0 && S_ISREG(st.st_mode)))
            ++count;
    }
    ::closedir(dir);
    return count;
}

std::vector<std::string> ListQueueEntries() {
    DIR* dir = ::opendir(".");
    if (dir == nullptr) RaiseFileError(".", errno);
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        struct stat st;
        if (IsQueueEntryName(name) && ::lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

std::optional<EntryEnd> LookAtEntryEnd(const std::string& entry) {
    struct stat st {};
    const int fd = OpenOutsideFile(AT_FDCWD, entry, false, &st);
    if (fd < 0) return std::nullopt;
    char last = 0;
    const bool known = st.st_size == 0 || ::pread(fd, &last, 1, st.st_size - 1) == 1;
    ::close(fd);
    if (!known) return std::nullopt;
    constexpr int64_t Ns = 1000000000;
    return EntryEnd{last == '\n', static_cast<int64_t>(st.st_size), st.st_mtim.tv_sec * Ns + st.st_mtim.tv_nsec,
                    st.st_ctim.tv_sec * Ns + st.st_ctim.tv_nsec};
}

std::string QueueEntryId(const struct stat& st) {
    return QueueId(static_cast<uint64_t>(st.st_ino), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

std::string QueueEntryId(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? QueueEntryId(st) : std::string();
}

Taken TakeQueueFile(const std::string& entry, bool inFlightStays) {
    // While send.tmp stays, no rename can make one: entries are sent where
    // they lie (a directory that refuses renames by permission says EEXIST
    // then, since the kernel looks at the new name first).
    if (entry == InFlightFile || inFlightStays) return Taken::InPlace;
    const int error = RenameNoReplace(entry, InFlightFile);
    if (error == 0) return Taken::Renamed;
    if (error == ENOENT || error == EEXIST) return Taken::Gone;
    if (!DiskRefuses(error)) RaiseFileError(entry, error);
    return Taken::InPlace;
}

std::time_t OldestFailedFile() {
    DIR* dir = ::opendir(".");
    if (dir == nullptr) RaiseFileError(".", errno);
    std::time_t first = 0;
    while (dirent* entry = ::readdir(dir)) {
        struct stat st;
        if (!IsFailedQueueFile(entry->d_name) || ::lstat(entry->d_name, &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (first == 0 || st.st_mtime < first) first = st.st_mtime;
    }
    ::closedir(dir);
    return first;
}
