#include "server/held_events.h"

#include <cstddef>
#include <vector>

#include "core/errors.h"
#include "core/files.h"
#include "core/service.h"
#include "report/operator_report.h"
#include "server/queue_files.h"

namespace {

bool SendingHeldEvent(const Service& s) { return s.queue.Sending && s.queue.Sending->Source == SendSource::Held; }

// Held events from index from on, at most most of them, as queue files:
// each one's content synced as it is written, their directory once at the
// end (only these files: a sync of the whole file system would wait for
// every other process's writes too). The number written; the first that
// fails ends it (never by an error: those written must leave memory, or
// they would be written twice).
size_t WriteHeldEvents(Service& s, size_t from, size_t most) {
    HeldEvents& h = s.held;
    size_t written = 0;
    for (size_t i = from; i < h.Events.size() && written < most; ++i, ++written) {
        try {
            CreateQueueFile(s, h.Events[i].Line, false);
        } catch (const InOutError& e) {
            if (DiskRefuses(e.Error)) ReportDiskRefusal(s, e.what());
            break;
        }
    }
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
        ReportEventNotHeld(s);
        return;
    }
    const SessionState& st = s.session;
    h.Events.push_back({line, st.CardText, NowTimeText(st), EventDateText(st), EventKindText(s)});
    ReportQueued(s);
}

void StoreHeldEvents(Service& s) {
    HeldEvents& h = s.held;
    if (h.Events.empty()) return;
    const int64_t now = s.platform.clock.MonotonicMs();
    if (now < h.RetryAtMs) return;
    h.RetryAtMs = now + HeldStoreRetryMs;
    const size_t next = SendingHeldEvent(s) ? 1 : 0;
    if (h.Events.size() <= next) return;
    const size_t written = WriteHeldEvents(s, next, HeldStoredPerPass);
    if (written == 0) return;
    h.Events.erase(h.Events.begin() + static_cast<std::ptrdiff_t>(next),
                   h.Events.begin() + static_cast<std::ptrdiff_t>(next + written));
    ReportDiskTakesFiles(s, written);
    ReportHeldStored(s);
}

void StoreOrNameHeldEvents(Service& s) {
    HeldEvents& h = s.held;
    if (h.Events.empty()) return;
    if (SendingHeldEvent(s)) s.queue.Sending.reset();
    const size_t written = WriteHeldEvents(s, 0, h.Events.size());
    std::vector<const HeldEvent*> unwritten;
    for (size_t i = written; i < h.Events.size(); ++i) unwritten.push_back(&h.Events[i]);
    ReportHeldEventsAtStop(s, h.Events.size(), unwritten);
    h.Events.clear();
}
