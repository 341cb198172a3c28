/*
 * Turns a query line into the words and the label that name its event, and makes and recognises
 * the identities of queued and held events. EventOfQuery takes the line apart with QueryParameter,
 * lets EventKindText word the numbers and EventId digest the parameters, and EventLine then joins
 * the result into one printable line. HeldEventLine runs that whole path for a held event. Nothing
 * is kept between calls: each result depends on the arguments alone, so one line with the same
 * labels, reading and kind gives the same words again.
 */
#include "report/event_words.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>

#include "core/absence_labels.h"
#include "core/service.h"
#include "core/text_lines.h"

std::string EventId(const std::string& queryLine) {
    const size_t q = queryLine.find('?');
    const size_t from = q == std::string::npos ? 0 : q + 1;
    // FNV-1a, 64 bits: stable across builds and machines, which a
    // std::hash is not promised to be.
    uint64_t h = 14695981039346656037ull;
    // Stops at the first line end, so a line read with its newline gets the same label as one
    // without. With no "?" the digest covers the line from its start.
    for (size_t i = from; i < queryLine.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(queryLine[i]);
        if (c == '\n' || c == '\r') break;
        h ^= c;
        h *= 1099511628211ull;
    }
    // Sixteen hex digits and the closing NUL. The zero padding keeps the width fixed, so the cut
    // below yields ten digits even for a small hash.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return std::string(text, 10);
}

