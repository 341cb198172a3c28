#pragma once
// Standard output and the journal stream: lines kept in a bounded buffer and
// written without blocking, so that a reader that stalls (a full pipe, a
// journal that does not read) holds neither the terminal nor a stop; every
// wait (core/wait.h) writes on what waits before it waits.
//
// Only whole lines go in, and one stream has one buffer: the unit gives
// standard output and standard error to the journal, which hands the
// service one socket for both. Two buffers would each send what the socket
// takes, and a partial send of one would let the other's next line land in
// the middle of its line (a warning's "<4>" inside an event's log line).
#include <cstddef>
#include <memory>
#include <string>

#include "core/platform.h"

// Lines for a descriptor that must never hold the service: kept in a
// bounded buffer and written as the descriptor takes them. A line that
// finds no room is dropped and counted; once the reader is back, a line
// tells how many went ("3 lines dropped while output was blocked"), right
// where they went: a line that comes while the count still waits to be
// told is dropped with them, never put before it.
class LineOutput {
public:
    static constexpr size_t Capacity = 64 * 1024;
    // noticePrefix goes before the dropped-lines notice (a journal priority).
    explicit LineOutput(int fd, std::string noticePrefix = "");
    ~LineOutput();
    LineOutput(const LineOutput&) = delete;
    LineOutput& operator=(const LineOutput&) = delete;

    // Queues text (whole lines, newline included) and writes what the
    // descriptor takes now. 0, or the errno of a write that failed since
    // the last call: what waited then is lost, and so is text.
    int Put(const std::string& text);
    // Writes what the descriptor takes now, without waiting.
    void Drain();
    // Waits at most ms on clock for everything to go out; never longer.
    void FlushWithin(Clock& clock, int ms);
    // The end's flush: as FlushWithin, then, when lines still wait, only the
    // rest of the line begun on the descriptor is kept, the lines after it
    // are counted as dropped, and that line and the count get restMs more:
    // a stream that ends mid-line or without its count misleads its reader.
    void FinishWithin(Clock& clock, int ms, int restMs);
    bool Pending() const { return !buffer_.empty(); }

    // The steps of those, for outputs that share one bound.
    void WaitOutUntil(Clock& clock, int64_t deadlineMs);
    void KeepTheBegunLineAndCount();
    void RestoreFlags();

private:
    void Open();
    void TellDropped();
    int fd_;
    int writeFd_ = -1;       // where the bytes go; opened on the first line
    bool socket_ = false;    // sent with MSG_DONTWAIT
    bool ownFd_ = false;     // a description of its own, closed at the end
    int restoreFlags_ = -1;  // the shared description's flags to put back
    std::string noticePrefix_;
    std::string buffer_;
    size_t dropped_ = 0;
    int error_ = 0;
    bool midLine_ = false;  // the last byte written did not end a line
};

// A process's two standard streams: one LineOutput when both descriptors
// are one stream (the same device and inode: the journal's socket, a pipe
// or file given as both), else one each. errIsJournal: the dropped-lines
// notice of standard error (and of the shared buffer) is a warning.
class StandardStreams {
public:
    StandardStreams(int outFd, int errFd, bool errIsJournal);
    LineOutput& Out() { return *out_; }
    LineOutput& Err() { return err_ ? *err_ : *out_; }
    bool Shared() const { return !err_; }
    // What can go out of both within ms.
    void FlushWithin(Clock& clock, int ms);
    // The end's flush of both (LineOutput::FinishWithin), in one bound.
    void FinishWithin(Clock& clock, int ms, int restMs);

private:
    std::unique_ptr<LineOutput> out_, err_;  // err_ empty when shared
};

// The service's standard output and standard error (the journal stream when
// it is one, hence the priority of the dropped-lines notice).
LineOutput& StandardOutput();
LineOutput& StandardError();
// At the end of the service: what can go out of both within ms; then the
// lines begun and the counts of the dropped ones within restMs more.
void FlushStandardOutputs(Clock& clock, int ms, int restMs);
// Whether standard error is the journal stream that JOURNAL_STREAM names.
bool StandardErrorIsJournal();
// What the line outputs hold and their descriptors take now (each wait
// calls it before it waits).
void DrainLineOutputs();
