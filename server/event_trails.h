#pragma once
// An event whose story the journal told by its identity (the application
// refused it, an outage's first warning named it, the queue tool held it
// aside, released it or asked for it to be tried) ends with one line when it is confirmed, so that grep on the id
// finds the end too. What began the story is a record in the runtime
// directory ("trails/<id>", one line), written by whoever told the
// beginning, the service or the queue tool, and never replaced: the first
// beginning stays through a release, a retry and a restart of this boot.
// The confirmation takes it. A tmpfs, unsynced, as the tries records: a
// reboot forgets it, and with it the closing line; without a runtime
// directory nothing is recorded. An event never told stays at its one line.
#include <optional>
#include <string>

struct Service;
struct ClockReading;
enum class FastSends;

inline constexpr const char* TrailsDirectory = "trails";

// The story of the event with this identity began (began: "refused since
// 2024-05-07 08:02:40", "held aside 2024-05-07 08:05:00 by alice"); kept
// unless one began before. Run as root (the queue tool), the record is
// given to the runtime directory's owner, the service. Nothing when there
// is no runtime directory or it cannot be written: it informs, it keeps no
// event. true when this call wrote it.
bool BeginTrail(const std::string& runtimeDirectory, const std::string& id, const std::string& began);
// What began it, read and removed; nullopt when no story was told.
std::optional<std::string> TakeTrail(const std::string& runtimeDirectory, const std::string& id);
// Its path, for the queue tool's removal.
std::string TrailPath(const std::string& runtimeDirectory, const std::string& id);

// The service: the event with this identity (its request, url) is
// confirmed; the line that ends its story, when one began.
void EndTrail(Service& s, const std::string& id, const std::string& url);
// The application's refusal of the event, since then, is told.
void BeginRefusedTrail(Service& s, const std::string& id, const ClockReading& since);
// A send of the event failed, the sends' state being before as it was:
// when the warning of a new outage named it, its story began.
void BeginOutageTrail(Service& s, const std::string& id, FastSends before);
