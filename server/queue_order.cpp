#include "server/queue_order.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/errors.h"
#include "core/files.h"
#include "core/service.h"
#include "report/event_words.h"
#include "server/queue_files.h"
#include "server/send_rhythm.h"

namespace {

// A queue file, not send.tmp: what a listing orders.
bool IsQueueFileName(const std::string& name) { return IsQueueEntryName(name) && name != InFlightFile; }

}  // namespace

namespace {

// What a listing knows of one queue file: its place, and its event.
struct LookedAt {
    ListedEntry Entry;
    std::string Id;  // QueueId of its file
    int64_t WrittenMs = 0, RenamedMs = 0;  // its modification and change times (file system's clock)
};

int64_t Milliseconds(const struct timespec& t) { return t.tv_sec * 1000LL + t.tv_nsec / 1000000; }

// "2024-05-07 09:10:17" of a file's time, in local time as the line says it.
std::string LocalText(int64_t ms) {
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm local {};
    char text[24] = "";
    if (::localtime_r(&seconds, &local) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// One read of a queue file's head: enough for any line the service writes.
constexpr size_t LookedAtBytes = 4096;

// nullopt when it is no regular file; an entry that cannot be read sorts
// first, so that its take says why at once.
std::optional<LookedAt> LookAt(const std::string& name) {
    struct stat st {};
    const int fd = OpenOutsideFile(AT_FDCWD, name, false, &st);
    if (fd < 0) {
        // A link, a device, or gone since the listing: not a queue file.
        if (errno == ELOOP || errno == ENXIO || errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        if (::lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        return LookedAt{{"", name}, "", 0, 0};
    }
    char head[LookedAtBytes];
    const ssize_t got = ::pread(fd, head, sizeof head, 0);
    LookedAt looked{{"", name}, "", Milliseconds(st.st_mtim), Milliseconds(st.st_ctim)};
    if (got < 0) {
        ::close(fd);
        return looked;
    }
    std::string line(head, static_cast<size_t>(got));
    // A longer line is read on from the same descriptor: a name that goes
    // meanwhile is still the file that was opened.
    if (const size_t end = line.find('\n'); end != std::string::npos) {
        line.resize(end);
        ::close(fd);
    } else if (static_cast<size_t>(got) == sizeof head) {
        line = ReadFirstLineOf(fd, name);
    } else {
        ::close(fd);
    }
    // Only one that can be read has its identity here: the others are
    // candidates, whose take says why, never a rhythm's.
    looked.Id = QueueEntryId(st);
    looked.Entry.Happened = HappenedOf(line);
    if (looked.Entry.Happened.empty()) looked.Entry.Happened = LocalText(looked.WrittenMs);
    // Events of one second in the order they were written.
    char written[24];
    std::snprintf(written, sizeof written, "|%015lld", static_cast<long long>(looked.WrittenMs));
    looked.Entry.Happened += written;
    return looked;
}

// Oldest first; of one moment's entries a failed one first (it was there
// before), then by name, so that every listing orders them alike.
bool Older(const ListedEntry& a, const ListedEntry& b) {
    if (a.Happened != b.Happened) return a.Happened < b.Happened;
    const bool failedA = IsFailedQueueFile(a.Name), failedB = IsFailedQueueFile(b.Name);
    return failedA != failedB ? failedA : a.Name < b.Name;
}

int64_t WallMs() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return Milliseconds(now);
}

// Puts an entry in its place among the candidates, unless it is past the
// last of a listing that holds only the oldest.
void PlaceCandidate(QueueListing& listing, ListedEntry entry) {
    auto& c = listing.Candidates;
    if (listing.Truncated && (c.empty() || !Older(entry, c.back()))) return;
    c.insert(std::upper_bound(c.begin(), c.end(), entry, Older), std::move(entry));
    if (c.size() > MaxListedEntries) {
        c.pop_back();
        listing.Truncated = true;
    }
}

// One scan of the working directory into listing: the oldest
// MaxListedEntries entries, by a bounded heap, that have no rhythm of
// their own. With rhythm, events of rhythms have their files' names set,
// those whose files are gone are forgotten, and at start failed files
// take up their rhythm.
void ScanQueue(QueueListing& listing, const std::set<std::string>& passedOver, SendRhythm* rhythm, int64_t now) {
    DIR* dir = ::opendir(".");
    if (dir == nullptr) RaiseFileError(".", errno);
    listing = QueueListing{};
    listing.Stale = false;
    std::vector<ListedEntry> heap;  // newest on top
    const auto newer = [](const ListedEntry& a, const ListedEntry& b) { return Older(a, b); };
    std::set<std::string> seen;
    const bool takeUp = rhythm != nullptr && rhythm->TakeUp;
    const int64_t wall = takeUp ? WallMs() : 0;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (!IsQueueFileName(name) || passedOver.contains(name)) continue;
        if (entry->d_type != DT_REG && entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) continue;
        std::optional<LookedAt> looked = LookAt(name);
        if (!looked) continue;
        if (rhythm != nullptr && !looked->Id.empty()) {
            if (const auto it = rhythm->Events.find(looked->Id); it != rhythm->Events.end()) {
                it->second.Name = name;
                seen.insert(looked->Id);
                continue;
            }
            if (takeUp && IsFailedQueueFile(name)) {
                TakeUpEvent(*rhythm, looked->Id, looked->Entry.Happened, name, looked->RenamedMs - looked->WrittenMs,
                            wall - looked->RenamedMs, now);
                seen.insert(looked->Id);
                continue;
            }
        }
        if (heap.size() == MaxListedEntries && !Older(looked->Entry, heap.front())) {
            listing.Truncated = true;
            continue;
        }
        heap.push_back(std::move(looked->Entry));
        std::push_heap(heap.begin(), heap.end(), newer);
        if (heap.size() > MaxListedEntries) {
            std::pop_heap(heap.begin(), heap.end(), newer);
            heap.pop_back();
            listing.Truncated = true;
        }
    }
    ::closedir(dir);
    std::sort_heap(heap.begin(), heap.end(), newer);
    listing.Candidates = std::move(heap);
    if (rhythm == nullptr) return;
    if (takeUp) {
        rhythm->TakeUp = false;
        // One try at once, to see whether the server is back: the oldest
        // failed file's, when no plain one goes first.
        EventRhythm* oldest = nullptr;
        for (auto& [id, e] : rhythm->Events)
            if (e.Guessed && (oldest == nullptr || Older({e.Happened, e.Name}, {oldest->Happened, oldest->Name})))
                oldest = &e;
        if (oldest != nullptr && listing.Candidates.empty()) {
            oldest->NextTryMs = now;
            rhythm->EventDueMs = std::min(rhythm->EventDueMs, now);
        }
    }
    // Events whose files are gone need no rhythm; held ones keep theirs.
    std::erase_if(rhythm->Events, [&](const auto& e) {
        const bool gone = !e.second.Name.empty() && !seen.contains(e.first);
        if (gone && e.second.Told) rhythm->Gone.push_back(e.second);
        return gone;
    });
}

// The oldest event of a rhythm that is due, with a file not passed over.
const EventRhythm* OldestDueEvent(SendRhythm& r, const std::set<std::string>& passedOver, int64_t now) {
    if (!r.EveryPass && now < r.EventDueMs) return nullptr;
    const EventRhythm* oldest = nullptr;
    int64_t next = INT64_MAX;
    for (const auto& [id, e] : r.Events) {
        if (!r.EveryPass && now < e.NextTryMs) {
            next = std::min(next, e.NextTryMs);
            continue;
        }
        if (e.Name.empty() || passedOver.contains(e.Name)) continue;
        if (oldest == nullptr || Older({e.Happened, e.Name}, {oldest->Happened, oldest->Name})) oldest = &e;
    }
    r.EventDueMs = oldest != nullptr ? now : next;
    return oldest;
}

// The older of the listing's first candidate and the oldest due event.
std::string Choose(QueueListing& listing, SendRhythm& rhythm, const std::set<std::string>& passedOver, int64_t now,
                   std::string* happened) {
    const ListedEntry* first = nullptr;
    for (const ListedEntry& c : listing.Candidates)
        if (!passedOver.contains(c.Name)) {
            first = &c;
            break;
        }
    // While the application refuses every event, a new event's try goes to
    // the newest: the events before it may each be refused on their own, and
    // it is what the application would take now.
    if (first != nullptr && rhythm.ApplicationTrouble && rhythm.TryAtOnce && !rhythm.EveryPass)
        for (auto c = listing.Candidates.rbegin(); c != listing.Candidates.rend(); ++c)
            if (!passedOver.contains(c->Name)) {
                first = &*c;
                break;
            }
    const EventRhythm* due = OldestDueEvent(rhythm, passedOver, now);
    ListedEntry chosen;
    // An event with a rhythm of its own does not take a new event's try,
    // nor two sends in a row while plain ones wait.
    const bool plainFirst = first != nullptr && PlainEventFirst(rhythm);
    if (due != nullptr && !plainFirst && (first == nullptr || Older({due->Happened, due->Name}, *first)))
        chosen = {due->Happened, due->Name};
    else if (first != nullptr) chosen = *first;
    if (happened != nullptr) *happened = chosen.Happened;
    return chosen.Name;
}

}  // namespace

std::string HappenedOf(const std::string& line) {
    const auto value = [&](const char* key) {
        for (size_t at = line.find(key); at != std::string::npos; at = line.find(key, at + 1)) {
            if (at > 0 && line[at - 1] != '?' && line[at - 1] != '&') continue;
            const size_t from = at + std::char_traits<char>::length(key);
            return line.substr(from, line.find('&', from) - from);
        }
        return std::string();
    };
    const std::string date = value("termdatum="), time = value("termcas=");
    return date.empty() && time.empty() ? "" : date + " " + time;
}

std::string FindQueueFile(const std::set<std::string>& passedOver, const SendRhythm* rhythm, int64_t now) {
    QueueListing listing;
    SendRhythm copy;
    if (rhythm != nullptr) {
        copy.Events = rhythm->Events;
        copy.EveryPass = rhythm->EveryPass;
        copy.EventDueMs = rhythm->EventDueMs;
        copy.TryAtOnce = rhythm->TryAtOnce;
        copy.OwnTurn = rhythm->OwnTurn;
    }
    copy.TakeUp = false;
    ScanQueue(listing, passedOver, &copy, now);
    return Choose(listing, copy, passedOver, now, nullptr);
}

std::string NextQueueEntry(QueueListing& listing, SendRhythm& rhythm, const std::set<std::string>& passedOver,
                           int64_t now, std::string* happened) {
    if (!listing.Stale) {
        std::string name = Choose(listing, rhythm, passedOver, now, happened);
        // Past the listing's last candidate, a fresh one may hold more,
        // which may go before an event with a rhythm of its own.
        const bool candidates = std::any_of(listing.Candidates.begin(), listing.Candidates.end(),
                                            [&](const ListedEntry& c) { return !passedOver.contains(c.Name); });
        if (!listing.Truncated || candidates) return name;
    }
    ScanQueue(listing, passedOver, &rhythm, now);
    return Choose(listing, rhythm, passedOver, now, happened);
}

void UnlistEntry(QueueListing& listing, const std::string& name) {
    std::erase_if(listing.Candidates, [&](const ListedEntry& c) { return c.Name == name; });
}

void RenameListedEntry(QueueListing& listing, const std::string& from, const std::string& to) {
    auto& c = listing.Candidates;
    const auto it = std::find_if(c.begin(), c.end(), [&](const ListedEntry& e) { return e.Name == from; });
    if (it == c.end()) return;
    ListedEntry entry{it->Happened, to};
    c.erase(it);
    c.insert(std::upper_bound(c.begin(), c.end(), entry, Older), std::move(entry));
}

void ListArrival(QueueListing& listing, SendRhythm& rhythm, const std::string& name) {
    if (listing.Stale || !IsQueueFileName(name)) return;
    for (const ListedEntry& c : listing.Candidates)
        if (c.Name == name) return;
    const std::optional<LookedAt> looked = LookAt(name);
    if (!looked) return;
    if (const auto it = rhythm.Events.find(looked->Id); !looked->Id.empty() && it != rhythm.Events.end()) {
        it->second.Name = name;
        return;
    }
    PlaceCandidate(listing, looked->Entry);
}
