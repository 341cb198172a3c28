#include "report/metrics.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/operator_lines.h"
#include "core/service.h"
#include "core/text_lines.h"

namespace {

constexpr int64_t MetricsEveryMs = 1000;
constexpr const char* Prefix = "tarvenik_terminal_";

// A label's value: visible text, with the format's own escapes.
std::string LabelValue(const std::string& text) {
    std::string value;
    for (char c : VisibleText(text)) {
        if (c == '\\' || c == '"') value += '\\';
        value += c;
    }
    return value;
}

// A reading of the local clock (as ReadingMilliseconds) as seconds since
// the epoch; in the hour that the autumn change repeats, one of its two.
int64_t EpochSeconds(int64_t readingMs) {
    const std::time_t asUtc = static_cast<std::time_t>(readingMs / 1000);
    tm local{};
    ::gmtime_r(&asUtc, &local);
    local.tm_isdst = -1;
    return static_cast<int64_t>(::mktime(&local));
}

struct Family {
    std::string& text;
    const std::string& labels;

    void Head(const char* name, const char* type, const char* help) {
        text += std::string("# HELP ") + Prefix + name + " " + help + "\n";
        text += std::string("# TYPE ") + Prefix + name + " " + type + "\n";
    }
    void Sample(const char* name, const std::string& extra, long long value) {
        text += std::string(Prefix) + name + "{" + labels + extra + "} " + std::to_string(value) + "\n";
    }
    void Gauge(const char* name, const char* help, long long value) {
        Head(name, "gauge", help);
        Sample(name, "", value);
    }
    // A time of the local clock, left out while there is none.
    void Time(const char* name, const char* help, int64_t readingMs) {
        if (readingMs != 0) Gauge(name, help, EpochSeconds(readingMs));
    }
};

MetricsFigures Gather(const Service& s) {
    const OperatorReport& r = s.report;
    MetricsFigures f;
    f.Waiting = r.Waiting;
    f.HeldAside = r.HeldAside;
    f.HeldInMemory = static_cast<long>(s.held.Events.size());
    if (r.Waiting > 0 && r.WaitingSince.Year != 0) f.OldestWaiting = ReadingMilliseconds(r.WaitingSince);
    f.Confirmed = r.Totals.Confirmed;
    f.Refused = r.Totals.Refused;
    f.Failed = r.Totals.Failed;
    // As the journal tells it: from its warning to the notice that the
    // server confirms again, so that one confirmation amid failures is no end.
    f.Trouble = r.Sends == FastSends::Failing || r.Sends == FastSends::ConfirmedAfterOutage;
    if (f.Trouble && r.TroubleSince.Year != 0) f.TroubleSince = ReadingMilliseconds(r.TroubleSince);
    if (r.Sends != FastSends::NoneYet && r.SendsSince.Year != 0) f.LastConfirmed = ReadingMilliseconds(r.SendsSince);
    f.DeviceAnswers = s.TerminalPort != nullptr && s.session.RxHeard;
    return f;
}

// The text under a temporary name beside the file, renamed over it; ""
// when it is in place, else why not.
std::string WriteWhole(const std::string& directory, const std::string& name, const std::string& text) {
    const std::string path = directory + "/" + name;
    // The collector reads only "*.prom"; the name is this instance's alone.
    const std::string temporary = directory + "/." + name + ".part";
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return std::strerror(errno);
    int error = 0;
    // Readable by the exporter's own user, whatever the service's umask.
    if (::fchmod(fd, 0644) != 0) error = errno;
    for (size_t done = 0; error == 0 && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n > 0) done += static_cast<size_t>(n);
        else if (n < 0 && errno != EINTR) error = errno;
    }
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
    if (error == 0) return "";
    ::unlink(temporary.c_str());
    return std::strerror(error);
}

}  // namespace

