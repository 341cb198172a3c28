#pragma once
// A whole service in simulated time: the clock moves only when the service
// sleeps or waits on the port, the terminal delivers bytes at set moments and
// records every display frame, the server answers from a script.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/platform.h"
#include "app/cycle.h"
#include "support/temp_dir.h"
#include "terminal_frames.h"

// The status's opening while the terminal has sent nothing since the start.
inline const std::string Unheard = "nothing heard from the terminal on port 2 yet; ";

enum class Key : uint8_t { Arrival = 0x0A, Departure, WorkTypeChange, Absence, WorkType, Cancel };

// Simulated milliseconds: they pass only by Sleep, Set and the fakes'
// waits, and are the monotonic reading. The wall clock shows them moved by
// an offset that StepWall changes, as a clock set back or forth would be.
class SimClock : public Clock {
public:
    explicit SimClock(int64_t ms) : ms_(ms) {}
    ClockReading Now() override;
    int64_t MonotonicMs() override { return ms_; }
    void Sleep(int ms) override { ms_ += ms; }
    int64_t Ms() const { return ms_; }
    void Set(int64_t ms) { ms_ = ms; }
    // The wall clock set by ms (negative: back); no interval moves.
    void StepWall(int64_t ms) { wallOffset_ += ms; }
    // The same, once the monotonic clock reaches at: inside a wait of the service.
    void StepWallAt(int64_t at, int64_t ms) { laterSteps_.push_back({at, ms}); }
    int64_t WallMs() const {
        int64_t wall = ms_ + wallOffset_;
        for (const auto& [at, step] : laterSteps_)
            if (ms_ >= at) wall += step;
        return wall;
    }

private:
    int64_t ms_;
    int64_t wallOffset_ = 0;
    std::vector<std::pair<int64_t, int64_t>> laterSteps_;
};

// "2024-05-06 09:04:55" or "2024-05-06 09:04:55.250" as simulated milliseconds.
int64_t ParseTime(const std::string& text);
// "09:04:55.250" of simulated milliseconds.
std::string FormatTime(int64_t ms);

struct RecordedFrame {
    int64_t At;
    std::string Bytes;  // 0xA5 and the 32 characters
};

class FakeTerminal : public SerialPort {
public:
    explicit FakeTerminal(SimClock& clock) : clock_(clock) {}
    bool CanWrite(int ms) override;
    void SendByte(uint8_t byte) override;
    bool CanRead(int ms) override;
    std::string RecvPacket(int ms) override;
    void Flush() override { ++Flushes; }
    void Pause(int ms, int nextPollMs) override;

    // Bytes that arrive together at a moment, as one packet.
    void Deliver(int64_t at, const std::string& bytes);
    // A line that sends without pause from one moment to another: each read
    // takes a millisecond and gives a full packet, and nothing is stored.
    void Flood(int64_t from, int64_t until) {
        floodFrom_ = from;
        floodUntil_ = until;
    }

    bool Writable = true;
    // The line's output held (a wedged adapter): a byte waits OutputStallMs,
    // then the write fails as the real port's does.
    bool Stalled = false;
    int Flushes = 0;
    std::vector<RecordedFrame> Frames;
    std::string Sent;  // every byte the service sent

private:
    void Arrive();
    bool WaitForInput(int ms);
    SimClock& clock_;
    std::deque<std::pair<int64_t, std::string>> scheduled_;
    std::string waiting_;
    int idleKnown_ = -1;
    int64_t floodFrom_ = 0, floodUntil_ = 0;
    bool Flooding() const { return clock_.Ms() >= floodFrom_ && clock_.Ms() < floodUntil_; }
};

struct RecordedRequest {
    int64_t At;
    std::string Url;
};

// A reply with its status and Retry-After (seconds; 0: none).
struct FakeReply {
    long Status = 200;
    std::string Body;
    int64_t RetryAfterSeconds = 0;
};

