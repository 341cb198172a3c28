/*
 * Runs a service against scripted fakes that share one SimClock. Each pass calls the service, and
 * its waits on the port or on a transfer jump that clock to the next scheduled byte, flood or
 * reply, or to the end of the wait. Display frames, requests and notices are recorded with their
 * moment. StartService comes before the first pass; bytes given through Send are then picked up by
 * the passes that follow, and Display, Urls and Console read the outcome.
 */
#include "support/world.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "core/errors.h"

namespace {

// A port handed to the service that forwards to the world's terminal.
class PortView : public SerialPort {
public:
    // The service owns and may drop this view; the terminal stays in the World, so its frames and
    // undelivered bytes outlive a reconnect.
    explicit PortView(FakeTerminal& t) : t_(t) {}
    bool CanWrite(int ms) override { return t_.CanWrite(ms); }
    void SendByte(uint8_t b) override { t_.SendByte(b); }
    bool CanRead(int ms) override { return t_.CanRead(ms); }
    std::string RecvPacket(int ms) override { return t_.RecvPacket(ms); }
    void Flush() override { t_.Flush(); }
    void Pause(int ms, int nextPollMs) override { t_.Pause(ms, nextPollMs); }

private:
    FakeTerminal& t_;
};

}  // namespace

ClockReading SimClock::Now() { return ReadingOfMilliseconds(WallMs()); }

int64_t ParseTime(const std::string& text) {
    ClockReading r;
    int y, mo, d, h, mi, s, ms = 0;
    // Six fields are required and the fraction is optional. It is read as a plain integer: .250
    // gives 250 ms, .25 gives 25.
    if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d.%d", &y, &mo, &d, &h, &mi, &s, &ms) < 6)
        throw std::invalid_argument("time: " + text);
    r.Year = static_cast<uint16_t>(y);
    r.Month = static_cast<uint16_t>(mo);
    r.Day = static_cast<uint16_t>(d);
    r.Hour = static_cast<uint16_t>(h);
    r.Minute = static_cast<uint16_t>(mi);
    r.Second = static_cast<uint16_t>(s);
    r.MSec = static_cast<uint16_t>(ms);
    return ReadingMilliseconds(r);
}

std::string FormatTime(int64_t ms) {
    SimClock c(ms);
    ClockReading r = c.Now();
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", r.Hour, r.Minute, r.Second, r.MSec);
    return text;
}

bool FakeTerminal::CanWrite(int ms) {
    if (!Writable) clock_.Sleep(ms);
    return Writable;
}

void FakeTerminal::SendByte(uint8_t byte) {
    if (Stalled) {
        clock_.Sleep(OutputStallMs);
        throw CommunicationError(ETIMEDOUT, "SynaSer error: " + std::to_string(ETIMEDOUT));
    }
    // The service sends nothing but 33-byte display frames.
    Sent.push_back(static_cast<char>(byte));
    // The frame's moment is that of its last byte. A stalled byte throws before it reaches Sent,
    // so it does not shift the 33-byte grouping.
    if (Sent.size() % 33 == 0) Frames.push_back({clock_.Ms(), Sent.substr(Sent.size() - 33)});
}

void FakeTerminal::Deliver(int64_t at, const std::string& bytes) {
    if (bytes.empty()) return;  // a line carries no empty packets
    // Bytes of this very instant count as seen by the wait that just ended.
    if (at <= clock_.Ms()) idleKnown_ = -1;
    // Goes in after entries of the same moment, which keeps delivery order. The queue must stay
    // sorted, because Arrive and WaitForInput look only at its front.
    auto it = scheduled_.begin();
    while (it != scheduled_.end() && it->first <= at) ++it;
    scheduled_.insert(it, {at, bytes});
}

void FakeTerminal::Arrive() {
    while (!scheduled_.empty() && scheduled_.front().first <= clock_.Ms()) {
        waiting_ += scheduled_.front().second;
        scheduled_.pop_front();
    }
}

