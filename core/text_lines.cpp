#include "core/text_lines.h"

std::string TextLines::ReadLine() {
    std::string line;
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
