// The queue tool's verbs, as postsuper's are for a mail queue: remove, hold
// and release by each event's identity (or by a file's name), and retry as
// postqueue -f. Files move only in the ways the service knows
// (server/queue_by_hand.h), each step synced before it is said done, and
// each change is a journal line of the instance.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <set>

#include "core/errors.h"
#include "core/files.h"
#include "core/runtime_store.h"
#include "core/text_lines.h"
#include "core/work_lock.h"
#include "queue_tool.h"
#include "server/event_trails.h"
#include "server/queue_by_hand.h"
#include "server/queue_files.h"
#include "server/send_records.h"

namespace {

constexpr const char* Program = "tarvenik-terminal-queue";
// A name the sender renamed meanwhile (a failed file's new name, a take) is
// looked for again this many times, a moment apart, by its identity.
constexpr int LooksMost = 30;
constexpr useconds_t LookPauseUs = 100000;
// How long a retry waits for the service to take its request.
constexpr int RetryWaitMs = 3000;
constexpr const char* JournalSocket = "/run/systemd/journal/socket";

void Complain(const std::string& text) { std::fprintf(stderr, "%s: %s\n", Program, text.c_str()); }

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A queue identity, or a line's label, which may name one event only.
bool IsId(const std::string& text) { return IsQueueId(Lower(text)) || IsEventLabel(text); }

// Who ran the tool, for the journal: the user ("alice (uid 1000)"), or the
// one behind sudo first, as whom it ran after ("alice through sudo (root)").
std::string WhoRanIt() {
    const uid_t uid = ::getuid();
    const passwd* pw = ::getpwuid(uid);
    const std::string user = pw != nullptr ? std::string(pw->pw_name) : "uid " + std::to_string(uid);
    if (const char* sudo = std::getenv("SUDO_USER"); sudo != nullptr && *sudo != '\0')
        return VisibleText(sudo) + " through sudo (" + user + ")";
    return user + " (uid " + std::to_string(uid) + ")";
}

// "held aside 2024-05-07 08:05:00 by alice (uid 1000)": the beginning of its
// story, which the line at its confirmation repeats (server/event_trails.h).
// true when this call began it.
bool BeginStory(const QueueTool& tool, const std::string& done, const Entry& e) {
    if (tool.Runtime.empty() || e.Id.empty()) return false;
    const std::time_t now = std::time(nullptr);
    tm local {};
    ::localtime_r(&now, &local);
    char at[32];
    std::strftime(at, sizeof at, "%Y-%m-%d %H:%M:%S", &local);
    return BeginTrail(tool.Runtime, e.Id, done + " " + at + " by " + WhoRanIt());
}

// A story begun for a change that did not happen goes again.
void Unsay(const QueueTool& tool, const Entry& e) {
    if (!tool.Runtime.empty() && !e.Id.empty()) ::unlink(TrailPath(tool.Runtime, e.Id).c_str());
}

// One journal line of the instance for a change: journalctl -u finds it by
// OBJECT_SYSTEMD_UNIT (root's lines); without a journal, standard error.
void Journal(const QueueTool& tool, const std::string& message, const std::string& label = "",
             const std::string& queueId = "") {
    char here[4096];
    const std::string directory = ::getcwd(here, sizeof here) != nullptr ? here : tool.Directory;
    std::vector<std::string> fields{"MESSAGE=" + message, "PRIORITY=5", std::string("SYSLOG_IDENTIFIER=") + Program,
                                    "TARVENIK_DIRECTORY=" + directory};
    if (!label.empty()) fields.push_back("TARVENIK_EVENT_ID=" + label);
    if (!queueId.empty()) fields.push_back("TARVENIK_QUEUE_ID=" + queueId);
    if (!tool.Instance.empty()) fields.push_back("OBJECT_SYSTEMD_UNIT=tarvenik-terminal@" + tool.Instance + ".service");
    std::vector<iovec> parts;
    for (std::string& f : fields) parts.push_back({f.data(), f.size()});
    // The journal's library says nothing when there is no journal to take it.
    if (::access(JournalSocket, W_OK) != 0 || ::sd_journal_sendv(parts.data(), static_cast<int>(parts.size())) < 0)
        Complain(message);
}

void Tell(const QueueTool& tool, const std::string& done, const Entry& e) {
    Journal(tool,
            done + " by " + WhoRanIt() + ": " + EventWords(e) + " (queue id " + e.Id + ", " + VisibleText(e.Path) +
                " in " + VisibleText(tool.Directory) + ")",
            e.Event.Id, e.Id);
}

// Leaves a request for the service (server/queue_by_hand.h): a new empty
// file or none, never opening what is there under the name (a link is not
// followed, a FIFO not waited for); one there already asks the same. 0, or
// the errno.
int LeaveRequest(const char* name) {
    const int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0640);
    if (fd < 0) return errno == EEXIST ? 0 : errno;
    ::close(fd);
    return 0;
}

