#pragma once
// What the service knows of a queued event's sends and its file does not
// say: how many tries it had and why the last one failed, one record an
// event under the runtime directory ("tries/<id>"), for the queue tool. The
// runtime directory is a tmpfs: records are written whole (temporary name,
// rename) and never synced; a reboot forgets them with the memory. Nothing
// is written while there is no runtime directory, and a record that cannot
// be written is left out: it informs, it keeps no event.
#include <optional>
#include <string>

struct Service;

inline constexpr const char* SendRecordsDirectory = "tries";

// At start: which events have a record (from an earlier process of this
// boot), so that a confirmation costs a removal only where one is there.
void LoadSendRecords(Service& s);
// A failed send of the event with this identity (its queue identity,
// report/event_words.h): one more try, with the wall time and the reason.
void RecordSendFailure(Service& s, const std::string& id, const std::string& reason);
// The event is confirmed (or gone): its record goes.
void ForgetSendRecord(Service& s, const std::string& id);
// The event's identity changed (a held event written to a queue file, a
// line rewritten to a new file): its own rhythm, its record and the
// beginning of its story (server/event_trails.h) follow it.
// name: its queue file now. Its identity now (from where to is "").
std::string RekeyEvent(Service& s, const std::string& from, const std::string& to, const std::string& name);

struct SendRecord {
    long Tries = 0;
    std::string Last;    // "2024-05-07 08:02:40"
    std::string Reason;  // as the status names it
};
// The record of the event with this identity in runtimeDirectory; nullopt
// when there is none (never failed, confirmed, or no runtime directory).
std::optional<SendRecord> ReadSendRecord(const std::string& runtimeDirectory, const std::string& id);
// Its path, for the queue tool's removal.
std::string SendRecordPath(const std::string& runtimeDirectory, const std::string& id);
