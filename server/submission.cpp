#include "server/submission.h"

#include <unistd.h>

#include "core/service.h"
#include "core/files.h"
#include "server/event_query.h"
#include "server/fast_queue.h"
#include "report/event_words.h"
#include "report/outage.h"
#include "server/server_reply.h"
#include "terminal/display.h"

namespace {

// What waits now, within a bound: a line that never stops sending cannot
// hold the pass here.
void DiscardInput(Service& s) {
    for (int packets = 0; packets < 64 && s.TerminalPort->CanRead(0); ++packets) s.TerminalPort->RecvPacket(0);
}

}  // namespace

void SubmitEvent(Service& s) {
    SessionState& st = s.session;
    if (st.ChipId.empty() || st.SubmitStage != 1) return;
    ::unlink(ReplyFile);
    ::unlink(ScratchFile);
    const std::string query = BuildEventQuery(s);
    if (s.settings.FastMode == 1) {
        // Once its log line is out, the employee was told it is sent: the
        // line follows its queue file's durable name (or its hold), and no
        // wait, and so no stop, comes in between.
        QueueEvent(s, query, WriteQueuedEvent(query), [&s] { LogEvent(s); });
        ResetEntry(st);
        ArmWait(st, 1);  // from the reading that named the file
        st.SubmitStage = 0;
        st.ClockMode = 1;
        s.TerminalPort->Flush();
        return;
    }
    LogEvent(s);
    // Named before the entry goes back to idle, in case the server does not record it.
    const std::string event = EventLine(EventOfQuery(query, s.labels, st.Now, EventKindText(s)));
    s.OnlineEvent = event;
    const HttpResult reply = s.platform.http.Fetch(query, [&s] { s.platform.notify.Watchdog(); });
    s.OnlineEvent.clear();
    // What came meanwhile was pressed while the display said to wait: it
    // chooses nothing (as at connect).
    DiscardInput(s);
    // A disk that refuses the copy does not keep the employee from the summary.
    const bool saved = CopyReply(s, ReplyFile, reply.Body);
    st.SubmitStage = 2;  // the reply is on disk, or kept in memory
    st.SubmitStage = 3;  // the result is to be shown
    ResetEntry(st);
    s.DisplayText = TransferErrorText;
    ShowServerReply(s, saved ? nullptr : &reply.Body);
    ReportSubmission(s, reply, s.DisplayText != TransferErrorText, event);
    ShowText(s);
    StartWait(st, s.platform.clock, 5);
    st.SubmitStage = 0;
    st.ClockMode = 1;
    s.TerminalPort->Flush();
}
