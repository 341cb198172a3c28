// tarvenik-terminal-queue: the FAST queue of one working directory for the
// operator: the waiting events in the journal's words, and the removal of
// named ones while the service runs. It reads queue entries with the
// service's own rules, so what it lists is what the service would send.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "core/absence_labels.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/runtime_store.h"
#include "core/text_lines.h"
#include "options.h"
#include "report/event_words.h"
#include "server/queue_files.h"

#ifndef TARVENIK_VERSION
#define TARVENIK_VERSION "unknown"
#endif

namespace {

constexpr const char* InstancesDirectory = "/var/lib/tarvenik-terminal/";
// Each instance's runtime directory (its unit's RuntimeDirectory=).
constexpr const char* InstancesRuntimeDirectory = "/run/tarvenik-terminal/";

void Usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: tarvenik-terminal-queue [--directory DIR | --instance NAME]\n"
                 "       tarvenik-terminal-queue [--directory DIR | --instance NAME] remove NAME...\n"
                 "  lists the FAST events waiting in DIR (default: the current directory;\n"
                 "  --instance NAME: %sNAME), oldest first, or removes the named ones\n"
                 "  --help     this text; see tarvenik-terminal-queue(8)\n"
                 "  --version  the version\n",
                 InstancesDirectory);
}

struct Entry {
    std::string Name;
    EventNames Event;
    std::string Unreadable;  // why it cannot be read; "" when it can
    time_t Modified = 0;
};

// What the sender does with it, in the list's words.
std::string StateText(const std::string& name) {
    // A queue entry's name has no "/": a path is a held event's copy.
    if (name.find('/') != std::string::npos) return "held in memory (the disk refused it)";
    if (name == InFlightFile) return "being sent";
    return IsFailedQueueFile(name) ? "failed" : "waiting";
}

// The runtime directory of the service of the directory given: an
// instance's unit's, else the local build's "runtime" in it (the tool is
// in the directory by then); "" when there is none.
std::string RuntimeDirectoryOf(const std::string& directory) {
    std::string name = directory;
    while (name.size() > 1 && name.ends_with("/")) name.pop_back();
    if (name.starts_with(InstancesDirectory)) {
        name.erase(0, std::char_traits<char>::length(InstancesDirectory));
        if (!name.empty() && name.find('/') == std::string::npos) return InstancesRuntimeDirectory + name;
    }
    return EntryExists("runtime") ? "runtime" : "";
}

// The events the service holds in memory, from their copies in its runtime
// directory: they are waiting too, and a kill does not lose them.
std::vector<Entry> ReadHeldEntries(const std::string& runtimeDirectory, const AbsenceLabels& labels) {
    std::vector<Entry> entries;
    if (runtimeDirectory.empty()) return entries;
    for (const KeptHeldEvent& kept : ListKeptHeldEvents(runtimeDirectory)) {
        Entry entry;
        entry.Name = HeldFolderPath(runtimeDirectory) + "/" + std::to_string(kept.Number);
        entry.Event = EventOfQuery(kept.Line, labels, {}, kept.Kind);
        entry.Modified = kept.Written;
        entries.push_back(std::move(entry));
    }
    return entries;
}

// A queue entry by the service's rule; "" when unreadable.
Entry ReadEntry(const std::string& name, const AbsenceLabels& labels) {
    Entry entry;
    entry.Name = name;
    struct stat st {};
    if (::stat(name.c_str(), &st) == 0) entry.Modified = st.st_mtime;
    try {
        entry.Event = EventOfQuery(ReadFirstLine(name), labels);
    } catch (const InOutError& e) {
        // The service passes such an entry over; the list names it all the same.
        entry.Unreadable = e.Error != 0 ? std::strerror(e.Error) : e.what();
    }
    return entry;
}

std::string EntryLine(const Entry& e) {
    const std::string what = e.Unreadable.empty() ? EventLine(e.Event) : "cannot be read (" + e.Unreadable + ")";
    return what + ": " + VisibleText(e.Name) + ", " + StateText(e.Name);
}

