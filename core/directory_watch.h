#pragma once
// Tells whether the entries of the working directory may have changed, so
// that an idle FAST pass need not list it, and which names arrived, so that
// a listing can serve many sends.
#include <cstdint>
#include <functional>

class DirectoryWatch {
public:
    DirectoryWatch() = default;
    ~DirectoryWatch();
    DirectoryWatch(const DirectoryWatch&) = delete;
    DirectoryWatch& operator=(const DirectoryWatch&) = delete;

    // True when an entry may have been created, moved in, written or removed
    // since the last call; the first call sets the watch up and says true.
    // Always true while no watch can be had, so the caller lists every time;
    // one that could not be had (no descriptor or instance free) is asked
    // for again RetryMs after (nowMs: a monotonic reading).
    // arrived, when given, hears every name created or moved in meanwhile,
    // and nullptr where they cannot be known (a new watch, no watch, too
    // many events).
    bool Changed(int64_t nowMs, const std::function<void(const char* name)>& arrived = {});

    static constexpr int64_t RetryMs = 1000;

    // The watch's descriptor for a wait beside others; -1 while there is none.
    int Descriptor() const { return fd_; }
    // A wait watched the descriptor and nothing came: the next Changed says
    // false without a read. What comes later is still there for the one after.
    void NothingCame() { nothingCame_ = fd_ >= 0; }

private:
    // Sets the watch up; false when it cannot be had now.
    bool Start();
    bool tried_ = false;
    int64_t retryAtMs_ = 0;
    int fd_ = -1;
    bool nothingCame_ = false;
};
