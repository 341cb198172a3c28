#include "server/event_trails.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/errors.h"
#include "core/files.h"
#include "core/runtime_store.h"
#include "core/service.h"
#include "core/text_lines.h"
#include "report/by_hand.h"
#include "report/event_words.h"
#include "server/send_records.h"

namespace {

constexpr size_t BeganMostBytes = 300;

}  // namespace

std::string TrailPath(const std::string& runtimeDirectory, const std::string& id) {
    return runtimeDirectory + "/" + TrailsDirectory + "/" + id;
}

bool BeginTrail(const std::string& runtimeDirectory, const std::string& id, const std::string& began) {
    if (runtimeDirectory.empty() || id.empty()) return false;
    const std::string folder = runtimeDirectory + "/" + TrailsDirectory;
    struct stat at {};
    // Root writes nowhere but into a folder of the runtime directory's own.
    if (::lstat(folder.c_str(), &at) == 0 && !S_ISDIR(at.st_mode)) return false;
    try {
        WriteRuntimeFile(runtimeDirectory, TrailsDirectory, TemporaryNameBeside(id), id,
                         VisibleText(began).substr(0, BeganMostBytes) + "\n", false);
    } catch (const InOutError&) {
        // One began before (EEXIST), or the directory takes nothing.
        return false;
    }
    struct stat st {};
    if (::geteuid() != 0 || ::stat(runtimeDirectory.c_str(), &st) != 0 || st.st_uid == 0) return true;
    // The service reads and removes what root wrote for it; never through a link.
    [[maybe_unused]] const int a = ::fchownat(AT_FDCWD, folder.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW);
    [[maybe_unused]] const int b =
        ::fchownat(AT_FDCWD, TrailPath(runtimeDirectory, id).c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW);
    return true;
}

std::optional<std::string> TakeTrail(const std::string& runtimeDirectory, const std::string& id) {
    if (runtimeDirectory.empty() || id.empty()) return std::nullopt;
    const std::string path = TrailPath(runtimeDirectory, id);
    std::string content;
    try {
        content = ReadFileHead(path, 2 * BeganMostBytes);
    } catch (const InOutError&) {
        return std::nullopt;
    }
    ::unlink(path.c_str());
    return VisibleText(FirstLine(content));
}

void EndTrail(Service& s, const std::string& id, const std::string& url) {
    const std::optional<std::string> began = TakeTrail(s.RuntimeDirectory, id);
    if (!began) return;
    // The failed tries as counted here, else as an earlier process of this boot left them.
    const auto counted = s.queue.Recorded.find(id);
    long failed = counted != s.queue.Recorded.end() ? counted->second : 0;
    if (failed == 0) {
        const std::optional<SendRecord> record = ReadSendRecord(s.RuntimeDirectory, id);
        failed = record ? record->Tries : 0;
    }
    // Named by its line's label, as the lines that began its story name it.
    ReportTrailEnd(s, EventLine(EventOfQuery(url, s.labels)), failed + 1, *began);
}

void BeginRefusedTrail(Service& s, const std::string& id, const ClockReading& since) {
    BeginTrail(s.RuntimeDirectory, id, "refused since " + DateText(since) + " " + TimeText(since));
}

void BeginOutageTrail(Service& s, const std::string& id, FastSends before) {
    // The outage's first warning names the event whose send made it one.
    const bool told = before == FastSends::Failing || before == FastSends::ConfirmedAfterOutage;
    if (told || s.report.Sends != FastSends::Failing) return;
    const ClockReading now = s.platform.clock.Now();
    BeginTrail(s.RuntimeDirectory, id, "not confirmed since " + DateText(now) + " " + TimeText(now));
}