class FakeServer : public HttpClient {
public:
    explicit FakeServer(SimClock& clock) : clock_(clock) {}
    std::unique_ptr<HttpTransfer> Start(const std::string& url) override;

    // Answers each request when it ends; the default answers nothing (an
    // unreachable server).
    std::function<std::string(const std::string& url)> Answer = [](const std::string&) { return std::string(); };
    // When set, answers instead of Answer, with a status of its own.
    std::function<FakeReply(const std::string& url)> Reply;
    int DelayMs = 0;  // how long each request takes, from its start
    std::vector<RecordedRequest> Requests;

private:
    SimClock& clock_;
};

// What the service manager and the journal would have heard, in order, with
// the simulated time of each.
struct Notice {
    int64_t At;
    std::string What;  // "READY=1", "STATUS=<text>" or "<priority>text"
};

class RecordingOperator : public Operator {
public:
    explicit RecordingOperator(SimClock& clock) : clock_(clock) {}
    void Ready() override { Heard.push_back({clock_.Ms(), "READY=1"}); }
    void Status(const std::string& text) override { Heard.push_back({clock_.Ms(), "STATUS=" + text}); }
    void Watchdog() override {
        ++Watchdogs;
        WatchdogAt.push_back(clock_.Ms());
    }
    bool Journal() const override { return JournalOn; }
    void Line(int priority, const std::string& text) override {
        Heard.push_back({clock_.Ms(), "<" + std::to_string(priority) + ">" + text});
    }
    // What was heard that starts with prefix ("STATUS=", "<4>"), in order.
    std::vector<std::string> Only(const std::string& prefix) const;

    bool JournalOn = true;
    long Watchdogs = 0;
    std::vector<int64_t> WatchdogAt;  // each ping's moment
    std::vector<Notice> Heard;

private:
    SimClock& clock_;
};

class World : public SerialConnector {
public:
    // http: a real client instead of the scripted server.
    explicit World(const std::string& start = "2024-05-06 09:04:55", HttpClient* http = nullptr);
    ~World() override;

    // terminal.cfg with these values (labels as in the default file).
    void Configure(const std::string& port, const std::string& serverUrl, const std::string& httpHost,
                   const std::string& fast);
    void ConfigureOnline() { Configure("2", "http://localhost/tarvenikplus/", "localhost", "0"); }
    void ConfigureFast() { Configure("2", "http://localhost/tarvenikplus/", "localhost", "1"); }

    // Start lines and LoadSettings, as at process start.
    void StartService();
    // Whole passes (the cycle, then the pause) until ms have passed.
    void RunFor(int64_t ms);
    void RunUntil(const std::string& time);
    void RunPasses(int passes);
    // Passes while a FAST send is under way, for a real server that answers
    // in real time; false when it has not ended within realMs.
    bool RunWhileSending(int realMs = 20000);

    void Send(const std::string& bytes) { terminal.Deliver(clock.Ms(), bytes); }
    void Press(Key key);
    void PressKeyCode(uint8_t code);
    void PresentChip(const std::string& chipId);

    // The last display frame as "line 1|line 2", sixteen characters each.
    std::string Display() const;
    static std::string Lines(const std::string& line1, const std::string& line2);
    std::string Console() const;
    std::string Now() const { return FormatTime(clock.WallMs()); }
    SessionState& State() { return service->session; }
    // A new process on the same working directory, terminal and server:
    // all state starts from zero again, then StartService.
    void Restart();
    std::vector<std::string> Urls() const;

    // The runtime directory each service is given at its start ("": none).
    std::string RuntimeDirectory;

    std::unique_ptr<SerialPort> Connect(int32_t portNumber) override;
    int32_t ConnectedPort = -1;
    int Connects = 0;
    int64_t DeviceMissingUntil = 0;  // Connect finds no device before this simulated moment

    TempDir dir;
    SimClock clock;
    FakeTerminal terminal;
    FakeServer server;
    RecordingOperator notices;
    Platform platform;
    std::FILE* console;
    std::unique_ptr<Service> service;
};
