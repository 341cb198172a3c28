#pragma once
// What the service holds in memory only is also kept in the runtime
// directory (tmpfs: kept across the unit's stops and restarts, gone at a reboot), so
// that a kill or a crash loses none of it and the queue tool can read it.
//
// Held events (server/held_events.h) are kept in its folder "held", one file
// each, named by the event's number in the order the events happened
// ("17"), holding its query line and LF, then its kind as the display
// named it and LF (a code past 20 goes to the server as -1): written under
// a temporary name (".17.part") and then named without replacing, before
// the event's log line. A copy goes once the event is in a queue file or confirmed. Only
// one service uses the folder (the working directory's lock), so whatever
// a start finds there is a dead process's.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ctime>
#include <string>
#include <vector>

// The runtime directory: the first path of RUNTIME_DIRECTORY as systemd
// hands it (fromEnvironment, null when unset), else fallback ("" for none:
// then nothing is kept there).
std::string RuntimeDirectoryPath(const char* fromEnvironment, const std::string& fallback);

// The runtime directory's folders are opened without following a link
// (O_NOFOLLOW | O_DIRECTORY) and every name in them relative to the folder,
// so that a link put in a folder's place (to the working directory, say)
// is refused, never written or emptied through. A folder that is a link is
// an InOutError naming it ("Not a directory").

// Writes a file of the folder (a name) in the runtime directory whole or
// not at all: the content under the temporary name, unsynced (a tmpfs),
// then under name, replacing a file of that name or never; the folder (and
// the runtime directory itself, for the local build) made when missing.
// InOutError naming the folder (or the runtime directory) when a step
// fails; nothing is left then.
void WriteRuntimeFile(const std::string& runtimeDirectory, const std::string& folder, const std::string& temporary,
                      const std::string& name, const std::string& content, bool replace);
// At most limit bytes of a regular file of the folder (never a link);
// nullopt when it is not there or cannot be read.
std::optional<std::string> ReadRuntimeFile(const std::string& runtimeDirectory, const std::string& folder,
                                           const std::string& name, size_t limit);
// Removes a name of the folder (one that is gone already is fine); false
// when the removal was refused.
bool DropRuntimeFile(const std::string& runtimeDirectory, const std::string& folder, const std::string& name);
// The names of the folder's regular files that do not start with a dot;
// none when it is not there or cannot be read.
std::vector<std::string> ListRuntimeFolder(const std::string& runtimeDirectory, const std::string& folder);

// Whether a reboot empties the runtime directory (a tmpfs or a ramfs, as
// the unit's /run is); false too when it cannot be told.
bool RebootEmpties(const std::string& runtimeDirectory);

inline constexpr const char* HeldFolder = "held";
// The folder of what the service keeps of its own state: the sender's
// rhythm (server/rhythm_store.h) and the status for the queue tool
// (report/status_file.h).
inline constexpr const char* StateFolder = "state";
// "<runtime directory>/held".
std::string HeldFolderPath(const std::string& runtimeDirectory);
// The highest number a copy's name may carry: far past what any run
// reaches (one a held event), so that the next number never wraps.
inline constexpr uint64_t MaxHeldNumber = 999999999999999;

// Keeps the held event numbered so, whole or not at all; the folder (and
// the runtime directory itself, for the local build) made when missing.
// InOutError naming the folder when a step fails; nothing is left then.
void KeepHeldEvent(const std::string& runtimeDirectory, uint64_t number, const std::string& line,
                   const std::string& kind);
// Removes its copy (one that is gone already is fine); false when the
// removal was refused.
bool DropKeptHeldEvent(const std::string& runtimeDirectory, uint64_t number);

struct KeptHeldEvent {
    uint64_t Number = 0;
    std::string Line;
    std::string Kind;         // as the file holds it: shown through report/event_words.h EventLine
    std::time_t Written = 0;  // its file's modification time
    bool Kept = true;         // it is in the folder under its name
};
// A copy's name whose file was not a whole copy, removed.
struct RemovedHeldCopy {
    std::string Path;
    std::string Line;  // its first line when it has a query line's form, for its event's words; "" else
};
struct LeftHeldEvents {
    std::vector<KeptHeldEvent> Whole;     // in the order the events happened
    std::vector<RemovedHeldCopy> Removed;
    // Whole ones past the most taken, left in the folder for a later start.
    size_t Beyond = 0;
    // Entries of no copy's shape (another name, not a regular file), left as they are.
    std::vector<std::string> Foreign;
    uint64_t Highest = 0;  // the highest number of a whole copy there, taken or not
};
// At start, with the working directory's lock held: the whole ones (a query
// line and a kind, each with its LF, and nothing else, as the queue's
// temporary files are judged; a regular file of one link under a name this
// service gives), also those under a temporary name (the kill came before
// their name, and so before their log line), which are given their names
// now; at most the oldest most of them. A regular file under a copy's name
// that is not a whole copy is removed; nothing else is. Nothing when the
// folder is not there; InOutError when it cannot be read (a link too).
LeftHeldEvents AdoptLeftHeldEvents(const std::string& runtimeDirectory, size_t most = SIZE_MAX);
// The whole ones as they are, read only (the queue tool, beside a running
// service): in order, nothing when the folder is not there.
std::vector<KeptHeldEvent> ListKeptHeldEvents(const std::string& runtimeDirectory);
