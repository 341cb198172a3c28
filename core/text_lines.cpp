/*
 * Cuts text held in memory into lines and formats bytes and numbers for messages; a TextLines
 * carries its position from one ReadLine to the next.
 */
#include "core/text_lines.h"

#include <cstdint>

std::string TextLines::ReadLine() {
    std::string line;
    // Counted even when nothing is left, so the number keeps rising past the end.
    ++LineNumber;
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

std::string VisibleText(const std::string& text) {
    std::string visible;
    for (char c : text) {
        // Unsigned, because a signed char from 0x80 up would be negative and index hex out of
        // range; 0xE1 gives E and 1.
        const auto b = static_cast<uint8_t>(c);
        // A backslash is escaped too, so an escaped byte never reads as typed ones.
        if (b >= 0x20 && b < 0x7F && c != '\\') {
            visible += c;
            continue;
        }
        static const char hex[] = "0123456789ABCDEF";
        visible += "\\x";
        visible += hex[b >> 4];
        visible += hex[b & 15];
    }
    return visible;
}

std::string TwoDigits(int n) {
    std::string text = std::to_string(n);
    return text.size() == 1 ? "0" + text : text;
}

std::string Plural(long long n, const std::string& one, const std::string& many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}
