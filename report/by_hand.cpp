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
