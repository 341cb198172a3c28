/*
 * Runs an HTTP transfer to its end as one blocking call, and converts clock readings to and from a
 * count of milliseconds by way of std::tm, so that times can be compared and shifted as plain
 * numbers.
 */
#include "core/platform.h"

#include <ctime>


// Status and failure are dropped here; a caller that must tell an empty body from a failed
// transfer needs Fetch.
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

// DayOfWeek is not carried over: timegm ignores tm_wday and works from the date.
std::tm CalendarOf(const ClockReading& r) {
    std::tm t{};
    t.tm_year = r.Year - 1900;
    t.tm_mon = r.Month - 1;
    t.tm_mday = r.Day;
    t.tm_hour = r.Hour;
    t.tm_min = r.Minute;
    t.tm_sec = r.Second;
    return t;
}

ClockReading ReadingOfCalendar(const std::tm& t, uint16_t msec) {
    ClockReading r;
    r.Year = static_cast<uint16_t>(t.tm_year + 1900);
    r.Month = static_cast<uint16_t>(t.tm_mon + 1);
    r.Day = static_cast<uint16_t>(t.tm_mday);
    r.DayOfWeek = static_cast<uint16_t>(t.tm_wday + 1);
    r.Hour = static_cast<uint16_t>(t.tm_hour);
    r.Minute = static_cast<uint16_t>(t.tm_min);
    // A leap second's 60 becomes 59, which keeps Second within 0 to 59.
    r.Second = static_cast<uint16_t>(t.tm_sec > 59 ? 59 : t.tm_sec);
    r.MSec = msec;
    return r;
}

// Readings of the local clock are taken as civil times without a zone, so
// libc's UTC calendar does the arithmetic.
int64_t ReadingMilliseconds(const ClockReading& r) {
    std::tm t = CalendarOf(r);
    return static_cast<int64_t>(::timegm(&t)) * 1000 + r.MSec;
}

ClockReading ReadingOfMilliseconds(int64_t ms) {
    // Rounds down, also below zero, so that MSec stays within 0 to 999: -1 gives second -1 and 999
    // ms, where plain division would give 0 and -1.
    const int64_t seconds = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    const std::time_t whole = static_cast<std::time_t>(seconds);
    std::tm t{};
    ::gmtime_r(&whole, &t);
    return ReadingOfCalendar(t, static_cast<uint16_t>(ms - seconds * 1000));
}
