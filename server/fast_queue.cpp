#include "server/fast_queue.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/errors.h"
#include "core/service.h"
#include "core/files.h"
#include "server/event_query.h"
#include "server/operator_report.h"
#include "server/server_reply.h"

namespace {

bool EndsWith(const std::string& name, const char* suffix) {
    const std::string s = suffix;
    return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
}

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
    return name.size() >= 7 && name.compare(0, 3, "err") == 0 && EndsWith(name, ".dat");
}

std::string FindQueueFile(bool plainFirst) {
    DIR* dir = ::opendir(".");
    if (dir == nullptr) RaiseFileError(".", errno);
    std::string failed, plain;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (!EndsWith(name, ".dat") || !IsRegularFile(*entry)) continue;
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
    ReportQueued(s);
}

bool RecoverInFlightFile(Service& s) {
    if (!EntryExists(InFlightFile)) return true;
    for (;;) {
        int error = RenameNoReplace(InFlightFile, NameFromClock(s, "err"));
        if (error == 0) {
            SyncDirectory(".");
            return true;
        }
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
    PlaceScratchFile(ScratchFile, q.Transfer->Body());
    const std::string failure = ReplyFailure(*q.Transfer);
    q.Transfer.reset();
    // A reply of zero bytes has no "--OK--" either.
    if (ReadFirstLine(ScratchFile).find("--OK--") == std::string::npos) s.QueueStage = 3;
    if (s.QueueStage == 1) {
        ::unlink(InFlightFile);
        ReportConfirmed(s);
    }
    if (s.QueueStage == 3) {
        // One event that is never confirmed must not hold back the others.
        q.PlainFirst = q.FromFailedFile;
        RecoverInFlightFile(s);
        ReportFailed(s, failure);
    }
    ::unlink(ScratchFile);
    s.QueueStage = 0;
    q.MayHaveWork = true;
}

}  // namespace

void SendQueuedEvent(Service& s) {
    if (s.settings.FastMode != 1) return;
    QueueSender& q = s.queue;
    // A send under way goes on beside the passes and is judged when it ends,
    // also while a frame error stands; no other starts meanwhile.
    if (q.Transfer) {
        if (q.Transfer->Advance(QueueSendWaitMs)) JudgeQueuedSend(s);
        return;
    }
    if (s.session.FrameError != 0) return;
    // An idle pass lists nothing while the directory stays as it was.
    if (!q.Watch.Changed() && !q.MayHaveWork) return;
    q.MayHaveWork = true;
    // An earlier send.tmp is never overwritten: its event would be lost.
    if (!RecoverInFlightFile(s)) return;
    const std::string entry = FindQueueFile(q.PlainFirst);
    q.MayHaveWork = !entry.empty();
    if (entry.empty()) return;
    const std::string url = RebuildRequestUrl(ReadFirstLine(entry), s.settings);
    // A reply that filled the disk must not keep send.tmp from being written.
    ::unlink(ScratchFile);
    // The event is in send.tmp, on the disk, before its queue file goes.
    if (!CreateNewFile(InFlightFile, url + "\n", true)) return;
    ::unlink(entry.c_str());
    q.FromFailedFile = IsFailedQueueFile(entry);
    q.PlainFirst = false;
    q.Transfer = s.platform.http.Start(url + "&terfast=1");
    s.QueueStage = 1;
    // A server that answers at once is judged in this same pass.
    if (q.Transfer->Advance(QueueSendWaitMs)) JudgeQueuedSend(s);
}
