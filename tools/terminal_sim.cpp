// Plays the attendance terminal on a pseudo-terminal: draws the 2x16 display
// from the service's display frames and sends key and chip frames.
//
// Interactive: keys from the keyboard, the display redrawn in a box.
// Scripted (--script FILE, or - for standard input): one command a line,
// every display frame printed as "display: [line 1|line 2]".
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "notify_socket.h"
#include "options.h"
#include "pty.h"
#include "terminal_frames.h"

namespace {

// Fourteen characters, the full width of an id in a chip frame, so ChipFrame neither fills nor
// cuts it.
constexpr const char* DefaultChip = "01A2B3C4D5E6F7";

// The least time from one key or chip frame to the next, as a terminal
// keeps it. The service collects a frame two passes (200 ms and more each)
// after the pass that found its marker, and looks for the next marker only
// after that: a frame that comes sooner joins the one before it, and both
// are lost to a frame error. On a pseudo-terminal frames 550 ms apart fail
// and 600 ms pass; a real line adds a display frame's 151 ms to a pass
// that draws.
constexpr int MinFrameSpacingMs = 1000;

// An empty link, script or command switches that part off: no symlink is made, the keyboard is
// read, and no service is started.
struct Options {
    std::string link;          // a symlink to the pty, for terminal.cfg's port
    std::string script;        // scripted mode
    std::string chip = DefaultChip;
    std::string workdir = ".";
    int pace = MinFrameSpacingMs;  // ms after each scripted key or chip
    std::vector<std::string> command;  // the service to run on the pty
};

void Usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: tarvenik-terminal-sim [--link PATH] [--chip ID] [--script FILE|-] [--pace MS]\n"
                 "                             [--workdir DIR -- SERVICE [ARGS...]]\n"
                 "  --link PATH    make PATH a link to the terminal's device (e.g. run/ttyS1 for port 2\n"
                 "                 with tarvenik-terminal-local, or point a udev-style name at it)\n"
                 "  --chip ID      the chip that the chip key presents (14 characters)\n"
                 "  --script FILE  commands instead of the keyboard: arrival, departure, change,\n"
                 "                 absence, worktype, cancel, digits N..., key CODE, chip [ID],\n"
                 "                 wait MS, quit; lines starting with # are comments\n"
                 "  --pace MS      the pause after each scripted key or chip (default and least %d:\n"
                 "                 frames sooner than that after the last are held back until then)\n"
                 "  -- SERVICE     start the service in --workdir on this terminal, its output shown below\n"
                 "  --help         this text; see tarvenik-terminal-sim(1)\n",
                 MinFrameSpacingMs);
}

// Everything runs in one thread. Pump is the single place that reads the display line, the
// service's output and its notifications, so each wait in either mode goes through it; a plain
// sleep would leave the display and the log standing still.
class Simulator {
public:
    explicit Simulator(Options o) : opt_(std::move(o)) {}

