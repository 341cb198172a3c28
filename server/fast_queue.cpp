#include "server/fast_queue.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "core/errors.h"
#include "core/files.h"
#include "core/service.h"
#include "core/text_lines.h"
#include "report/operator_report.h"
#include "server/event_query.h"
#include "server/held_events.h"
#include "server/queue_files.h"
#include "server/server_reply.h"

void QueueEvent(Service& s, const std::string& query) {
    // On the disk, name and content, before the employee is let go.
    try {
        CreateQueueFile(s, query, true);
        ReportQueued(s);
        ReportDiskTakesFiles(s);
        return;
    } catch (const InOutError& e) {
        if (!DiskRefuses(e.Error)) {
            // From its log line on the event is kept: the end of the service
            // that this error brings writes it or names it.
            HoldEvent(s, query);
            throw;
        }
        ReportDiskRefusal(s, e.what());
    }
    HoldEvent(s, query);
}

std::string RebuildRequestUrl(const std::string& line, const Settings& settings) {
    size_t question = line.find('?');
    std::string url = settings.ServerUrl + "zapiszterm.php" + line.substr(question == std::string::npos ? 0 : question, 999);
    if (size_t host = url.find("&httphost"); host != std::string::npos) url.resize(host);
    return url + HttpHostParameter(settings);
}

