#include "core/text_lines.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/errors.h"

std::string TextLines::ReadLine() {
    std::string line;
    while (Position < Data.size()) {
        char c = Data[Position++];
        if (c == '\n') break;
        if (c != '\r') line.push_back(c);
    }
    return line;
}

std::string FirstLine(const std::string& text) {
    TextLines lines{text};
    return lines.ReadLine();
}

namespace {

// Reads from the start until limit bytes came, the end, or (stopAtLine) a LF.
std::string ReadFrom(const std::string& path, size_t limit, bool stopAtLine) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) RaiseFileError(path, errno);
    std::string content;
    char buffer[8192];
    while (content.size() < limit) {
        const size_t want = std::min(sizeof buffer, limit - content.size());
        ssize_t n = ::read(fd, buffer, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            ::close(fd);
            RaiseFileError(path, error);
        }
        if (n == 0) break;
        content.append(buffer, static_cast<size_t>(n));
        if (stopAtLine && std::memchr(buffer, '\n', static_cast<size_t>(n)) != nullptr) break;
    }
    ::close(fd);
    return content;
}

}  // namespace

std::string ReadWholeFile(const std::string& path) { return ReadFrom(path, SIZE_MAX, false); }

std::string ReadFileHead(const std::string& path, size_t limit) { return ReadFrom(path, limit, false); }

std::string ReadFirstLine(const std::string& path) { return FirstLine(ReadFrom(path, MaxFirstLineBytes, true)); }

namespace {

// Writes all of content to a freshly opened file and closes it.
void WriteAndClose(int fd, const std::string& path, const std::string& content) {
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            ::close(fd);
            RaiseFileError(path, error);
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) RaiseFileError(path, errno);
}

}  // namespace

void WriteWholeFile(const std::string& path, const std::string& content) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) RaiseFileError(path, errno);
    WriteAndClose(fd, path, content);
}

bool CreateNewFile(const std::string& path, const std::string& content) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EEXIST) return false;
        RaiseFileError(path, errno);
    }
    WriteAndClose(fd, path, content);
    return true;
}

bool EntryExists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}
