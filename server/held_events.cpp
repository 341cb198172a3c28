#include "server/held_events.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "core/errors.h"
#include "core/files.h"
#include "core/runtime_store.h"
#include "core/service.h"
#include "report/at_the_end.h"
#include "report/disk.h"
#include "report/event_words.h"
#include "report/running.h"
#include "server/queue_files.h"
#include "server/send_records.h"
#include "server/send_rhythm.h"
#include "server/unsendable.h"

namespace {

// The number of the held event under way, 0 when none is.
uint64_t HeldUnderWay(const Service& s) {
    return s.queue.Sending && s.queue.Sending->Source == SendSource::Held ? s.queue.Sending->Held : 0;
}

// Keeps the event's copy in the runtime directory: whether it is there now;
// refusal says why not ("" when there is no runtime directory).
bool KeepCopy(Service& s, uint64_t number, const std::string& line, const std::string& kind, std::string& refusal) {
    if (s.RuntimeDirectory.empty()) return false;
    try {
        KeepHeldEvent(s.RuntimeDirectory, number, line, kind);
        return true;
    } catch (const InOutError& e) {
        // It is a spare copy: the event stays held in memory all the same.
        refusal = e.what();
        return false;
    }
}

// One held event as a queue file. Its bytes go to the disk under the
// queue's temporary name first (synced), then its runtime copy goes, then
// it is named: a kill at any step leaves one copy for the next start (a
// whole temporary queue file is named then, and a copy of its line that
// the kill left beside it goes), never two.
void WriteHeldEvent(Service& s, HeldEvent& e) {
    const std::string temporary = WriteQueueFile(e.Line);
    if (e.Kept) e.Kept = !DropKeptHeldEvent(s.RuntimeDirectory, e.Number);
    try {
        const std::string name = NameWrittenQueueFile(s, temporary, false);
        // Its rhythm and record go on under its file's identity.
        RekeyEvent(s, HeldEventId(e.Number), QueueEntryId(name), name);
    } catch (const InOutError&) {
        // Still held: its copy back.
        std::string refusal;
        e.Kept = e.Kept || KeepCopy(s, e.Number, e.Line, e.Kind, refusal);
        throw;
    }
}

// A pass writes held events for about this long at most: on a slow disk
// (a second or more a sync) one batch would hold the terminal for a minute.
constexpr int64_t HeldStoreForMs = 1000;

// Held events in their order, at most most of them (and, forMs >= 0, no
// more once forMs have passed) and never the one under way (its reply
// decides), as queue files: each one's content synced as it is written,
// their directory once at the end (only these files: a sync of the whole
// file system would wait for every other process's writes too). Those
// written leave memory (or they would be written twice); the first that
// fails ends it, never by an error. The number written.
size_t WriteHeldEvents(Service& s, size_t most, int64_t forMs = -1) {
    HeldEvents& h = s.held;
    const uint64_t underWay = HeldUnderWay(s);
    const int64_t until = s.platform.clock.MonotonicMs() + forMs;
    std::deque<HeldEvent> kept;
    size_t written = 0;
    bool refused = false;
    for (HeldEvent& e : h.Events) {
        if (!refused && written < most && (underWay == 0 || e.Number != underWay) &&
            (forMs < 0 || written == 0 || s.platform.clock.MonotonicMs() < until)) {
            try {
                WriteHeldEvent(s, e);
                ++written;
                continue;
            } catch (const InOutError& error) {
                if (DiskRefuses(error.Error)) ReportDiskRefusal(s, error.what());
                refused = true;
            }
        }
        kept.push_back(std::move(e));
    }
    h.Events = std::move(kept);
    // Named and whole once written; the sync makes their names outlast a
    // power cut, and a failed one does not unwrite them.
    if (written > 0) {
        try {
            SyncDirectory(".");
        } catch (const InOutError&) {
        }
    }
    return written;
}

}  // namespace

void HoldEvent(Service& s, const std::string& line, const std::function<void()>& logLine) {
    HeldEvents& h = s.held;
    if (h.Events.size() >= h.Bound) {
        if (logLine) logLine();
        ReportEventNotHeld(s, line);
        return;
    }
    const uint64_t number = ++h.Numbered;
    const std::string kind = EventKindText(s);
    // Before its log line, as a queue file's name is: from the line on, the
    // employee was told it is sent.
    std::string refusal;
    const bool kept = KeepCopy(s, number, line, kind, refusal);
    if (logLine) logLine();
    h.Events.push_back({line, kind, number, kept});
    ReportQueued(s);
    if (!kept) ReportHeldNotKept(s, h.Events.back(), refusal);
    MarkUnsendableHeldEvent(s, h.Events.back());
}

