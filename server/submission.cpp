#include "server/submission.h"

#include <unistd.h>

#include <array>
#include <vector>

#include "core/service.h"
#include "core/files.h"
#include "server/event_query.h"
#include "server/fast_queue.h"
#include "report/at_the_end.h"
#include "report/event_words.h"
#include "report/outage.h"
#include "server/server_reply.h"
#include "terminal/display.h"
#include "terminal/reception.h"

namespace {

// Chips presented while the display said to wait are events: each is kept
// and handled after the wait with no kind, one a pass. Keys pressed
// meanwhile choose nothing (as at connect).
void KeepChipsMeanwhile(Service& s) {
    const ChipFrames read = ChipFramesReadMeanwhile(s);
    if (read.Part) ReportFrameCutShort(s, read.PartBytes, false);
    if (read.Chips.empty()) return;
    // Each as the entry it will be, at the time the wait ended; the
    // session's reading stays the log line's.
    SessionState chip;
    ResetEntry(chip);
    ReadClock(chip, s.platform.clock);
    for (const std::array<uint8_t, 17>& frame : read.Chips) {
        const ChipTexts texts = DecodeChipFrame(frame);
        chip.ChipId = texts.ChipId;
        chip.CardText = texts.CardText;
        const std::string query = EventQuery(s.settings, chip, chip.Now);
        s.ChipsMeanwhile.push_back({frame, EventLine(EventOfQuery(query, s.labels, chip.Now))});
    }
}

}  // namespace

void SubmitEvent(Service& s) {
    SessionState& st = s.session;
    if (st.ChipId.empty() || st.SubmitStage != 1) return;
    ::unlink(ReplyFile);
    ::unlink(ScratchFile);
    const std::string query = BuildEventQuery(s);
    s.ChipEvent = EventLine(EventOfQuery(query, s.labels, st.Now, EventKindText(s)));
    s.ChipEventKept = false;
    if (s.settings.FastMode == 1) {
        // Once its log line is out, the employee was told it is sent: the
        // line follows its queue file's durable name (or its hold), and no
        // wait, and so no stop, comes in between. From here on the queue
        // keeps it (or the end names it held).
        s.ChipEventKept = true;
        QueueEvent(s, query, WriteQueuedEvent(query), [&s] { LogEvent(s); });
        ShowText(s);  // the sending notice, now that the event is kept
        ResetEntry(st);
        ArmWait(st, 1);  // from the reading that named the file
        st.SubmitStage = 0;
        st.ClockMode = 1;
        s.TerminalPort->Flush();
        s.ChipEvent.clear();
        return;
    }
    ShowText(s);  // the sending notice, while the server is asked
    LogEvent(s);
    // Named before the entry goes back to idle, in case the server does not record it.
    const std::string event = EventLine(EventOfQuery(query, s.labels, st.Now, EventKindText(s)));
    s.OnlineEvent = event;
    s.ChipEvent.clear();
    const HttpResult reply = s.platform.http.Fetch(query, [&s] { s.platform.notify.Watchdog(); });
    s.OnlineEvent.clear();
    KeepChipsMeanwhile(s);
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

void KeepChipsAtEnd(Service& s) {
    const ChipFrames left = ChipFramesLeftAtEnd(s);
    SessionState& st = s.session;
    // The first one takes the entry the employee chose, unless that entry
    // is an event's already (a chip read, an online request): the others
    // have no kind, as chips during a wait.
    bool entryTaken = !st.ChipId.empty();
    for (const std::array<uint8_t, 17>& frame : left.Chips) {
        // The service ends: its session is this event's now.
        if (entryTaken) ResetEntry(st);
        entryTaken = true;
        ReadClock(st, s.platform.clock);
        const ChipTexts texts = DecodeChipFrame(frame);
        st.ChipId = texts.ChipId;
        st.CardText = texts.CardText;
        const std::string query = BuildEventQuery(s);
        const std::string event = EventLine(EventOfQuery(query, s.labels, st.Now, EventKindText(s)));
        if (s.settings.FastMode == 1) {
            const size_t held = s.held.Events.size();
            try {
                QueueEvent(s, query, WriteQueuedEvent(query), [&s] { LogEvent(s); });
            } catch (...) {
                // Held: the held events' end writes it or names it.
                continue;
            }
            if (s.held.Events.size() == held) ReportChipQueuedAtEnd(s, event);
            continue;
        }
        s.ChipsMeanwhile.push_back({frame, event, true});
    }
    if (left.Part) ReportFrameCutShort(s, left.PartBytes, true);
}