bool FakeTerminal::WaitForInput(int ms) {
    Arrive();
    if (!waiting_.empty() || Flooding()) return true;
    if (clock_.Ms() < floodFrom_ && floodFrom_ <= clock_.Ms() + ms) {
        clock_.Set(floodFrom_);
        return true;
    }
    const int64_t until = clock_.Ms() + ms;
    if (!scheduled_.empty() && scheduled_.front().first <= until) {
        // Stops at the arrival instead of using up the wait: at 1000 with ms 500, bytes due at
        // 1200 leave the clock at 1200; with nothing due it ends at 1500.
        clock_.Set(scheduled_.front().first);
        Arrive();
        return true;
    }
    clock_.Set(until);
    return false;
}

bool FakeTerminal::CanRead(int ms) {
    // Pause has already spent this poll's time and found nothing, so the answer costs no time
    // again. It serves one poll, and only one no longer than the wait Pause covered.
    const bool answered = idleKnown_ >= 0 && ms <= idleKnown_;
    idleKnown_ = -1;
    if (answered) return false;
    return WaitForInput(ms);
}

// Looks ahead over the pause and the poll after it in one wait. For Pause(100, 50) from 0: an idle
// line ends at 150 and the next CanRead(50) is answered at once; bytes at 30 still end the pause
// at 100; bytes at 120 leave the clock at 120.
void FakeTerminal::Pause(int ms, int nextPollMs) {
    idleKnown_ = -1;
    const int64_t end = clock_.Ms() + ms;
    if (!WaitForInput(ms + nextPollMs)) {
        idleKnown_ = nextPollMs;
        return;
    }
    if (clock_.Ms() < end) clock_.Set(end);
}

std::string FakeTerminal::RecvPacket(int ms) {
    if (!WaitForInput(ms)) throw CommunicationError(ETIMEDOUT, "SynaSer error: " + std::to_string(ETIMEDOUT));
    if (Flooding() && waiting_.empty()) {
        // Each flooded read must cost time, or a caller that reads until the line is quiet would
        // never reach the flood's end.
        clock_.Sleep(1);
        return std::string(MaxPacketBytes, 'x');
    }
    std::string packet = waiting_.substr(0, MaxPacketBytes);
    waiting_.erase(0, packet.size());
    return packet;
}

namespace {

// Ends DelayMs after its start in simulated time; time passes only while it
// is advanced.
class FakeTransfer : public HttpTransfer {
public:
    FakeTransfer(SimClock& clock, int64_t end, std::function<FakeReply()> answer)
        : clock_(clock), end_(end), answer_(std::move(answer)) {}
    bool Advance(int ms) override {
        if (done_) return true;
        // With a delay of 250, Advance(100) twice gives 200; the third call stops at 250, not 300,
        // and takes the reply. The answer is asked for just once.
        if (clock_.Ms() + ms < end_) {
            clock_.Sleep(ms);
            return false;
        }
        if (clock_.Ms() < end_) clock_.Set(end_);
        reply_ = answer_();
        done_ = true;
        return true;
    }
    const std::string& Body() const override { return reply_.Body; }
    // No reply (no body and status 200) is a refused connection.
    long Status() const override { return done_ && !Refused() ? reply_.Status : 0; }
    std::string Failure() const override { return done_ && Refused() ? "Connection refused" : ""; }
    int64_t RetryAfterSeconds() const override { return reply_.RetryAfterSeconds; }

private:
    // An empty body with another status, such as 503, still counts as a reply.
    bool Refused() const { return reply_.Body.empty() && reply_.Status == 200; }
    SimClock& clock_;
    int64_t end_;
    std::function<FakeReply()> answer_;
    FakeReply reply_;
    bool done_ = false;
};

}  // namespace

std::unique_ptr<HttpTransfer> FakeServer::Start(const std::string& url) {
    Requests.push_back({clock_.Ms(), url});
    // Reply and Answer are looked up when the transfer ends, so a test can change them while a
    // request is under way.
    return std::make_unique<FakeTransfer>(clock_, clock_.Ms() + DelayMs, [this, url] {
        return Reply ? Reply(url) : FakeReply{200, Answer(url), 0};
    });
}

