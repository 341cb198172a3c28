#include "server/fast_queue.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>

#include "core/errors.h"
#include "core/files.h"
#include "core/service.h"
#include "core/text_lines.h"
#include "report/disk.h"
#include "report/event_words.h"
#include "report/outage.h"
#include "report/running.h"
#include "report/status.h"
#include "server/event_query.h"
#include "server/event_trails.h"
#include "server/held_events.h"
#include "server/queue_by_hand.h"
#include "server/queue_files.h"
#include "server/queue_order.h"
#include "server/send_rhythm.h"
#include "server/send_records.h"
#include "server/server_reply.h"
#include "server/unfinished_files.h"
#include "server/unsendable.h"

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
    // A new event brings a try at once, also while the server is in trouble.
    NoteNewEvent(s.queue.Rhythm);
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
            HoldEvent(s, query, announce);
            throw;
        }
        ReportDiskRefusal(s, e.what());
    }
    HoldEvent(s, query, announce);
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

// A failed send: where the event now waits, "" for a held one. A failed
// file keeps its place in the listing under its new name, unless its event
// waits for its own rhythm now (refused).
std::string KeepFailedEvent(Service& s, const SendUnderWay& send, bool refused) {
    QueueSender& q = s.queue;
    switch (send.Source) {
        case SendSource::Held:
            // It keeps its place; a queue file goes next.
            s.held.FileTurn = true;
            return "";
        case SendSource::InPlace:
            if (refused) UnlistEntry(q.Listing, send.Chosen);
            return send.Chosen;
        case SendSource::QueueFile:
        case SendSource::FailedFile: {
            const std::string name = SetInFlightFileAside(s);
            if (name.empty()) {
                UnlistEntry(q.Listing, send.Chosen);
                return InFlightFile;
            }
            if (refused) UnlistEntry(q.Listing, send.Chosen);
            else RenameListedEntry(q.Listing, send.Chosen, name);
            q.Listing.Made.insert(name);
            return name;
        }
    }
    return "";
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
            DropHeldEvent(s, send.Held);
            break;
        case SendSource::InPlace:
            UnlistEntry(q.Listing, send.Chosen);
            // A disk that keeps it must not make it go out again and again.
            if (::unlink(send.Chosen.c_str()) != 0 && errno != ENOENT) KeepConfirmedFile(s, send.Chosen);
            break;
        case SendSource::QueueFile:
        case SendSource::FailedFile:
            UnlistEntry(q.Listing, send.Chosen);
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
// event goes or waits again; a failure is judged and kept within this call.
long StillWaiting(const Service& s);

// While the whole queue waits (the server's or the application's trouble)
// no listing comes to "nothing to send", which counts what waits: a
// listing that holds every candidate counts them at each failure.
void CountWaitingOfListing(Service& s) {
    const QueueListing& l = s.queue.Listing;
    if (!l.Stale && !l.Truncated) ReportNothingToSend(s, StillWaiting(s) + static_cast<long>(l.Candidates.size()));
}

void JudgeQueuedSend(Service& s) {
    QueueSender& q = s.queue;
    const SendUnderWay send = std::move(*q.Sending);
    q.Sending.reset();
    q.Kept.Due = true;
    const std::string& body = send.Transfer->Body();
    const bool saved = CopyReply(s, ScratchFile, body);
    // A reply of zero bytes has no "--OK--" either.
    const std::string first = saved ? ReadFirstLine(ScratchFile) : FirstLine(body.substr(0, MaxFirstLineBytes));
    // The scratch copy goes before the event's file does, so that a crash
    // in between leaves no copy that nothing removes.
    ::unlink(ScratchFile);
    const bool confirmed = first.find("--OK--") != std::string::npos;
    const HttpTransfer& t = *send.Transfer;
    const SendOutcome outcome = JudgeOutcome(t.Status(), t.Failure(), body, confirmed);
    const int64_t now = s.platform.clock.MonotonicMs();
    if (confirmed) {
        DropConfirmedEvent(s, send);
        CountSendOutcome(s.queue.Rhythm, outcome, send.Id, send.Happened, "", 0, now);
        EndTrail(s, send.Id, send.Url);
        ForgetSendRecord(s, send.Id);
        ++s.report.Totals.Confirmed;
        ReportConfirmed(s);
    } else if (outcome == SendOutcome::Refused) {
        const std::string waitsIn = KeepFailedEvent(s, send, true);
        CountSendOutcome(s.queue.Rhythm, outcome, send.Id, send.Happened, waitsIn, 0, now);
        const std::string reason = ReplyFailure(t);
        const ClockReading at = s.platform.clock.Now();
        if (NoteRefusal(s.queue.Rhythm, send.Id, send.Url, reason, at, now)) BeginRefusedTrail(s, send.Id, at);
        RecordSendFailure(s, send.Id, reason);
        ++s.report.Totals.Refused;
        ReportRefused(s, reason, s.queue.Rhythm.ApplicationTrouble);
        CountWaitingOfListing(s);
    } else {
        const std::string reason = ReplyFailure(t);
        const std::string waitsIn = KeepFailedEvent(s, send, false);
        CountSendOutcome(s.queue.Rhythm, outcome, send.Id, send.Happened, waitsIn, RetryAfterMs(t), now);
        RecordSendFailure(s, send.Id, reason);
        ++s.report.Totals.Failed;
        const FastSends before = s.report.Sends;
        ReportFailed(s, reason, send.Url, send.Started, send.StartedMs);
        BeginOutageTrail(s, send.Id, before);
        CountWaitingOfListing(s);
    }
}

void AdvanceSendUnderWay(Service& s) {
    SendUnderWay& send = *s.queue.Sending;
    if (send.Transfer->Advance(QueueSendWaitMs)) return JudgeQueuedSend(s);
    // A server that takes the request and does not answer is told long
    // before the transfer's own bound.
    if (s.report.SendWaitsSince.Year == 0 && s.platform.clock.MonotonicMs() - send.StartedMs >= SendWaitsToldMs)
        ReportSendWaits(s, send.Started);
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
    send.Chosen = entry;
    if (taken == Taken::Renamed) {
        // A new send.tmp: what was passed over under that name is not it.
        const auto& kept = s.queue.Confirmed;
        if (std::none_of(kept.begin(), kept.end(), [](const KeptFile& f) { return f.Name == InFlightFile; }))
            s.queue.PassedOver.erase(InFlightFile);
    }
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
        UnlistEntry(listing, entry);
        const std::string aside = taken == Taken::InPlace ? entry : SetInFlightFileAside(s);
        if (taken == Taken::Renamed && !aside.empty()) listing.Made.insert(aside);
        PassOver(s, aside.empty() ? std::string(InFlightFile) : aside, e);
        return "";
    }
    send.Id = QueueEntryId(path);
    if (send.Id.empty()) send.Id = EventId(line);  // it could not be looked at: its line's label
    if (SetAsideIfUnsendable(s, entry, path, send.Id, line)) return "";
    if (send.Happened.empty()) send.Happened = HappenedOf(line);
    const std::string url = RebuildRequestUrl(line, s.settings);
    if (url != line && taken == Taken::Renamed) {
        // A full disk keeps the stored line; the request is rebuilt from it anyway.
        try {
            ReplaceFile(InFlightFile, url + "\n");
            // A new file: its rhythm and record go with it.
            send.Id = RekeyEvent(s, send.Id, QueueEntryId(InFlightFile), InFlightFile);
        } catch (const InOutError& e) {
            if (!DiskRefuses(e.Error)) throw;
        }
    }
    // Spent replies must not be mixed up with this one's.
    ::unlink(ScratchFile);
    return url;
}