int List(const AbsenceLabels& labels, const std::string& runtimeDirectory) {
    std::vector<Entry> entries = ReadHeldEntries(runtimeDirectory, labels);
    for (const std::string& name : ListQueueEntries()) entries.push_back(ReadEntry(name, labels));
    // Oldest first: by the event's date and time, then by the file's.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return std::tie(a.Event.Date, a.Event.Time, a.Modified, a.Name) <
               std::tie(b.Event.Date, b.Event.Time, b.Modified, b.Name);
    });
    size_t failed = 0, sending = 0;
    for (const Entry& e : entries) {
        std::printf("%s\n", EntryLine(e).c_str());
        failed += IsFailedQueueFile(e.Name) ? 1 : 0;
        sending += e.Name == InFlightFile ? 1 : 0;
    }
    std::string count = std::to_string(entries.size()) + (entries.size() == 1 ? " event waits" : " events wait");
    if (failed > 0) count += ", " + std::to_string(failed) + " of them failed";
    if (sending > 0) count += ", 1 being sent";
    std::printf("%s\n", count.c_str());
    return 0;
}

// Removes one entry: taken first under a name of this tool's, so that what
// is read and named is what goes, never a file the sender has taken since.
bool Remove(const std::string& name, const AbsenceLabels& labels) {
    if (name == InFlightFile) {
        std::fprintf(stderr, "tarvenik-terminal-queue: %s is the event being sent now: it cannot be removed; try again in a moment\n",
                     InFlightFile);
        return false;
    }
    if (name.find('/') != std::string::npos || !IsQueueEntryName(name)) {
        std::fprintf(stderr, "tarvenik-terminal-queue: %s: not a queue file's name (*.dat in the directory)\n", VisibleText(name).c_str());
        return false;
    }
    struct stat st {};
    if (::stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "tarvenik-terminal-queue: %s: not a regular file, so not a queue file\n", VisibleText(name).c_str());
        return false;
    }
    const std::string taken = TemporaryNameBeside(name);
    if (const int error = RenameNoReplace(name, taken); error != 0) {
        if (error == ENOENT)
            std::fprintf(stderr,
                         "%s: not in the queue: confirmed, or taken by the sender since it was listed (a failed "
                         "file gets a new name at every try); list the queue and try again\n",
                         VisibleText(name).c_str());
        else
            std::fprintf(stderr, "tarvenik-terminal-queue: %s: %s\n", VisibleText(name).c_str(), std::strerror(error));
        return false;
    }
    const Entry entry = ReadEntry(taken, labels);
    if (::unlink(taken.c_str()) != 0) {
        const int error = errno;
        // Put back where the service finds it.
        RenameNoReplace(taken, name);
        std::fprintf(stderr, "tarvenik-terminal-queue: %s: %s\n", VisibleText(name).c_str(), std::strerror(error));
        return false;
    }
    Entry named = entry;
    named.Name = name;
    std::printf("removed %s\n", EntryLine(named).c_str());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string directory = ".";
    std::vector<std::string> removes;
    bool remove = false;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (remove) {
                removes.push_back(arg);
            } else if (arg == "--directory") {
                directory = OptionValue(argc, argv, i);
            } else if (arg == "--instance") {
                const std::string name = OptionValue(argc, argv, i);
                if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
                    throw OptionError{"--instance: '" + name + "' is not an instance's name"};
                directory = InstancesDirectory + name;
            } else if (arg == "--help") {
                Usage(stdout);
                return 0;
            } else if (arg == "--version") {
                std::printf("tarvenik-terminal-queue %s\n", TARVENIK_VERSION);
                return 0;
            } else if (arg == "remove") {
                remove = true;
            } else {
                throw OptionError{"unknown argument '" + arg + "'"};
            }
        }
        if (remove && removes.empty()) throw OptionError{"remove: no name given"};
    } catch (const OptionError& e) {
        std::fprintf(stderr, "tarvenik-terminal-queue: %s\n", e.message.c_str());
        Usage(stderr);
        return 2;
    }
    try {
        if (::chdir(directory.c_str()) != 0) RaiseFileError(directory, errno);
        AbsenceLabels labels;
        LoadAbsenceLabels(labels);
        if (!remove) return List(labels, RuntimeDirectoryOf(directory));
        bool all = true;
        for (const std::string& name : removes) all = Remove(name, labels) && all;
        return all ? 0 : 1;
    } catch (const ServiceError& e) {
        std::fprintf(stderr, "tarvenik-terminal-queue: %s: %s\n", e.Kind, e.what());
        return 1;
    }
}