void DropHeldEvent(Service& s, uint64_t number) {
    HeldEvents& h = s.held;
    const auto at = std::lower_bound(h.Events.begin(), h.Events.end(), number,
                                     [](const HeldEvent& e, uint64_t n) { return e.Number < n; });
    if (at == h.Events.end() || at->Number != number) return;
    // A copy the runtime directory keeps would come back at the next start:
    // sent once more, which is all it can cost.
    if (at->Kept) DropKeptHeldEvent(s.RuntimeDirectory, number);
    h.Events.erase(at);
}

void AdoptHeldEvents(Service& s, const std::vector<std::string>& onDisk) {
    if (s.RuntimeDirectory.empty()) return;
    LeftHeldEvents left;
    try {
        const HeldEvents& h = s.held;
        left = AdoptLeftHeldEvents(s.RuntimeDirectory, h.Bound > h.Events.size() ? h.Bound - h.Events.size() : 0);
    } catch (const InOutError& e) {
        // They stay where they are, for a later start or the queue tool.
        ReportHeldCopiesUnreadable(s, e.what());
        return;
    }
    for (const RemovedHeldCopy& removed : left.Removed) ReportLeftHeldCopyRemoved(s, removed.Path, removed.Line);
    ReportLeftHeldCopiesNotTaken(s, left.Beyond, left.Foreign);
    HeldEvents& h = s.held;
    // Those left in the folder keep their numbers: new ones come after them.
    h.Numbered = std::max(h.Numbered, left.Highest);
    for (const KeptHeldEvent& k : left.Whole) {
        h.Numbered = std::max(h.Numbered, k.Number);
        // The kill came between its queue file's write and its copy's removal.
        if (std::find(onDisk.begin(), onDisk.end(), k.Line) != onDisk.end()) {
            DropKeptHeldEvent(s.RuntimeDirectory, k.Number);
            continue;
        }
        h.Events.push_back({k.Line, k.Kind, k.Number, k.Kept});
        MarkUnsendableHeldEvent(s, h.Events.back());
        if (h.AdoptedSince == 0 || (k.Written != 0 && k.Written < h.AdoptedSince)) h.AdoptedSince = k.Written;
    }
    h.Adopted = h.Events.size();
    if (h.Adopted > 0) ReportHeldAdopted(s, h.Events.front(), h.Adopted);
}

// Held events looked at a pass for one that does not wait for its own rhythm.
constexpr int HeldLooksPerPass = 64;

HeldEvent* DueHeldEvent(Service& s, int64_t now) {
    HeldEvents& h = s.held;
    const SendRhythm& r = s.queue.Rhythm;
    // One without a rhythm of its own first, where the turn is a plain one's
    // or the application refuses every event: each is tried in turn.
    const bool plainFirst = !r.Events.empty() && (PlainEventFirst(r) || r.ApplicationTrouble);
    HeldEvent* due = nullptr;
    auto it = h.Events.begin();
    for (int looks = 0; it != h.Events.end() && looks < HeldLooksPerPass; ++it, ++looks) {
        if (it->Unsendable) continue;
        if (r.Events.empty()) return &*it;
        const std::string id = HeldEventId(it->Number);
        if (plainFirst && !r.Events.contains(id)) return &*it;
        if (due == nullptr && !EventWaits(r, id, now)) {
            due = &*it;
            if (!plainFirst) return due;
        }
    }
    return due;
}

void StoreHeldEvents(Service& s) {
    HeldEvents& h = s.held;
    if (h.Events.empty()) return;
    const int64_t now = s.platform.clock.MonotonicMs();
    if (now < h.RetryAtMs) return;
    h.RetryAtMs = now + HeldStoreRetryMs;
    if (h.Events.size() == 1 && HeldUnderWay(s) != 0) return;
    const size_t written = WriteHeldEvents(s, HeldStoredPerPass, HeldStoreForMs);
    if (written == 0) return;
    ReportDiskTakesFiles(s, written);
    ReportHeldStored(s);
}

void StoreOrNameHeldEvents(Service& s) {
    HeldEvents& h = s.held;
    if (h.Events.empty()) return;
    // The one under way is written too: its reply will not be judged.
    if (HeldUnderWay(s) != 0) s.queue.Sending.reset();
    const size_t held = h.Events.size();
    WriteHeldEvents(s, held);
    // Those the runtime directory keeps are counted, not named: the next
    // start takes them up, and a stalled journal cannot lose the account.
    std::vector<const HeldEvent*> lost;
    size_t kept = 0;
    for (const HeldEvent& e : h.Events) {
        if (e.Kept) ++kept;
        else lost.push_back(&e);
    }
    ReportHeldEventsAtStop(s, held, lost, kept);
    h.Events.clear();
}
