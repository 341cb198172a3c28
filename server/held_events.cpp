#include "server/held_events.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "core/errors.h"
#include "core/files.h"
#include "core/service.h"
#include "report/at_the_end.h"
#include "report/disk.h"
#include "report/event_words.h"
#include "report/running.h"
#include "server/queue_files.h"

namespace {

// The number of the held event under way, 0 when none is.
uint64_t HeldUnderWay(const Service& s) {
    return s.queue.Sending && s.queue.Sending->Source == SendSource::Held ? s.queue.Sending->Held : 0;
}

// Held events in their order, at most most of them and never the one under
// way (its reply decides), as queue files: each one's content synced as it
// is written, their directory once at the end (only these files: a sync of
// the whole file system would wait for every other process's writes too).
// Those written leave memory (or they would be written twice); the first
// that fails ends it, never by an error. The number written.
size_t WriteHeldEvents(Service& s, size_t most) {
    HeldEvents& h = s.held;
    const uint64_t underWay = HeldUnderWay(s);
    std::deque<HeldEvent> kept;
    size_t written = 0;
    bool refused = false;
    for (HeldEvent& e : h.Events) {
        if (!refused && written < most && (underWay == 0 || e.Number != underWay)) {
            try {
                CreateQueueFile(s, e.Line, false);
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

void HoldEvent(Service& s, const std::string& line) {
    HeldEvents& h = s.held;
    if (h.Events.size() >= h.Bound) {
        ReportEventNotHeld(s, line);
        return;
    }
    h.Events.push_back({line, EventKindText(s), ++h.Numbered});
    ReportQueued(s);
}

void StoreHeldEvents(Service& s) {
    HeldEvents& h = s.held;
    if (h.Events.empty()) return;
    const int64_t now = s.platform.clock.MonotonicMs();
    if (now < h.RetryAtMs) return;
    h.RetryAtMs = now + HeldStoreRetryMs;
    if (h.Events.size() == 1 && HeldUnderWay(s) != 0) return;
    const size_t written = WriteHeldEvents(s, HeldStoredPerPass);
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
    std::vector<const HeldEvent*> unwritten;
    for (const HeldEvent& e : h.Events) unwritten.push_back(&e);
    ReportHeldEventsAtStop(s, held, unwritten);
    h.Events.clear();
}
