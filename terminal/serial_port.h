#pragma once
// The terminal's serial line through termios: device naming, the port lock
// file, the line settings (2400 8N2, no flow control, raw) and the I/O.
// Every wait on the line, writes included, is the one wait (core/wait.h).
#include <memory>
#include <string>

#include "core/platform.h"

class TermiosConnector : public SerialConnector {
public:
    // The service uses "/dev/ttyS" and "/var/lock"; tests pass their own. The
    // clock times the pause after a pass.
    TermiosConnector(std::string devicePrefix, std::string lockDirectory, Clock& clock)
        : devicePrefix_(std::move(devicePrefix)), lockDirectory_(std::move(lockDirectory)), clock_(clock) {}

    // Port n is the device prefix followed by n - 1.
    std::unique_ptr<SerialPort> Connect(int32_t portNumber) override;
    std::string DeviceName(int32_t portNumber) const override;

private:
    std::string devicePrefix_;
    std::string lockDirectory_;
    Clock& clock_;
};
