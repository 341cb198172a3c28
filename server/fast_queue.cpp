#include "server/fast_queue.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/errors.h"
#include "core/service.h"
#include "core/text_lines.h"
#include "server/event_query.h"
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

std::string FindQueueFile() {
    DIR* dir = ::opendir(".");
    if (dir == nullptr) RaiseFileError(".", errno);
    std::string failed, plain;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (!EndsWith(name, ".dat") || !IsRegularFile(*entry)) continue;
        if (name.size() >= 7 && name.compare(0, 3, "err") == 0) {
            failed = name;
            break;
        }
        if (plain.empty()) plain = name;
    }
    ::closedir(dir);
    return failed.empty() ? plain : failed;
}

namespace {

// Renames without replacing an existing file; EEXIST when the name is taken.
int RenameNoReplace(const char* from, const char* to) {
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // File systems without the flag: a hard link cannot replace either.
    if (::link(from, to) != 0) return errno;
    ::unlink(from);
    return 0;
}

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
    while (!CreateNewFile(NameFromClock(s, ""), query + "\n")) s.platform.clock.Sleep(1);
}

bool RecoverInFlightFile(Service& s) {
    if (!EntryExists(InFlightFile)) return true;
    for (;;) {
        int error = RenameNoReplace(InFlightFile, NameFromClock(s, "err").c_str());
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

void SendQueuedEvent(Service& s) {
    if (s.settings.FastMode != 1 || s.session.FrameError != 0) return;
    // An idle pass lists nothing while the directory stays as it was.
    if (!s.QueueWatch.Changed() && !s.QueueMayHaveWork) return;
    s.QueueMayHaveWork = true;
    // An earlier send.tmp is never overwritten: its event would be lost.
    if (!RecoverInFlightFile(s)) return;
    if (s.QueueStage == 0) {
        const std::string entry = FindQueueFile();
        s.QueueMayHaveWork = !entry.empty();
        if (entry.empty()) return;
        const std::string url = RebuildRequestUrl(FirstLine(ReadWholeFile(entry)), s.settings);
        // The event is in send.tmp before its queue file goes.
        if (!CreateNewFile(InFlightFile, url + "\n")) return;
        ::unlink(entry.c_str());
        ::unlink(ScratchFile);
        WriteWholeFile(ScratchFile, s.platform.http.Get(url + "&terfast=1"));
        s.QueueStage = 1;
    }
    if (s.QueueStage == 1) {
        const std::string reply = ReadWholeFile(ScratchFile);
        if (reply.empty() || FirstLine(reply).find("--OK--") == std::string::npos) s.QueueStage = 3;
    }
    if (s.QueueStage == 1) ::unlink(InFlightFile);
    if (s.QueueStage == 3) RecoverInFlightFile(s);
    ::unlink(ScratchFile);
    s.QueueStage = 0;
}
