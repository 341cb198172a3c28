/*
 * Puts into words for the operator what a service that ends leaves unfinished: held events at a
 * stop, chip events not sent, and a frame that came only in part. The functions work on the
 * counts, lists and session state they are handed and change none of these themselves. They do not
 * depend on each other, so the caller decides which of them run and in what order.
 */
#include "report/at_the_end.h"

#include "core/operator_lines.h"
#include "core/runtime_store.h"
#include "core/service.h"
#include "core/text_lines.h"
#include "report/event_words.h"

// The events that were written are not mentioned once others failed. With held 5, kept 2 and one
// unwritten, the lines say "2 of 5" kept, then "1 of 5" lost, then name the lost one; the 2
// written go unsaid.
void ReportHeldEventsAtStop(Service& s, size_t held, const std::vector<const HeldEvent*>& unwritten, size_t kept) {
    if (held == 0) return;
    if (unwritten.empty() && kept == 0) {
        Say(s, Notice, "stopping: " + Plural(held, "held event", "held events") + " written to the disk");
        return;
    }
    if (kept > 0)
        Tell(s, Warning, "stopping: " + std::to_string(kept) + " of " + Plural(held, "held event", "held events") +
                             " could not be written to the disk and " + (kept == 1 ? "is" : "are") + " kept in " +
                             VisibleText(HeldFolderPath(s.RuntimeDirectory)) + " for the next start" +
                             (RebootEmpties(s.RuntimeDirectory) ? " (a reboot loses " : " (on a disk: a reboot keeps ") +
                             (kept == 1 ? "it)" : "them)"));
    if (unwritten.empty()) return;
    Tell(s, Warning, "stopping: " + std::to_string(unwritten.size()) + " of " + Plural(held, "held event", "held events") +
            " could not be written to the disk and " + (unwritten.size() == 1 ? "is" : "are") +
            " lost:");
    // One a line first; past them several a line, so that every one is named
    // within the journal's rate limit.
    size_t i = 0;
    for (; i < unwritten.size() && i < LostOneALine; ++i) Tell(s, Warning, "lost: " + HeldEventLine(s, *unwritten[i]));
    // Goes on from the same i. With 250 lost events, 100 lines name one each, then 150 go out as
    // seven lines of 20 and one of 10, 108 lines in all.
    while (i < unwritten.size()) {
        std::string line = "lost:";
        for (size_t n = 0; n < LostPerLine && i < unwritten.size(); ++n, ++i)
            line += (n == 0 ? " " : "; ") + HeldEventLine(s, *unwritten[i]);
        Tell(s, Warning, line);
    }
}

void ReportChipEventsAtEnd(Service& s) {
    if (!s.ChipEvent.empty())
        Tell(s, Warning, s.ChipEventKept ? "stopping: the terminal did not show that the event " + s.ChipEvent +
                                               " was taken: its log line is out; the employee may present the chip again"
                                         : "stopping: the event " + s.ChipEvent +
                                               " was read from its chip and not sent: enter it by hand");
    // Runs whether or not ChipEvent is set, since the if above covers only its one Tell.
    for (const ChipMeanwhile& chip : s.ChipsMeanwhile)
        Tell(s, Warning, "stopping: the event " + chip.Event +
                             (chip.AtEnd ? " was read from its chip and not sent: enter it by hand"
                                         : " (a chip presented during an online wait) was not sent: enter it by hand"));
}

void ReportChipQueuedAtEnd(Service& s, const std::string& event) {
    Tell(s, Notice, "stopping: the event " + event + " was read from its chip at the stop and is queued");
}

void ReportFrameCutShort(Service& s, size_t bytes, bool stopping) {
    Tell(s, Warning, std::string(stopping ? "stopping: " : "") + "a frame from the terminal was cut short (" +
                         std::to_string(bytes) + " of 16" +
                         " bytes came): a chip presented then was not read; if it was, enter its event by hand");
}
