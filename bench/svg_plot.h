#pragma once
// A plot of a bench's requests over time as a small SVG of its own, no
// plotting tool needed: one panel for the whole fleet (requests each
// second), one for a single instance (requests in each 10 s, as a rate),
// each with the confirmed ones apart, the recovery and the drain marked.
#include <cstdint>
#include <string>
#include <vector>

struct PlotRequest {
    int64_t AtMs;  // since the start of the outage
    int Instance;
    bool Confirmed;
};

struct RequestsPlot {
    std::string Title;
    int64_t RecoveryMs = 0;  // the end of the outage
    int64_t DrainedMs = -1;  // every queue empty; -1: never
    int64_t EndMs = 0;       // the right edge
    int Instance = 0;        // the one shown alone
};

// The SVG's text.
std::string RequestsPlotSvg(const RequestsPlot& plot, const std::vector<PlotRequest>& requests);
// Written to path; false when it could not be.
bool WriteRequestsPlot(const std::string& path, const RequestsPlot& plot, const std::vector<PlotRequest>& requests);
