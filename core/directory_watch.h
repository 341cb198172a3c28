#pragma once
// Tells whether the entries of the working directory may have changed, so
// that an idle FAST pass need not list it.

class DirectoryWatch {
public:
    DirectoryWatch() = default;
    ~DirectoryWatch();
    DirectoryWatch(const DirectoryWatch&) = delete;
    DirectoryWatch& operator=(const DirectoryWatch&) = delete;

    // True when an entry may have been created, moved in, written or removed
    // since the last call; the first call sets the watch up and says true.
    // Always true where no watch can be had, so the caller lists every time.
    bool Changed();

private:
    bool tried_ = false;
    int fd_ = -1;
};
