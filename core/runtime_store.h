#pragma once
// What the service holds in memory only is also kept in the runtime
// directory (tmpfs: kept across the unit's restarts, gone at a reboot), so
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
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// The runtime directory: the first path of RUNTIME_DIRECTORY as systemd
// hands it (fromEnvironment, null when unset), else fallback ("" for none:
// then nothing is kept there).
std::string RuntimeDirectoryPath(const char* fromEnvironment, const std::string& fallback);

// Writes a file of the folder (a name) in the runtime directory whole or
// not at all: the content under the temporary name, unsynced (a tmpfs),
// then under name, replacing a file of that name or never; the folder (and
// the runtime directory itself, for the local build) made when missing.
// InOutError naming the folder (or the runtime directory) when a step
// fails; nothing is left then.
void WriteRuntimeFile(const std::string& runtimeDirectory, const std::string& folder, const std::string& temporary,
                      const std::string& name, const std::string& content, bool replace);

inline constexpr const char* HeldFolder = "held";
// "<runtime directory>/held".
std::string HeldFolderPath(const std::string& runtimeDirectory);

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
    std::string Kind;
    std::time_t Written = 0;  // its file's modification time
    bool Kept = true;         // it is in the folder under its name
};
struct LeftHeldEvents {
    std::vector<KeptHeldEvent> Whole;  // in the order the events happened
    std::vector<std::string> Removed;  // the paths of what was not one whole copy
};
// At start, with the working directory's lock held: the whole ones (a query
// line and a kind, each with its LF, and nothing else, as the queue's
// temporary files are judged), also
// those under a temporary name (the kill came before their name, and so
// before their log line), which are given their names now; anything else
// there is removed. Nothing when the folder is not there; InOutError when
// it cannot be read.
LeftHeldEvents AdoptLeftHeldEvents(const std::string& runtimeDirectory);
// The whole ones as they are, read only (the queue tool, beside a running
// service): in order, nothing when the folder is not there.
std::vector<KeptHeldEvent> ListKeptHeldEvents(const std::string& runtimeDirectory);
