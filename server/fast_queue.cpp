#include "server/fast_queue.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <sys/stat.h>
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

WrittenEvent WriteQueuedEvent(const std::string& query) {
    WrittenEvent written;
    try {
        written.Temporary = WriteQueueFile(query);
    } catch (const InOutError&) {
        written.Failure = std::current_exception();
    }
    return written;
}

void QueueEvent(Service& s, const std::string& query, const WrittenEvent& written,
                const std::function<void()>& logLine) {
    const auto announce = [&] {
        if (logLine) logLine();
    };
    // On the disk, name and content, before the employee is let go; the log
    // line only once the name outlasts a power cut.
    try {
        if (written.Failure) std::rethrow_exception(written.Failure);
        NameWrittenQueueFile(s, written.Temporary, true);
        announce();
        ReportQueued(s);
        ReportDiskTakesFiles(s);
        return;
    } catch (const InOutError& e) {
        if (!DiskRefuses(e.Error)) {
            // From its log line on the event is kept: the end of the service
            // that this error brings writes it or names it.
            announce();
            HoldEvent(s, query);
            throw;
        }
        ReportDiskRefusal(s, e.what());
    }
    announce();
    HoldEvent(s, query);
}

void QueueEvent(Service& s, const std::string& query) { QueueEvent(s, query, WriteQueuedEvent(query)); }

std::string RebuildRequestUrl(const std::string& line, const Settings& settings) {
    size_t question = line.find('?');
    std::string url = settings.ServerUrl + "zapiszterm.php" + line.substr(question == std::string::npos ? 0 : question, 999);
    if (size_t host = url.find("&httphost"); host != std::string::npos) url.resize(host);
    return url + HttpHostParameter(settings);
}

namespace {

// Confirmed files that the disk kept, tried for removal at most this many a pass.
constexpr int ConfirmedRemovedPerPass = 50;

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
            if (name.empty()) break;
            q.Round.Tried.insert(name);
            CountListedEntry(q.Listing, name, 1);
            q.Listing.Made.insert(name);
            break;
        }
    }
}

