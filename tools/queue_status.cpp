// tarvenik-terminal-queue status: what the running service says of itself
// in its runtime directory (report/status_file.h), in words, beside what
// the queue's directory holds; when the service does not run, that, and
// still the queue.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/processes.h"
#include "core/runtime_store.h"
#include "core/text_lines.h"
#include "queue_tool.h"
#include "report/status_file.h"
#include "server/queue_files.h"

namespace {

// ReadStatusFile checks this bound before each read, so a short read can carry it past by less
// than one buffer: 65000 bytes and then 4096 make 69096, cut back to 65536 at the end. The rest of
// a longer file is left out.
constexpr size_t StatusMostBytes = 64 * 1024;
// The exit status of a service that does not run, as systemctl status says it.
constexpr int NotRunning = 3;

// The status file, opened without following a link at either step and
// without blocking; nullopt when there is none or it is no regular file.
std::optional<std::string> ReadStatusFile(const std::string& runtime) {
    if (runtime.empty()) return std::nullopt;
    const int dir = ::open(runtime.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return std::nullopt;
    // Looked up from the open descriptor, not by a joined path, so that a rename of the runtime
    // directory meanwhile cannot mix two directories. The descriptor can be closed right after, as
    // the new one stands by itself.
    const int state = ::openat(dir, StateFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir);
    if (state < 0) return std::nullopt;
    // What the name stands for is known only once it is open: without O_NONBLOCK a FIFO there
    // would wait for a writer, and without O_NOCTTY a terminal could become the tool's own.
    const int fd = ::openat(state, StatusFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    ::close(state);
    if (fd < 0) return std::nullopt;
    struct stat st;
    // Asked of the descriptor, not the path, so that the file checked is the file read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string content;
    char buffer[4096];
    while (content.size() < StatusMostBytes) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // The end and an error both stop the loop, and what was read so far is returned; an empty
        // file is thus an empty string, not nullopt.
        if (n <= 0) break;
        content.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return content.substr(0, StatusMostBytes);
}

// Its lines by their word; each value as visible text.
std::map<std::string, std::string> Fields(const std::string& content) {
    std::map<std::string, std::string> fields;
    std::istringstream lines(content);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t space = line.find(' ');
        // Event lines all begin with the same word, and a map would keep only one of them;
        // ReadNextTries reads them from the content itself.
        if (space == std::string::npos || line.compare(0, 6, "event ") == 0) continue;
        // Only the first space splits, so a value may hold spaces itself. Of two lines with the
        // same word the first one stays.
        fields.emplace(line.substr(0, space), VisibleText(line.substr(space + 1)));
    }
    return fields;
}

// Runs of whitespace split once and give no empty words; an empty value gives an empty vector, so
// callers check the size before they index.
std::vector<std::string> Words(const std::string& value) {
    std::vector<std::string> words;
    std::istringstream in(value);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// "2024-05-07 09:10:17" of a value that begins with a date and a time; "" for "-".
std::string TimeAt(const std::vector<std::string>& w, size_t at) {
    // The size is tested before w[at] is touched. With "5 2024-05-07 09:10:17" and at 1 the result
    // is "2024-05-07 09:10:17"; a date with no time after it gives "".
    if (w.size() <= at || w[at] == "-" || w.size() <= at + 1) return "";
    return w[at] + " " + w[at + 1];
}

// A count of the file; 0 for anything else.
long long Count(const std::string& text) {
    // Eighteen digits always fit a long long, so stoll cannot throw here; a sign is no digit, so
    // "-5" gives 0.
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
    return std::stoll(text);
}

void Row(const char* name, const std::string& value) { std::printf("%-16s: %s\n", name, value.c_str()); }

// The running service's fields; empty when there is none (no file, an
// earlier one's file, a process gone).
std::map<std::string, std::string> RunningFields(const std::optional<std::string>& content, long& pid) {
    std::map<std::string, std::string> f;
    // The first line must match whole, newline included; content of another format leaves the
    // fields empty and reads as a service that does not run.
    if (content && content->starts_with("tarvenik-status 1\n")) f = Fields(*content);
    pid = static_cast<long>(f.contains("pid") ? Count(f.at("pid")) : 0);
    // Emptiness is the callers' only sign that nothing runs: fields that survive hold at least the
    // pid, and pid means something only then.
    if (pid <= 0 || !OtherProcessRuns(pid)) f.clear();
    return f;
}

// The file says "now" without a time, so that it does not change with the
// clock; a script reads the time of the question instead.
std::string LocalNow() {
    const std::time_t now = std::time(nullptr);
    std::tm tm {};
    char text[32] = "";
    if (::localtime_r(&now, &tm) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

// "D T why", "- now", "- -" of the file's next-try line; "D T" or "- now" of an event line.
NextTry NextTryOfWords(const std::vector<std::string>& w, const char* own) {
    // Tested before TimeAt, which gives "" for any "-". The words "due" here and "its own rhythm"
    // from ReadNextTries are compared as text by NextTryOf and the listing, so they must change
    // together.
    if (w.size() >= 2 && w[0] == "-" && w[1] == "now") return {LocalNow(), "due"};
    const std::string at = TimeAt(w, 0);
    if (at.empty()) return {};
    if (own != nullptr) return {at, own};
    const std::string why = w.size() > 2 ? w[2] : "";
    // A word not known here is passed on as it stands.
    return {at, why == "trouble"       ? "the server's trouble"
                : why == "retry-after" ? "Retry-After"
                : why == "pace"        ? "pace"
                : why == "application" ? "the application's trouble"
                : why == "throttle"    ? "throttle"
                : why == "event"       ? "a refused event's own rhythm"
                                       : why};
}

// "- now" and "- -" begin alike, so "now" is tested first. "2024-05-07 09:10:17 pace" becomes
// "2024-05-07 09:10:17, for the pace of the drain".
std::string NextTryText(const std::vector<std::string>& w) {
    if (w.size() == 2 && w[1] == "now") return "now";
    if (w.empty() || w[0] == "-") return "nothing waits";
    const std::string at = TimeAt(w, 0);
    const std::string why = w.size() > 2 ? w[2] : "";
    const std::string reason = why == "trouble"       ? "the server's trouble"
                               : why == "retry-after" ? "the server's Retry-After"
                               : why == "pace"        ? "the pace of the drain"
                               : why == "application" ? "the application's trouble"
                               : why == "throttle"    ? "the bound of requests to confirmations"
                               : why == "event"       ? "a refused event's own rhythm"
                                                      : why;
    return at + (reason.empty() ? "" : ", for " + reason);
}

// A missing or unknown value falls through to "none sent yet"; the start of the trouble and its
// reason are each left out when the file has none.
std::string SendsText(const std::map<std::string, std::string>& f) {
    const std::string sends = f.contains("sends") ? f.at("sends") : "";
    if (sends == "failing") {
        const std::string since = TimeAt(Words(f.contains("trouble-since") ? f.at("trouble-since") : ""), 0);
        const std::string reason = f.contains("reason") && f.at("reason") != "-" ? ": " + f.at("reason") : "";
        return "the server is in trouble" + (since.empty() ? "" : " since " + since) + reason;
    }
    if (sends == "confirmed-after-trouble") return "the server confirms again after its trouble";
    if (sends == "confirmed") return "the server confirms";
    return "none sent yet";
}

// The queue as its directory holds it, as the listing counts it.
std::string QueueCounts(const QueueTool& tool) {
    // Failed and in-memory events are parts of the waiting count, those held aside are not: two
    // plain files, one failed, one in-memory copy and two aside give 4 waiting, 1 failed, 1 in
    // memory, 2 aside.
    size_t waiting = 0, failed = 0, aside = 0, memory = 0;
    for (const Entry& e : ReadQueue(tool)) {
        if (e.Held) {
            ++aside;
            continue;
        }
        ++waiting;
        if (e.InMemory) ++memory;
        else if (IsFailedQueueFile(e.Path)) ++failed;
    }
    std::string text = Plural(waiting, "event waits", "events wait");
    if (failed > 0) text += ", " + std::to_string(failed) + " of them failed";
    if (memory > 0) text += ", " + std::to_string(memory) + " held in memory";
    if (aside > 0) text += "; " + std::to_string(aside) + " held aside";
    return text;
}

}  // namespace

// Nullopt means that no service runs, which callers keep apart from a running one that names no
// time.
std::optional<NextTries> ReadNextTries(const QueueTool& tool) {
    const std::optional<std::string> content = ReadStatusFile(tool.Runtime);
    long pid = 0;
    const std::map<std::string, std::string> f = RunningFields(content, pid);
    if (f.empty()) return std::nullopt;
    NextTries tries;
    tries.Queue = NextTryOfWords(Words(f.contains("next-try") ? f.at("next-try") : ""), nullptr);
    // Fields that are not empty came from this content, so it is present here.
    std::istringstream lines(*content);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("event ")) continue;
        std::vector<std::string> w = Words(VisibleText(line.substr(6)));
        // An id and two words are the least: "event A - now" passes, "event A -" does not. The id
        // is then taken off, as NextTryOfWords expects the date first.
        if (w.size() < 3) continue;
        const std::string id = w[0];
        w.erase(w.begin());
        tries.Events.emplace(id, NextTryOfWords(w, "its own rhythm"));
    }
    return tries;
}

NextTry NextTryOf(const NextTries& tries, const Entry& e) {
    // A reason without a time: the JSON listing shows a null next_try beside it.
    if (e.Held) return {"", "held aside"};
    // The service passes over what it cannot read.
    if (!e.Unreadable.empty() || e.Id.empty()) return {};
    const auto own = tries.Events.find(e.Id);
    if (own == tries.Events.end()) return tries.Queue;
    // A hold of the whole queue that ends later holds this event too; the
    // times compare as their text does.
    const NextTry& queue = tries.Queue;
    // With the queue held until 10:00:00, an event due at 09:30:00 that day gets the queue's time
    // and one due at 10:30:00 keeps its own. A queue that is "due" holds nothing, its time being
    // merely the present one.
    const bool queueHolds = !queue.At.empty() && queue.Why != "due" &&
                            (own->second.Why == "due" || own->second.At.empty() || queue.At > own->second.At);
    return queueHolds ? queue : own->second;
}

int ShowStatus(const QueueTool& tool) {
    const std::optional<std::string> content = ReadStatusFile(tool.Runtime);
    long pid = 0;
    const std::map<std::string, std::string> f = RunningFields(content, pid);
    if (f.empty()) {
        Row("Service", tool.Runtime.empty() ? "not running (no runtime directory)" : "not running");
        Row("Queue", QueueCounts(tool));
        return NotRunning;
    }
    // A line the file lacks reads as "", so the rows below need no check of their own before they
    // ask.
    const auto get = [&f](const char* name) { return f.contains(name) ? f.at(name) : std::string(); };
    Row("Service", "running (pid " + std::to_string(pid) + "), " + (get("mode") == "fast" ? "FAST mode" : "online mode"));
    const std::string device = get("device");
    // The first word is the device's state, the rest its name: "unheard X" shows as "X, nothing
    // heard yet". Without a space there is no row.
    if (const size_t space = device.find(' '); space != std::string::npos) {
        const std::string heard = device.substr(0, space);
        Row("Device", device.substr(space + 1) +
                          (heard == "missing" ? ", awaited" : heard == "unheard" ? ", nothing heard yet" : ", heard"));
    }
    if (get("mode") == "fast") {
        Row("Sends", SendsText(f));
        Row("Next try", NextTryText(Words(get("next-try"))));
        const std::string pace = get("pace");
        // strtod gives 0 for an empty or non-numeric value, so a missing pace also reads as one
        // send a pass.
        Row("Pace", std::strtod(pace.c_str(), nullptr) <= 0 ? "one send a pass" : pace + " sends a second");
        const std::vector<std::string> waiting = Words(get("waiting"));
        if (!waiting.empty()) {
            const std::string since = TimeAt(waiting, 1);
            Row("Waiting", waiting[0] + (since.empty() ? "" : ", the oldest of " + since));
        }
        Row("Held in memory", get("held-in-memory"));
        Row("Held aside", get("held-aside"));
        const std::vector<std::string> refused = Words(get("refused"));
        if (!refused.empty() && refused[0] != "0")
            Row("Refused", Plural(Count(refused[0]), "event", "events") + " the application refuses, since " +
                               TimeAt(refused, 1));
        const std::vector<std::string> recent = Words(get("last-10-min"));
        // Exactly three words, or the row is dropped; this keeps the indexes in range.
        if (recent.size() == 3)
            Row("Last 10 min", Plural(Count(recent[0]), "send", "sends") + ", " + recent[1] + " failed, " + recent[2] +
                                   " refused");
        const std::vector<std::string> totals = Words(get("since-start"));
        if (totals.size() == 3)
            Row("Since the start", totals[0] + " confirmed, " + totals[1] + " refused, " + totals[2] + " failed");
        const std::string confirmed = TimeAt(Words(get("last-confirmed")), 0);
        Row("Last confirmed", confirmed.empty() ? "not since the start" : confirmed);
    }
    const std::string disk = get("disk");
    // Anything but "-" or nothing is the reason why the disk refuses.
    Row("Disk", disk.empty() || disk == "-" ? "takes files" : "refuses files: " + disk);
    Row("Status", get("status"));
    // Counted by this tool from the files and copies at this moment, so it can differ from the
    // service's own "Waiting" above.
    Row("Queue", QueueCounts(tool));
    return 0;
}
