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
// Chip frames read from the line, in order, and the frame cut short after
// them (PartBytes of its sixteen came), if one was.
struct ChipFrames {
    std::vector<std::array<uint8_t, 17>> Chips;
    bool Part = false;
    size_t PartBytes = 0;
};
// After a wait that held the passes (an online request): reads what came
// meanwhile, the rest of a frame under way included (as long as a frame's
// collection may take), and returns its chip frames; key frames and other
// bytes are dropped.
ChipFrames ChipFramesReadMeanwhile(Service& s);
// At the end of the service, for a stop and a port error alike: the frames
// that reached the service and were not handled (the one under
// collection, what a reading after an online wait had taken) and what the
// port holds, read without waiting but briefly for the rest of a begun
// frame, a few packets at most; a port that fails gives what came before.
ChipFrames ChipFramesLeftAtEnd(Service& s);

struct ChipTexts {
    std::string ChipId;
    std::string CardText;
};
ChipTexts DecodeChipFrame(const std::array<uint8_t, 17>& frame);
