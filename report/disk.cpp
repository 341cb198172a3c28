/*
 * Follows a working directory that refuses files from the first refusal to the all-clear, and
 * words what becomes of held events meanwhile. The state lies in the operator report: a non-empty
 * DiskRefusal means a spell is open. ReportDiskRefusal opens or prolongs it, ReportDiskTakesFiles
 * notes a success, and ReportDiskInPass, called pass by pass, tells the spell once and closes it
 * after a quiet time. The remaining functions mostly just build lines about held events, their
 * copies and queue entries.
 */
#include "report/disk.h"

#include <unistd.h>

#include "core/files.h"
#include "core/operator_lines.h"
#include "core/runtime_store.h"
#include "core/service.h"
#include "core/text_lines.h"
#include "report/event_words.h"
#include "report/status.h"

namespace {

// A disk's refusal ends after this long without one.
constexpr int64_t QuietMs = 60 * 1000;
// A refusing disk is asked again this often when nothing else asks it.
constexpr int64_t DiskAskMs = 60 * 1000;

// Closes the spell. The line is built before the fields are cleared because it uses
// HeldStoredSince, and the status is updated last, when DiskRefusal is already empty.
void SayDiskTakesFiles(Service& s) {
    OperatorReport& r = s.report;
    Say(s, Notice, "the working directory " + DirectoryText(s) + " takes files again" +
                       (r.HeldStoredSince == 0 ? std::string()
                                               : "; " + Plural(r.HeldStoredSince, "held event", "held events") +
                                                     " written to the disk"));
    r.DiskRefusal.clear();
    r.DiskRefusalTold = false;
    r.DiskTookFile = false;
    r.HeldStoredSince = 0;
    UpdateStatus(s);
}

// A file operation's message without its file: "<name>: <reason>".
std::string WithoutFile(const std::string& message) {
    // The last ": " counts, so a file name that holds one itself is cut off whole: "a: b: No space
    // left on device" gives "No space left on device". A message without ": " stays as it is.
    const size_t colon = message.rfind(": ");
    return colon == std::string::npos ? message : message.substr(colon + 2);
}

}  // namespace

std::string DirectoryText(Service& s) {
    OperatorReport& r = s.report;
    // Asked of the system once and then kept, so a later change of directory would not show. The
    // text has already been through VisibleText, and callers insert it as it is; "." stands in
    // when getcwd fails.
    if (r.Directory.empty()) {
        char buffer[4096];
        r.Directory = ::getcwd(buffer, sizeof buffer) != nullptr ? VisibleText(buffer) : ".";
    }
    return r.Directory;
}

// Said once the pass that met the refusal is over, when it is known whether
// events are held because of it.
void SayDiskRefusal(Service& s) {
    OperatorReport& r = s.report;
    r.DiskRefusalTold = true;
    Say(s, Warning, "the working directory " + DirectoryText(s) + " refuses files: " + r.DiskRefusal +
                        (s.held.Events.empty() ? "; replies are judged from memory"
                                               : "; replies are judged from memory, new events are held in memory"));
}

// Does nothing outside a spell. The order matters: the refusal is told first, then the disk may be
// asked, and a success from that ask can close the spell in the same pass. After a refusal at 0 s
// with no events held, the pass at 60 s asks; if the disk takes the file, 60 s have also passed
// since the last refusal, and the all-clear goes out at once.
void ReportDiskInPass(Service& s) {
    OperatorReport& r = s.report;
    if (r.DiskRefusal.empty()) return;
    const int64_t ms = s.platform.clock.MonotonicMs();
    if (!r.DiskRefusalTold) SayDiskRefusal(s);
    // Held events ask it once a second; without them it is asked here.
    if (!r.DiskTookFile && s.held.Events.empty() && ms - r.DiskAskedMs >= DiskAskMs) {
        // Set before the check so that the next ask is a full interval away. A refusal sets it
        // again through ReportDiskRefusal; a success sets DiskTookFile, which stops the asking.
        r.DiskAskedMs = ms;
        const std::string refusal = CheckWritableDirectory();
        if (refusal.empty()) ReportDiskTakesFiles(s);
        else ReportDiskRefusal(s, refusal);
    }
    // Needs both a success since the last refusal and QuietMs without a refusal. A success at 10 s
    // followed by a refusal at 30 s puts the all-clear off to 90 s at the earliest, and it then
    // takes a new success.
    if (r.DiskTookFile && ms - r.DiskRefusalMs >= QuietMs) SayDiskTakesFiles(s);
}

void ReportDiskRefusal(Service& s, const std::string& reason) {
    OperatorReport& r = s.report;
    if (reason.empty()) return;
    // Every refusal restarts the quiet time and takes back an earlier success, also within an open
    // spell.
    r.DiskRefusalMs = r.DiskAskedMs = s.platform.clock.MonotonicMs();
    r.DiskTookFile = false;
    // The first reason stays for the whole spell, so a disk that keeps refusing does not bring a
    // new line or status update each time.
    if (!r.DiskRefusal.empty()) return;
    r.DiskRefusal = VisibleText(WithoutFile(reason));
    // Told at the start, or once the pass that met it is over.
    if (r.Started) UpdateStatus(s);
}