    // The link is made before the service starts, so the service can open the port by that name,
    // and is removed after the service has stopped. A nonzero result of the session itself takes
    // precedence over the service's failure.
    int Run() {
        master_ = pty_.Master();
        slave_ = pty_.SlavePath();
        if (!opt_.link.empty()) {
            // Only a link is replaced (one left by an earlier session);
            // anything else at the path was refused before.
            struct stat st;
            // lstat looks at the link itself, so a link whose old device is gone is still found.
            // It has to be unlinked first because symlink fails on a path that exists.
            if (::lstat(opt_.link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(opt_.link.c_str());
            if (::symlink(slave_.c_str(), opt_.link.c_str()) != 0) {
                std::perror(opt_.link.c_str());
                return 1;
            }
        }
        if (!opt_.command.empty()) StartService();
        int rc = opt_.script.empty() ? Interactive() : Scripted();
        StopService();
        RemoveLink();
        // ended_ is filled by ServiceEnded alone, so a service stopped by StopService just above
        // reports nothing here.
        if (!ended_.empty() && !opt_.script.empty()) std::printf("service: %s\n", ended_.c_str());
        if (!ended_.empty() && opt_.script.empty()) std::printf("%s\n", ended_.c_str());
        // A service that failed by itself fails the session.
        return rc != 0 ? rc : (serviceFailed_ ? 1 : 0);
    }

private:
    // The link goes only while it is still the one made here.
    void RemoveLink() {
        if (opt_.link.empty()) return;
        char target[4096];
        // readlink does not terminate the string, so the length it returns sets the end of the
        // target in the comparison below.
        const ssize_t n = ::readlink(opt_.link.c_str(), target, sizeof target - 1);
        if (n >= 0 && std::string(target, static_cast<size_t>(n)) == slave_) ::unlink(opt_.link.c_str());
    }

    // The simulator is the service's manager: it hears READY=1 and STATUS=
    // on its own socket, and the service's output stream is its journal.
    void StartService() {
        // Both ends close themselves at exec. The copies that dup2 makes on 1 and 2 do not inherit
        // that flag, so they are what the service keeps of the pipe.
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        try {
            // The process id keeps simulators running side by side from claiming the same name. If
            // the socket can't be made, notify_ stays null and the service is started without
            // NOTIFY_SOCKET.
            notify_ = std::make_unique<NotifySocket>("@tarvenik-terminal-sim-" + std::to_string(::getpid()));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "tarvenik-terminal-sim: %s\n", e.what());
        }
        const std::string notifySocket = notify_ ? notify_->Path() : "";
        // Taken from the write end, which becomes the service's output and error streams: the dup2
        // copies refer to the same pipe, so the name still fits them.
        const std::string journal = StreamName(out[1]);
        child_ = ::fork();
        if (child_ == 0) {
            // Set after the fork, so the simulator's own environment stays as it was.
            if (!notifySocket.empty()) ::setenv("NOTIFY_SOCKET", notifySocket.c_str(), 1);
            ::setenv("JOURNAL_STREAM", journal.c_str(), 1);
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
            ::close(out[0]);
            // 126 and 127 follow the shell's convention: the command could not be run, or was not
            // found. ServiceEnded shows them as the exit status.
            if (::chdir(opt_.workdir.c_str()) != 0) ::_exit(126);
            std::vector<char*> argv;
            // execvp wants writable char pointers and a null at the end. They point into
            // opt_.command, which is left unchanged until the exec.
            for (auto& a : opt_.command) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            // The error stream is already the pipe, so this message arrives as service output and
            // ends up as the reason after "service ended, exit status 127".
            std::perror(argv[0]);
            ::_exit(127);
        }
        ::close(out[1]);
        // With the parent's copy of the write end closed, reading here reaches end of file once
        // the last process holding the pipe has closed it. Pump takes that as the service's end.
        serviceOut_ = out[0];
    }

    void StopService() {
        // The guard matters because child_ is -1 when nothing runs, and kill with -1 would signal
        // every process the user may signal.
        if (child_ <= 0) return;
        ::kill(child_, SIGINT);
        ::waitpid(child_, nullptr, 0);
        child_ = -1;
    }

    // The service ended by itself: why, with its last line of output.
    void ServiceEnded() {
        int status = 0;
        // Pump calls this at end of file on the output; waitpid then blocks until the process has
        // really exited. Clearing child_ afterwards keeps StopService from signalling a process id
        // that has already been collected.
        if (child_ <= 0 || ::waitpid(child_, &status, 0) != child_) return;
        child_ = -1;
        std::string why = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                            : "signal " + std::to_string(WTERMSIG(status));
        // Exit status 0 is a normal end; any other status, or death by a signal, makes Run return
        // 1 unless the session already has an error of its own.
        serviceFailed_ = !WIFEXITED(status) || WEXITSTATUS(status) != 0;
        ended_ = "service ended, " + why + (lastLine_.empty() ? "" : ": " + lastLine_);
        status_ = ended_;
    }

    // A key or chip frame, never sooner than MinFrameSpacingMs after the
    // last: the line is read meanwhile.
    void SendFrame(const std::string& frame) {
        // The first frame goes out at once, since lastFrame_ means nothing yet. Later, a frame
        // asked for 400 ms after the last one waits another 600 ms, with Pump still handling what
        // the service sends.
        if (framesSent_) {
            const auto due = lastFrame_ + std::chrono::milliseconds(MinFrameSpacingMs);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
            if (left.count() > 0) WaitFor(static_cast<int>(left.count()));
        }
        if (::write(master_, frame.data(), frame.size()) < 0) std::perror("terminal write");
        // Taken after the write, so the spacing counts from when the frame was handed to the line.
        lastFrame_ = std::chrono::steady_clock::now();
        framesSent_ = true;
    }

    // Reads what the service sent; true when a display frame completed.
    bool Pump(int ms) {
        // poll skips negative descriptors, so a service that has ended or was not started, or a
        // missing notify socket, needs no separate case.
        pollfd fds[3] = {{master_, POLLIN, 0}, {serviceOut_, POLLIN, 0}, {notify_ ? notify_->Fd() : -1, POLLIN, 0}};
        int n = ::poll(fds, 3, ms);
        bool frame = false;
        if (n <= 0) return false;
        if (fds[2].revents & POLLIN) Notified();
        char buffer[512];
        if (fds[0].revents & POLLIN) {
            ssize_t got = ::read(master_, buffer, sizeof buffer);
            for (ssize_t i = 0; i < got; ++i) {
                // 0xA5 opens a frame only when none is being collected; inside a frame it is an
                // ordinary byte, and bytes outside one are dropped. The cast is needed because a
                // signed char would hold 0xA5 as a negative number and never match.
                if (static_cast<uint8_t>(buffer[i]) == 0xA5 && pending_.empty()) {
                    pending_.push_back(buffer[i]);
                } else if (!pending_.empty()) {
                    pending_.push_back(buffer[i]);
                    // One marker and two lines of 16 make 33 bytes: index 0 is the marker, 1 to 16
                    // the first line, 17 to 32 the second. pending_ lasts between calls, so a
                    // frame may arrive in several reads.
                    if (pending_.size() == 33) {
                        line1_ = pending_.substr(1, 16);
                        line2_ = pending_.substr(17, 16);
                        pending_.clear();
                        frame = true;
                        OnFrame();
                    }
                }
            }
        }
        // When the writer closes with nothing left to read, poll may report POLLHUP without
        // POLLIN. Without that test the end would go unread and poll would return at once each
        // time.
        if (serviceOut_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP))) {
            ssize_t got = ::read(serviceOut_, buffer, sizeof buffer);
            if (got <= 0) {
                ::close(serviceOut_);
                // Takes the pipe out of the later polls, and also ends WaitUntilReady when the
                // service dies before it is ready.
                serviceOut_ = -1;
                ServiceEnded();
                if (opt_.script.empty()) Draw();
            } else {
                // A read may stop in the middle of a line; the piece after the last newline stays
                // in partial_ until the rest comes.
                partial_.append(buffer, static_cast<size_t>(got));
                size_t nl;
                while ((nl = partial_.find('\n')) != std::string::npos) {
                    ServiceLine(partial_.substr(0, nl));
                    partial_.erase(0, nl + 1);
                }
            }
        }
        return frame;
    }

    void Notified() {
        for (const std::string& m : notify_->Receive(0)) {
            if (m == "READY=1") ready_ = true;
            // rfind with position 0 tests just the start of the message. The prefix is 7
            // characters long, so "STATUS=Running" gives "Running".
            if (m.rfind("STATUS=", 0) != 0) continue;
            serviceStatus_ = m.substr(7);
            if (!opt_.script.empty()) {
                std::printf("status: %s\n", serviceStatus_.c_str());
                std::fflush(stdout);
            } else {
                Draw();
            }
        }
    }

    // A script begins once the service is ready, or has ended.
    void WaitUntilReady() {
        // Pump works in slices of 100 ms so that the three conditions are checked again. After 60
        // seconds the script starts even without READY=1.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!ready_ && serviceOut_ >= 0 && std::chrono::steady_clock::now() < end) Pump(100);
    }

    // A line with a priority prefix ("<4>...") is one the service wrote for the journal.
    void ServiceLine(const std::string& line) {
        // "<4>low memory" passes: its priority is 4 and its text starts at index 3. The digit test
        // also keeps the index into the table of eight names below within 0 to 7.
        const bool journal = line.size() >= 3 && line[0] == '<' && line[1] >= '0' && line[1] <= '7' && line[2] == '>';
        // Empty lines are passed over, so the reason given by ServiceEnded keeps the last line
        // that said something.
        if (!line.empty()) lastLine_ = journal ? line.substr(3) : line;
        if (!opt_.script.empty()) {
            std::printf("%s: %s\n", journal ? "journal" : "service", line.c_str());
            std::fflush(stdout);
            return;
        }
        // Labelled as in script mode, with the priority by its name.
        static const char* const priorities[] = {"emerg", "alert", "crit", "error", "warning", "notice", "info", "debug"};
        log_.push_back(journal ? std::string("journal ") + priorities[line[1] - '0'] + ": " + line.substr(3)
                               : "service: " + line);
        while (log_.size() > 8) log_.pop_front();
        Draw();
    }

    void OnFrame() {
        if (!opt_.script.empty()) {
            std::printf("display: [%s|%s]\n", Printable(line1_).c_str(), Printable(line2_).c_str());
            std::fflush(stdout);
        } else {
            Draw();
        }
    }

    // One character comes out for each byte, so the display box keeps its width, and control bytes
    // from the service can't move the cursor or change the screen.
    static std::string Printable(const std::string& s) {
        std::string out;
        for (unsigned char c : s) out.push_back(c >= 32 && c < 127 ? static_cast<char>(c) : '?');
        return out;
    }

    void Draw() {
        // Cursor home, then clear. The whole screen is built in one string and written in one
        // call, which limits flicker.
        std::string s = "\x1b[H\x1b[2J";
        s += "Tarvenik terminal simulator - device " + slave_ + (opt_.link.empty() ? "" : " (" + opt_.link + ")") + "\r\n\r\n";
        s += "  +----------------+\r\n";
        s += "  |" + Printable(line1_) + "|\r\n";
        s += "  |" + Printable(line2_) + "|\r\n";
        s += "  +----------------+\r\n\r\n";
        s += "  0-9 digits   a arrival   o departure   z work-type change\r\n";
        s += "  n absence    t work type x cancel\r\n";
        s += "  c chip " + opt_.chip + "   i another chip   q quit\r\n";
        if (!status_.empty()) s += "\r\n  " + status_ + "\r\n";
        if (!serviceStatus_.empty()) s += "  status: " + Printable(serviceStatus_) + "\r\n";
        if (!log_.empty()) {
            s += "\r\n";
            for (const auto& l : log_) s += "  " + Printable(l) + "\r\n";
        }
        if (::write(1, s.data(), s.size()) < 0) return;
    }

    int Interactive() {
        termios saved{}, raw{};
        // Fails when standard input is not a terminal, for example a pipe; its settings are then
        // neither changed nor restored.
        const bool tty = ::tcgetattr(0, &saved) == 0;
        if (tty) {
            raw = saved;
            ::cfmakeraw(&raw);
            // cfmakeraw turns output processing off; it is turned back on so that a plain newline
            // can still be translated into a return to the first column.
            raw.c_oflag |= OPOST;
            ::tcsetattr(0, TCSANOW, &raw);
        }
        // Blank lines of full width, so the box has its shape before the first display frame
        // arrives.
        line1_ = line2_ = std::string(16, ' ');
        const std::string device = opt_.link.empty() ? slave_ : opt_.link;
        if (opt_.command.empty()) status_ = "point the service at " + device;
        else if (child_ > 0) status_ = "service running in " + opt_.workdir + " on " + device;
        Draw();
        std::string typing;
        bool enteringChip = false;
        for (;;) {
            pollfd in{0, POLLIN, 0};
            Pump(0);
            // The 50 ms wait for a key also sets the pace of the loop: with no typing, Pump runs
            // about twenty times a second.
            if (::poll(&in, 1, 50) <= 0) continue;
            char c;
            if (::read(0, &c, 1) != 1) break;
            // While an id is being typed, every byte except Enter and Esc belongs to it, so
            // letters such as q or a are not commands here.
            if (enteringChip) {
                if (c == '\r' || c == '\n') {
                    enteringChip = false;
                    // ChipFrame brings the id to 14 characters: "12AB" goes out as
                    // "12AB0000000000", and a longer one is cut.
                    SendFrame(ChipFrame(typing));
                    status_ = "chip " + typing + " presented";
                } else if (c == 27) {
                    enteringChip = false;
                    status_.clear();
                } else {
                    typing.push_back(c);
                    status_ = "chip id (Enter sends, Esc drops): " + typing;
                }
                Draw();
                continue;
            }
            // -1 means no key frame to send. A digit's code is its value, so '7' sends 7; the chip
            // cases leave -1 because they send their own frame or start the typing of an id.
            int code = -1;
            if (c >= '0' && c <= '9') code = c - '0';
            switch (c) {
                case 'a': code = 0x0A; break;
                case 'o': code = 0x0B; break;
                case 'z': code = 0x0C; break;
                case 'n': code = 0x0D; break;
                case 't': code = 0x0E; break;
                case 'x': code = 0x0F; break;
                case 'c': SendFrame(ChipFrame(opt_.chip)); status_ = "chip " + opt_.chip + " presented"; break;
                case 'i': enteringChip = true; typing.clear(); status_ = "chip id (Enter sends, Esc drops): "; break;
                default: break;
            }
            // In raw mode Ctrl-C arrives as byte 3 instead of raising a signal, so it is handled
            // like q and the terminal settings are restored below.
            if (c == 'q' || c == 3) break;
            if (code >= 0) {
                SendFrame(KeyFrame(static_cast<uint8_t>(code)));
                status_ = "key " + std::to_string(code) + " sent";
            }
            Draw();
        }
        if (tty) ::tcsetattr(0, TCSANOW, &saved);
        std::printf("\n");
        return 0;
    }

    // Keeps reading the line for ms milliseconds.
    void WaitFor(int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            // Pump returns as soon as anything arrives, so the time left is worked out again on
            // each turn; otherwise a busy line would cut the wait short.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0) return;
            Pump(static_cast<int>(left));
        }
    }

    // Returns 1 when the script can't be opened, 2 at the first unknown command, and 0 at quit or
    // the end of input. Run still stops the service and removes the link in each case.
    int Scripted() {
        std::ifstream file;
        std::istream* in = &std::cin;
        if (opt_.script != "-") {
            file.open(opt_.script);
            if (!file) {
                std::perror(opt_.script.c_str());
                return 1;
            }
            in = &file;
        }
        // Printed and flushed before any waiting, so a program driving the simulator through a
        // pipe learns the device's name straight away.
        std::printf("terminal: %s\n", (opt_.link.empty() ? slave_ : opt_.link).c_str());
        std::fflush(stdout);
        if (child_ > 0) WaitUntilReady();
        std::string line;
        while (std::getline(*in, line)) {
            std::istringstream words(line);
            std::string command, argument;
            words >> command;
            words >> argument;
            if (command.empty() || command[0] == '#') continue;
            // The same codes as the letters a, o, z, n, t and x in Interactive; a change to one
            // table has to be made in the other too.
            const std::pair<const char*, int> keys[] = {{"arrival", 0x0A}, {"departure", 0x0B}, {"change", 0x0C},
                                                        {"absence", 0x0D}, {"worktype", 0x0E},  {"cancel", 0x0F}};
            bool known = false;
            for (auto [name, code] : keys)
                if (command == name) {
                    SendFrame(KeyFrame(static_cast<uint8_t>(code)));
                    WaitFor(opt_.pace);
                    known = true;
                }
            if (known) continue;
            if (command == "digits" || command == "digit") {
                // One frame for each digit, with the pause after each: "digits 1234" takes about
                // four seconds at the default pace. Characters that are not digits are skipped.
                for (char d : argument)
                    if (d >= '0' && d <= '9') {
                        SendFrame(KeyFrame(static_cast<uint8_t>(d - '0')));
                        WaitFor(opt_.pace);
                    }
            } else if (command == "key") {
                // Read as decimal and cut to the low byte: 10 is the arrival key, 266 gives 10 as
                // well, and "0x0A" reads as 0.
                SendFrame(KeyFrame(static_cast<uint8_t>(std::atoi(argument.c_str()) & 0xFF)));
                WaitFor(opt_.pace);
            } else if (command == "chip") {
                SendFrame(ChipFrame(argument.empty() ? opt_.chip : argument));
                WaitFor(opt_.pace);
            } else if (command == "wait") {
                // Display frames, service output and status messages are still printed during the
                // wait.
                WaitFor(std::atoi(argument.c_str()));
            } else if (command == "quit") {
                break;
            } else {
                std::fprintf(stderr, "unknown command: %s\n", line.c_str());
                return 2;
            }
        }
        return 0;
    }

    Options opt_;
    PtyPair pty_;
    // master_ is borrowed from pty_ and is not closed here; serviceOut_ is owned by this class,
    // and -1 means there is no pipe to read.
    int master_ = -1, serviceOut_ = -1;
    pid_t child_ = -1;
    // pending_ holds an unfinished display frame and partial_ an unfinished line of output.
    // status_ is the simulator's own message, while serviceStatus_ is the last STATUS= text from
    // the service.
    std::string slave_, pending_, partial_, line1_, line2_, status_, lastLine_, ended_, serviceStatus_;
    bool serviceFailed_ = false;
    bool ready_ = false;
    // Until this is true, lastFrame_ holds no real time.
    bool framesSent_ = false;
    std::chrono::steady_clock::time_point lastFrame_;
    std::unique_ptr<NotifySocket> notify_;
    // The last eight lines of service output for the interactive screen; script mode prints them
    // directly instead.
    std::deque<std::string> log_;
};

}  // namespace

