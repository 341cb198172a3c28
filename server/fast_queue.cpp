#include "server/fast_queue.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/errors.h"
#include "core/service.h"
#include "core/stop_signals.h"
#include "core/files.h"
#include "server/event_query.h"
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

std::string FindQueueFile(bool plainFirst) {
    DIR* dir = ::opendir(".");
    if (dir == nullptr) RaiseFileError(".", errno);
    std::string failed, plain;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (!name.ends_with(".dat") || !IsRegularFile(*entry)) continue;
        std::string& kind = IsFailedQueueFile(name) ? failed : plain;
        if (kind.empty()) kind = name;
        if (!(plainFirst ? plain : failed).empty()) break;
    }
    ::closedir(dir);
    if (plainFirst) return plain.empty() ? failed : plain;
    return failed.empty() ? plain : failed;
}

namespace {

// A name from a fresh clock reading; on a clash the clock is read again.
std::string NameFromClock(Service& s, const char* prefix) {
    ReadClock(s.session, s.platform.clock);
    const SessionState& st = s.session;
    return QueueFileName(prefix, st.NowHour, st.NowMinute, st.NowSecond, st.NowMSec);
}

}  // namespace

std::string QueueFileName(const char* prefix, int hour, int minute, int second, int msec) {
    return prefix + std::to_string(hour) + std::to_string(minute) + std::to_string(second) + std::to_string(msec) +
           ".dat";
}

void QueueEvent(Service& s, const std::string& query) {
    // On the disk, name and content, before the employee is let go.
    while (!CreateNewFile(NameFromClock(s, ""), query + "\n", true)) s.platform.clock.Sleep(1);
}

bool RecoverInFlightFile(Service& s) {
    if (!EntryExists(InFlightFile)) return true;
    for (;;) {
        int error = RenameNoReplace(InFlightFile, NameFromClock(s, "err"));
        if (error == 0) return true;
        if (error != EEXIST) return false;  // kept as send.tmp; the next pass tries again
        s.platform.clock.Sleep(1);
    }
}

std::string RebuildRequestUrl(const std::string& line, const Settings& settings) {
    size_t question = line.find('?');
    std::string url = settings.ServerUrl + "zapiszterm.php" + line.substr(question == std::string::npos ? 0 : question, 999);
    if (size_t host = url.find("&httphost"); host != std::string::npos) url.resize(host);
    return url + HttpHostParameter(settings);
}

namespace {

// The pass in which the send ended: the reply goes to get.tmp, its first line
// decides, and send.tmp goes or becomes a failed queue file.
void JudgeQueuedSend(Service& s) {
    QueueSender& q = s.queue;
    StopsDeferred untilJudged;
    PlaceScratchFile(ScratchFile, q.Transfer->Body());
    q.Transfer.reset();
    // A reply of zero bytes has no "--OK--" either.
    if (ReadFirstLine(ScratchFile).find("--OK--") == std::string::npos) s.QueueStage = 3;
    if (s.QueueStage == 1) ::unlink(InFlightFile);
    if (s.QueueStage == 3) {
        // One event that is never confirmed must not hold back the others.
        q.PlainFirst = q.FromFailedFile;
        RecoverInFlightFile(s);
    }
    ::unlink(ScratchFile);
    s.QueueStage = 0;
    q.MayHaveWork = true;
}

void AdvanceSendUnderWay(Service& s) {
    if (s.queue.Transfer->Advance(QueueSendWaitMs)) JudgeQueuedSend(s);
}

// Takes the entry by one rename to send.tmp: the event has one name at
// every moment, so a stop anywhere leaves exactly one copy. The URL is
// written only when the stored line is not it already. "" when the entry
// was gone by then.
std::string TakeQueueFile(Service& s, const std::string& entry) {
    StopsDeferred untilTaken;
    if (int error = RenameNoReplace(entry, InFlightFile); error != 0) {
        if (error == ENOENT || error == EEXIST) return "";
        RaiseFileError(entry, error);
    }
    const std::string line = ReadFirstLine(InFlightFile);
    const std::string url = RebuildRequestUrl(line, s.settings);
    if (url != line) ReplaceFile(InFlightFile, url + "\n");
    // Spent replies must not be mixed up with this one's.
    ::unlink(ScratchFile);
    return url;
}

void StartNextSend(Service& s) {
    QueueSender& q = s.queue;
    // An idle pass lists nothing while the directory stays as it was.
    if (!q.Watch.Changed() && !q.MayHaveWork) return;
    q.MayHaveWork = true;
    // An earlier send.tmp is never overwritten: its event would be lost.
    if (!RecoverInFlightFile(s)) return;
    const std::string entry = FindQueueFile(q.PlainFirst);
    q.MayHaveWork = !entry.empty();
    if (entry.empty()) return;
    // Removed by someone else since the listing: the next pass lists again.
    const std::string url = TakeQueueFile(s, entry);
    if (url.empty()) return;
    q.FromFailedFile = IsFailedQueueFile(entry);
    q.PlainFirst = false;
    q.Transfer = s.platform.http.Start(url + "&terfast=1");
    s.QueueStage = 1;
    // A server that answers at once is judged in this same pass.
    AdvanceSendUnderWay(s);
}

}  // namespace

void SendQueuedEvent(Service& s) {
    if (s.settings.FastMode != 1) return;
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
