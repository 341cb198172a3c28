/*
 * Drives a started transfer to its end for a blocking GET, and counts days to turn clock readings
 * into milliseconds.
 */
#include "core/platform.h"

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
    // The year starts in March, so a leap day comes last: January 1970 is month index 10 of 1969.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 1970-01-01 has era 4, yoe 369, doy 306 and doe 135080, which gives 0.
    return era * 146097 + doe - 719468;
}

}  // namespace

std::string HttpClient::Get(const std::string& url) { return Fetch(url).Body; }

HttpResult HttpClient::Fetch(const std::string& url, const std::function<void()>& waiting) {
    std::unique_ptr<HttpTransfer> transfer = Start(url);
    while (!transfer->Advance(1000))
        if (waiting) waiting();
    return {transfer->Body(), transfer->Status(), transfer->Failure()};
}

Operator& NoOperator() {
    static Operator none;
    return none;
}

int64_t ReadingMilliseconds(const ClockReading& r) {
    const int64_t days = DaysFromCivil(r.Year, r.Month, r.Day);
    return ((days * 24 + r.Hour) * 60 + r.Minute) * 60000 + r.Second * 1000 + r.MSec;
}
