/*
 * Turns a list of timestamped requests into the text of one SVG, or writes it to a path. The
 * requests are first counted into fixed time buckets as rates, once for all instances and once for
 * one. Each result is then drawn as a panel that picks its own vertical scale and appends its
 * elements to one shared string. Later elements paint over earlier ones, so the order of the
 * appends is also the stacking order. Nothing is kept between calls.
 */
#include "svg_plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

namespace {

// In SVG units. The margins leave each panel a drawing area of 900 - 64 - 24 = 812 by 250 - 44 -
// 44 = 162.
constexpr double Width = 900, PanelHeight = 250, Left = 64, Right = 24, Top = 44, Bottom = 44;

// One decimal, with a trailing ".0" dropped: 12.04 gives "12", 12.5 stays "12.5". Coordinates and
// labels both pass through here.
std::string Number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", v);
    std::string s = text;
    if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
    return s;
}

// Quotes are left alone, so the result fits between tags but not inside an attribute value.
std::string Escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

// A step of 1, 2 or 5 times a power of ten that gives at most five ticks up to top.
double TickStep(double top) {
    // 37 gives 10, since 37 / 5 is still 7.4 but 37 / 10 is 3.7. top must be finite for the search
    // to end; the caller passes at least 1, which gives 0.2.
    for (double power = 0.1;; power *= 10)
        for (double m : {1.0, 2.0, 5.0})
            if (top / (m * power) <= 5) return m * power;
}

// Colour goes into attributes as it stands; Label is escaped when drawn.
struct Series {
    std::string Label, Colour;
    std::vector<double> Values;  // requests a second, one a bucket
};

// One panel at y0: its axes, its series as steps, the recovery and the drain.
void Panel(std::string& svg, double y0, const std::string& title, double bucketSeconds, const std::vector<Series>& lines,
           const RequestsPlot& plot) {
    const double w = Width - Left - Right, h = PanelHeight - Top - Bottom;
    const double endS = static_cast<double>(plot.EndMs) / 1000;
    // A few seconds far above the rest (every instance's first try at its
    // start) would flatten the rest: the scale ends above the 99.5th
    // percentile, and what it cuts is written where it is.
    std::vector<double> all;
    double peak = 0, peakAt = 0;
    for (const Series& s : lines)
        for (size_t i = 0; i < s.Values.size(); ++i) {
            all.push_back(s.Values[i]);
            if (s.Values[i] > peak) {
                peak = s.Values[i];
                peakAt = static_cast<double>(i) * bucketSeconds;
            }
        }
    // Sorting loses the times, so the peak's own time had to be noted in the loop above.
    std::sort(all.begin(), all.end());
    const double usual = all.empty() ? 0 : all[(all.size() - 1) * 995 / 1000];
    // With a usual value of 40, a peak of 300 sets the top to 50 and is cut, while a peak of 55 is
    // kept whole. The floor of 1 keeps the divisions by top valid when there are no requests.
    double top = std::max(1.0, peak > 1.5 * usual ? 1.25 * usual : peak);
    const double step = TickStep(top);
    // Rounded up to a whole step so that the highest grid line is the frame's top edge: 55 has a
    // step of 20 and becomes 60.
    top = std::ceil(top / step) * step;
    // Compared after the rounding, which can lift the top over the peak.
    const bool cut = peak > top;
    // Divides by the plot's length, so EndMs must be above 0.
    const auto X = [&](double seconds) { return Left + w * seconds / endS; };
    // SVG's y grows downwards, hence the subtraction. Values over top are held at the upper edge.
    const auto Y = [&](double value) { return y0 + Top + h - h * std::min(value, top) / top; };
    svg += "<text x=\"" + Number(Left) + "\" y=\"" + Number(y0 + 24) + "\" font-weight=\"bold\">" + Escaped(title) + "</text>\n";
    // The half step keeps the last grid line when repeated addition lands slightly above top.
    for (double v = 0; v <= top + step / 2; v += step) {
        svg += "<line x1=\"" + Number(Left) + "\" x2=\"" + Number(Left + w) + "\" y1=\"" + Number(Y(v)) + "\" y2=\"" +
               Number(Y(v)) + "\" stroke=\"#ddd\"/>\n";
        svg += "<text x=\"" + Number(Left - 6) + "\" y=\"" + Number(Y(v) + 4) + "\" text-anchor=\"end\">" + Number(v) + "</text>\n";
    }
    double xStep = 600;
    // The first spacing with at most ten intervals wins: 250 s takes 30 (8.3 intervals). Anything
    // over 3000 s keeps 600.
    for (double candidate : {10.0, 20.0, 30.0, 60.0, 120.0, 300.0})
        if (endS / candidate <= 10) {
            xStep = candidate;
            break;
        }
    for (double t = 0; t <= endS; t += xStep)
        svg += "<text x=\"" + Number(X(t)) + "\" y=\"" + Number(y0 + Top + h + 16) + "\" text-anchor=\"middle\">" +
               Number(t) + "</text>\n";
    svg += "<text x=\"" + Number(Left + w / 2) + "\" y=\"" + Number(y0 + Top + h + 34) +
           "\" text-anchor=\"middle\">seconds since the outage began</text>\n";
    svg += "<text transform=\"translate(16 " + Number(y0 + Top + h / 2) + ") rotate(-90)\" text-anchor=\"middle\">requests/s</text>\n";
    svg += "<rect x=\"" + Number(Left) + "\" y=\"" + Number(y0 + Top) + "\" width=\"" + Number(w) + "\" height=\"" + Number(h) +
           "\" fill=\"none\" stroke=\"#888\"/>\n";
    const auto Mark = [&](int64_t ms, const char* label, const char* colour) {
        // A negative time means it never happened, so no line is drawn.
        if (ms < 0) return;
        const double x = X(static_cast<double>(ms) / 1000);
        svg += std::string("<line x1=\"") + Number(x) + "\" x2=\"" + Number(x) + "\" y1=\"" + Number(y0 + Top) + "\" y2=\"" +
               Number(y0 + Top + h) + "\" stroke=\"" + colour + "\" stroke-dasharray=\"6 4\"/>\n";
        // Left of the line near the right edge, so that it stays inside.
        const bool left = x > Left + w - 100;
        svg += "<text x=\"" + Number(left ? x - 4 : x + 4) + "\" y=\"" + Number(y0 + Top + 14) + "\"" +
               (left ? " text-anchor=\"end\"" : "") + " fill=\"" + colour + "\">" + label + "</text>\n";
    };
    // Placed 14 units below the labels of the marks, so that they don't overlap at the same time.
    if (cut)
        svg += "<text x=\"" + Number(X(peakAt) + 6) + "\" y=\"" + Number(y0 + Top + 28) + "\">&#8593; up to " + Number(peak) +
               " requests/s at " + Number(peakAt) + " s (cut)</text>\n";
    Mark(plot.RecoveryMs, "recovery", "#c0392b");
    Mark(plot.DrainedMs, "queues empty", "#555");
    // The legend fills from the right, 150 units an entry, so the first series stands rightmost.
    double legendX = Left + w - 150;
    for (const Series& s : lines) {
        std::string points;
        for (size_t i = 0; i < s.Values.size(); ++i) {
            // Two points at one height make each bucket a flat step, and the polyline joins
            // neighbours with a vertical. The last step stops at the right edge: with an end of 25
            // s, the bucket from 20 s is drawn to 25, not 30.
            const double t0 = static_cast<double>(i) * bucketSeconds, t1 = std::min(endS, t0 + bucketSeconds);
            points += Number(X(t0)) + "," + Number(Y(s.Values[i])) + " " + Number(X(t1)) + "," + Number(Y(s.Values[i])) + " ";
        }
        svg += "<polyline fill=\"none\" stroke=\"" + s.Colour + "\" stroke-width=\"1.2\" points=\"" + points + "\"/>\n";
        svg += "<line x1=\"" + Number(legendX) + "\" x2=\"" + Number(legendX + 18) + "\" y1=\"" + Number(y0 + 20) + "\" y2=\"" +
               Number(y0 + 20) + "\" stroke=\"" + s.Colour + "\" stroke-width=\"2\"/>\n";
        svg += "<text x=\"" + Number(legendX + 22) + "\" y=\"" + Number(y0 + 24) + "\">" + Escaped(s.Label) + "</text>\n";
        legendX -= 150;
    }
}

