// The queue tool's listing: each waiting event with its identity first, as
// postqueue lists a mail queue, and what the service knows of its tries.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "core/errors.h"
#include "core/files.h"
#include "core/runtime_store.h"
#include "core/text_lines.h"
#include "core/work_lock.h"
#include "queue_tool.h"
#include "server/queue_by_hand.h"
#include "server/queue_files.h"
#include "server/send_records.h"
#include "server/unsendable.h"

// Asked once.
bool ServiceRuns() {
    static const bool runs = [] {
        struct stat st {};
        return ::stat(".", &st) == 0 && FlockHolder(st.st_dev, st.st_ino) != 0;
    }();
    return runs;
}

namespace {

// What the sender does with it, in the list's words.
std::string StateText(const Entry& e) {
    // The service sets such an event aside rather than send it.
    if (!e.Unsendable.empty()) return (e.Held ? "held aside" : e.InMemory ? "held in memory" : "waiting") +
                                      std::string(", it cannot be sent whole: ") + e.Unsendable;
    if (e.Held) return "held aside";
    // A stopped service's copy waits for its next start, not in memory.
    if (e.InMemory)
        return ServiceRuns() ? "held in memory (the disk refused it)" : "kept for the next start (the disk refused it)";
    if (e.Path == InFlightFile) return "being sent";
    return IsFailedQueueFile(e.Path) ? "failed" : "waiting";
}

std::string TriesText(const QueueTool& tool, const Entry& e) {
    if (e.Id.empty()) return "";
    const std::optional<SendRecord> record = ReadSendRecord(tool.Runtime, e.Id);
    if (!record) return "";
    return "; " + Plural(record->Tries, "try", "tries") + ", the last " + record->Last + ": " + record->Reason;
}

// Beside an event only when its own rhythm sets it: the rest wait for the
// queue's next try, told once below the count.
std::string OwnNextTryText(const std::optional<NextTries>& tries, const Entry& e) {
    if (!tries || e.Id.empty() || !tries->Events.contains(e.Id)) return "";
    const NextTry next = NextTryOf(*tries, e);
    return next.Why == "its own rhythm" ? "; next try at " + next.At + " (" + next.Why + ")" : "";
}

}  // namespace

Entry ReadEntry(const std::string& path, bool held, const AbsenceLabels& labels) {
    Entry entry;
    entry.Path = path;
    entry.Held = held;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        entry.Modified = st.st_mtime;
        if (S_ISREG(st.st_mode)) entry.Id = QueueEntryId(st);
    }
    try {
        const std::string line = ReadFirstLine(path);
        entry.Event = EventOfQuery(line, labels);
        entry.Unsendable = WhyUnsendable(line);
    } catch (const InOutError& e) {
        // The service passes such an entry over; the list names it all the same.
        entry.Unreadable = e.Error != 0 ? std::strerror(e.Error) : e.what();
    }
    return entry;
}

namespace {

std::vector<Entry> ReadDisk(const QueueTool& tool) {
    std::vector<Entry> entries;
    for (const std::string& name : ListQueueEntries()) entries.push_back(ReadEntry(name, false, tool.labels));
    for (const std::string& name : ListHeldAside())
        entries.push_back(ReadEntry(std::string(HoldDirectory) + "/" + name, true, tool.labels));
    return entries;
}

}  // namespace

