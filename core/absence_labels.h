#pragma once
#include <array>
#include <cstdint>
#include <string>

inline constexpr const char* AbsenceLabelsFile = "popisabs.txt";

struct AbsenceLabels {
    std::array<std::string, 21> Entry;  // 1 to 20; entry 0 is unused
    int32_t LabelsLoaded = 0;
};

// Defaults 1..20, then the pairs of popisabs.txt when it exists.
void LoadAbsenceLabels(AbsenceLabels& labels);
