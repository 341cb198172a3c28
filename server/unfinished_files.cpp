#include "server/unfinished_files.h"

#include <optional>

#include "core/files.h"
#include "core/service.h"
#include "server/queue_files.h"
#include "server/queue_order.h"

void ReturnQuietFiles(Service& s) {
    QueueSender& q = s.queue;
    const int64_t now = s.platform.clock.MonotonicMs();
    for (auto it = q.Unfinished.begin(); it != q.Unfinished.end();) {
        const auto& [name, seen] = *it;
        if (now - seen.SinceMs >= WriterQuietMs && q.PassedOver.erase(name)) {
            ListArrival(q.Listing, q.Rhythm, name);
            q.FoundNothing = false;
        } else if (now - seen.SinceMs >= WriterQuietMs && !EntryExists(name)) {
            // Gone before its next look.
            it = q.Unfinished.erase(it);
            continue;
        }
        ++it;
    }
}

bool WriterAtWork(Service& s, const std::string& entry) {
    QueueSender& q = s.queue;
    const std::optional<EntryEnd> end = entry == InFlightFile ? std::nullopt : LookAtEntryEnd(entry);
    const auto seen = q.Unfinished.find(entry);
    if (!end || end->Whole) {
        if (seen != q.Unfinished.end()) q.Unfinished.erase(seen);
        return false;
    }
    const int64_t now = s.platform.clock.MonotonicMs();
    const UnfinishedFile shape{end->Size, end->Modified, end->Changed, now};
    if (seen == q.Unfinished.end() || seen->second.Size != shape.Size || seen->second.Modified != shape.Modified ||
        seen->second.Changed != shape.Changed) {
        q.Unfinished[entry] = shape;
        q.PassedOver.insert(entry);
        return true;
    }
    if (now - seen->second.SinceMs < WriterQuietMs) {
        q.PassedOver.insert(entry);
        return true;
    }
    q.Unfinished.erase(seen);
    return false;
}