// Requests a second in buckets of bucketMs up to endMs, of one instance (or all: -1).
std::vector<Series> Rates(const std::vector<PlotRequest>& requests, int64_t bucketMs, int64_t endMs, int instance) {
    // Rounded up so that a partial last bucket has a place: 25000 ms in buckets of 10000 gives 3.
    const size_t buckets = static_cast<size_t>((endMs + bucketMs - 1) / bucketMs);
    Series all{"all requests", "#2c6fbb", std::vector<double>(buckets)};
    Series confirmed{"confirmed", "#27ae60", std::vector<double>(buckets)};
    // What one request adds to its bucket's rate: 1 for a 1000 ms bucket, 0.1 for 10000 ms.
    const double per = 1000.0 / static_cast<double>(bucketMs);
    for (const PlotRequest& r : requests) {
        // The time bounds also keep the index below in range: the latest time let through, endMs -
        // 1, falls in the last bucket.
        if (r.AtMs < 0 || r.AtMs >= endMs || (instance >= 0 && r.Instance != instance)) continue;
        const size_t b = static_cast<size_t>(r.AtMs / bucketMs);
        all.Values[b] += per;
        if (r.Confirmed) confirmed.Values[b] += per;
    }
    // Confirmed comes second so that its line is drawn over the line of all requests, which counts
    // them too.
    return {all, confirmed};
}

}  // namespace

std::string RequestsPlotSvg(const RequestsPlot& plot, const std::vector<PlotRequest>& requests) {
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Number(Width) + "\" height=\"" +
                      Number(2 * PanelHeight + 30) + "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    svg += "<text x=\"" + Number(Width / 2) + "\" y=\"20\" text-anchor=\"middle\" font-size=\"14\">" + Escaped(plot.Title) + "</text>\n";
    // The bucket length is given twice, in seconds to Panel and in milliseconds to Rates; the two
    // must agree or the steps no longer match the time axis.
    Panel(svg, 24, "the fleet: requests each second", 1, Rates(requests, 1000, plot.EndMs, -1), plot);
    Panel(svg, 24 + PanelHeight, "instance " + std::to_string(plot.Instance) + ": requests a second, over each 10 s", 10,
          Rates(requests, 10000, plot.EndMs, plot.Instance), plot);
    return svg + "</svg>\n";
}

bool WriteRequestsPlot(const std::string& path, const RequestsPlot& plot, const std::vector<PlotRequest>& requests) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << RequestsPlotSvg(plot, requests);
    // Closed before the check, because buffered text may fail only when it is flushed. A failed
    // open also leaves the stream in a failed state, so it returns false as well.
    out.close();
    return static_cast<bool>(out);
}
