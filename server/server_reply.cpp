#include "server/server_reply.h"

#include <unistd.h>

#include "core/service.h"
#include "core/files.h"
#include "report/disk.h"

namespace {

bool StartsWith(const std::string& line, const char* prefix) { return line.rfind(prefix, 0) == 0; }

// The lines of the normalised reply, one at a time, without building it:
// line ends as CR LF, "&" and the five bytes after it as one space, "#" as a
// line break and 19 spaces; a CR is never part of a line. Replies of 30
// bytes or fewer count as no reply.
class NormalisedLines {
public:
    explicit NormalisedLines(const std::string& reply) : reply_(reply), end_(reply.size() <= 30 ? 0 : reply.size()) {}

    bool AtEnd() const { return position_ >= end_ && spaces_ == 0; }

    std::string ReadLine() {
        std::string line(spaces_, ' ');
        spaces_ = 0;
        while (position_ < end_) {
            const char c = reply_[position_++];
            if (c == '\n') break;
            if (c == '#') {
                spaces_ = 19;
                break;
            }
            if (c == '&') {
                line += ' ';
                position_ += 5;  // may pass the end: the copy ends there
            } else if (c != '\r') {
                line += c;
            }
        }
        return line;
    }

private:
    const std::string& reply_;
    size_t end_;
    size_t position_ = 0;
    size_t spaces_ = 0;  // the leading spaces of the line after a "#"
};

bool IsMarkerLine(const std::string& line) {
    return line.find("CELKEM:") != std::string::npos || (line.size() >= 1 && line[0] == '@' && (line.size() == 1 || line[1] != '@'));
}

std::string From(const std::string& line, const char* word, size_t count) {
    size_t at = line.find(word);
    return line.substr(at == std::string::npos ? 0 : at, count);
}

}  // namespace

std::string ComposeReplyText(const std::string& reply) {
    bool totals = false;
    for (NormalisedLines lines(reply); !lines.AtEnd() && !totals;)
        totals = StartsWith(lines.ReadLine(), "CELKEM:");

    // The retained lines in order; only the marker line and the two after it are held.
    NormalisedLines lines(reply);
    bool section = true;
    auto nextKept = [&](std::string& kept) {
        while (!lines.AtEnd()) {
            std::string line = lines.ReadLine();
            if (StartsWith(line, "Celkem")) section = false;
            if (StartsWith(line, "Obdob")) line = totals ? "@@" : "@";
            if (StartsWith(line, "Datum")) line.clear();
            if (StartsWith(line, "Pracovn")) {
                size_t colon = line.find(':');
                size_t from = (colon == std::string::npos ? 0 : colon + 1) + 2;
                line = from < line.size() ? line.substr(from, 200) : "";
            }
            if (!line.empty() && (section || totals)) {
                kept = std::move(line);
                return true;
            }
        }
        kept.clear();
        return false;
    };

    std::string line, next, after;
    while (nextKept(line)) {
        if (!IsMarkerLine(line)) continue;
        if (nextKept(next)) nextKept(after);
        std::string fund = From(next, "Fond:", 13);
        // A first space at position 9 or later ends the figure.
        if (size_t space = fund.find(' '); space != std::string::npos && space + 1 >= 9) fund.resize(space + 1);
        std::string balance = From(after, "Rozdil+", 200);
        size_t colon = balance.find(':');
        balance = colon == std::string::npos ? balance.substr(0, 7) : balance.substr(colon + 1, 7);
        return fund + "\\Balanc:" + balance;
    }
    return TransferErrorText;
}

void ShowServerReply(Service& s, const std::string* unsaved) {
    s.DisplayText = ComposeReplyText(unsaved != nullptr ? *unsaved : ReadFileHead(ReplyFile, MaxReplyBytes));
    ::unlink(ScratchFile);
    ::unlink(ReplyFile);
}

bool CopyReply(Service& s, const char* path, const std::string& body) {
    std::string refusal;
    const bool saved = PlaceScratchFile(path, body, &refusal);
    // An empty copy needs no room: it says nothing of the disk.
    if (!saved) ReportDiskRefusal(s, refusal);
    else if (!body.empty()) ReportDiskTakesFiles(s);
    return saved;
}