std::vector<Entry> ReadQueue(const QueueTool& tool) {
    // Events the service holds in memory join the files from its runtime
    // directory: they wait too, and a kill does not lose them. The service
    // writes an event's queue file before it drops the copy, so the copies
    // are read first and looked at again after the files: one that went
    // meanwhile is on the disk (or confirmed), and the files are read once
    // more; one whose file is there already is that file. So an event on
    // its way is listed once, never twice or not at all.
    const std::string folder = tool.Runtime.empty() ? std::string() : HeldFolderPath(tool.Runtime);
    std::vector<KeptHeldEvent> kept;
    try {
        if (!folder.empty()) kept = ListKeptHeldEvents(tool.Runtime);
    } catch (const InOutError& e) {
        // A link in the folder's place, say: the queue is listed all the same.
        static bool told = false;
        if (!std::exchange(told, true))
            std::fprintf(stderr, "tarvenik-terminal-queue: %s: the held events there are not listed\n",
                         VisibleText(e.what()).c_str());
    }
    std::vector<Entry> entries = ReadDisk(tool);
    const auto gone = [&](const KeptHeldEvent& k) { return !EntryExists(folder + "/" + std::to_string(k.Number)); };
    if (std::erase_if(kept, gone) > 0) entries = ReadDisk(tool);
    // Its file, if there, holds its line (nothing else ties the two) and was
    // written after the copy; one file stands for one copy, so that another
    // event of that line is listed too.
    std::map<std::string, std::vector<std::time_t>> onDisk;
    for (const Entry& e : entries)
        if (e.Unreadable.empty()) onDisk[e.Event.Id].push_back(e.Modified);
    std::erase_if(kept, [&](const KeptHeldEvent& k) {
        const auto files = onDisk.find(EventId(k.Line));
        if (files == onDisk.end()) return false;
        auto& times = files->second;
        const auto later = std::find_if(times.begin(), times.end(), [&](std::time_t t) { return t >= k.Written; });
        if (later == times.end()) return false;
        times.erase(later);
        return true;
    });
    for (const KeptHeldEvent& k : kept) {
        Entry entry;
        entry.Path = folder + "/" + std::to_string(k.Number);
        entry.InMemory = true;
        entry.Event = EventOfQuery(k.Line, tool.labels, {}, k.Kind);
        entry.Id = HeldEventId(k.Number);
        entry.Unsendable = WhyUnsendable(k.Line);
        entry.Modified = k.Written;
        entries.push_back(std::move(entry));
    }
    // Oldest first: by the event's date and time, then by the file's.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return std::tie(a.Event.Date, a.Event.Time, a.Modified, a.Path) <
               std::tie(b.Event.Date, b.Event.Time, b.Modified, b.Path);
    });
    return entries;
}

std::string EventWords(const Entry& e) {
    if (!e.Unreadable.empty()) return "cannot be read (" + e.Unreadable + ")";
    return EventLine(e.Event);
}

std::string PlaceText(const Entry& e) { return VisibleText(e.Path) + ", " + StateText(e); }

// Each event: its queue identity first, the line's label ("id ...", as the
// journal's lines name it) at the end of its words.
int List(const QueueTool& tool) {
    const std::vector<Entry> entries = ReadQueue(tool);
    const std::optional<NextTries> tries = ReadNextTries(tool);
    size_t waiting = 0, failed = 0, sending = 0, held = 0;
    for (const Entry& e : entries) {
        std::printf("%-12s %s: %s%s%s\n", e.Id.empty() ? "-" : e.Id.c_str(), EventWords(e).c_str(), PlaceText(e).c_str(),
                    TriesText(tool, e).c_str(), OwnNextTryText(tries, e).c_str());
        held += e.Held ? 1 : 0;
        waiting += e.Held ? 0 : 1;
        failed += !e.Held && IsFailedQueueFile(e.Path) ? 1 : 0;
        sending += e.Path == InFlightFile ? 1 : 0;
    }
    std::string count = Plural(waiting, "event waits", "events wait");
    if (failed > 0) count += ", " + std::to_string(failed) + " of them failed";
    if (sending > 0) count += ", 1 being sent";
    if (held > 0) count += "; " + std::to_string(held) + " held aside";
    std::printf("%s\n", count.c_str());
    // The whole queue's hold, once, where the service holds it.
    if (tries && !tries->Queue.At.empty() && tries->Queue.Why != "due" && waiting > 0)
        std::printf("next try at %s (%s)\n", tries->Queue.At.c_str(), tries->Queue.Why.c_str());
    return 0;
}