// The service counts its queue again.
void TellTheService() {
    if (const int error = LeaveRequest(ChangedRequestFile); error != 0)
        Complain(std::string(ChangedRequestFile) + ": " + std::strerror(error) + " (the service counts its queue at its next start)");
}

bool Sync(const std::string& directory) {
    try {
        SyncDirectory(directory);
        return true;
    } catch (const InOutError& e) {
        Complain(e.what());
        return false;
    }
}

std::string DirectoryOf(const Entry& e) { return e.Held ? HoldDirectory : "."; }

// Moves from to a new plain queue name from the wall clock, as the service
// names files, never replacing one: 0 with to set, or the errno.
int MoveToQueueName(const std::string& from, std::string& to) {
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm local {};
    ::localtime_r(&now.tv_sec, &local);
    const int64_t ms = ((local.tm_hour * 60LL + local.tm_min) * 60 + local.tm_sec) * 1000 + now.tv_nsec / 1000000;
    int64_t last = 0;
    return RenameToFreeQueueName(from, "", ms, last, to);
}

std::string HoldName(const std::string& id, int n) {
    return std::string(HoldDirectory) + "/" + (id.empty() ? "entry" : id) + (n == 1 ? "" : "-" + std::to_string(n)) + ".dat";
}

// Moves from to the first free held name of the identity, never replacing
// a file: 0 with to set, or the errno (EEXIST when every name offered was taken).
int MoveToHoldName(const std::string& from, const std::string& id, std::string& to) {
    for (int n = 1; n <= TriedNamesMost; ++n) {
        to = HoldName(id, n);
        if (const int error = RenameNoReplace(from, to); error != EEXIST) return error;
    }
    return EEXIST;
}

// Puts back a file taken for removal (of the entry e, the identity id)
// where the service finds it: under the entry's name, or a new one of its
// kind when that was taken meanwhile, its directory synced. The name it
// went to.
std::string PutBack(const std::string& taken, const Entry& e, const std::string& id) {
    std::string back = e.Path;
    if (RenameNoReplace(taken, back) == EEXIST) {
        if (e.Held) MoveToHoldName(taken, id, back);
        else MoveToQueueName(taken, back);
    }
    Sync(DirectoryOf(e));
    return back;
}

enum class Step { Done, Gone, Failed };

// A change done, on standard output and in the journal.
void SayDone(const QueueTool& tool, const char* done, const Entry& changed) {
    std::printf("%s %s: %s\n", done, EventWords(changed).c_str(), PlaceText(changed).c_str());
    std::fflush(stdout);
    Tell(tool, done, changed);
}