namespace {

bool AllHex(const std::string& text) {
    // True for an empty text as well, so callers check the length first.
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

}  // namespace

std::string QueueId(uint64_t inode, int64_t modifiedSeconds, int64_t modifiedNanoseconds) {
    uint64_t h = 14695981039346656037ull;
    // Each number goes in byte by byte, the low byte first, by shifts and not from memory, so the
    // byte order of the machine does not change the identity.
    for (const uint64_t part : {inode, static_cast<uint64_t>(modifiedSeconds), static_cast<uint64_t>(modifiedNanoseconds)})
        for (int shift = 0; shift < 64; shift += 8) {
            h ^= (part >> shift) & 0xff;
            h *= 1099511628211ull;
        }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return std::string(text, 12);
}

std::string HeldEventId(uint64_t number) { return "h" + std::to_string(number); }

bool IsQueueId(const std::string& text) {
    if (text.size() == 12) return AllHex(text);
    return text.size() >= 2 && text.size() <= 21 && text[0] == 'h' &&
           std::all_of(text.begin() + 1, text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

bool IsEventLabel(const std::string& text) { return text.size() == 10 && AllHex(text); }

std::string TimeText(const ClockReading& r) {
    return TwoDigits(r.Hour) + ":" + TwoDigits(r.Minute) + ":" + TwoDigits(r.Second);
}

std::string DateText(const ClockReading& r) {
    return std::to_string(r.Year) + "-" + TwoDigits(r.Month) + "-" + TwoDigits(r.Day);
}

// A code of -1 means none was entered. Arrival, departure and kind -1 also leave out code 0, while
// the absences and an unknown kind print it: kind 1 with code 0 and work 3 gives "arrival, work
// type 3", kind 4 with code 0 gives "all-day absence, code 0".
std::string EventKindText(int32_t kind, int32_t code, int32_t work, const std::string& absenceDate,
                          const AbsenceLabels& labels) {
    auto codeText = [&] {
        std::string text = ", code " + std::to_string(code);
        // The range check guards the index into Entry; a code outside 1 to 20 is printed as its
        // bare number.
        if (labels.LabelsLoaded == 1 && code >= 1 && code <= 20)
            text += " (" + VisibleText(labels.Entry[static_cast<size_t>(code)]) + ")";
        return text;
    };
    std::string text;
    switch (kind) {
        case 1: text = "arrival" + (code > 0 ? codeText() : ""); break;
        case 2: text = "departure" + (code > 0 ? codeText() : ""); break;
        case 3: text = "work-type change to " + std::to_string(work); break;
        case 4: text = "all-day absence" + (code >= 0 ? codeText() : ""); break;
        case 5: text = "absence from " + VisibleText(absenceDate) + (code >= 0 ? codeText() : ""); break;
        case -1: text = code > 0 ? "interruption" + codeText() : "no kind chosen"; break;
        // No key gives it: a line written by hand or by another program.
        default: text = "unknown kind " + std::to_string(kind) + (code >= 0 ? codeText() : ""); break;
    }
    // Kind 3 has named its work type already, and kinds from 4 up never show one.
    if (kind != 3 && kind < 4 && work != -1) text += ", work type " + std::to_string(work);
    return text;
}

std::string EventKindText(const Service& s) {
    const SessionState& st = s.session;
    return EventKindText(st.EventKind, st.EventCode, st.WorkType, st.AbsenceDate, s.labels);
}

std::string ChipText(const std::string& cardText, const std::string& chipId) {
    return "chip " + VisibleText(cardText) + " (karta " + VisibleText(chipId) + ")";
}

std::string EventLine(const EventNames& event) {
    // The service's own words are visible text already (a label's bytes
    // escaped); a kind read from a held copy may hold any byte.
    const bool visible =
        std::all_of(event.Kind.begin(), event.Kind.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
    return VisibleText(event.Date) + " " + VisibleText(event.Time) + " " +
           (visible ? event.Kind : VisibleText(event.Kind)) + ", " + ChipText(event.CardText, event.ChipId) + ", id " +
           event.Id;
}

std::string QueryParameter(const std::string& line, const std::string& name) {
    const size_t question = line.find('?');
    size_t at = question == std::string::npos ? 0 : question + 1;
    while (at <= line.size()) {
        size_t end = line.find('&', at);
        if (end == std::string::npos) end = line.size();
        const std::string pair = line.substr(at, end - at);
        // The "=" must follow the name directly, so "typ" does not match "typpr=3". The first
        // matching pair wins.
        if (pair.size() > name.size() && pair.compare(0, name.size(), name) == 0 && pair[name.size()] == '=') {
            std::string value;
            for (size_t i = name.size() + 1; i < pair.size(); ++i) {
                auto hex = [](char c) {
                    return std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                           : (c >= 'A' && c <= 'F')                   ? c - 'A' + 10
                           : (c >= 'a' && c <= 'f')                   ? c - 'a' + 10
                                                                      : -1;
                };
                // "%20" becomes 2 * 16 + 0 = 32, a space. A "%" without two hex digits after it is
                // kept as it stands, and so is a "+".
                if (pair[i] == '%' && i + 2 < pair.size() && hex(pair[i + 1]) >= 0 && hex(pair[i + 2]) >= 0) {
                    value += static_cast<char>(hex(pair[i + 1]) * 16 + hex(pair[i + 2]));
                    i += 2;
                } else {
                    value += pair[i];
                }
            }
            return value;
        }
        at = end + 1;
    }
    return "";
}

EventNames EventOfQuery(const std::string& line, const AbsenceLabels& labels, const ClockReading& logged,
                        const std::string& kind) {
    // A number the query does not hold is "not entered", as the service sends it.
    auto number = [&](const char* name) {
        const std::string text = QueryParameter(line, name);
        int32_t value = -1;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        // The whole text must be a number in range: "", "5x" and an overflow all give -1.
        return error == std::errc() && end == text.data() + text.size() ? value : -1;
    };
    EventNames event;
    event.Date = QueryParameter(line, "termdatum");
    event.Time = QueryParameter(line, "termcas");
    std::string identified = line;
    // The log's reading is used only when both parameters are empty, so a logged time is never
    // paired with a date from the line.
    if (event.Date.empty() && event.Time.empty() && logged.Year != 0) {
        event.Date = DateText(logged);
        event.Time = TimeText(logged);
        // The label depends on the order of the bytes, so changing the order of these two
        // parameters would change the id of every event completed here.
        identified += "&termcas=" + event.Time + "&termdatum=" + event.Date;
    }
    // The placeholders are words only: identified was settled before them, so they do not enter
    // the id.
    if (event.Date.empty()) event.Date = "(no date)";
    if (event.Time.empty()) event.Time = "(no time)";
    event.Kind = !kind.empty() ? kind
                               : EventKindText(number("typ"), number("kod"), number("typpr"),
                                               QueryParameter(line, "datumod"), labels);
    event.CardText = QueryParameter(line, "ibutton");
    event.ChipId = QueryParameter(line, "karta");
    event.Id = EventId(identified);
    return event;
}

std::string HeldEventLine(const Service& s, const HeldEvent& e) {
    return EventLine(EventOfQuery(e.Line, s.labels, {}, e.Kind));
}
