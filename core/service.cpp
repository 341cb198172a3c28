#include "core/service.h"

#include <cerrno>
#include <cstring>

#include "core/errors.h"
#include "dialogue/event_entry.h"
#include "dialogue/idle_clock.h"
#include "server/fast_queue.h"
#include "server/submission.h"
#include "terminal/open_terminal.h"
#include "terminal/reception.h"

void WriteConsoleLine(Service& s, const std::string& line) {
    std::string text = line + "\n";
    if (std::fwrite(text.data(), 1, text.size(), s.console) != text.size() || std::fflush(s.console) != 0) {
        int error = errno;
        std::clearerr(s.console);
        throw InOutError(std::string("standard output: ") + std::strerror(error));
    }
}

void LoadSettings(Service& s) {
    ReadConfiguration(s.settings);
    LoadAbsenceLabels(s.labels);
    OpenTerminal(s);
    s.QueueStage = 0;
}

void ServiceCycle(Service& s) {
    ShowIdleClock(s);
    ReceiveMarker(s);
    ShowPendingCancel(s);
    if (CollectFrame(s)) HandleFrame(s);
    SubmitEvent(s);
    SendQueuedEvent(s);
}

void RunService(Service& s, long passes) {
    WriteConsoleLine(s, "");
    WriteConsoleLine(s, "Obsluha terminalu spustena ...");
    LoadSettings(s);
    for (long pass = 0; passes < 0 || pass < passes; ++pass) {
        ServiceCycle(s);
        s.platform.clock.Sleep(200);
    }
}