void StartSend(Service& s, SendUnderWay send, const std::string& url) {
    send.Url = url;
    send.StartedMs = s.platform.clock.MonotonicMs();
    send.Started = s.platform.clock.Now();
    NoteSendStarted(s.queue.Rhythm, send.StartedMs);
    send.Transfer = s.platform.http.Start(url + "&terfast=1");
    s.queue.Sending = std::move(send);
    // A server that answers at once is judged in this same pass.
    AdvanceSendUnderWay(s);
}

void StartHeldSend(Service& s, const HeldEvent* next) {
    SendUnderWay send;
    send.Source = SendSource::Held;
    send.Held = next->Number;
    send.Id = HeldEventId(next->Number);
    send.Happened = HappenedOf(next->Line);
    StartSend(s, std::move(send), RebuildRequestUrl(next->Line, s.settings));
}

// A name that arrived in the working directory takes its place in the
// listing, unless it cannot be a queue file or the sender made it; names
// the watch lost make the listing stale.
void NoteArrival(QueueSender& q, const char* name) {
    if (name == nullptr) {
        q.Listing.Stale = true;
        return;
    }
    if (IsQueueEntryName(name) && name != std::string(InFlightFile) && !q.Listing.Made.contains(name))
        ListArrival(q.Listing, q.Rhythm, name);
}

// What send.tmp is when a send is chosen.
enum class SendTmp {
    Absent,      // none there (or it has become a failed file)
    PassedOver,  // kept by the disk after its confirmation, or unreadable: not sent again
    InTurn,      // the disk keeps it as send.tmp: sent where it lies, first
    Waits,       // as InTurn, but its event waits for its own rhythm
};

