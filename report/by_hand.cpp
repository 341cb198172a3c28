/*
 * Words what the queue tool did, or left half done, for the operator. Most functions only build
 * one line from their arguments; ReportQueueChangedByHand also brings the report's own state into
 * step with the recounted queue. File names pass through VisibleText before they enter a line.
 */
#include "report/by_hand.h"

#include "core/operator_lines.h"
#include "core/service.h"
#include "core/text_lines.h"
#include "report/outage.h"
#include "report/running.h"
#include "report/status.h"

void ReportRemovalFinished(Service& s, const std::string& event) {
    // It names an event, so it reaches a person without a journal too.
    Tell(s, Notice, "removed by the queue tool, finished at start: " + event);
}

void ReportRetryAsked(Service& s) {
    Say(s, Notice, "the queue tool asks for every waiting event to be tried now: " + std::to_string(s.report.Waiting) +
                       " waiting");
}

// Only an empty queue ends the trouble, and only when sends were Failing. If the tool removes the
// last of 3 failing events, the state falls back to Confirmed when SendsSince holds a date, else
// to NoneYet, and the new count 0 goes to ReportNothingToSend. HeldAside is stored first, ahead of
// either status call.
void ReportQueueChangedByHand(Service& s, long waiting, long heldAside) {
    OperatorReport& r = s.report;
    r.HeldAside = heldAside;
    if (waiting == 0 && r.Sends == FastSends::Failing) {
        ForgetTrouble(s, r.SendsSince.Year != 0 ? FastSends::Confirmed : FastSends::NoneYet);
        r.FailuresInARow = 0;
    }
    // The status line once: with the count when that changed, else for the rest.
    if (r.Waiting != waiting) ReportNothingToSend(s, waiting);
    else UpdateStatus(s);
}

void ReportTrailEnd(Service& s, const std::string& event, long tries, const std::string& began) {
    Say(s, Notice, "FAST: the event " + event + " is confirmed after " + Plural(tries, "try", "tries") + ", " + began);
}

void ReportQueueNameOfHeldFile(Service& s, const std::string& removed, const std::string& kept) {
    Tell(s, Notice, "FAST: " + VisibleText(removed) + " was a second name of " + VisibleText(kept) +
                        " (a hold or a release cut short): removed, so that the event stays held aside; release it "
                        "again if it was being released");
}

void ReportQueueLinks(Service& s, const std::vector<std::string>& named, size_t count) {
    if (count == 0) return;
    std::string names;
    for (const std::string& n : named) names += (names.empty() ? "" : ", ") + VisibleText(n);
    // With 3 names given and a count of 5 the line ends in "and 2 more"; the condition also keeps
    // the unsigned subtraction from wrapping.
    if (count > named.size()) names += " and " + std::to_string(count - named.size()) + " more";
    const std::string what = count == 1 ? "a queue name is a symbolic link, not a queue file"
                                        : std::to_string(count) + " queue names are symbolic links, not queue files";
    Say(s, Warning, "FAST: " + what + ": passed over, never followed nor sent: " + names);
}