void ReportDiskTakesFiles(Service& s, size_t heldStored) {
    OperatorReport& r = s.report;
    if (r.DiskRefusal.empty()) return;
    r.DiskTookFile = true;
    // Adds up over the whole spell; a further refusal does not reset it, so the closing line
    // counts all held events stored since the spell opened. Outside a spell the count is dropped.
    r.HeldStoredSince += heldStored;
}

void ReportHeldStored(Service& s) { UpdateStatus(s); }

void ReportEventNotHeld(Service& s, const std::string& line) {
    OperatorReport& r = s.report;
    // Raised before the line is built, so the first such event reads "1 since start".
    ++r.NotHeld;
    Tell(s, Warning, "FAST: " + std::to_string(s.held.Events.size()) + " events are held in memory already: the event " +
            EventLine(EventOfQuery(line, s.labels, {}, EventKindText(s))) + " is kept only in its log line (" + std::to_string(r.NotHeld) +
            " since start)");
}

// An empty refusal means that there is no runtime directory. That is said once for the whole run,
// while an actual refusal is told for each event with its reason.
void ReportHeldNotKept(Service& s, const HeldEvent& event, const std::string& refusal) {
    OperatorReport& r = s.report;
    if (!refusal.empty()) {
        Tell(s, Warning, "FAST: the event " + HeldEventLine(s, event) +
                             " is kept nowhere but in memory: " + VisibleText(refusal));
        return;
    }
    if (r.NoRuntimeTold) return;
    r.NoRuntimeTold = true;
    Say(s, Info, "FAST: no runtime directory (RUNTIME_DIRECTORY is not set): held events are kept nowhere but in memory");
}

void ReportHeldAdopted(Service& s, const HeldEvent& oldest, size_t adopted) {
    Say(s, Notice, "FAST: " + Plural(adopted, "held event", "held events") + " left in " +
                       VisibleText(HeldFolderPath(s.RuntimeDirectory)) + " by an earlier run " +
                       (adopted == 1 ? "is" : "are") + " held again, the oldest " +
                       HeldEventLine(s, oldest));
}

void ReportLeftHeldCopyRemoved(Service& s, const std::string& path, const std::string& line) {
    Say(s, Warning, "FAST: " + VisibleText(path) + " is not a whole held event: removed" +
                        (line.empty() ? "" : " (it began with the event " + EventLine(EventOfQuery(line, s.labels)) +
                                                 ")"));
}

// The two parts are independent: either, both or neither may be said.
void ReportLeftHeldCopiesNotTaken(Service& s, size_t beyond, const std::vector<std::string>& foreign) {
    if (beyond > 0)
        Say(s, Warning, "FAST: " + Plural(static_cast<long long>(beyond), "more held event", "more held events") +
                            " left in " + VisibleText(HeldFolderPath(s.RuntimeDirectory)) + " stay there, past the " +
                            std::to_string(s.held.Bound) + " held at most: a later start takes them up");
    if (foreign.empty()) return;
    // One line, whatever the count: the first few named.
    std::string names;
    for (size_t i = 0; i < foreign.size() && i < 3; ++i) names += (i == 0 ? "" : ", ") + VisibleText(foreign[i]);
    // Five foreign entries give three names "and 2 more".
    if (foreign.size() > 3) names += " and " + std::to_string(foreign.size() - 3) + " more";
    Say(s, Warning, "FAST: " + Plural(static_cast<long long>(foreign.size()), "entry", "entries") +
                        " in the held events' folder " + (foreign.size() == 1 ? "is" : "are") +
                        " not a held event's copy, left as " + (foreign.size() == 1 ? "it is: " : "they are: ") + names);
}

void ReportHeldCopiesUnreadable(Service& s, const std::string& reason) {
    Say(s, Warning, "FAST: the held events an earlier run left cannot be read (" + VisibleText(reason) +
                        "): they stay where they are");
}

void ReportUnreadableEntry(Service& s, const std::string& entry, const std::string& reason) {
    Say(s, Warning, "FAST: " + VisibleText(entry) + " cannot be read (" + VisibleText(reason) +
                        "): passed over until the next start");
}

// Takes kept before removed, the reverse of ReportQueueNameOfHeldFile; both are strings, so the
// compiler accepts them swapped.
void ReportSecondQueueName(Service& s, const std::string& kept, const std::string& removed) {
    Say(s, Notice, "FAST: " + VisibleText(removed) + " was a second name of " + VisibleText(kept) +
                       " (a move cut short): removed, so that the event is sent once");
}
