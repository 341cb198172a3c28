#pragma once
// The seams to the outside world: the serial port, the HTTP client, the clock
// (wall, monotonic) and the sleep, and what the operator hears. The executable wires the real
// ones; tests put fakes here.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

// One read of the line takes at most this much, so a flood cannot grow memory.
inline constexpr size_t MaxPacketBytes = 4096;
// Output to the terminal that has not gone within this long is a port
// error: a byte or a whole display frame, and the whole drain of what was
// written, however many bytes go meanwhile.
inline constexpr int OutputStallMs = 10000;

// The terminal's serial line, with the operations the service uses of it.
// Every failing operation raises CommunicationError, also output that the
// line has not taken within OutputStallMs; a stop ends any of its waits at
// once (StopRequested: each waits in the one wait, core/wait.h).
class SerialPort {
public:
    virtual ~SerialPort() = default;
    // True when the device accepts output within ms.
    virtual bool CanWrite(int ms) = 0;
    virtual void SendByte(uint8_t byte) = 0;
    // The bytes in order, all handed to the device within OutputStallMs
    // for the whole of them: a line that takes a byte every few seconds
    // ends the frame as a port error, never holds a pass for minutes.
    virtual void SendFrame(const std::string& bytes) {
        for (char c : bytes) SendByte(static_cast<uint8_t>(c));
    }
    // True when at least one byte waits or arrives within ms; consumes nothing.
    virtual bool CanRead(int ms) = 0;
    // The bytes that wait (at least one, at most MaxPacketBytes), in the
    // order received; the rest waits for the next call.
    virtual std::string RecvPacket(int ms) = 0;
    // Returns when all output written so far has been transmitted, within
    // OutputStallMs of the call in all.
    virtual void Flush() = 0;
    // The pause after a pass, as one wait on the port that also covers the
    // next pass's first CanRead(nextPollMs): when nothing arrives within
    // ms + nextPollMs, that CanRead answers false at once; when input comes
    // earlier, the rest of ms is slept and the pass finds it.
    virtual void Pause(int ms, int nextPollMs) = 0;
    // The same pause, also watching besideFd (the directory watch of an idle
    // FAST queue) without ending early for it: false only when besideFd was
    // watched all the while and nothing came on it, so that its owner need
    // not read it. A port that cannot tell says true.
    virtual bool PauseWatching(int ms, int nextPollMs, int besideFd) {
        (void)besideFd;
        Pause(ms, nextPollMs);
        return true;
    }
};

// Opens the port of a port number (1 is the first serial device).
class SerialConnector {
public:
    virtual ~SerialConnector() = default;
    virtual std::unique_ptr<SerialPort> Connect(int32_t portNumber) = 0;
    // The device of a port number, as the operator is told it.
    virtual std::string DeviceName(int32_t portNumber) const { return "port " + std::to_string(portNumber); }
};

// A reply body is kept up to this size; the transfer ends there. A summary
// or a confirmation takes a few KiB; a megabyte keeps any real page whole.
inline constexpr size_t MaxReplyBytes = 1 << 20;

// One GET under way. What has arrived of the body is the reply, also when
// the transfer ends in an error part-way; nothing came from a server that
// could not be reached.
class HttpTransfer {
public:
    virtual ~HttpTransfer() = default;
    // Moves the request on for at most ms; true once it has ended. A stop
    // ends the wait at once (StopRequested: the one wait, core/wait.h).
    virtual bool Advance(int ms) = 0;
    // The body so far, at most MaxReplyBytes, whatever the status.
    virtual const std::string& Body() const = 0;
    // Once ended: the HTTP status of the reply, 0 when none came.
    virtual long Status() const { return 0; }
    // Once ended: why the transfer failed in the client's words, "" when it did not.
    virtual std::string Failure() const { return ""; }
    // Once ended: the reply's Retry-After in seconds (a date made seconds
    // from now), 0 when it had none.
    virtual int64_t RetryAfterSeconds() const { return 0; }
};

// An ended GET as the caller sees it.
struct HttpResult {
    std::string Body;
    long Status = 0;
    std::string Failure;
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    // Starts one GET that runs beside the passes.
    virtual std::unique_ptr<HttpTransfer> Start(const std::string& url) = 0;
    // One blocking GET: the body when the transfer has ended.
    std::string Get(const std::string& url);
    // The same, with waiting called about once a second while no reply has ended.
    HttpResult Fetch(const std::string& url, const std::function<void()>& waiting = nullptr);
};

// One reading of the local clock. DayOfWeek: 1 Sunday .. 7 Saturday.
struct ClockReading {
    uint16_t Year = 0, Month = 0, Day = 0, DayOfWeek = 0;
    uint16_t Hour = 0, Minute = 0, Second = 0, MSec = 0;
};

// Now() is for what is shown or named (the display, the idle clock's
// minute, dates, log lines, queue file names, the times the operator
// reads); every interval and every deadline, the dialogue's too (a wait
// "until second s+3" is one monotonic point, computed when it starts), the
// HTTP client's limits and an outage's length, is on MonotonicMs(), which
// neither a setting of the clock nor a change of the local offset moves.
class Clock {
public:
    virtual ~Clock() = default;
    virtual ClockReading Now() = 0;
    // Milliseconds from an arbitrary origin; only differences count.
    virtual int64_t MonotonicMs() = 0;
    // The real clock's sleep ends early on a stop (the one wait, core/wait.h).
    virtual void Sleep(int ms) = 0;
};

// What the service manager and the journal hear of the service. Every call
// is cheap and does nothing when no one listens: the base class is the
// operator of a service that a person runs by hand.
class Operator {
public:
    virtual ~Operator() = default;
    // Start-up is done; the passes begin.
    virtual void Ready() {}
    // The one status line; called only when its text changes.
    virtual void Status(const std::string&) {}
    // The service is alive; called from every pass and while a reply is
    // awaited, so it must cost nothing when there is no watchdog.
    virtual void Watchdog() {}
    // Whether Line reaches the journal; no line is composed otherwise, but
    // for those that name an event the server did not get: a person who
    // runs the service by hand reads them on standard error.
    virtual bool Journal() const { return false; }
    // One journal line of a priority (3 error, 4 warning, 5 notice, 6 info).
    virtual void Line(int, const std::string&) {}
};

// The operator of a service run by hand.
Operator& NoOperator();

struct Platform {
    SerialConnector& serial;
    HttpClient& http;
    Clock& clock;
    Operator& notify = NoOperator();
};

// Milliseconds since 1970-01-01 of a reading taken as if it were UTC: for
// naming and showing, never for an interval (the wall clock is set back and
// forth).
// A reading's calendar fields as libc has them, and back (a leap second
// reads as :59, which a reading cannot hold).
std::tm CalendarOf(const ClockReading& r);
ClockReading ReadingOfCalendar(const std::tm& t, uint16_t msec = 0);
int64_t ReadingMilliseconds(const ClockReading& r);
// The reading of such milliseconds (its inverse), for a time kept as a number.
ClockReading ReadingOfMilliseconds(int64_t ms);
