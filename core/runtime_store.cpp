#include "core/runtime_store.h"

std::string RuntimeDirectoryPath(const char* fromEnvironment, const std::string& fallback) {
    if (fromEnvironment == nullptr || *fromEnvironment == '\0') return fallback;
    // systemd lists one path per RuntimeDirectory= entry, separated by ':'.
    const std::string all = fromEnvironment;
    return all.substr(0, all.find(':'));
}
