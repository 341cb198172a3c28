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
#include "report/event_words.h"
#include "server/send_rhythm.h"

namespace {

bool IsQueueFileName(const std::string& name) { return name.ends_with(".dat"); }

constexpr int64_t DayMs = 24LL * 3600 * 1000;
// How far names may run ahead of the clock after clashes (a stop that
// writes thousands of held events in one millisecond): further, and the
// clock stepped back; names follow it again.
constexpr int64_t NamesAheadMs = 60 * 1000;
// How many names a queue file is offered at most: a directory that says
// every name is taken refuses the file.
constexpr int TriedNamesMost = 100000;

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

namespace {

// Renames from to a queue name of its kind (prefix "" or "err"; last: the
// kind's last name given): from the clock, or the millisecond after the last
// name given (see FirstNameMs), never replacing one. 0 with named set, or
// the errno of a refused rename (EEXIST when every name offered was taken);
// from stays where it was then.
int RenameToQueueName(Service& s, const std::string& from, const char* prefix, int64_t& last, std::string& named) {
    int64_t at = FirstNameMs(s, last);
    for (int tries = 0; tries < TriedNamesMost; ++tries, at = (at + 1) % DayMs) {
        named = QueueFileNameAt(prefix, at);
        last = at;
        const int error = RenameNoReplace(from, named);
        if (error != EEXIST) return error;
    }
    return EEXIST;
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

void NameWrittenQueueFile(Service& s, const std::string& temporary, bool durable) {
    std::string name;
    if (const int error = NameQueueFile(s, temporary, name); error != 0) {
        ::unlink(temporary.c_str());
        RaiseFileError(".", error);
    }
    // Once it has its name the file counts, also when the directory's sync
    // fails: an error now would have the caller keep a second copy.
    if (!durable) return;
    try {
        SyncDirectory(".");
    } catch (const InOutError&) {
    }
}

void CreateQueueFile(Service& s, const std::string& line, bool durable) {
    NameWrittenQueueFile(s, WriteQueueFile(line), durable);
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
        if (const int fd = ::open(left.Temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); fd >= 0) {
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

namespace {

// What a listing knows of one queue file: its place, and its event.
struct LookedAt {
    ListedEntry Entry;
    std::string Id;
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
    const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0) {
        if (::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        return LookedAt{{"", name}, "", 0, 0};
    }
    char head[LookedAtBytes];
    ssize_t got = -1;
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (regular) got = ::pread(fd, head, sizeof head, 0);
    ::close(fd);
    if (!regular) return std::nullopt;
    LookedAt looked{{"", name}, "", Milliseconds(st.st_mtim), Milliseconds(st.st_ctim)};
    if (got < 0) return looked;
    std::string line(head, static_cast<size_t>(got));
    if (const size_t end = line.find('\n'); end != std::string::npos) line.resize(end);
    else if (static_cast<size_t>(got) == sizeof head) line = ReadFirstLine(name);
    looked.Id = EventId(line);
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
    std::erase_if(rhythm->Events, [&](const auto& e) { return !e.second.Name.empty() && !seen.contains(e.first); });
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
    const EventRhythm* due = OldestDueEvent(rhythm, passedOver, now);
    ListedEntry chosen;
    if (due != nullptr && (first == nullptr || Older({due->Happened, due->Name}, *first))) chosen = {due->Happened, due->Name};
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
    }
    copy.TakeUp = false;
    ScanQueue(listing, passedOver, &copy, now);
    return Choose(listing, copy, passedOver, now, nullptr);
}

std::string NextQueueEntry(QueueListing& listing, SendRhythm& rhythm, const std::set<std::string>& passedOver,
                           int64_t now, std::string* happened) {
    if (!listing.Stale) {
        std::string name = Choose(listing, rhythm, passedOver, now, happened);
        // Past the listing's last candidate, a fresh one may hold more.
        if (!name.empty() || !listing.Truncated) return name;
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

std::vector<std::string> ListQueueEntries() {
    DIR* dir = ::opendir(".");
    if (dir == nullptr) RaiseFileError(".", errno);
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        struct stat st;
        if (IsQueueEntryName(name) && ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

std::optional<EntryEnd> LookAtEntryEnd(const std::string& entry) {
    const int fd = ::open(entry.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    char last = 0;
    const bool known = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                       (st.st_size == 0 || ::pread(fd, &last, 1, st.st_size - 1) == 1);
    ::close(fd);
    if (!known) return std::nullopt;
    constexpr int64_t Ns = 1000000000;
    return EntryEnd{last == '\n', static_cast<int64_t>(st.st_size), st.st_mtim.tv_sec * Ns + st.st_mtim.tv_nsec,
                    st.st_ctim.tv_sec * Ns + st.st_ctim.tv_nsec};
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
        if (!IsFailedQueueFile(entry->d_name) || ::stat(entry->d_name, &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (first == 0 || st.st_mtime < first) first = st.st_mtime;
    }
    ::closedir(dir);
    return first;
}
