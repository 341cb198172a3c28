// tarvenik-terminal-queue: the FAST queue of one working directory for the
// operator, as postqueue and postsuper are for a mail queue: the waiting
// events by their identities in the journal's words, and remove, hold,
// release and retry while the service runs. It reads queue entries with the
// service's own rules, so what it lists is what the service would send.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/files.h"
#include "core/settings.h"
#include "core/text_lines.h"
#include "options.h"
#include "queue_tool.h"

#ifndef TARVENIK_VERSION
#define TARVENIK_VERSION "unknown"
#endif

namespace {

// The closing slash counts: InstanceOf erases exactly this many characters, and Parse appends the
// instance's name straight on.
constexpr const char* InstancesDirectory = "/var/lib/tarvenik-terminal/";
constexpr const char* InstancesRuntime = "/run/tarvenik-terminal/";
// The local build's runtime directory, in its working directory.
constexpr const char* LocalRuntime = "runtime";
// No terminal.cfg where the tool was sent: a wrong place, as a service
// without it is a wrong configuration.
constexpr int NotAWorkingDirectory = 78;

// The instance whose working directory was given by its path
// (/var/lib/tarvenik-terminal/NAME); "" for any other directory.
std::string InstanceOf(std::string directory) {
    while (directory.size() > 1 && directory.ends_with("/")) directory.pop_back();
    // The path's text is compared as given, once its closing slashes are gone:
    // "/var/lib/tarvenik-terminal/front/" gives "front", while "." and the instances' directory
    // itself give "".
    if (!directory.starts_with(InstancesDirectory)) return "";
    directory.erase(0, std::char_traits<char>::length(InstancesDirectory));
    // A slash left in the rest means a directory deeper than an instance's own: "front/hold" names
    // no instance.
    return directory.find('/') == std::string::npos ? directory : "";
}

// Written to stdout when asked for by --help and to stderr after a wrong command line, so that a
// script reading the listing never takes it for events.
void Usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: tarvenik-terminal-queue [--directory DIR | --instance NAME] [COMMAND]\n"
                 "  lists the FAST events waiting in DIR (default: the current directory;\n"
                 "  --instance NAME: %sNAME), oldest first, each by its identity; commands:\n"
                 "  list [--json]  the listing (the default); --json: one JSON object an event\n"
                 "  remove ID...   removes the events (an identity, or a queue file's name)\n"
                 "  hold ID...     sets them aside, unsent, in hold/ until they are released\n"
                 "  release ID...  puts events held aside back in the queue\n"
                 "                 (ALL instead of the names: every event the command takes)\n"
                 "  retry          asks the running service to try every waiting event now\n"
                 "  status         what the running service does: its trouble, the next try and\n"
                 "                 why, the pace, the last 10 min's sends; exit 3 when it does not run\n"
                 "  --json     the listing for scripts, as list --json\n"
                 "  --help     this text; see tarvenik-terminal-queue(8)\n"
                 "  --version  the version\n",
                 InstancesDirectory);
}

// What Parse makes of the command line. It fills the tool's Directory and Instance; main adds
// Runtime and the labels once it stands in the directory.
struct Arguments {
    QueueTool tool;
    std::string Verb;  // "" and "list" list
    bool Json = false;
    std::vector<std::string> Names;
};

constexpr const char* Every = "ALL";

// One pass from left to right: the options come before the verb, and after a verb each argument is
// taken as a name, even one that begins with dashes. The exception is --json after list. Checks
// that need the whole line wait until the loop is over; a wrong line throws OptionError.
Arguments Parse(int argc, char** argv) {
    Arguments a;
    bool placed = false;
    // Shared by both options, so that giving one twice is refused just as giving both is.
    const auto place = [&](const std::string& option) {
        if (placed) throw OptionError{option + ": one of --directory and --instance, once"};
        placed = true;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Accepted before the verb is known, so "--json remove X" passes here and is refused after
        // the loop.
        if (arg == "--json" && (a.Verb.empty() || a.Verb == "list")) {
            a.Json = true;
        } else if (!a.Verb.empty()) {
            if (a.Verb == "list") throw OptionError{"list: it takes no names: it lists every event"};
            a.Names.push_back(arg);
        } else if (arg == "--directory") {
            place(arg);
            a.tool.Directory = OptionValue(argc, argv, i);
        } else if (arg == "--instance") {
            place(arg);
            const std::string name = OptionValue(argc, argv, i);
            // The name becomes one component of a path under both InstancesDirectory and
            // InstancesRuntime; a slash, "." or ".." would lead to some other directory.
            if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
                throw OptionError{"--instance: '" + name + "' is not an instance's name"};
            a.tool.Instance = name;
            a.tool.Directory = std::string(InstancesDirectory).append(name);
        } else if (arg == "list" || arg == "remove" || arg == "hold" || arg == "release" || arg == "retry" ||
                   arg == "status") {
            a.Verb = arg;
        } else {
            throw OptionError{"unknown argument '" + arg + "'"};
        }
    }
    if (a.Verb == "retry" && !a.Names.empty()) throw OptionError{"retry: it takes no names: it tries every event"};
    if (a.Verb == "status" && !a.Names.empty()) throw OptionError{"status: it takes no names"};
    if (a.Json && !a.Verb.empty() && a.Verb != "list") throw OptionError{"--json: only for the listing"};
    // What remains here is remove, hold and release, which need at least one name.
    if (!a.Verb.empty() && a.Verb != "retry" && a.Verb != "list" && a.Verb != "status" && a.Names.empty())
        throw OptionError{a.Verb + ": no event named"};
    // "hold ALL 80006123.dat" is refused, so main need look for ALL only where it is the single
    // name.
    if (a.Names.size() > 1 && std::find(a.Names.begin(), a.Names.end(), Every) != a.Names.end())
        throw OptionError{a.Verb + ": " + Every + " stands alone"};
    return a;
}

