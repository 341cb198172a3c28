#pragma once
// The line-reading rule shared by every text file the service reads: a line
// ends at LF, a CR is never part of a line, the last line needs no LF, and a
// read past the end gives an empty line.
#include <cstddef>
#include <string>

struct TextLines {
    std::string Data;
    size_t Position = 0;
    int LineNumber = 0;  // of the line ReadLine gave last, from 1

    bool AtEnd() const { return Position >= Data.size(); }
    std::string ReadLine();
};

// The first line of a text, by the rule above.
std::string FirstLine(const std::string& text);
// Control bytes (below 0x20, and 0x7F), backslashes and bytes from 0x80 as
// "\x0A"; everything else as it is: outside bytes on one line of text.
std::string VisibleText(const std::string& text);
// "7" -> "07"; longer texts stay as they are (a year keeps its four digits).
std::string TwoDigits(int n);
// "1 send", "2 sends"; signed, so that a count read from a file as
// negative reads as it was written.
std::string Plural(long long n, const std::string& one, const std::string& many);
