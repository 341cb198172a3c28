#include "server/server_reply.h"

#include <unistd.h>

#include <vector>

#include "core/service.h"
#include "core/text_lines.h"

namespace {

bool StartsWith(const std::string& line, const char* prefix) { return line.rfind(prefix, 0) == 0; }

// Line ends as CR LF, "&" and the five bytes after it as one space, "#" as a
// line break and 19 spaces. Replies of 30 bytes or fewer count as no reply.
std::string Normalise(const std::string& reply) {
    std::string out;
    if (reply.size() <= 30) return out;
    out.reserve(reply.size() + reply.size() / 8);
    for (size_t i = 0; i < reply.size(); ++i) {
        char c = reply[i];
        if (c == '\n') {
            out += "\r\n";
        } else if (c == '&') {
            out += ' ';
            i += 5;  // may pass the end: the copy ends there
        } else if (c == '#') {
            out += "\r\n";
            out.append(19, ' ');
        } else {
            out += c;
        }
    }
    return out;
}

std::vector<std::string> ReadLines(const std::string& text) {
    std::vector<std::string> lines;
    TextLines reader{text};
    while (!reader.AtEnd()) lines.push_back(reader.ReadLine());
    return lines;
}

bool IsMarkerLine(const std::string& line) {
    return line.find("CELKEM:") != std::string::npos || (line.size() >= 1 && line[0] == '@' && (line.size() == 1 || line[1] != '@'));
}

std::string From(const std::string& line, const char* word, size_t count) {
    size_t at = line.find(word);
    return line.substr(at == std::string::npos ? 0 : at, count);
}

}  // namespace

std::string ComposeReplyText(const std::string& reply) {
    const std::vector<std::string> lines = ReadLines(Normalise(reply));
    bool totals = false;
    for (const std::string& line : lines)
        if (StartsWith(line, "CELKEM:")) totals = true;

    std::vector<std::string> kept;
    bool section = true;
    for (std::string line : lines) {
        if (StartsWith(line, "Celkem")) section = false;
        if (StartsWith(line, "Obdob")) line = totals ? "@@" : "@";
        if (StartsWith(line, "Datum")) line.clear();
        if (StartsWith(line, "Pracovn")) {
            size_t colon = line.find(':');
            size_t from = (colon == std::string::npos ? 0 : colon + 1) + 2;
            line = from < line.size() ? line.substr(from, 200) : "";
        }
        if (!line.empty() && (section || totals)) kept.push_back(line);
    }

    for (size_t i = 0; i < kept.size(); ++i) {
        if (!IsMarkerLine(kept[i])) continue;
        const std::string next = i + 1 < kept.size() ? kept[i + 1] : "";
        const std::string after = i + 2 < kept.size() ? kept[i + 2] : "";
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

void ShowServerReply(Service& s) {
    const std::string reply = ReadWholeFile(ReplyFile);
    s.DisplayText = ComposeReplyText(reply);
    ::unlink(ScratchFile);
    ::unlink(ReplyFile);
}