// ALL: every entry the verb takes, each by its identity (by its file's
// name where it has none), as listed now; asking nothing. The events held
// in memory are the service's until the disk takes them: named, left.
bool EveryName(const QueueTool& tool, const std::string& verb, std::vector<std::string>& names) {
    // On entry the list still holds the word ALL itself, which would otherwise go to the verb as
    // an event's name.
    names.clear();
    size_t inMemory = 0;
    for (const Entry& e : ReadQueue(tool)) {
        if (e.InMemory) {
            // An event in memory is waiting, not held aside, so release passes over it without
            // counting it; for remove and hold it counts as one not done.
            inMemory += verb == "release" ? 0 : 1;
            continue;
        }
        if (verb == "hold" && e.Held) continue;
        if (verb == "release" && !e.Held) continue;
        const std::string name = e.Id.empty() ? e.Path : e.Id;
        // Entries that share an identity are named once, so the verb is not given the same name
        // twice.
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    // Nothing to do is no failure: the message goes out, the result is true and main exits with 0.
    if (names.empty() && inMemory == 0)
        std::printf("%s: %s\n", Every, verb == "release" ? "no event is held aside" : "no event waits");
    if (inMemory > 0)
        std::fprintf(stderr, "tarvenik-terminal-queue: %s: %s held in memory by the service, the disk having refused "
                             "their files, left as they are\n",
                     Every, Plural(static_cast<long>(inMemory), "event", "events").c_str());
    // False makes main exit with 1 even when the verb succeeds on every name collected here.
    return inMemory == 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Looked for ahead of Parse, so these two work anywhere on the line, even after a verb or
    // beside a wrong argument.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help") {
            Usage(stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("tarvenik-terminal-queue %s\n", TARVENIK_VERSION);
            return 0;
        }
    }
    Arguments a;
    try {
        a = Parse(argc, argv);
    } catch (const OptionError& e) {
        std::fprintf(stderr, "tarvenik-terminal-queue: %s\n", e.message.c_str());
        Usage(stderr);
        return 2;
    }
    QueueTool& tool = a.tool;
    try {
        // From here on relative paths such as terminal.cfg, runtime and hold/ are meant from the
        // working directory. tool.Directory stays as given, so a relative one serves for messages
        // and InstanceOf, no longer for opening files.
        if (::chdir(tool.Directory.c_str()) != 0) {
            // No directory there is a wrong place too, as a wrong --instance is.
            if (errno != ENOENT && errno != ENOTDIR) RaiseFileError(tool.Directory, errno);
            std::fprintf(stderr, "tarvenik-terminal-queue: %s: %s: not a terminal's working directory\n",
                         VisibleText(tool.Directory).c_str(), std::strerror(errno));
            return NotAWorkingDirectory;
        }
        if (!EntryExists(ConfigurationFile)) {
            std::fprintf(stderr, "tarvenik-terminal-queue: %s: no %s here: not a terminal's working directory\n",
                         tool.Directory.c_str(), ConfigurationFile);
            return NotAWorkingDirectory;
        }
        // A name given by --instance goes first; otherwise the path may tell it.
        const std::string instance = !tool.Instance.empty() ? tool.Instance : InstanceOf(tool.Directory);
        // For the instance "front" this is "/run/tarvenik-terminal/front", taken without looking
        // whether it exists; the local directory is used only when it is there.
        tool.Runtime = !instance.empty()           ? std::string(InstancesRuntime).append(instance)
                       : EntryExists(LocalRuntime) ? LocalRuntime
                                                   : "";
        // Reading the queue needs the labels, as ReadEntry takes them, so they are loaded before
        // any verb runs.
        LoadAbsenceLabels(tool.labels);
        if (a.Verb.empty() || a.Verb == "list") return a.Json ? ListJson(tool) : List(tool);
        if (a.Verb == "retry") return Retry(tool);
        if (a.Verb == "status") return ShowStatus(tool);
        bool all = true;
        if (a.Names.size() == 1 && a.Names[0] == Every) {
            all = EveryName(tool, a.Verb, a.Names);
            // With no name left the verb is not called: 0 when nothing waited, 1 when the events
            // found were all in memory.
            if (a.Names.empty()) return all ? 0 : 1;
        }
        int status = 0;
        if (a.Verb == "remove") status = Remove(tool, a.Names);
        if (a.Verb == "hold") status = Hold(tool, a.Names);
        if (a.Verb == "release") status = Release(tool, a.Names);
        // One event left in memory is enough for 1, whatever the verb returned.
        return all ? status : 1;
    } catch (const ServiceError& e) {
        std::fprintf(stderr, "tarvenik-terminal-queue: %s: %s\n", e.Kind, e.what());
        return 1;
    }
}
