#include "server/unsendable.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "core/errors.h"
#include "core/files.h"
#include "core/operator_lines.h"
#include "core/service.h"
#include "core/text_lines.h"
#include "report/event_words.h"
#include "server/queue_by_hand.h"
#include "server/queue_files.h"
#include "server/queue_order.h"
#include "server/send_records.h"

std::string WhyUnsendable(const std::string& line) {
    // A line without "?" is sent as the query as it is (a foreign file's).
    const size_t question = line.find('?') == std::string::npos ? 0 : line.find('?');
    std::string query = line.substr(question);
    if (const size_t host = query.find("&httphost"); host != std::string::npos) query.resize(host);
    const auto at = [&](size_t i) { return " at byte " + std::to_string(question + i + 1); };
    for (size_t i = 0; i < query.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(query[i]);
        // libcurl refuses a space and control bytes; a "#" would end the
        // request there, and the server would confirm what it got.
        if (c == ' ') return "it holds a space" + at(i);
        if (c == '#') return "it holds a \"#\"" + at(i) + ", where the request would end";
        if (c < 0x20 || c == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02x", c);
            return std::string("it holds the control byte ") + hex + at(i);
        }
    }
    if (query.size() > QueryMostBytes)
        return "its query is " + std::to_string(query.size()) + " bytes long, past the " +
               std::to_string(QueryMostBytes) + " a request carries";
    return "";
}

namespace {

// Names in hold/ of one identity tried at most.
constexpr int HoldNamesMost = 100;

// Moves path into hold/ (made when missing, never through a link) under
// its identity, never replacing a file, synced: 0 with to set, or the errno.
int MoveIntoHold(const std::string& path, const std::string& id, std::string& to) {
    if (::mkdir(HoldDirectory, 0750) != 0 && errno != EEXIST) return errno;
    struct stat st {};
    if (::lstat(HoldDirectory, &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    for (int n = 1; n <= HoldNamesMost; ++n) {
        to = std::string(HoldDirectory) + "/" + (id.empty() ? "entry" : id) + (n == 1 ? "" : "-" + std::to_string(n)) + ".dat";
        const int error = RenameNoReplace(path, to);
        if (error == EEXIST) continue;
        if (error != 0) return error;
        // Its new name first: a power cut in between leaves it twice, never lost.
        try {
            SyncDirectory(HoldDirectory);
            SyncDirectory(".");
        } catch (const InOutError&) {
        }
        return 0;
    }
    return EEXIST;
}

std::string Named(const std::string& words, const std::string& id, const std::string& why) {
    return "FAST: " + words + " (queue id " + id + ") cannot be sent whole: " + why;
}

}  // namespace

bool SetAsideIfUnsendable(Service& s, const std::string& entry, const std::string& path, const std::string& id,
                          const std::string& line) {
    const std::string why = WhyUnsendable(line);
    if (why.empty()) return false;
    QueueSender& q = s.queue;
    UnlistEntry(q.Listing, entry);
    const std::string words = EventLine(EventOfQuery(line, s.labels));
    // It is tried no more: no rhythm, no record of tries.
    q.Rhythm.Events.erase(id);
    ForgetSendRecord(s, id);
    std::string to;
    const int error = MoveIntoHold(path, id, to);
    if (error == 0) {
        ++s.report.HeldAside;
        Tell(s, Warning, Named(words, id, why) + "; set aside as " + to + ", never sent");
        return true;
    }
    std::string stays = path;
    if (path == InFlightFile) {
        // send.tmp must not hold up the takes of the others.
        if (const std::string aside = SetInFlightFileAside(s); !aside.empty()) {
            q.Listing.Made.insert(aside);
            stays = aside;
        }
    }
    q.PassedOver.insert(stays);
    Tell(s, Warning, Named(words, id, why) + "; it stays as " + VisibleText(stays) + " (" + VisibleText(HoldDirectory) +
                         "/: " + std::strerror(error) + "), never sent, passed over until the next start");
    return true;
}

void MarkUnsendableHeldEvent(Service& s, HeldEvent& e) {
    if (e.Unsendable) return;
    const std::string why = WhyUnsendable(e.Line);
    if (why.empty()) return;
    e.Unsendable = true;
    Tell(s, Warning, Named(EventLine(EventOfQuery(e.Line, s.labels, {}, e.Kind)), HeldEventId(e.Number), why) +
                         "; held in memory unsent, set aside in " + HoldDirectory + "/ once the disk takes it");
}