void SetUpMetrics(MetricsExport& m, const char* directory, const char* runtimeDirectory) {
    m.Directory = directory != nullptr ? directory : "";
    while (m.Directory.size() > 1 && m.Directory.back() == '/') m.Directory.pop_back();
    // The service manager names several runtime directories with ":"; the unit has one.
    std::string runtime = runtimeDirectory != nullptr ? runtimeDirectory : "";
    runtime = runtime.substr(0, runtime.find(':'));
    while (!runtime.empty() && runtime.back() == '/') runtime.pop_back();
    m.Instance = runtime.substr(runtime.rfind('/') + 1);
}

std::string MetricsFileName(const std::string& instance) {
    return instance.empty() ? "tarvenik-terminal.prom" : "tarvenik-terminal-" + instance + ".prom";
}

std::string MetricsText(const MetricsFigures& f, const std::string& instance) {
    std::string text;
    const std::string labels = "instance=\"" + LabelValue(instance) + "\"";
    Family out{text, labels};
    out.Gauge("events_waiting", "FAST events not yet confirmed, those in failed files and held in memory included.",
              f.Waiting);
    out.Gauge("events_failed", "Events waiting in failed queue files: a send of them failed.", f.FailedFiles);
    out.Gauge("events_held_aside", "Events the operator held aside, not sent until released.", f.HeldAside);
    out.Gauge("events_held_in_memory", "Events the disk refused, held in memory until it takes them.",
              f.HeldInMemory);
    out.Time("oldest_waiting_event_timestamp_seconds",
             "Since when events have waited without a break, as seconds since the epoch; absent while none waits.",
             f.OldestWaiting);
    out.Head("sends_total", "counter", "FAST sends since the start by outcome: confirmed, refused by the application, failed.");
    out.Sample("sends_total", ",outcome=\"confirmed\"", static_cast<long long>(f.Confirmed));
    out.Sample("sends_total", ",outcome=\"refused\"", static_cast<long long>(f.Refused));
    out.Sample("sends_total", ",outcome=\"failed\"", static_cast<long long>(f.Failed));
    out.Gauge("server_trouble", "1 while the server is in trouble (from the first failed sends to a quiet minute of confirmations).",
              f.Trouble ? 1 : 0);
    out.Time("server_trouble_since_timestamp_seconds", "The start of the server's trouble; absent while there is none.",
             f.TroubleSince);
    out.Time("last_confirmation_timestamp_seconds", "The last send the server confirmed; absent before the first.",
             f.LastConfirmed);
    out.Gauge("device_answers", "1 once the terminal's device is open and has been heard.", f.DeviceAnswers ? 1 : 0);
    return text;
}

void ExportMetrics(Service& s, long (*countFailed)()) {
    MetricsExport& m = s.metrics;
    if (m.Directory.empty()) return;
    MetricsFigures f = Gather(s);
    f.FailedFiles = m.Seen.FailedFiles;
    // A failed file comes or goes only with a send's end, the queue tool's
    // work or a start: the directory is listed only when a figure moved.
    if (!m.Counted || f != m.Seen) {
        const long failed = countFailed();
        if (failed >= 0) f.FailedFiles = failed;
        m.Counted = failed >= 0;
    }
    m.Seen = f;
    if (m.HaveWritten && !m.RefusalTold && f == m.Written) return;
    const int64_t now = s.platform.clock.MonotonicMs();
    if ((m.HaveWritten || m.RefusalTold) && now - m.TriedMs < MetricsEveryMs) return;
    m.TriedMs = now;
    const std::string name = MetricsFileName(m.Instance);
    const std::string refusal = WriteWhole(m.Directory, name, MetricsText(f, m.Instance));
    const std::string where = VisibleText(m.Directory + "/" + name);
    if (!refusal.empty()) {
        if (!m.RefusalTold)
            Say(s, Warning, "metrics: " + where + " cannot be written: " + refusal +
                                "; tried again each second, and told when it is written again");
        m.RefusalTold = true;
        return;
    }
    if (m.RefusalTold) Say(s, Notice, "metrics: " + where + " is written again");
    m.RefusalTold = false;
    m.Written = f;
    m.HaveWritten = true;
}

void RemoveMetricsFile(const MetricsExport& m) {
    if (m.Directory.empty() || !m.HaveWritten) return;
    ::unlink((m.Directory + "/" + MetricsFileName(m.Instance)).c_str());
}
