#pragma once
// A small tmpfs (64 KiB unless told) mounted on the working directory (as
// root), to fill or to make read-only; unmounted again when it goes.
#include <string>
#include <vector>

class SmallDisk {
public:
    explicit SmallDisk(const std::string& size = "64k");
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool Mounted() const { return mounted_; }
    // A file "filler" takes every free block; Free removes it.
    void Fill();
    void Free();
    void ReadOnly(bool on);
    // What is in the working directory besides the configuration and the filler.
    static std::vector<std::string> Files();

private:
    std::string path_, options_;
    bool mounted_ = false;
};
