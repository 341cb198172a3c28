#pragma once
// Tells whether the entries of the working directory may have changed, so
// that an idle FAST pass need not list it, and which names arrived, so that
// a listing can serve many sends.
#include <functional>

class DirectoryWatch {
public:
    DirectoryWatch() = default;
    ~DirectoryWatch();
    DirectoryWatch(const DirectoryWatch&) = delete;
    DirectoryWatch& operator=(const DirectoryWatch&) = delete;

    // True when an entry may have been created, moved in, written or removed
    // since the last call; the first call sets the watch up and says true.
    // Always true where no watch can be had, so the caller lists every time.
    // arrived, when given, hears every name created or moved in meanwhile,
    // and nullptr where they cannot be known (the first call, no watch, too
    // many events).
    bool Changed(const std::function<void(const char* name)>& arrived = {});

private:
    bool tried_ = false;
    int fd_ = -1;
};
