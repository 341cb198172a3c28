/*
 * Turns terminal.cfg into a Settings record, first writing a default file when there is none. The
 * text is taken strictly by position: each value follows a heading line that is read and dropped,
 * so a line added or removed shifts everything after it. Only the port becomes a number here.
 * Errors are raised again with the path, line or rule added, so that the person who mends the file
 * knows where to look.
 */
#include "core/settings.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/errors.h"
#include "core/files.h"
#include "core/text_lines.h"

namespace {

constexpr size_t MaxValueShown = 40;

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Gives the bare name when the working directory cannot be read; at the root no second slash is
// added.
std::string FullPath(const std::string& file) {
    char directory[PATH_MAX];
    if (::getcwd(directory, sizeof directory) == nullptr) return file;
    return std::string(directory) + (std::strcmp(directory, "/") == 0 ? "" : "/") + file;
}

// A uid without a passwd entry is shown by its number alone.
std::string UserName() {
    const uid_t uid = ::geteuid();
    if (const passwd* pw = ::getpwuid(uid)) return std::string(pw->pw_name) + " (uid " + std::to_string(uid) + ")";
    return "uid " + std::to_string(uid);
}

}  // namespace

std::string ReadSettingsText(const char* file) {
    try {
        return ReadSettingsFile(file);
    } catch (const InOutError& e) {
        // Only a person can mend these: a restart would meet them again.
        if (e.Error == EACCES || e.Error == EPERM)
            throw ConfigurationError(FullPath(file) + ": " + std::strerror(e.Error) + ": the service runs as user " +
                                     UserName() + ", who may not read it");
        // lstat looks at the link itself, so success after ENOENT means that the name exists and
        // what it points to does not.
        struct stat st;
        if (e.Error == ENOENT && ::lstat(file, &st) == 0 && S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            // readlink adds no terminating NUL, so the text is built from the returned length.
            const ssize_t n = ::readlink(file, target, sizeof target - 1);
            throw ConfigurationError(FullPath(file) + ": a link to " +
                                     (n > 0 ? "\"" + VisibleText(std::string(target, static_cast<size_t>(n))) + "\"" : "a file") +
                                     ", which does not exist");
        }
        throw;
    }
}

int32_t ConvertInteger(const std::string& line) {
    auto fail = [&]() -> int32_t {
        // Escaped and cut, so that the line cannot cut, forge or flood the diagnostic.
        throw ConvertError("'" + VisibleText(line.substr(0, MaxValueShown)) + (line.size() > MaxValueShown ? "..." : "") +
                           "' is not a valid integer value");
    };
    size_t i = 0;
    while (i < line.size() && line[i] == ' ') ++i;
    bool negative = false;
    int base = 10;
    if (i < line.size() && (line[i] == '+' || line[i] == '-')) {
        negative = line[i] == '-';
        ++i;
    } else if (i < line.size() && (line[i] == '$' || line[i] == 'x' || line[i] == 'X')) {
        base = 16;
        ++i;
    } else if (i + 1 < line.size() && line[i] == '0' && (line[i + 1] == 'x' || line[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    // Catches an empty line, one of spaces only, and a lone sign or hex prefix.
    if (i == line.size()) return fail();
    // Hex gives the 32-bit pattern (up to FFFFFFFF); decimal its signed range.
    const uint64_t limit = base == 16 ? 0xFFFFFFFFull : (negative ? 0x80000000ull : 0x7FFFFFFFull);
    uint64_t value = 0;
    for (; i < line.size(); ++i) {
        int digit = base == 16 ? HexValue(line[i]) : (line[i] >= '0' && line[i] <= '9' ? line[i] - '0' : -1);
        if (digit < 0) return fail();
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
        // Checked after each digit, so value never passes 32 bits before the next multiplication
        // and cannot overflow its 64.
        if (value > limit) return fail();
    }
    // The pattern is kept as it stands: "$FFFFFFFF" gives -1.
    if (base == 16) return static_cast<int32_t>(static_cast<uint32_t>(value));
    // Negated in 64 bits, since 2147483648 has no positive int32_t form although -2147483648 is
    // valid.
    return negative ? static_cast<int32_t>(-static_cast<int64_t>(value)) : static_cast<int32_t>(value);
}

int32_t ConvertNextLine(TextLines& lines, const char* file) {
    const std::string line = lines.ReadLine();
    try {
        return ConvertInteger(line);
    } catch (const ConvertError& e) {
        // A person finds the line to mend; the service ends on it at every start.
        throw ConvertError(std::string(e.what()) + " (" + file + ", line " + std::to_string(lines.LineNumber) + ")");
    }
}

// The order of heading and value lines must match the reads in ReadConfiguration. The port 2
// written here means /dev/ttyS1.
std::string DefaultConfiguration() {
    const std::string host = DefaultHttpHost;
    return "[Port]  - Seriovy port 1-4  (1=COM1, 2=COM2 ...)\n"
           "2\n"
           "[WWWserver]   - webova adresa tarveniku\n"
           "http://" + host + "/tarvenikplus/\n"
           "[HTTPhost]  - napr. " + host + " nebo 127.0.0.1 - jak server kontaktuje sam sebe\n" +
           host + "\n"
           "[FAST]  - rezim FAST - terminal po ID neceka na zpracovani serverem 0/1\n"
           "0\n";
}

void ReadConfiguration(Settings& settings) {
    if (!EntryExists(ConfigurationFile)) CreateNewFile(ConfigurationFile, DefaultConfiguration(), true);
    TextLines lines{ReadSettingsText(ConfigurationFile)};
    lines.ReadLine();
    const std::string port = lines.ReadLine();
    try {
        // A failed conversion leaves PortNumber and the later fields as they were, since the lines
        // below are not reached.
        settings.PortNumber = ConvertInteger(port);
    } catch (const ConvertError& e) {
        throw ConvertError(std::string(e.what()) + " (" + PortRule + ")");
    }
    lines.ReadLine();
    settings.ServerUrl = lines.ReadLine();
    lines.ReadLine();
    settings.HttpHost = lines.ReadLine();
    lines.ReadLine();
    settings.FastLine = lines.ReadLine();
    // The whole text is compared, not its number: "01" gives 0.
    settings.FastMode = settings.FastLine == "1" ? 1 : 0;
}
