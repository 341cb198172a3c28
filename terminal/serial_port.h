#pragma once
// The terminal's serial line through termios: device naming, the port lock
// file, the line settings (2400 8N2, no flow control, raw) and the I/O.
// Every wait on the line, writes included, is the one wait (core/wait.h).
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>

#include "core/platform.h"

// The driver's part of the port's output, for a test to give a line that
// takes bytes slowly or never drains; empty members are the real calls.
struct LineDriver {
    // A write on the non-blocking descriptor, as write(2).
    std::function<ssize_t(int fd, const void* bytes, size_t count)> Write;
    // The bytes written that are not on the wire yet: the output queue
    // (TIOCOUTQ), and one more while the transmitter still sends where the
    // driver tells it (a UART's TIOCSERGETLSR); -1 with errno.
    std::function<int(int fd)> OutputQueued;
};

class TermiosConnector : public SerialConnector {
public:
    // The service uses "/dev/ttyS" and "/var/lock"; tests pass their own. The
    // clock times every wait and bound of the port.
    TermiosConnector(std::string devicePrefix, std::string lockDirectory, Clock& clock, LineDriver driver = {})
        : devicePrefix_(std::move(devicePrefix)), lockDirectory_(std::move(lockDirectory)), clock_(clock),
          driver_(std::move(driver)) {}

    // Port n is the device prefix followed by n - 1.
    std::unique_ptr<SerialPort> Connect(int32_t portNumber) override;
    std::string DeviceName(int32_t portNumber) const override;

private:
    std::string devicePrefix_;
    std::string lockDirectory_;
    Clock& clock_;
    LineDriver driver_;
};
