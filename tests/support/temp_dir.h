#pragma once
#include <string>
#include <vector>

// A fresh directory that the test works in; the old working directory comes
// back and the directory is removed when it goes.
class TempDir {
public:
    explicit TempDir(bool enter = true);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
    std::string previous_;
};

// Names in the current directory, sorted.
std::vector<std::string> ListFiles(const std::string& directory = ".");
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