// A confirmed event whose file the disk keeps: this process sends it no
// more, and removes the file once the disk takes changes again.
void KeepConfirmedFile(Service& s, const std::string& name) {
    QueueSender& q = s.queue;
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0 || !q.PassedOver.insert(name).second) return;
    q.Confirmed.push_back({name, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
}

// A confirmed send: the event goes from where it waited.
void DropConfirmedEvent(Service& s, const SendUnderWay& send) {
    QueueSender& q = s.queue;
    switch (send.Source) {
        case SendSource::Held:
            s.held.Events.pop_front();
            break;
        case SendSource::InPlace:
            if (send.Entry != InFlightFile) CountListedEntry(q.Listing, send.Entry, -1);
            // A disk that keeps it must not make it go out again and again.
            if (::unlink(send.Entry.c_str()) != 0 && errno != ENOENT) KeepConfirmedFile(s, send.Entry);
            break;
        case SendSource::QueueFile:
        case SendSource::FailedFile:
            if (::unlink(InFlightFile) != 0 && errno != ENOENT) KeepConfirmedFile(s, InFlightFile);
            break;
    }
}

// The files of confirmed events that the disk kept go as soon as it takes
// changes again: a few a pass, none after the first refusal. One whose
// name now holds another file is left to it.
void RemoveConfirmedFiles(Service& s) {
    QueueSender& q = s.queue;
    for (int tries = 0; !q.Confirmed.empty() && tries < ConfirmedRemovedPerPass; ++tries) {
        const KeptFile& kept = q.Confirmed.back();
        struct stat st {};
        if (::lstat(kept.Name.c_str(), &st) != 0) {
            if (errno != ENOENT) return;
        } else if (st.st_dev == kept.Device && st.st_ino == kept.Inode && ::unlink(kept.Name.c_str()) != 0 &&
                   errno != ENOENT) {
            return;
        }
        q.PassedOver.erase(kept.Name);
        q.Confirmed.pop_back();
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
    // The scratch copy goes before the event's file does, so that a crash
    // in between leaves no copy that nothing removes.
    ::unlink(ScratchFile);
    if (first.find("--OK--") == std::string::npos) s.QueueStage = QueueSendFailed;
    if (s.QueueStage == QueueSending) {
        DropConfirmedEvent(s, send);
        ReportConfirmed(s);
    }
    if (s.QueueStage == QueueSendFailed) {
        KeepFailedEvent(s, send);
        ReportFailed(s, ReplyFailure(*send.Transfer));
    }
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
std::string TakeForSend(Service& s, const std::string& entry, bool inFlightStays, SendUnderWay& send) {
    QueueListing& listing = s.queue.Listing;
    const Taken taken = TakeQueueFile(entry, inFlightStays);
    if (taken == Taken::Gone) {
        listing.Stale = true;
        return "";
    }
    send.Source = taken == Taken::InPlace        ? SendSource::InPlace
                  : IsFailedQueueFile(entry) ? SendSource::FailedFile
                                             : SendSource::QueueFile;
    if (taken == Taken::InPlace) send.Entry = entry;
    if (taken == Taken::Renamed) CountListedEntry(listing, entry, -1);
    const std::string& path = taken == Taken::InPlace ? entry : std::string(InFlightFile);
    std::string line;
    try {
        line = ReadFirstLine(path);
    } catch (const InOutError& e) {
        // Gone, or no descriptor free for now: it waits where it is
        // (send.tmp becomes a failed file in the next pass) and is tried again.
        if (e.Error == ENOENT || OutOfDescriptors(e.Error)) {
            listing.Stale = true;
            return "";
        }
        if (taken == Taken::InPlace) CountListedEntry(listing, entry, -1);
        const std::string aside = taken == Taken::InPlace ? entry : SetInFlightFileAside(s);
        if (taken == Taken::Renamed && !aside.empty()) listing.Made.insert(aside);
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

// A name that arrived in the working directory: the listing no longer
// holds, unless the name cannot be a queue file or the sender made it.
void NoteArrival(QueueListing& listing, const char* name) {
    if (name == nullptr || (IsQueueEntryName(name) && name != std::string(InFlightFile) && !listing.Made.contains(name)))
        listing.Stale = true;
}

void StartNextSend(Service& s) {
    QueueSender& q = s.queue;
    RemoveConfirmedFiles(s);
    // The events at risk go first: they are in memory only.
    if (!s.held.Events.empty()) {
        SendUnderWay send;
        send.Source = SendSource::Held;
        StartSend(s, std::move(send), RebuildRequestUrl(s.held.Events.front().Line, s.settings));
        return;
    }
    // An idle pass lists nothing while the directory stays as it was.
    const bool changed = q.Watch.Changed(s.platform.clock.MonotonicMs(), [&](const char* name) { NoteArrival(q.Listing, name); });
    q.Listing.Made.clear();
    if (!changed && !q.MayHaveWork) return;
    q.MayHaveWork = true;
    // An earlier send.tmp becomes a failed file. Where the disk refuses that
    // (read-only, or by permission), it is sent where it lies, in turn with
    // the others, and so is every other entry, since a take never replaces
    // it. A confirmed one that the disk kept stays, never sent again.
    const bool keptInFlight = std::any_of(q.Confirmed.begin(), q.Confirmed.end(),
                                          [](const KeptFile& f) { return f.Name == InFlightFile; });
    const InFlight inFlight = keptInFlight ? InFlight::Stays : RecoverInFlightFile(s);
    if (inFlight == InFlight::SetAside) q.Listing.Stale = true;
    const bool inFlightStays = inFlight == InFlight::Stays;
    const bool sendInFlight = inFlightStays && !q.PassedOver.contains(InFlightFile);
    std::string entry = sendInFlight && !q.Round.Tried.contains(InFlightFile)
                            ? std::string(InFlightFile)
                            : NextQueueEntry(q.Listing, q.Round.PlainFirst, q.PassedOver, q.Round.Tried);
    if (entry.empty() && sendInFlight) entry = InFlightFile;
    q.MayHaveWork = !entry.empty();
    if (entry.empty()) {
        // Nothing to send: what still waits is what was passed over unread.
        ReportNothingToSend(s, static_cast<long>(q.PassedOver.size() - q.Confirmed.size()));
        return;
    }
    // When every one has had its try, a new round begins, from a new listing.
    if (q.Round.Tried.contains(entry)) {
        q.Round.Tried.clear();
        q.Listing.Stale = true;
    }
    SendUnderWay send;
    const std::string url = TakeForSend(s, entry, inFlightStays, send);
    if (url.empty()) return;
    q.Round.PlainFirst = false;
    StartSend(s, std::move(send), url);
}

}  // namespace

void RemoveLeftReplyCopy() { ::unlink(ScratchFile); }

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
    try {
        StartNextSend(s);
    } catch (const InOutError& e) {
        // Descriptors come back with time: the queue is looked at again in
        // the next pass instead of ending the service.
        if (!OutOfDescriptors(e.Error)) throw;
        s.queue.MayHaveWork = true;
        s.queue.Listing.Stale = true;
    }
}
