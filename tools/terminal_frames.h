#pragma once
// The input frames a terminal sends: "Z" and sixteen bytes, the last one
// 0xFE for a key, 0xFF for a chip.
#include <cstdint>
#include <string>

inline std::string KeyFrame(uint8_t code) {
    std::string frame = "Z";
    frame.push_back(static_cast<char>(code));
    frame.append(14, '\0');
    frame.push_back('\xFE');
    return frame;
}

// A chip id shorter than 14 characters is filled up with "0".
inline std::string ChipFrame(std::string chipId) {
    chipId.resize(14, '0');
    return "Z" + chipId + std::string(1, '\0') + "\xFF";
}
