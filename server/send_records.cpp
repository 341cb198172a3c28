/*
 * Keeps one small file for each event whose send failed, and in s.queue.Recorded the number of
 * tries by event id. LoadSendRecords enters the ids found at start with a count of 0, which stands
 * for not yet read; RecordSendFailure then reads the old count once and rewrites the file with one
 * more. ForgetSendRecord and RekeyEvent touch only the record files that Recorded names, so
 * LoadSendRecords has to run before them.
 */
#include "server/send_records.h"

#include <dirent.h>
#include <cstdio>
#include <unistd.h>

#include "core/errors.h"
#include "core/files.h"
#include "core/runtime_store.h"
#include "core/service.h"
#include "core/text_lines.h"
#include "report/event_words.h"
#include "server/event_trails.h"

namespace {

// A reason is a status's text, never a whole reply.
constexpr size_t ReasonMostBytes = 300;

// A record that cannot be written is left out: it informs, it keeps no event.
void WriteRecord(const std::string& runtime, const std::string& id, const std::string& content) {
    try {
        WriteRuntimeFile(runtime, SendRecordsDirectory, TemporaryNameBeside(id), id, content, true);
    } catch (const InOutError&) {
    }
}

}  // namespace

std::string SendRecordPath(const std::string& runtimeDirectory, const std::string& id) {
    return runtimeDirectory + "/" + SendRecordsDirectory + "/" + id;
}

std::optional<SendRecord> ReadSendRecord(const std::string& runtimeDirectory, const std::string& id) {
    if (runtimeDirectory.empty()) return std::nullopt;
    // Twice the longest reason leaves ample room for the count and the time in front of it.
    const std::optional<std::string> read = ReadRuntimeFile(runtimeDirectory, SendRecordsDirectory, id, 2 * ReasonMostBytes);
    if (!read) return std::nullopt;
    const std::string& content = *read;
    SendRecord record;
    // For "3", "2024-05-07 08:02:40" and a reason on three lines, first is 1 and second is 21, so
    // Last is the 19 characters between them.
    const size_t first = content.find('\n');
    const size_t second = first == std::string::npos ? std::string::npos : content.find('\n', first + 1);
    if (second == std::string::npos) return std::nullopt;
    try {
        // std::stol throws when there is no number or it is too large; either counts as no record.
        record.Tries = std::stol(content.substr(0, first));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    record.Last = content.substr(first + 1, second - first - 1);
    record.Reason = FirstLine(content.substr(second + 1));
    return record;
}

void LoadSendRecords(Service& s) {
    if (s.RuntimeDirectory.empty()) return;
    for (const std::string& name : ListRuntimeFolder(s.RuntimeDirectory, SendRecordsDirectory))
        s.queue.Recorded.emplace(name, 0);
}

void RecordSendFailure(Service& s, const std::string& id, const std::string& reason) {
    if (s.RuntimeDirectory.empty()) return;
    // A new id starts at 0 just like one listed at start, so both go through the read below. A
    // record of 4 tries from before gives 4, then 5.
    long& tries = s.queue.Recorded[id];
    // One an earlier process of this boot counted is read once.
    if (tries == 0) {
        const std::optional<SendRecord> before = ReadSendRecord(s.RuntimeDirectory, id);
        tries = before ? before->Tries : 0;
    }
    // Counted in memory even if the write then fails, so the next record that can be written has
    // the full count.
    ++tries;
    const std::string text = VisibleText(reason).substr(0, ReasonMostBytes);
    const ClockReading now = s.platform.clock.Now();
    WriteRecord(s.RuntimeDirectory, id,
                std::to_string(tries) + "\n" + DateText(now) + " " + TimeText(now) + "\n" + text + "\n");
}

void ForgetSendRecord(Service& s, const std::string& id) {
    if (s.queue.Recorded.empty()) return;
    const auto recorded = s.queue.Recorded.find(id);
    if (recorded == s.queue.Recorded.end()) return;
    // The path is taken from the map's own key, so the entry is erased only afterwards.
    DropRuntimeFile(s.RuntimeDirectory, SendRecordsDirectory, recorded->first);
    s.queue.Recorded.erase(recorded);
}

std::string RekeyEvent(Service& s, const std::string& from, const std::string& to, const std::string& name) {
    // Nothing moves here, and name is not taken over either.
    if (from == to || to.empty()) return from;
    auto& events = s.queue.Rhythm.Events;
    // Moving the map node keeps the event's step, next try and first refusal. If the new id
    // already has a rhythm, that one stays and the moved one is dropped.
    if (auto rhythm = events.extract(from)) {
        rhythm.key() = to;
        rhythm.mapped().Name = name;
        events.insert(std::move(rhythm));
    }
    // The beginning of its story too, where one was told.
    if (!s.RuntimeDirectory.empty())
        std::rename(TrailPath(s.RuntimeDirectory, from).c_str(), TrailPath(s.RuntimeDirectory, to).c_str());
    // A record that cannot be renamed informs no more: it goes.
    if (auto recorded = s.queue.Recorded.extract(from)) {
        // An entry here implies a runtime directory, since new ids are entered only after that
        // check; so it is not repeated. The count moves along with the node.
        const std::string path = SendRecordPath(s.RuntimeDirectory, from);
        if (std::rename(path.c_str(), SendRecordPath(s.RuntimeDirectory, to).c_str()) == 0) {
            recorded.key() = to;
            s.queue.Recorded.insert(std::move(recorded));
        } else {
            ::unlink(path.c_str());
        }
    }
    return to;
}
