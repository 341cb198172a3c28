#include "terminal/display.h"

#include "core/service.h"

std::string DisplayFrame(const std::string& text) {
    std::string line1 = text, line2;
    if (size_t split = text.find('\\'); split != std::string::npos) {
        line1 = text.substr(0, split);
        for (char c : text.substr(split + 1))
            if (c != '\\') line2.push_back(c);
    }
    // A long line is not cut: its surplus runs into the second display line.
    if (line1.size() < 16) line1.resize(16, ' ');
    if (line2.size() < 16) line2.resize(16, ' ');
    std::string characters = (line1 + line2).substr(0, 32);
    // The frame's start byte among the characters would start a frame of its own.
    for (char& c : characters)
        if (static_cast<uint8_t>(c) == FrameStart) c = ' ';
    return static_cast<char>(FrameStart) + characters;
}

void ShowText(Service& s) {
    s.TerminalPort->SendFrame(DisplayFrame(s.DisplayText));
}
