#pragma once
// The instance's figures for the fleet's monitoring, as a textfile of the
// node exporter's collector: "tarvenik-terminal-<instance>.prom" in the
// directory TARVENIK_METRICS_DIRECTORY names, written whole (a temporary
// name renamed over the last one), at most once a second and only when a
// figure changed. It is rewritten, so it is never synced. Times are
// timestamps, not ages: an event that waits changes no figure, and the
// monitoring reckons its age from its own clock.
#include <string>

struct Service;
struct MetricsExport;
struct MetricsFigures;

// The environment's directory ("" or unset: off) and the service's
// instance, the name of its runtime directory (RuntimeDirectory=
// tarvenik-terminal/%i of the unit); without one the file has no instance.
void SetUpMetrics(MetricsExport& m, const char* directory, const char* runtimeDirectory);
// "tarvenik-terminal-<instance>.prom", "tarvenik-terminal.prom" without one.
std::string MetricsFileName(const std::string& instance);
// The file's text: HELP and TYPE of each figure, every sample labelled by
// the instance; a time that there is none of is left out.
std::string MetricsText(const MetricsFigures& f, const std::string& instance);
// Once a pass: the figures of the record and countFailed (the failed queue
// files, -1 when not known now, asked only when another figure changed),
// written when they changed and a second has passed since the last write.
// A directory that refuses the file is told once, and again when it takes it.
void ExportMetrics(Service& s, long (*countFailed)());
// At the end of the service: its file goes, so that the monitoring sees
// the instance gone instead of its last figures (a restart writes them anew).
void RemoveMetricsFile(const MetricsExport& m);