// An earlier send.tmp becomes a failed file. Where the disk refuses that
// (read-only, or by permission), it is sent where it lies, in turn with the
// others, and so is every other entry, since a take never replaces it. One
// this process sends no more stays as it is.
SendTmp LookAtSendTmp(Service& s) {
    QueueSender& q = s.queue;
    if (q.PassedOver.contains(InFlightFile)) return EntryExists(InFlightFile) ? SendTmp::PassedOver : SendTmp::Absent;
    switch (RecoverInFlightFile(s)) {
        case InFlight::Absent:
            return SendTmp::Absent;
        case InFlight::SetAside:
            q.Listing.Stale = true;
            return SendTmp::Absent;
        case InFlight::Stays:
            break;
    }
    // One that cannot be looked at: its take says why.
    const std::string id = QueueEntryId(InFlightFile);
    return !id.empty() && EventWaits(q.Rhythm, id, s.platform.clock.MonotonicMs()) ? SendTmp::Waits : SendTmp::InTurn;
}

// The entry whose turn it is, "" when none is due: the oldest.
std::string ChooseEntry(Service& s, SendTmp sendTmp, int64_t now, std::string& happened) {
    QueueSender& q = s.queue;
    if (sendTmp == SendTmp::InTurn) return InFlightFile;
    return NextQueueEntry(q.Listing, q.Rhythm, q.PassedOver, now, &happened);
}

// Events that wait with nothing to send now: passed over unread, held, and
// waiting for their own rhythm.
long StillWaiting(const Service& s) {
    const QueueSender& q = s.queue;
    const long rhythms = std::count_if(q.Rhythm.Events.begin(), q.Rhythm.Events.end(), [&](const auto& e) {
        return !e.second.Name.empty() && !q.PassedOver.contains(e.second.Name);
    });
    return static_cast<long>(q.PassedOver.size() - q.Confirmed.size() + s.held.Events.size()) + rhythms;
}

// Starts the send of the queue entry whose turn it is; false when none was
// started (none is due, or the one chosen was gone or unreadable, or its
// event happened after heldHappened: a held event's, which goes first).
// Files still being written are passed over without using up the pass's
// send, WriterLooksPerPass of them at most.
bool StartFileSend(Service& s, int64_t now, const std::string* heldHappened = nullptr) {
    QueueSender& q = s.queue;
    // An idle pass lists nothing while the directory stays as it was and
    // no event's own rhythm is up.
    const bool changed = q.Watch.Changed(now, [&](const char* name) {
        NoteArrival(q, name);
        NoteQueueToolRequest(s, name);
    });
    if (!q.Unfinished.empty()) ReturnQuietFiles(s);
    q.Listing.Made.clear();
    if (!changed && !q.Listing.Stale && q.FoundNothing && now < q.Rhythm.EventDueMs) return false;
    const SendTmp sendTmp = LookAtSendTmp(s);
    std::string happened, entry;
    const size_t rhythms = q.Rhythm.Events.size();
    for (int looks = 0;; ++looks) {
        entry = ChooseEntry(s, sendTmp, now, happened);
        if (entry.empty() || !WriterAtWork(s, entry)) break;
        if (looks + 1 == WriterLooksPerPass) return false;
    }
    // A listing forgot refused events whose files are gone: the status says so.
    if (q.Rhythm.Events.size() != rhythms) UpdateStatus(s);
    q.FoundNothing = entry.empty();
    if (entry.empty()) {
        // No file to send now: what still waits is what was passed over
        // unread, what waits for its own rhythm, and the held events.
        ReportNothingToSend(s, StillWaiting(s));
        return false;
    }
    // Of one second's events the file goes first: held events written to
    // the disk are older than those still held.
    if (heldHappened != nullptr && happened.substr(0, happened.find('|')) > *heldHappened) return false;
    SendUnderWay send;
    send.Happened = happened;
    const bool inPlace = sendTmp != SendTmp::Absent;
    const std::string url = TakeForSend(s, entry, inPlace, send);
    if (url.empty()) return false;
    StartSend(s, std::move(send), url);
    return true;
}

// The events in the order they happened: a held one goes before the queue
// files of later events (held events reach the disk in batches, so the
// oldest may be files while later ones are still held), and after a held
// send failed a queue file has its turn. The whole queue waits while the
// server is in trouble, and at the pace of a drain after it.
void StartNextSend(Service& s) {
    RemoveConfirmedFiles(s);
    const int64_t now = s.platform.clock.MonotonicMs();
    if (!QueueMaySend(s.queue.Rhythm, now)) return;
    const bool fileTurn = std::exchange(s.held.FileTurn, false);
    const HeldEvent* held = DueHeldEvent(s, now);
    if (held != nullptr && !fileTurn) {
        const std::string happened = HappenedOf(held->Line);
        if (!StartFileSend(s, now, &happened)) StartHeldSend(s, held);
        return;
    }
    if (StartFileSend(s, now) || held == nullptr) return;
    StartHeldSend(s, held);
}

}  // namespace

void RemoveLeftReplyCopy() { ::unlink(ScratchFile); }

void SendQueuedEvent(Service& s) {
    if (s.settings.FastMode != 1) return;
    TakeQueueToolRequests(s);
    ReportLongRefusals(s);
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
        s.queue.Listing.Stale = true;
    }
}
