// The order of start-up and of one pass, in one place.
#include "app/cycle.h"

#include <ctime>

#include "core/files.h"

#include "dialogue/event_entry.h"
#include "dialogue/idle_clock.h"
#include "server/fast_queue.h"
#include "server/held_events.h"
#include "server/http_client.h"
#include "server/queue_by_hand.h"
#include "server/queue_files.h"
#include "server/send_records.h"
#include "server/rhythm_store.h"
#include "report/disk.h"
#include "report/metrics.h"
#include "report/running.h"
#include "server/submission.h"
#include "terminal/open_terminal.h"
#include "terminal/reception.h"

namespace {

constexpr int PassPauseMs = 200;

}  // namespace

void LoadSettings(Service& s) {
    // What only a person can mend ends the start before the service says
    // that it started.
    ReadConfiguration(s.settings);
    CheckServerAddress(s.settings);
    LoadAbsenceLabels(s.labels);
    WriteConsoleLine(s, "");
    WriteConsoleLine(s, "Obsluha terminalu spustena ...");
    // A directory that takes no new file is told now, not at the first
    // employee; the service runs on, sends what waits and holds new events.
    ReportDiskRefusal(s, CheckWritableDirectory());
    const std::vector<std::string> leftOnDisk = NameLeftQueueFiles(s);
    RemoveSecondQueueNames(s);
    RemoveLeftReplyCopy();
    // Held events a dead process left in the runtime directory: held again,
    // before anything is sent, so that they keep their place.
    AdoptHeldEvents(s, leftOnDisk);
    // Before the first send: an event whose removal was cut short is not sent.
    FinishQueueToolsWork(s);
    LoadSendRecords(s);
    s.KeepsState = !s.RuntimeDirectory.empty() && EntryExists(s.RuntimeDirectory);
    // A restart within the boot goes on at the rhythm the last process left.
    if (s.settings.FastMode == 1) LoadRhythm(s);
    // While the device is missing the FAST queue goes on: the unfinished
    // send first set aside, as after a terminal's start.
    bool sending = false;
    auto meanwhile = [&s, &sending] {
        if (!sending) {
            sending = true;
            RecoverInFlightFile(s);
            ReportNothingToSend(s, CountWaitingEvents());
            ReportHeldStored(s);  // the status names the wait and what waits
        }
        SendQueuedEvent(s);
        KeepRhythm(s);
        ReportPass(s);
        ExportMetrics(s, CountFailedQueueFiles);
    };
    // The event of an unfinished send goes out again instead of being lost.
    if (OpenTerminal(s, s.settings.FastMode == 1 ? std::function<void()>(meanwhile) : nullptr) && !sending)
        RecoverInFlightFile(s);
}

void ServiceCycle(Service& s) {
    s.platform.notify.Watchdog();
    // The pass's reading of both clocks; a step reads again only after a wait.
    ReadClock(s.session, s.platform.clock);
    ShowIdleClock(s);
    ReceiveMarker(s);
    ShowPendingCancel(s);
    if (CollectFrame(s)) {
        ReportFrameError(s);
        HandleFrame(s);
    }
    SubmitEvent(s);
    SendQueuedEvent(s);
    KeepRhythm(s);
    ReportPass(s);
    ExportMetrics(s, CountFailedQueueFiles);
}

void PauseAfterPass(Service& s) {
    // An idle FAST queue's watch is read only when the pause saw news on it.
    QueueSender& q = s.queue;
    const bool idleQueue = s.settings.FastMode == 1 && q.FoundNothing && !q.Sending && !q.Listing.Stale;
    if (!s.TerminalPort->PauseWatching(PassPauseMs, PortPollMs, idleQueue ? q.Watch.Descriptor() : -1))
        q.Watch.NothingCame();
}

void RunService(Service& s, long passes) {
    LoadSettings(s);
    // Online, held events left by a FAST run wait on the disk with its queue files.
    if (s.settings.FastMode != 1) StoreHeldEvents(s);
    std::time_t oldest = 0;
    // Online too: queue files left from FAST mode are told as not sent.
    long waiting = CountWaitingEvents(&oldest);
    if (!s.held.Events.empty()) {
        waiting += static_cast<long>(s.held.Events.size());
        if (oldest == 0 || (s.held.AdoptedSince != 0 && s.held.AdoptedSince < oldest)) oldest = s.held.AdoptedSince;
    }
    ReportStart(s, waiting, oldest, s.settings.FastMode == 1 ? OldestFailedFile() : 0);
    // A stop ends a wait of a pass by StopRequested, as an error ends a
    // step: both reach the entry point, which writes the held events.
    for (long pass = 0; passes < 0 || pass < passes; ++pass) {
        ServiceCycle(s);
        PauseAfterPass(s);
    }
}
