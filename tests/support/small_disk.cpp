/*
 * Puts a small tmpfs over the working directory and enters it again by path, so that relative
 * names reach the new file system. Without root, or when the mount fails, Mounted() is false and
 * the destructor does nothing.
 */
#include "support/small_disk.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "support/temp_dir.h"

SmallDisk::SmallDisk(const std::string& size) : options_("size=" + size) {
    char buffer[4096];
    path_ = ::getcwd(buffer, sizeof buffer);
    mounted_ = ::geteuid() == 0 && ::mount("tmpfs", path_.c_str(), "tmpfs", 0, options_.c_str()) == 0;
    if (mounted_ && ::chdir(path_.c_str()) != 0) std::abort();
}

SmallDisk::~SmallDisk() {
    if (!mounted_) return;
    // Detached by path from outside; entering the path again then lands in the directory that the
    // mount had covered.
    if (::chdir("/") != 0 || ::umount2(path_.c_str(), MNT_DETACH) != 0 || ::chdir(path_.c_str()) != 0) std::abort();
}

void SmallDisk::Fill() {
    std::ofstream filler("filler");
    const std::string block(512, 'f');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
    }
}

void SmallDisk::Free() { ::unlink("filler"); }

void SmallDisk::ReadOnly(bool on) {
    if (::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | (on ? MS_RDONLY : 0), options_.c_str()) != 0) std::abort();
}

std::vector<std::string> SmallDisk::Files() {
    std::vector<std::string> names;
    for (const std::string& n : ListFiles())
        if (n != "terminal.cfg" && n != "filler") names.push_back(n);
    return names;
}
