/*
 * Builds the request address that records one event and writes the event's line to standard
 * output. BuildEventQuery picks the clock reading and EventQuery joins the fields to the server's
 * address, percent-encoding the chip, card and absence date texts.
 */
#include "server/event_query.h"

#include <curl/curl.h>

#include "core/service.h"
#include "core/text_lines.h"
#include "report/event_words.h"

std::string EncodeQueryValue(const std::string& value) {
    // The explicit length lets a zero byte inside the value be encoded instead of ending it. The
    // result belongs to libcurl and is copied before curl_free.
    char* escaped = curl_easy_escape(nullptr, value.data(), static_cast<int>(value.size()));
    if (escaped == nullptr) throw std::bad_alloc();
    std::string result = escaped;
    curl_free(escaped);
    return result;
}

std::string HttpHostParameter(const Settings& settings) {
    if (settings.HttpHost.empty() || settings.HttpHost == DefaultHttpHost) return "";
    return "&httphost=" + settings.HttpHost;
}

std::string EventQuery(const Settings& settings, const SessionState& st, const ClockReading& at) {
    std::string q = settings.ServerUrl + "zapiszterm.php";
    q += "?karta=" + EncodeQueryValue(st.ChipId);
    q += "&ibutton=" + EncodeQueryValue(st.CardText);
    if (settings.FastMode == 1) {
        // Time and date of one single reading, so they name the same instant.
        q += "&termcas=" + TwoDigits(at.Hour) + ":" + TwoDigits(at.Minute) + ":" + TwoDigits(at.Second);
        q += "&termdatum=" + TwoDigits(at.Year) + "-" + TwoDigits(at.Month) + "-" + TwoDigits(at.Day);
    }
    q += "&typ=" + std::to_string(st.EventKind);
    // Codes above 20 go out as -1: 20 stays 20, 21 becomes -1.
    q += "&kod=" + std::to_string(st.EventCode <= 20 ? st.EventCode : -1);
    q += "&typpr=" + std::to_string(st.WorkType);
    if (st.EventKind == 4 || st.EventKind == 5) q += "&datumod=" + EncodeQueryValue(st.AbsenceDate);
    // This must stay last: RebuildRequestUrl cuts a stored line at "&httphost" and appends the
    // current setting, so a field after it would be lost.
    q += HttpHostParameter(settings);
    return q;
}

std::string BuildEventQuery(Service& s) {
    // The blank reading of online mode is never used, as EventQuery reads the time in FAST mode
    // only.
    return EventQuery(s.settings, s.session, s.settings.FastMode == 1 ? s.platform.clock.Now() : ClockReading{});
}

void LogEvent(Service& s) {
    SessionState& st = s.session;
    ReadClock(st, s.platform.clock);
    // One line whatever the chip holds: a chip cannot forge a journal line.
    WriteConsoleLine(s, "Cas: " + TimeText(st.Now) + "  Cip: " + VisibleText(st.CardText));
}
