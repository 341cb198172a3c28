#pragma once
// The line-reading rule shared by every text file the service reads: a line
// ends at LF, a CR is never part of a line, the last line needs no LF, and a
// read past the end gives an empty line.
#include <string>

struct TextLines {
    std::string Data;
    size_t Position = 0;

    bool AtEnd() const { return Position >= Data.size(); }
    std::string ReadLine();
};

// The longest first line read of a queue file or a reply: more than any
// valid one (a rebuilt URL keeps 999 characters), so memory stays flat
// whatever a file holds.
inline constexpr size_t MaxFirstLineBytes = 64 * 1024;

// The whole content of a file; InOutError when it cannot be opened or read.
std::string ReadWholeFile(const std::string& path);
// At most limit bytes from the start of a file; InOutError as above.
std::string ReadFileHead(const std::string& path, size_t limit);
// The first line of a file, read up to its first LF and at most
// MaxFirstLineBytes; a longer line is cut there.
std::string ReadFirstLine(const std::string& path);
// Creates or truncates the file and writes exactly these bytes.
void WriteWholeFile(const std::string& path, const std::string& content);
// Creates a file that did not exist and writes these bytes; false when the
// name is taken, so that nothing waiting there is replaced.
bool CreateNewFile(const std::string& path, const std::string& content);
// The first line of a text, by the rule above.
std::string FirstLine(const std::string& text);
// Only existence is tested: an entry of any kind counts.
bool EntryExists(const std::string& path);
