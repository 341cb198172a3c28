#pragma once
#include <cstdint>
#include <string>

// The loopback name: default of the server address and of HttpHost, and the
// value HttpHost is compared with before it is sent.
inline constexpr const char* DefaultHttpHost = "localhost";
inline constexpr const char* ConfigurationFile = "terminal.cfg";
// Port 0's error and a port line that is no integer name the line and the
// rule of the port's number.
inline constexpr const char* PortRule = "terminal.cfg, line 2: port n is /dev/ttyS<n-1>, 1 the first";

struct Settings {
    int32_t PortNumber = 0;
    std::string ServerUrl;
    std::string HttpHost;
    uint8_t FastMode = 0;
    std::string FastLine = "0";  // the FAST line as written: anything but "1" is online mode
};

// The whole line must be an integer (decimal with optional sign, or hex after
// "$", "x", "X", "0x", "0X"); ConvertError otherwise.
int32_t ConvertInteger(const std::string& line);

struct TextLines;
// The next line of a file, converted; a ConvertError names the file and the line.
int32_t ConvertNextLine(TextLines& lines, const char* file);

// The eight lines written when terminal.cfg is missing.
std::string DefaultConfiguration();

// A settings file's whole content (ReadSettingsFile); one the service's user
// may not read, and a link to nothing, are a ConfigurationError naming the
// full path (and the user): a person must mend them.
std::string ReadSettingsText(const char* file);

// Creates terminal.cfg with its defaults when missing, then reads it once;
// a port line that is no integer names the port's rule.
void ReadConfiguration(Settings& settings);