// Removes one entry: under a "being removed" name first, synced, so that
// what is read and named is what goes and a removal cut short is finished
// by the next start, never sent. It is said and journalled then, before
// the unlink: a kill after it leaves the removing name, which the next
// start finishes and names; then unlinked and synced.
Step RemoveEntry(const QueueTool& tool, const Entry& e, Entry& removed) {
    const std::string directory = DirectoryOf(e);
    const std::string taken = BeingRemovedName(directory);
    if (const int error = RenameNoReplace(e.Path, taken); error != 0) {
        if (error == ENOENT) return Step::Gone;
        Complain(VisibleText(e.Path) + ": " + std::strerror(error));
        return Step::Failed;
    }
    removed = e;
    bool synced = Sync(directory);
    const Entry read = ReadEntry(taken, e.Held, tool.labels);
    // A starting service finished the removal meanwhile, and named it.
    if (!read.Unreadable.empty() && !EntryExists(taken)) {
        SayDone(tool, "removed", removed);
        return Step::Done;
    }
    // Another event came under that name since it was listed: back it goes.
    if (read.Id != e.Id) {
        PutBack(taken, e, read.Id);
        return Step::Gone;
    }
    removed.Event = read.Event;
    SayDone(tool, "removed", removed);
    if (::unlink(taken.c_str()) != 0 && errno != ENOENT) {
        const int error = errno;
        const std::string back = PutBack(taken, e, e.Id);
        Entry stays = removed;
        stays.Path = back;
        Tell(tool, std::string("not removed after all (") + std::strerror(error) + ")", stays);
        Complain(VisibleText(e.Path) + ": " + std::strerror(error) + " (it stays, as " + VisibleText(back) + ")");
        return Step::Failed;
    }
    synced = Sync(directory) && synced;
    if (!synced) Complain(VisibleText(e.Path) + ": removed, but its directory could not be synced: a power cut may bring it back");
    return Step::Done;
}

Step HoldEntry(const Entry& e, Entry& held) {
    if (::mkdir(HoldDirectory, 0750) == 0) {
        // The service's own, like the directory it is in.
        struct stat st {};
        if (::geteuid() == 0 && ::stat(".", &st) == 0 && ::chown(HoldDirectory, st.st_uid, st.st_gid) != 0)
            Complain(std::string(HoldDirectory) + ": " + std::strerror(errno));
    } else if (errno != EEXIST) {
        Complain(std::string(HoldDirectory) + ": " + std::strerror(errno));
        return Step::Failed;
    }
    // Files go only into a folder of the directory, never through a link.
    if (struct stat st {}; ::lstat(HoldDirectory, &st) != 0 || !S_ISDIR(st.st_mode)) {
        Complain(std::string(HoldDirectory) + ": not a directory of its own (a link?): nothing is moved there");
        return Step::Failed;
    }
    std::string to;
    if (const int error = MoveToHoldName(e.Path, e.Id, to); error != 0) {
        if (error == ENOENT) return Step::Gone;
        Complain(VisibleText(e.Path) + ": " + std::strerror(error));
        return Step::Failed;
    }
    // Its new name first: a power cut in between leaves it twice, not lost.
    const bool synced = Sync(HoldDirectory) && Sync(".");
    held = e;
    held.Path = to;
    held.Held = true;
    if (!synced) Complain(VisibleText(to) + ": held, but not synced: a power cut may bring it back to the queue");
    return Step::Done;
}

Step ReleaseEntry(const Entry& e, Entry& released) {
    std::string to;
    if (const int error = MoveToQueueName(e.Path, to); error != 0) {
        if (error == ENOENT) return Step::Gone;
        Complain(VisibleText(e.Path) + ": " + std::strerror(error));
        return Step::Failed;
    }
    const bool synced = Sync(".") && Sync(HoldDirectory);
    released = e;
    released.Path = to;
    released.Held = false;
    if (!synced) Complain(VisibleText(to) + ": released, but not synced: a power cut may hold it aside again");
    return Step::Done;
}

struct Verb {
    const char* Done;  // "removed"
    // Which entries it acts on: remove any, hold the waiting, release the held.
    std::function<bool(const Entry&)> Takes;
    std::function<Step(const Entry&, Entry&)> Act;
    const char* Otherwise;  // why a named one that it does not take is left
    // Its line begins a story that the confirmation ends: told after the
    // change (a held event is never sent), or before it where the event may
    // be sent and confirmed at once (a release), so that no story begins
    // after its end.
    enum class Story { None, After, Before } Tells = Story::After;
    bool ActSays = false;  // Act says the change itself (a removal, before its last step)
};

