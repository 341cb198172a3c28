#include "server/fast_queue.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/errors.h"
#include "core/service.h"
#include "core/stop_signals.h"
#include "core/files.h"
#include "core/text_lines.h"
#include "server/event_query.h"
#include "server/operator_report.h"
#include "server/server_reply.h"

namespace {

// Only regular files (also behind a symlink) are queue files: a directory or
// a FIFO that matches the pattern is passed over.
bool IsRegularFile(const dirent& entry) {
    if (entry.d_type == DT_REG) return true;
    if (entry.d_type != DT_LNK && entry.d_type != DT_UNKNOWN) return false;
    struct stat st;
    return ::stat(entry.d_name, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool IsFailedQueueFile(const std::string& name) {
    return name.size() >= 7 && name.starts_with("err") && name.ends_with(".dat");
}

std::string FindQueueFile(bool plainFirst, const std::set<std::string>& passedOver,
                          const std::set<std::string>& triedThisRound) {
    DIR* dir = ::opendir(".");
    if (dir == nullptr) RaiseFileError(".", errno);
    // Of each kind: the first in listing order, and the first that has not
    // had its try in this round.
    struct Found {
        std::string First, Untried;
        std::string Choice() const { return Untried.empty() ? First : Untried; }
    } failed, plain;
    const Found& wanted = plainFirst ? plain : failed;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (!name.ends_with(".dat") || !IsRegularFile(*entry) || passedOver.contains(name)) continue;
        Found& kind = IsFailedQueueFile(name) ? failed : plain;
        if (kind.First.empty()) kind.First = name;
        if (kind.Untried.empty() && !triedThisRound.contains(name)) kind.Untried = name;
        if (!wanted.Untried.empty()) break;
    }
    ::closedir(dir);
    const Found& other = plainFirst ? failed : plain;
    return wanted.First.empty() ? other.Choice() : wanted.Choice();
}

namespace {

// A name from a fresh clock reading; on a clash the clock is read again.
std::string NameFromClock(Service& s, const char* prefix) {
    ReadClock(s.session, s.platform.clock);
    const SessionState& st = s.session;
    return QueueFileName(prefix, st.NowHour, st.NowMinute, st.NowSecond, st.NowMSec);
}

// A new queue file with the line, under a name from the clock; on a clash
// the clock is read again. InOutError as CreateNewFile raises it.
void CreateQueueFile(Service& s, const std::string& line, bool durable) {
    while (!CreateNewFile(NameFromClock(s, ""), line + "\n", durable)) s.platform.clock.Sleep(1);
}

}  // namespace

std::string QueueFileName(const char* prefix, int hour, int minute, int second, int msec) {
    return prefix + std::to_string(hour) + std::to_string(minute) + std::to_string(second) + std::to_string(msec) +
           ".dat";
}

void QueueEvent(Service& s, const std::string& query) {
    // On the disk, name and content, before the employee is let go.
    try {
        CreateQueueFile(s, query, true);
        ReportQueued(s);
        ReportDiskTakesFiles(s);
        return;
    } catch (const InOutError& e) {
        if (!DiskRefuses(e.Error)) throw;
        ReportDiskRefusal(s, e.what());
    }
    QueueSender& q = s.queue;
    if (q.Held.size() >= q.HeldBound) {
        ReportEventNotHeld(s);
        return;
    }
    const SessionState& st = s.session;
    q.Held.push_back({query, st.CardText, NowTimeText(st)});
    SetStopsWaitForCycle(true);
    ReportQueued(s);
}

namespace {

// send.tmp under a new failed file's name; "" when it stays send.tmp.
std::string SetInFlightFileAside(Service& s) {
    for (;;) {
        const std::string name = NameFromClock(s, "err");
        const int error = RenameNoReplace(InFlightFile, name);
        if (error == 0) return name;
        if (error != EEXIST) return "";
        s.platform.clock.Sleep(1);
    }
}

}  // namespace

bool RecoverInFlightFile(Service& s) {
    if (!EntryExists(InFlightFile)) return true;
    // Else kept as send.tmp; the next pass tries again.
    return !SetInFlightFileAside(s).empty();
}

std::string RebuildRequestUrl(const std::string& line, const Settings& settings) {
    size_t question = line.find('?');
    std::string url = settings.ServerUrl + "zapiszterm.php" + line.substr(question == std::string::npos ? 0 : question, 999);
    if (size_t host = url.find("&httphost"); host != std::string::npos) url.resize(host);
    return url + HttpHostParameter(settings);
}

namespace {

bool SendingHeldEvent(const QueueSender& q) { return q.Transfer && q.Source == SendSource::Held; }

// Held events from index from on, at most most of them, as queue files:
// written one after the other and then synced all at once (a file system
// sync, so that a backlog does not cost two syncs an event). The number
// written; the first that fails ends it (never by an error: those written
// must leave memory, or they would be written twice).
size_t WriteHeldEvents(Service& s, size_t from, size_t most) {
    QueueSender& q = s.queue;
    size_t written = 0;
    for (size_t i = from; i < q.Held.size() && written < most; ++i, ++written) {
        try {
            CreateQueueFile(s, q.Held[i].Line, false);
        } catch (const InOutError& e) {
            if (DiskRefuses(e.Error)) ReportDiskRefusal(s, e.what());
            break;
        }
    }
    // Named and whole once written; the sync makes them outlast a power cut.
    if (written > 0) SyncFileSystem(".");
    return written;
}

// The oldest held events that are not under way go to the disk when it
// takes them again, and are ordinary queue files from then on. A disk that
// refuses is asked again a second later, not every pass.
void StoreHeldEvents(Service& s) {
    QueueSender& q = s.queue;
    const int64_t now = ReadingMilliseconds(s.platform.clock.Now());
    if (now < q.HeldStoreAtMs) return;
    q.HeldStoreAtMs = now + HeldStoreRetryMs;
    const size_t next = SendingHeldEvent(q) ? 1 : 0;
    if (q.Held.size() <= next) return;
    StopsDeferred untilStored;
    const size_t written = WriteHeldEvents(s, next, HeldStoredPerPass);
    if (written == 0) return;
    q.Held.erase(q.Held.begin() + static_cast<std::ptrdiff_t>(next),
                 q.Held.begin() + static_cast<std::ptrdiff_t>(next + written));
    SetStopsWaitForCycle(!q.Held.empty());
    ReportDiskTakesFiles(s, written);
    ReportHeldStored(s);
}

// A failed send: where the event now waits.
void KeepFailedEvent(Service& s) {
    QueueSender& q = s.queue;
    switch (q.Source) {
        case SendSource::Held:
            // The next held event has its try first.
            q.Held.push_back(std::move(q.Held.front()));
            q.Held.pop_front();
            break;
        case SendSource::InPlace:
            // As for taken files: the others have their try first.
            q.PlainFirst = IsFailedQueueFile(q.InPlaceEntry);
            q.TriedThisRound.insert(q.InPlaceEntry);
            break;
        case SendSource::QueueFile:
        case SendSource::FailedFile: {
            // One event that is never confirmed must not hold back the others.
            q.PlainFirst = q.Source == SendSource::FailedFile;
            const std::string name = SetInFlightFileAside(s);
            if (!name.empty()) q.TriedThisRound.insert(name);
            break;
        }
    }
}

// A confirmed send: the event goes from where it waited.
void DropConfirmedEvent(Service& s) {
    QueueSender& q = s.queue;
    switch (q.Source) {
        case SendSource::Held:
            q.Held.pop_front();
            SetStopsWaitForCycle(!q.Held.empty());
            break;
        case SendSource::InPlace:
            // A disk that keeps it must not make it go out again and again.
            if (::unlink(q.InPlaceEntry.c_str()) != 0 && errno != ENOENT && q.PassedOver.insert(q.InPlaceEntry).second)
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
    StopsDeferred untilJudged;
    const std::string& body = q.Transfer->Body();
    std::string refusal;
    const bool saved = PlaceScratchFile(ScratchFile, body, &refusal);
    // An empty copy needs no room: it says nothing of the disk.
    if (!saved) ReportDiskRefusal(s, refusal);
    else if (!body.empty()) ReportDiskTakesFiles(s);
    // A reply of zero bytes has no "--OK--" either.
    const std::string first = saved ? ReadFirstLine(ScratchFile) : FirstLine(body.substr(0, MaxFirstLineBytes));
    const std::string failure = ReplyFailure(*q.Transfer);
    q.Transfer.reset();
    if (first.find("--OK--") == std::string::npos) s.QueueStage = 3;
    if (s.QueueStage == 1) {
        DropConfirmedEvent(s);
        ReportConfirmed(s);
    }
    if (s.QueueStage == 3) {
        KeepFailedEvent(s);
        ReportFailed(s, failure);
    }
    ::unlink(ScratchFile);
    s.QueueStage = 0;
    q.MayHaveWork = true;
}

void AdvanceSendUnderWay(Service& s) {
    if (s.queue.Transfer->Advance(QueueSendWaitMs)) JudgeQueuedSend(s);
}

// An entry whose reading failed waits where it is (or, taken already, under
// a failed file's name) and is passed over until the next start.
void PassOver(Service& s, const std::string& entry, const InOutError& e) {
    s.queue.PassedOver.insert(entry);
    ReportUnreadableEntry(s, entry, e.Error != 0 ? std::strerror(e.Error) : e.what());
}

// Takes the entry by one rename to send.tmp: the event has one name at
// every moment, so a stop anywhere leaves exactly one copy. The URL is
// written only when the stored line is not it already. A disk that refuses
// the rename has the entry sent where it lies. "" when the entry was gone
// by then or cannot be read.
std::string TakeQueueFile(Service& s, const std::string& entry) {
    QueueSender& q = s.queue;
    StopsDeferred untilTaken;
    q.Source = IsFailedQueueFile(entry) ? SendSource::FailedFile : SendSource::QueueFile;
    if (entry == InFlightFile) {
        q.Source = SendSource::InPlace;
        q.InPlaceEntry = entry;
    } else if (int error = RenameNoReplace(entry, InFlightFile); error != 0) {
        if (error == ENOENT || error == EEXIST) return "";
        if (!DiskRefuses(error)) RaiseFileError(entry, error);
        q.Source = SendSource::InPlace;
        q.InPlaceEntry = entry;
    }
    const std::string& taken = q.Source == SendSource::InPlace ? entry : std::string(InFlightFile);
    std::string line;
    try {
        line = ReadFirstLine(taken);
    } catch (const InOutError& e) {
        if (e.Error == ENOENT) return "";
        const std::string aside = q.Source == SendSource::InPlace ? entry : SetInFlightFileAside(s);
        PassOver(s, aside.empty() ? std::string(InFlightFile) : aside, e);
        return "";
    }
    q.TriedThisRound.erase(entry);
    const std::string url = RebuildRequestUrl(line, s.settings);
    if (url != line && q.Source != SendSource::InPlace) {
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

void StartSend(Service& s, const std::string& url) {
    s.queue.Transfer = s.platform.http.Start(url + "&terfast=1");
    s.QueueStage = 1;
    // A server that answers at once is judged in this same pass.
    AdvanceSendUnderWay(s);
}

void StartNextSend(Service& s) {
    QueueSender& q = s.queue;
    // The events at risk go first: they are in memory only.
    if (!q.Held.empty()) {
        q.Source = SendSource::Held;
        StartSend(s, RebuildRequestUrl(q.Held.front().Line, s.settings));
        return;
    }
    // An idle pass lists nothing while the directory stays as it was.
    if (!q.Watch.Changed() && !q.MayHaveWork) return;
    q.MayHaveWork = true;
    // An earlier send.tmp becomes a failed file. Where the disk refuses that
    // (read-only), it is sent where it lies, in turn with the others; takes
    // wait meanwhile, since a take never replaces it.
    const bool inFlightStays = !RecoverInFlightFile(s) && !q.PassedOver.contains(InFlightFile);
    std::string entry = inFlightStays && !q.TriedThisRound.contains(InFlightFile)
                            ? std::string(InFlightFile)
                            : FindQueueFile(q.PlainFirst, q.PassedOver, q.TriedThisRound);
    if (entry.empty() && inFlightStays) entry = InFlightFile;
    q.MayHaveWork = !entry.empty();
    if (entry.empty()) {
        // Nothing to send: what still waits is what was passed over unread.
        if (q.Held.empty()) ReportNothingToSend(s, static_cast<long>(q.PassedOver.size() - q.ConfirmedInPlace));
        return;
    }
    // When every one has had its try, a new round begins.
    if (q.TriedThisRound.contains(entry)) q.TriedThisRound.clear();
    // Removed by someone else since the listing: the next pass lists again.
    const std::string url = TakeQueueFile(s, entry);
    if (url.empty()) return;
    q.PlainFirst = false;
    StartSend(s, url);
}

}  // namespace

void SendQueuedEvent(Service& s) {
    if (s.settings.FastMode != 1) return;
    if (!s.queue.Held.empty()) StoreHeldEvents(s);
    // A send under way goes on beside the passes and is judged when it ends,
    // whatever the terminal does meanwhile; no other starts before.
    if (s.queue.Transfer) {
        AdvanceSendUnderWay(s);
        return;
    }
    // A frame error holds new sends while its notice shows (the idle clock
    // clears it when it returns), not until the next key.
    if (s.session.FrameError != 0) return;
    StartNextSend(s);
}

void StoreOrNameHeldEvents(Service& s) {
    QueueSender& q = s.queue;
    if (q.Held.empty()) return;
    if (SendingHeldEvent(q)) q.Transfer.reset();
    const size_t written = WriteHeldEvents(s, 0, q.Held.size());
    std::vector<const HeldEvent*> unwritten;
    for (size_t i = written; i < q.Held.size(); ++i) unwritten.push_back(&q.Held[i]);
    ReportHeldEventsAtStop(s, q.Held.size(), unwritten);
    q.Held.clear();
    SetStopsWaitForCycle(false);
}
