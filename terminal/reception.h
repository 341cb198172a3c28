#pragma once
// Input frames: "Z" and sixteen bytes; byte 16 is 0xFE for a key, 0xFF for a chip.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct Service;

// The idle pass's one look at the port.
inline constexpr int PortPollMs = 5;

// Hold countdown, then the search for a start marker when input waits.
void ReceiveMarker(Service& s);
// In the second pass after a marker: collects the frame into Frame and
// FrameError and returns true; so too, while reception is idle, for a chip
// frame kept from an online wait (Service::ChipsMeanwhile), one a pass;
// returns false in every other pass.
bool CollectFrame(Service& s);
// After a wait that held the passes (an online request): reads what came
// meanwhile, the rest of a frame under way included, and returns its chip
// frames in order; key frames and other bytes are dropped.
std::vector<std::array<uint8_t, 17>> ChipFramesReadMeanwhile(Service& s);

struct ChipTexts {
    std::string ChipId;
    std::string CardText;
};
ChipTexts DecodeChipFrame(const std::array<uint8_t, 17>& frame);
