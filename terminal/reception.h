#pragma once
// Input frames: "Z" and sixteen bytes; byte 16 is 0xFE for a key, 0xFF for a chip.
#include <array>
#include <cstdint>
#include <string>

struct Service;

// The idle pass's one look at the port.
inline constexpr int PortPollMs = 5;

// Hold countdown, then the search for a start marker when input waits.
void ReceiveMarker(Service& s);
// In the second pass after a marker: collects the frame into Frame and
// FrameError and returns true; returns false in every other pass.
bool CollectFrame(Service& s);

struct ChipTexts {
    std::string ChipId;
    std::string CardText;
};
ChipTexts DecodeChipFrame(const std::array<uint8_t, 17>& frame);