// One name (an identity or a file's name): every entry of it, looked for
// again while the sender renames or sends it.
// A line's label names the one event that holds the line: its queue
// identity, "" (said why) when none or more than one holds it.
std::string ByLabel(const QueueTool& tool, const std::string& label) {
    std::set<std::string> ids;
    for (const Entry& e : ReadQueue(tool))
        if (e.Unreadable.empty() && e.Event.Id == label) ids.insert(e.Id);
    if (ids.size() <= 1) return ids.empty() ? label : *ids.begin();
    std::string named;
    for (const std::string& id : ids) named += (named.empty() ? "" : ", ") + id;
    Complain(label + ": " + std::to_string(ids.size()) + " events hold this line (queue ids " + named +
             "): name one by its queue id, the listing's first column");
    return "";
}

bool ActOn(const QueueTool& tool, const Verb& verb, const std::string& name) {
    const bool byId = IsId(name);
    std::string wanted = byId ? Lower(name) : name;
    if (byId && !IsQueueId(wanted)) {
        wanted = ByLabel(tool, wanted);
        if (wanted.empty()) return false;
    }
    const auto matches = [&](const Entry& e) { return byId ? e.Id == wanted : e.Path == wanted; };
    size_t done = 0;
    bool failed = false, sending = false, other = false, inMemory = false;
    for (int look = 0; look < LooksMost; ++look) {
        if (look > 0) ::usleep(LookPauseUs);
        bool again = false;
        sending = other = inMemory = false;
        for (const Entry& e : ReadQueue(tool)) {
            if (!matches(e)) continue;
            if (e.InMemory) {
                inMemory = true;
                continue;
            }
            if (!verb.Takes(e)) {
                other = true;
                continue;
            }
            // Its send decides: confirmed, it goes; failed, it comes back under a new name.
            if (e.Path == InFlightFile) {
                sending = again = true;
                continue;
            }
            Entry changed;
            const bool began = verb.Tells == Verb::Story::Before && BeginStory(tool, verb.Done, e);
            const Step step = verb.Act(e, changed);
            if (began && step != Step::Done) Unsay(tool, e);
            switch (step) {
                case Step::Done:
                    ++done;
                    if (!verb.ActSays) SayDone(tool, verb.Done, changed);
                    if (verb.Tells == Verb::Story::After) BeginStory(tool, verb.Done, changed);
                    break;
                case Step::Gone:
                    again = true;
                    break;
                case Step::Failed:
                    failed = true;
                    break;
            }
        }
        // By name, a file renamed since is the sender's now: not that name any more.
        if (!again || (!byId && !sending)) break;
    }
    if (done > 1)
        std::printf("%s: %zu names of the one file (a move cut short), all %s\n", wanted.c_str(), done, verb.Done);
    if (sending) {
        Complain(VisibleText(name) + ": the event is being sent now (send.tmp): try again in a moment");
        return false;
    }
    if (done > 0 || failed) return !failed;
    if (inMemory) {
        Complain(VisibleText(name) +
                 ": held in memory by the service, the disk having refused its file: it can be acted on once the "
                 "disk takes it again");
        return false;
    }
    if (other) {
        Complain(VisibleText(name) + ": " + verb.Otherwise);
        return false;
    }
    Complain(VisibleText(name) +
             (byId ? ": not in the queue: confirmed, removed, or no such event"
                   : ": not in the queue: confirmed, or renamed by the sender since it was listed (a failed file gets "
                     "a new name at every try); use its identity, the listing's first column"));
    return false;
}

bool CheckName(const std::string& name) {
    if (IsId(name)) return true;
    const std::string file = name.starts_with(std::string(HoldDirectory) + "/") ? name.substr(5) : name;
    if (file.find('/') == std::string::npos && IsQueueEntryName(file)) return true;
    Complain(VisibleText(name) +
             ": neither an event's queue id (12 hex digits, or h and a number, the listing's first column), a "
             "line's label (10 hex digits, the \"id\" of the journal's lines) nor a queue file's name (*.dat)");
    return false;
}

int Each(const QueueTool& tool, const Verb& verb, const std::vector<std::string>& names) {
    bool all = true, any = false;
    for (const std::string& name : names) {
        if (!CheckName(name)) {
            all = false;
            continue;
        }
        const bool ok = ActOn(tool, verb, name);
        all = ok && all;
        any = ok || any;
    }
    if (any) TellTheService();
    return all ? 0 : 1;
}

}  // namespace

