#include "server/queue_by_hand.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "core/errors.h"
#include "core/files.h"
#include "core/service.h"
#include "report/by_hand.h"
#include "report/event_words.h"
#include "server/queue_files.h"
#include "server/send_rhythm.h"

std::string BeingRemovedName(const std::string& directory) {
    static unsigned long counter = 0;
    // Process id and counter keep names apart, as in hold/.tarvenik-removing-812-1; not ending in
    // .dat, they are no queue entries.
    return directory + "/" + BeingRemovedPrefix + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

bool IsBeingRemovedName(const std::string& name) { return name.starts_with(BeingRemovedPrefix); }

namespace {

// hold/ as a folder of its own, never through a link put in its place:
// the open directory, or nullptr.
DIR* OpenHoldDirectory() {
    const int fd = ::open(HoldDirectory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) ::close(fd);
    return dir;
}

}  // namespace

std::vector<std::string> ListHeldAside() {
    std::vector<std::string> names;
    DIR* dir = OpenHoldDirectory();
    if (dir == nullptr) return names;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        struct stat st;
        if (name.ends_with(".dat") && ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode))
            names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

namespace {

// The removals cut short in one directory: each event named, its file gone,
// the directory synced, so that it is not sent after the operator removed it.
void FinishRemovals(Service& s, const std::string& directory) {
    DIR* dir = directory == HoldDirectory ? OpenHoldDirectory() : ::opendir(directory.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> left;
    while (dirent* entry = ::readdir(dir))
        if (IsBeingRemovedName(entry->d_name)) left.push_back(directory + "/" + entry->d_name);
    ::closedir(dir);
    for (const std::string& path : left) {
        std::string words;
        try {
            words = EventLine(EventOfQuery(ReadFirstLine(path), s.labels));
        } catch (const InOutError& e) {
            words = "an entry that cannot be read (" + std::string(e.what()) + ")";
        }
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) continue;
        try {
            SyncDirectory(directory);
        } catch (const InOutError&) {
        }
        ReportRemovalFinished(s, words);
    }
}

// A hold or a release cut between its two directories' syncs can leave the
// file under both names: it keeps the one in hold/, so that nothing the
// operator held aside is sent; a release is asked again.
void RemoveQueueNamesOfHeldFiles(Service& s) {
    std::map<std::pair<dev_t, ino_t>, std::string> held;
    if (DIR* dir = OpenHoldDirectory()) {
        while (dirent* entry = ::readdir(dir)) {
            struct stat st;
            if (std::string(entry->d_name).ends_with(".dat") &&
                ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
                st.st_nlink > 1)
                held.emplace(std::make_pair(st.st_dev, st.st_ino), std::string(HoldDirectory) + "/" + entry->d_name);
        }
        ::closedir(dir);
    }
    if (held.empty()) return;
    bool removed = false;
    for (const std::string& name : ListQueueEntries()) {
        struct stat st;
        if (::lstat(name.c_str(), &st) != 0) continue;
        const auto it = held.find({st.st_dev, st.st_ino});
        if (it == held.end() || ::unlink(name.c_str()) != 0) continue;
        removed = true;
        ReportQueueNameOfHeldFile(s, name, it->second);
    }
    if (!removed) return;
    s.queue.Listing.Stale = true;
    try {
        SyncDirectory(".");
    } catch (const InOutError&) {
    }
}

// Queue names that are links: never followed, never sent; named at the
// start, the first few of each directory.
void NameQueueLinks(Service& s) {
    std::vector<std::string> links;
    size_t count = 0;
    const auto look = [&](DIR* dir, const std::string& prefix) {
        if (dir == nullptr) return;
        while (dirent* entry = ::readdir(dir)) {
            struct stat st;
            if (!IsQueueEntryName(entry->d_name) || ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISLNK(st.st_mode))
                continue;
            if (++count > QueueLinksNamed) continue;
            char target[256];
            const ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, target, sizeof target);
            links.push_back(prefix + entry->d_name + (n > 0 ? " -> " + std::string(target, static_cast<size_t>(n)) : ""));
        }
        ::closedir(dir);
    };
    look(::opendir("."), "");
    look(OpenHoldDirectory(), std::string(HoldDirectory) + "/");
    ReportQueueLinks(s, links, count);
}

// The queue as it is now, after the tool changed it.
void CountAgain(Service& s) {
    QueueSender& q = s.queue;
    q.Listing.Stale = true;
    q.FoundNothing = false;
    // With 2 files and 3 confirmed this is -1, taken as 0 below so that it cannot lower the count
    // of held events.
    const long files = CountWaitingEvents() - static_cast<long>(q.Confirmed.size());
    ReportQueueChangedByHand(s, (files > 0 ? files : 0) + static_cast<long>(s.held.Events.size()),
                             static_cast<long>(ListHeldAside().size()));
}

}  // namespace

void FinishQueueToolsWork(Service& s) {
    FinishRemovals(s, ".");
    FinishRemovals(s, HoldDirectory);
    RemoveQueueNamesOfHeldFiles(s);
    NameQueueLinks(s);
    ::unlink(RetryRequestFile);
    ::unlink(ChangedRequestFile);
    s.report.HeldAside = static_cast<long>(ListHeldAside().size());
}

void NoteQueueToolRequest(Service& s, const char* arrived) {
    // An unknown name may be a request, so it costs one look.
    if (arrived == nullptr || std::string(arrived) == RetryRequestFile || std::string(arrived) == ChangedRequestFile)
        s.queue.Requests.Seen = true;
}

void TakeQueueToolRequests(Service& s) {
    QueueRequests& r = s.queue.Requests;
    if (!r.Seen && s.report.Waiting == 0) return;
    const int64_t now = s.platform.clock.MonotonicMs();
    if (!r.Seen && now - r.LookedMs < RequestLookMs) return;
    r.Seen = false;
    r.LookedMs = now;
    // Counted before a retry is told, so that its line says what waits.
    if (::unlink(ChangedRequestFile) == 0) CountAgain(s);
    if (::unlink(RetryRequestFile) == 0) r.RetryWaits = true;
    if (!r.RetryWaits || (r.RetriedMs && now - *r.RetriedMs < RetryLeastApartMs)) return;
    r.RetryWaits = false;
    r.RetriedMs = now;
    RetryEveryEventNow(s);
    ReportRetryAsked(s);
}

void RetryEveryEventNow(Service& s) {
    ResetRhythms(s.queue);
    s.queue.Kept.Due = true;
    s.queue.Listing.Stale = true;
    s.queue.FoundNothing = false;
}
