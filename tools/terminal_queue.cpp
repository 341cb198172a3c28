// tarvenik-terminal-queue: the FAST queue of one working directory for the
// operator, as postqueue and postsuper are for a mail queue: the waiting
// events by their identities in the journal's words, and remove, hold,
// release and retry while the service runs. It reads queue entries with the
// service's own rules, so what it lists is what the service would send.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/files.h"
#include "core/settings.h"
#include "options.h"
#include "queue_tool.h"

#ifndef TARVENIK_VERSION
#define TARVENIK_VERSION "unknown"
#endif

namespace {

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
    if (!directory.starts_with(InstancesDirectory)) return "";
    directory.erase(0, std::char_traits<char>::length(InstancesDirectory));
    return directory.find('/') == std::string::npos ? directory : "";
}

void Usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: tarvenik-terminal-queue [--directory DIR | --instance NAME] [COMMAND]\n"
                 "  lists the FAST events waiting in DIR (default: the current directory;\n"
                 "  --instance NAME: %sNAME), oldest first, each by its identity; commands:\n"
                 "  remove ID...   removes the events (an identity, or a queue file's name)\n"
                 "  hold ID...     sets them aside, unsent, in hold/ until they are released\n"
                 "  release ID...  puts events held aside back in the queue\n"
                 "  retry          asks the running service to try every waiting event now\n"
                 "  --help     this text; see tarvenik-terminal-queue(8)\n"
                 "  --version  the version\n",
                 InstancesDirectory);
}

struct Arguments {
    QueueTool tool;
    std::string Verb;  // "" lists
    std::vector<std::string> Names;
};

Arguments Parse(int argc, char** argv) {
    Arguments a;
    bool placed = false;
    const auto place = [&](const std::string& option) {
        if (placed) throw OptionError{option + ": one of --directory and --instance, once"};
        placed = true;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!a.Verb.empty()) {
            a.Names.push_back(arg);
        } else if (arg == "--directory") {
            place(arg);
            a.tool.Directory = OptionValue(argc, argv, i);
        } else if (arg == "--instance") {
            place(arg);
            const std::string name = OptionValue(argc, argv, i);
            if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
                throw OptionError{"--instance: '" + name + "' is not an instance's name"};
            a.tool.Instance = name;
            a.tool.Directory = std::string(InstancesDirectory).append(name);
        } else if (arg == "remove" || arg == "hold" || arg == "release" || arg == "retry") {
            a.Verb = arg;
        } else {
            throw OptionError{"unknown argument '" + arg + "'"};
        }
    }
    if (a.Verb == "retry" && !a.Names.empty()) throw OptionError{"retry: it takes no names: it tries every event"};
    if (!a.Verb.empty() && a.Verb != "retry" && a.Names.empty()) throw OptionError{a.Verb + ": no event named"};
    return a;
}

}  // namespace

int main(int argc, char** argv) {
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
        if (::chdir(tool.Directory.c_str()) != 0) RaiseFileError(tool.Directory, errno);
        if (!EntryExists(ConfigurationFile)) {
            std::fprintf(stderr, "tarvenik-terminal-queue: %s: no %s here: not a terminal's working directory\n",
                         tool.Directory.c_str(), ConfigurationFile);
            return NotAWorkingDirectory;
        }
        const std::string instance = !tool.Instance.empty() ? tool.Instance : InstanceOf(tool.Directory);
        tool.Runtime = !instance.empty()           ? std::string(InstancesRuntime).append(instance)
                       : EntryExists(LocalRuntime) ? LocalRuntime
                                                   : "";
        LoadAbsenceLabels(tool.labels);
        if (a.Verb.empty()) return List(tool);
        if (a.Verb == "remove") return Remove(tool, a.Names);
        if (a.Verb == "hold") return Hold(tool, a.Names);
        if (a.Verb == "release") return Release(tool, a.Names);
        return Retry(tool);
    } catch (const ServiceError& e) {
        std::fprintf(stderr, "tarvenik-terminal-queue: %s: %s\n", e.Kind, e.what());
        return 1;
    }
}
