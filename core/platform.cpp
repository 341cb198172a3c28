#include "core/platform.h"

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The civil date of days since 1970-01-01 (the inverse of DaysFromCivil).
void CivilFromDays(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = yoe + era * 400 + (m <= 2);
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

ClockReading ReadingOfMilliseconds(int64_t ms) {
    const int64_t day = 86400000;
    const int64_t days = (ms >= 0 ? ms : ms - day + 1) / day;
    const int64_t of = ms - days * day;
    int64_t y = 0, m = 0, d = 0;
    CivilFromDays(days, y, m, d);
    ClockReading r;
    r.Year = static_cast<uint16_t>(y);
    r.Month = static_cast<uint16_t>(m);
    r.Day = static_cast<uint16_t>(d);
    r.DayOfWeek = static_cast<uint16_t>((days % 7 + 11) % 7 + 1);  // 1970-01-01 was a Thursday
    r.Hour = static_cast<uint16_t>(of / 3600000);
    r.Minute = static_cast<uint16_t>(of / 60000 % 60);
    r.Second = static_cast<uint16_t>(of / 1000 % 60);
    r.MSec = static_cast<uint16_t>(of % 1000);
    return r;
}
