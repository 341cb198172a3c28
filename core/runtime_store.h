#pragma once
// What the service holds in memory only is also kept in the runtime
// directory (tmpfs: kept across the unit's restarts, gone at a reboot), so
// that a kill or a crash loses none of it and the queue tool can read it.
#include <string>

// The runtime directory: the first path of RUNTIME_DIRECTORY as systemd
// hands it (fromEnvironment, null when unset), else fallback ("" for none:
// then nothing is kept there).
std::string RuntimeDirectoryPath(const char* fromEnvironment, const std::string& fallback);
