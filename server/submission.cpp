#include "server/submission.h"

#include <unistd.h>

#include "core/service.h"
#include "core/files.h"
#include "server/event_query.h"
#include "server/fast_queue.h"
#include "server/operator_report.h"
#include "server/server_reply.h"
#include "terminal/display.h"

void SubmitEvent(Service& s) {
    SessionState& st = s.session;
    if (st.ChipId.empty() || st.SubmitStage != 1) return;
    ::unlink(ReplyFile);
    ::unlink(ScratchFile);
    const std::string query = BuildEventQuery(s);
    LogEvent(s);
    if (s.settings.FastMode == 1) {
        QueueEvent(s, query);
        ResetEntry(st);
        st.TimeoutSecond = SecondPlus(st.NowSecond, 1);
        st.SubmitStage = 0;
        st.ClockMode = 1;
        s.TerminalPort->Flush();
        return;
    }
    const HttpResult reply = s.platform.http.Fetch(query, [&s] { s.platform.notify.Watchdog(); });
    PlaceScratchFile(ReplyFile, reply.Body);
    st.SubmitStage = 2;  // the reply is on disk
    st.SubmitStage = 3;  // the result is to be shown
    ResetEntry(st);
    s.DisplayText = TransferErrorText;
    ShowServerReply(s);
    ReportSubmission(s, reply);
    ShowText(s);
    StartWait(st, s.platform.clock, 5);
    st.SubmitStage = 0;
    st.ClockMode = 1;
    s.TerminalPort->Flush();
}