int Remove(const QueueTool& tool, const std::vector<std::string>& names) {
    const Verb verb{"removed", [](const Entry&) { return true; },
                    [&](const Entry& e, Entry& changed) {
                        const Step step = RemoveEntry(tool, e, changed);
                        // What the service knew of its tries goes with it.
                        if (step == Step::Done && !tool.Runtime.empty() && !e.Id.empty()) {
                            DropRuntimeFile(tool.Runtime, SendRecordsDirectory, e.Id);
                            DropRuntimeFile(tool.Runtime, TrailsDirectory, e.Id);
                        }
                        return step;
                    },
                    "", Verb::Story::None, true};
    return Each(tool, verb, names);
}

int Hold(const QueueTool& tool, const std::vector<std::string>& names) {
    const Verb verb{"held aside", [](const Entry& e) { return !e.Held; }, HoldEntry, "held aside already"};
    return Each(tool, verb, names);
}

int Release(const QueueTool& tool, const std::vector<std::string>& names) {
    const Verb verb{"released", [](const Entry& e) { return e.Held; }, ReleaseEntry, "not held aside: it waits already",
                    Verb::Story::Before};
    return Each(tool, verb, names);
}

namespace {

// The events a retry names in the journal, each a line as the other actions
// leave; past them one line counts the rest, so a long queue stays far
// within the journal's rate limit.
constexpr size_t RetryNamedMost = 100;
constexpr const char* RetryAsked = "retry asked";

// The waiting events a retry names, the first RetryNamedMost.
std::vector<const Entry*> RetryNamed(const std::vector<Entry>& entries) {
    std::vector<const Entry*> named;
    for (const Entry& e : entries)
        if (!e.Held && named.size() < RetryNamedMost) named.push_back(&e);
    return named;
}

void TellRetry(const QueueTool& tool, const std::vector<Entry>& entries, long waiting) {
    const std::vector<const Entry*> named = RetryNamed(entries);
    for (const Entry* e : named) Tell(tool, RetryAsked, *e);
    const long more = waiting - static_cast<long>(named.size());
    if (more > 0)
        Journal(tool,
                std::string(RetryAsked) + " by " + WhoRanIt() + ": " + Plural(more, "event", "events") +
                    " more, not named (in " + VisibleText(tool.Directory) + ")");
}

}  // namespace

int Retry(const QueueTool& tool) {
    const std::vector<Entry> entries = ReadQueue(tool);
    const auto waiting = std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return !e.Held; });
    if (waiting == 0) {
        std::printf("no event waits: nothing to retry\n");
        return 0;
    }
    // Their stories begin before the service may send them, so none begins
    // after its end; they go again when no service takes the request.
    std::vector<const Entry*> begun;
    for (const Entry* e : RetryNamed(entries))
        if (BeginStory(tool, RetryAsked, *e)) begun.push_back(e);
    const auto unsay = [&] {
        for (const Entry* e : begun) Unsay(tool, *e);
    };
    if (const int error = LeaveRequest(RetryRequestFile); error != 0) {
        Complain(std::string(RetryRequestFile) + ": " + std::strerror(error));
        unsay();
        return 1;
    }
    for (int waited = 0; waited < RetryWaitMs && EntryExists(RetryRequestFile); waited += 50) ::usleep(50000);
    if (!EntryExists(RetryRequestFile)) {
        std::printf("the service tries every waiting event now (%ld waiting)\n", static_cast<long>(waiting));
        TellRetry(tool, entries, static_cast<long>(waiting));
        return 0;
    }
    ::unlink(RetryRequestFile);
    unsay();
    struct stat st {};
    const long holder = ::stat(".", &st) == 0 ? FlockHolder(st.st_dev, st.st_ino) : 0;
    if (holder == 0)
        Complain(VisibleText(tool.Directory) + ": no service runs here: nothing to retry now (its start tries every event)");
    else
        Complain("the service (pid " + std::to_string(holder) + ") did not take the request within " +
                 std::to_string(RetryWaitMs / 1000) + " s (online mode?): nothing retried");
    return 1;
}
