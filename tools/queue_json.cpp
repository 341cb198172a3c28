// The queue tool's listing for scripts: one JSON object a line, as a mail
// queue's JSON listing is, made by a JSON library rather than pasted, so
// that no byte of a file can break a line or an object.
#include <dirent.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/files.h"
#include "queue_tool.h"
#include "server/queue_by_hand.h"
#include "server/queue_files.h"
#include "server/send_records.h"

namespace {

using Json = nlohmann::ordered_json;

std::string StateName(const Entry& e, bool removing) {
    if (removing) return "being removed";
    if (e.Held) return "held aside";
    // A stopped service's copy waits for its next start, not in memory.
    if (e.InMemory) return ServiceRuns() ? "held in memory" : "kept for the next start";
    if (e.Path == InFlightFile) return "being sent";
    return IsFailedQueueFile(e.Path) ? "failed" : "waiting";
}

// A field the line did not carry is null, not the words' stand-in.
Json Known(const std::string& text, const char* missing) {
    return text.empty() || text == missing ? Json() : Json(text);
}

Json EntryObject(const QueueTool& tool, const std::optional<NextTries>& tries, const Entry& e, bool removing) {
    Json o;
    o["id"] = e.Id.empty() ? Json() : Json(e.Id);
    const bool read = e.Unreadable.empty();
    o["label"] = read ? Json(e.Event.Id) : Json();
    o["file"] = e.Path;
    o["state"] = StateName(e, removing);
    o["date"] = read ? Known(e.Event.Date, "(no date)") : Json();
    o["time"] = read ? Known(e.Event.Time, "(no time)") : Json();
    o["kind"] = read ? Json(e.Event.Kind) : Json();
    // The display's number (ibutton) and the one the application gets.
    o["chip"] = read ? Json(e.Event.CardText) : Json();
    o["karta"] = read ? Json(e.Event.ChipId) : Json();
    // Without a runtime directory nothing is known of its tries.
    const std::optional<SendRecord> record =
        tool.Runtime.empty() || e.Id.empty() ? std::nullopt : ReadSendRecord(tool.Runtime, e.Id);
    o["tries"] = record ? Json(record->Tries) : tool.Runtime.empty() ? Json() : Json(0);
    o["last_try"] = record ? Json(record->Last) : Json();
    o["last_reason"] = record ? Json(record->Reason) : Json();
    // What the running service says; nothing without one.
    const NextTry next = tries && !removing ? NextTryOf(*tries, e) : NextTry{};
    o["next_try"] = next.At.empty() ? Json() : Json(next.At);
    o["next_try_reason"] = next.Why.empty() ? Json() : Json(next.Why);
    o["unreadable"] = read ? Json() : Json(e.Unreadable);
    o["unsendable"] = e.Unsendable.empty() ? Json() : Json(e.Unsendable);
    return o;
}

// Entries a removal has taken and not yet unlinked, in "." and hold/.
std::vector<Entry> BeingRemoved(const QueueTool& tool) {
    std::vector<Entry> found;
    for (const std::string& directory : {std::string("."), std::string(HoldDirectory)}) {
        DIR* dir = ::opendir(directory.c_str());
        if (dir == nullptr) continue;
        while (const dirent* d = ::readdir(dir)) {
            if (!IsBeingRemovedName(d->d_name)) continue;
            const bool held = directory != ".";
            const std::string path = held ? directory + "/" + d->d_name : std::string(d->d_name);
            Entry e = ReadEntry(path, held, tool.labels);
            // Gone meanwhile: removed.
            if (e.Unreadable.empty() || EntryExists(path)) found.push_back(std::move(e));
        }
        ::closedir(dir);
    }
    return found;
}

void PrintLine(const Json& o) {
    // Invalid UTF-8 in a file becomes U+FFFD instead of an exception;
    // control bytes, quotes and backslashes are escaped by the library.
    const std::string line = o.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
}

}  // namespace

int ListJson(const QueueTool& tool) {
    const std::optional<NextTries> tries = ReadNextTries(tool);
    for (const Entry& e : ReadQueue(tool)) PrintLine(EntryObject(tool, tries, e, false));
    for (const Entry& e : BeingRemoved(tool)) PrintLine(EntryObject(tool, tries, e, true));
    return 0;
}