// Members are built in the order the class declares them: dir first, then the clock that the fakes
// refer to, and the service last.
World::World(const std::string& start, HttpClient* http)
    : clock(ParseTime(start)),
      terminal(clock),
      server(clock),
      notices(clock),
      platform{*this, http != nullptr ? *http : static_cast<HttpClient&>(server), clock, notices},
      console(std::tmpfile()),
      service(std::make_unique<Service>(platform, console)) {}

World::~World() {
    if (console) std::fclose(console);
}

void World::Configure(const std::string& port, const std::string& serverUrl, const std::string& httpHost,
                      const std::string& fast) {
    WriteFile("terminal.cfg", "[Port]\n" + port + "\n[WWWserver]\n" + serverUrl + "\n[HTTPhost]\n" + httpHost +
                                  "\n[FAST]\n" + fast + "\n");
}

void World::StartService() {
    if (!RuntimeDirectory.empty()) service->RuntimeDirectory = RuntimeDirectory;
    RunService(*service, 0);
}

void World::Restart() {
    // The new service is built before the assignment destroys the old one. Earlier frames,
    // requests and console text stay recorded.
    service = std::make_unique<Service>(platform, console);
    StartService();
}

void World::RunFor(int64_t ms) {
    // The limit is checked between passes, so the last one may run past it.
    const int64_t until = clock.Ms() + ms;
    while (clock.Ms() < until) {
        ServiceCycle(*service);
        PauseAfterPass(*service);
    }
}

// Measured on the monotonic clock: after StepWall the wall clock shows another time at the end. A
// past time runs nothing.
void World::RunUntil(const std::string& time) { RunFor(ParseTime(time) - clock.Ms()); }

void World::RunPasses(int passes) {
    for (int i = 0; i < passes; ++i) {
        ServiceCycle(*service);
        PauseAfterPass(*service);
    }
}

bool World::RunWhileSending(int realMs) {
    // Real time bounds this loop, as simulated time says nothing about how long a real server
    // takes.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
    while (service->queue.Sending) {
        if (std::chrono::steady_clock::now() > until) return false;
        RunPasses(1);
    }
    return true;
}

void World::Press(Key key) { PressKeyCode(static_cast<uint8_t>(key)); }
void World::PressKeyCode(uint8_t code) { Send(KeyFrame(code)); }

void World::PresentChip(const std::string& chipId) { Send(ChipFrame(chipId)); }

std::string World::Display() const {
    if (terminal.Frames.empty()) return "(nothing shown)";
    const std::string& f = terminal.Frames.back().Bytes;
    // Byte 0 is the start byte, 1 to 16 the first line, 17 to 32 the second.
    return f.substr(1, 16) + "|" + f.substr(17, 16);
}

std::string World::Lines(const std::string& line1, const std::string& line2) {
    std::string a = line1, b = line2;
    // Pads short text with spaces and cuts longer text, to match the form Display gives.
    a.resize(16, ' ');
    b.resize(16, ' ');
    return a + "|" + b;
}

std::string World::Console() const {
    std::fflush(console);
    std::string text;
    std::rewind(console);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, console)) > 0) text.append(buffer, n);
    // Back to the end, so that the service's next output is appended.
    std::fseek(console, 0, SEEK_END);
    return text;
}

std::vector<std::string> RecordingOperator::Only(const std::string& prefix) const {
    std::vector<std::string> heard;
    for (const Notice& n : Heard)
        if (n.What.rfind(prefix, 0) == 0) heard.push_back(n.What);
    return heard;
}

std::vector<std::string> World::Urls() const {
    std::vector<std::string> urls;
    for (const auto& r : server.Requests) urls.push_back(r.Url);
    return urls;
}

std::unique_ptr<SerialPort> World::Connect(int32_t portNumber) {
    // Recorded before the device check, so failed attempts count too.
    ConnectedPort = portNumber;
    ++Connects;
    if (clock.Ms() < DeviceMissingUntil) throw CommunicationError(ENOENT, "SynaSer error: 2", "/dev/ttyS1: No such file or directory");
    return std::make_unique<PortView>(terminal);
}
