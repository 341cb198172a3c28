#pragma once
// A pseudo-terminal pair: the service opens the slave as its serial device,
// the simulator or a test plays the terminal on the master. The slave is
// held open too, so the line does not hang up while the service restarts.
#include <string>

class PtyPair {
public:
    PtyPair();
    ~PtyPair();
    const std::string& SlavePath() const { return slave_; }
    int Master() const { return master_; }
    void Write(const std::string& bytes);
    // Reads until count bytes came or timeoutMs passed.
    std::string Read(size_t count, int timeoutMs);
    // The next display frame as "line 1|line 2"; "" when none came in time.
    std::string ReadDisplay(int timeoutMs);
    // Reads display frames (at most 20, each within timeoutMs) until one
    // starts with prefix; the last one read, "" when none came.
    std::string ReadDisplayStartingWith(const std::string& prefix, int timeoutMs);

private:
    int master_ = -1;
    int keepOpen_ = -1;  // keeps the slave side from hanging up between opens
    std::string slave_;
};
