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

// The whole content of a file; InOutError when it cannot be opened or read.
std::string ReadWholeFile(const std::string& path);
// Creates or truncates the file and writes exactly these bytes.
void WriteWholeFile(const std::string& path, const std::string& content);
// Creates a file that did not exist and writes these bytes; false when the
// name is taken, so that nothing waiting there is replaced.
bool CreateNewFile(const std::string& path, const std::string& content);
// The first line of a text, by the rule above.
std::string FirstLine(const std::string& text);
// Only existence is tested: an entry of any kind counts.
bool EntryExists(const std::string& path);
