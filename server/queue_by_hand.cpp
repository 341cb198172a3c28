/*
 * Brings the service's view of its queue into line with files changed from outside, in the working
 * directory and in hold/. Startup finishes interrupted removals before anything is counted. Later
 * the directory watch only sets a flag; a regular pass then deletes the request files and acts on
 * each one it found. Either request marks the listing stale, so the next choice of an entry scans
 * the directory again.
 */
#include "server/queue_by_hand.h"

#include <cerrno>
#include <dirent.h>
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

std::vector<std::string> ListHeldAside() {
    std::vector<std::string> names;
    DIR* dir = ::opendir(HoldDirectory);
    if (dir == nullptr) return names;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        struct stat st;
        // Resolved against hold/ itself, not the working directory; a symlink counts when its
        // target is a regular file.
        if (name.ends_with(".dat") && ::fstatat(::dirfd(dir), entry->d_name, &st, 0) == 0 && S_ISREG(st.st_mode))
            names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

namespace {

// The removals cut short in one directory: each event named, its file gone,
// the directory synced, so that it is not sent after the operator removed it.
void FinishRemovals(Service& s, const std::string& directory) {
    DIR* dir = ::opendir(directory.c_str());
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
        // A file already gone is still reported; after any other failure it stays, unreported, for
        // the next start.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) continue;
        try {
            SyncDirectory(directory);
        } catch (const InOutError&) {
        }
        ReportRemovalFinished(s, words);
    }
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
    // Last look at 5000: at 5600 this returns, at 6000 it looks.
    if (!r.Seen && now - r.LookedMs < RequestLookMs) return;
    r.Seen = false;
    r.LookedMs = now;
    // Counted before a retry is told, so that its line says what waits.
    if (::unlink(ChangedRequestFile) == 0) CountAgain(s);
    // The unlink is test and take in one, so a request is acted on once.
    if (::unlink(RetryRequestFile) == 0) {
        RetryEveryEventNow(s);
        ReportRetryAsked(s);
    }
}

void RetryEveryEventNow(Service& s) {
    ResetRhythms(s.queue);
    s.queue.Listing.Stale = true;
    s.queue.FoundNothing = false;
}