namespace {

// A failed send: where the event now waits.
void KeepFailedEvent(Service& s, const SendUnderWay& send) {
    QueueSender& q = s.queue;
    switch (send.Source) {
        case SendSource::Held:
            // The next held event has its try first.
            s.held.Events.push_back(std::move(s.held.Events.front()));
            s.held.Events.pop_front();
            break;
        case SendSource::InPlace:
            // As for taken files: the others have their try first.
            q.Round.PlainFirst = IsFailedQueueFile(send.Entry);
            q.Round.Tried.insert(send.Entry);
            break;
        case SendSource::QueueFile:
        case SendSource::FailedFile: {
            // One event that is never confirmed must not hold back the others.
            q.Round.PlainFirst = send.Source == SendSource::FailedFile;
            const std::string name = SetInFlightFileAside(s);
            if (!name.empty()) q.Round.Tried.insert(name);
            break;
        }
    }
}

// A confirmed send: the event goes from where it waited.
void DropConfirmedEvent(Service& s, const SendUnderWay& send) {
    QueueSender& q = s.queue;
    switch (send.Source) {
        case SendSource::Held:
            s.held.Events.pop_front();
            break;
        case SendSource::InPlace:
            // A disk that keeps it must not make it go out again and again.
            if (::unlink(send.Entry.c_str()) != 0 && errno != ENOENT && q.PassedOver.insert(send.Entry).second)
                ++q.ConfirmedInPlace;
            break;
        case SendSource::QueueFile:
        case SendSource::FailedFile:
            ::unlink(InFlightFile);
            break;
    }
}

// The pass in which the send ended: the reply goes to get.tmp (or, when the
// disk refuses it, is judged from memory), its first line decides, and the
// event goes or waits again.
void JudgeQueuedSend(Service& s) {
    QueueSender& q = s.queue;
    const SendUnderWay send = std::move(*q.Sending);
    q.Sending.reset();
    const std::string& body = send.Transfer->Body();
    const bool saved = CopyReply(s, ScratchFile, body);
    // A reply of zero bytes has no "--OK--" either.
    const std::string first = saved ? ReadFirstLine(ScratchFile) : FirstLine(body.substr(0, MaxFirstLineBytes));
    if (first.find("--OK--") == std::string::npos) s.QueueStage = QueueSendFailed;
    if (s.QueueStage == QueueSending) {
        DropConfirmedEvent(s, send);
        ReportConfirmed(s);
    }
    if (s.QueueStage == QueueSendFailed) {
        KeepFailedEvent(s, send);
        ReportFailed(s, ReplyFailure(*send.Transfer));
    }
    ::unlink(ScratchFile);
    s.QueueStage = QueueIdle;
    q.MayHaveWork = true;
}

void AdvanceSendUnderWay(Service& s) {
    if (s.queue.Sending->Transfer->Advance(QueueSendWaitMs)) JudgeQueuedSend(s);
}

// An entry whose reading failed waits where it is (or, taken already, under
// a failed file's name) and is passed over until the next start.
void PassOver(Service& s, const std::string& entry, const InOutError& e) {
    s.queue.PassedOver.insert(entry);
    ReportUnreadableEntry(s, entry, e.Error != 0 ? std::strerror(e.Error) : e.what());
}

// Takes the entry for its send and gives its request URL, written to
// send.tmp only when the stored line is not it already. "" when the entry
// was gone by then or cannot be read.
std::string TakeForSend(Service& s, const std::string& entry, SendUnderWay& send) {
    const Taken taken = TakeQueueFile(entry);
    if (taken == Taken::Gone) return "";
    send.Source = taken == Taken::InPlace        ? SendSource::InPlace
                  : IsFailedQueueFile(entry) ? SendSource::FailedFile
                                             : SendSource::QueueFile;
    if (taken == Taken::InPlace) send.Entry = entry;
    const std::string& path = taken == Taken::InPlace ? entry : std::string(InFlightFile);
    std::string line;
    try {
        line = ReadFirstLine(path);
    } catch (const InOutError& e) {
        if (e.Error == ENOENT) return "";
        const std::string aside = taken == Taken::InPlace ? entry : SetInFlightFileAside(s);
        PassOver(s, aside.empty() ? std::string(InFlightFile) : aside, e);
        return "";
    }
    s.queue.Round.Tried.erase(entry);
    const std::string url = RebuildRequestUrl(line, s.settings);
    if (url != line && taken == Taken::Renamed) {
        // A full disk keeps the stored line; the request is rebuilt from it anyway.
        try {
            ReplaceFile(InFlightFile, url + "\n");
        } catch (const InOutError& e) {
            if (!DiskRefuses(e.Error)) throw;
        }
    }
    // Spent replies must not be mixed up with this one's.
    ::unlink(ScratchFile);
    return url;
}

void StartSend(Service& s, SendUnderWay send, const std::string& url) {
    send.Transfer = s.platform.http.Start(url + "&terfast=1");
    s.queue.Sending = std::move(send);
    s.QueueStage = QueueSending;
    // A server that answers at once is judged in this same pass.
    AdvanceSendUnderWay(s);
}

void StartNextSend(Service& s) {
    QueueSender& q = s.queue;
    // The events at risk go first: they are in memory only.
    if (!s.held.Events.empty()) {
        SendUnderWay send;
        send.Source = SendSource::Held;
        StartSend(s, std::move(send), RebuildRequestUrl(s.held.Events.front().Line, s.settings));
        return;
    }
    // An idle pass lists nothing while the directory stays as it was.
    if (!q.Watch.Changed() && !q.MayHaveWork) return;
    q.MayHaveWork = true;
    // An earlier send.tmp becomes a failed file. Where the disk refuses that
    // (read-only), it is sent where it lies, in turn with the others; takes
    // wait meanwhile, since a take never replaces it.
    const bool inFlightStays = !RecoverInFlightFile(s) && !q.PassedOver.contains(InFlightFile);
    std::string entry = inFlightStays && !q.Round.Tried.contains(InFlightFile)
                            ? std::string(InFlightFile)
                            : FindQueueFile(q.Round.PlainFirst, q.PassedOver, q.Round.Tried);
    if (entry.empty() && inFlightStays) entry = InFlightFile;
    q.MayHaveWork = !entry.empty();
    if (entry.empty()) {
        // Nothing to send: what still waits is what was passed over unread.
        ReportNothingToSend(s, static_cast<long>(q.PassedOver.size() - q.ConfirmedInPlace));
        return;
    }
    // When every one has had its try, a new round begins.
    if (q.Round.Tried.contains(entry)) q.Round.Tried.clear();
    SendUnderWay send;
    const std::string url = TakeForSend(s, entry, send);
    if (url.empty()) return;
    q.Round.PlainFirst = false;
    StartSend(s, std::move(send), url);
}

}  // namespace

void SendQueuedEvent(Service& s) {
    if (s.settings.FastMode != 1) return;
    StoreHeldEvents(s);
    // A send under way goes on beside the passes and is judged when it ends,
    // whatever the terminal does meanwhile; no other starts before.
    if (s.queue.Sending) {
        AdvanceSendUnderWay(s);
        return;
    }
    // A frame error holds new sends while its notice shows (the idle clock
    // clears it when it returns), not until the next key.
    if (s.session.FrameError != 0) return;
    StartNextSend(s);
}