int main(int argc, char** argv) {
    Options o;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            if (a == "--") {
                // Everything after -- belongs to the service, even words that look like the
                // simulator's own options, such as --help.
                for (++i; i < argc; ++i) o.command.push_back(argv[i]);
                if (o.command.empty()) throw OptionError{"--: the service to start is missing"};
                break;
            }
            if (a == "-h" || a == "--help") {
                Usage(stdout);
                return 0;
            }
            if (a == "--link") o.link = OptionValue(argc, argv, i);
            else if (a == "--chip") o.chip = OptionValue(argc, argv, i);
            else if (a == "--script") o.script = OptionValue(argc, argv, i);
            else if (a == "--pace") o.pace = static_cast<int>(OptionNumber(a, OptionValue(argc, argv, i), 0, 600000));
            else if (a == "--workdir") o.workdir = OptionValue(argc, argv, i);
            else throw OptionError{a + ": no such option"};
        }
        // A smaller pace is raised, not refused: --pace 200 prints this message and runs at 1000.
        if (o.pace < MinFrameSpacingMs) {
            std::fprintf(stderr,
                         "tarvenik-terminal-sim: --pace %d: a terminal sends key and chip frames at least %d ms "
                         "apart (sooner, the service loses both to a frame error); pacing at %d ms\n",
                         o.pace, MinFrameSpacingMs, MinFrameSpacingMs);
            o.pace = MinFrameSpacingMs;
        }
        struct stat st;
        // A device node or a file at the path is not the simulator's to replace.
        if (!o.link.empty() && ::lstat(o.link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode))
            throw OptionError{"--link " + o.link + ": exists and is not a symbolic link"};
        // The lstat above may have left an error behind. Cleared, errno stays 0 when stat succeeds
        // on something that is not a directory, and the message below can tell the two cases
        // apart.
        errno = 0;
        if (!o.command.empty() && (::stat(o.workdir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
            throw OptionError{"--workdir " + o.workdir + ": " + (errno == 0 ? "not a directory" : std::strerror(errno))};
        // A path to the service is taken from here, not from the working directory.
        if (!o.command.empty() && o.command[0].find('/') != std::string::npos) {
            // The child changes to the working directory before the exec, so a relative path would
            // be looked up there. A name without a slash is left as it is for execvp to find
            // through PATH.
            char* full = ::realpath(o.command[0].c_str(), nullptr);
            if (full == nullptr) throw OptionError{o.command[0] + ": " + std::strerror(errno)};
            o.command[0] = full;
            std::free(full);
        }
    } catch (const OptionError& e) {
        std::fprintf(stderr, "tarvenik-terminal-sim: %s (see --help)\n", e.message.c_str());
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    return Simulator(o).Run();
}
