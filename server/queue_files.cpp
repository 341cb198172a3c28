#include "server/queue_files.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/errors.h"
#include "core/files.h"
#include "core/service.h"

namespace {

// Only regular files (also behind a symlink) are queue files: a directory or
// a FIFO that matches the pattern is passed over.
bool IsRegularFile(const dirent& entry) {
    if (entry.d_type == DT_REG) return true;
    if (entry.d_type != DT_LNK && entry.d_type != DT_UNKNOWN) return false;
    struct stat st;
    return ::stat(entry.d_name, &st) == 0 && S_ISREG(st.st_mode);
}

bool IsQueueFileName(const std::string& name) { return name.ends_with(".dat"); }

// A name from a fresh clock reading.
std::string NameFromClock(Service& s, const char* prefix) {
    ReadClock(s.session, s.platform.clock);
    const SessionState& st = s.session;
    return QueueFileName(prefix, st.NowHour, st.NowMinute, st.NowSecond, st.NowMSec);
}

}  // namespace

std::string QueueFileName(const char* prefix, int hour, int minute, int second, int msec) {
    return prefix + std::to_string(hour) + std::to_string(minute) + std::to_string(second) + std::to_string(msec) +
           ".dat";
}

bool IsFailedQueueFile(const std::string& name) {
    return name.size() >= 7 && name.starts_with("err") && name.ends_with(".dat");
}

bool IsQueueEntryName(const std::string& name) { return IsQueueFileName(name) || name == InFlightFile; }

void CreateQueueFile(Service& s, const std::string& line, bool durable) {
    while (!CreateNewQueueFile(NameFromClock(s, ""), line + "\n", durable)) s.platform.clock.Sleep(1);
}

void NameLeftQueueFiles(Service& s) {
    bool named = false;
    for (const LeftQueueFile& left : RemoveTemporaryFiles()) {
        // Only the form a queued event has: anything else is debris.
        if (left.Line.find("zapiszterm.php?karta=") == std::string::npos) {
            ::unlink(left.Temporary.c_str());
            continue;
        }
        // The stop may have come before the content's sync: it is on the
        // disk before the name counts.
        if (const int fd = ::open(left.Temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); fd >= 0) {
            ::fdatasync(fd);
            ::close(fd);
        }
        int error;
        while ((error = RenameNoReplace(left.Temporary, NameFromClock(s, ""))) == EEXIST) s.platform.clock.Sleep(1);
        // Else (a disk that refuses the rename, another start that named it
        // first) it stays as it is, for a later start.
        named = named || error == 0;
    }
    if (!named) return;
    try {
        SyncDirectory(".");
    } catch (const InOutError&) {
    }
}

std::string SetInFlightFileAside(Service& s) {
    for (;;) {
        const std::string name = NameFromClock(s, "err");
        const int error = RenameNoReplace(InFlightFile, name);
        if (error == 0) return name;
        if (error != EEXIST) return "";
        s.platform.clock.Sleep(1);
    }
}

bool RecoverInFlightFile(Service& s) {
    if (!EntryExists(InFlightFile)) return true;
    // Else kept as send.tmp; the next pass tries again.
    return !SetInFlightFileAside(s).empty();
}

std::string FindQueueFile(bool plainFirst, const std::set<std::string>& passedOver,
                          const std::set<std::string>& triedThisRound) {
    DIR* dir = ::opendir(".");
    if (dir == nullptr) RaiseFileError(".", errno);
    // Of each kind: the first in listing order, and the first that has not
    // had its try in this round.
    struct Found {
        std::string First, Untried;
        std::string Choice() const { return Untried.empty() ? First : Untried; }
    } failed, plain;
    const Found& wanted = plainFirst ? plain : failed;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (!IsQueueFileName(name) || !IsRegularFile(*entry) || passedOver.contains(name)) continue;
        Found& kind = IsFailedQueueFile(name) ? failed : plain;
        if (kind.First.empty()) kind.First = name;
        if (kind.Untried.empty() && !triedThisRound.contains(name)) kind.Untried = name;
        if (!wanted.Untried.empty()) break;
    }
    ::closedir(dir);
    const Found& other = plainFirst ? failed : plain;
    return wanted.First.empty() ? other.Choice() : wanted.Choice();
}

long CountWaitingEvents(std::time_t* oldest) {
    DIR* dir = ::opendir(".");
    if (dir == nullptr) RaiseFileError(".", errno);
    long count = 0;
    std::time_t first = 0;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        struct stat st;
        if (!IsQueueEntryName(name) || ::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (count++ == 0 || st.st_mtime < first) first = st.st_mtime;
    }
    ::closedir(dir);
    if (oldest != nullptr) *oldest = first;
    return count;
}

Taken TakeQueueFile(const std::string& entry) {
    if (entry == InFlightFile) return Taken::InPlace;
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
        if (!IsFailedQueueFile(entry->d_name) || ::stat(entry->d_name, &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (first == 0 || st.st_mtime < first) first = st.st_mtime;
    }
    ::closedir(dir);
    return first;
}
