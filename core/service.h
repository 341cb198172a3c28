#pragma once
// All of the service's state in one record.
#include <array>
#include <cstdint>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/absence_labels.h"
#include "core/directory_watch.h"
#include "core/platform.h"
#include "core/session_state.h"
#include "core/settings.h"

// An event that the disk did not take: its queue line, which names it to
// the operator (EventOfQuery) so that it can be entered by hand, beside its
// kind as the display named it (a code past 20 goes to the server as -1).
struct HeldEvent {
    std::string Line;
    std::string Kind;
    uint64_t Number = 0;  // in the order the events happened
    bool Kept = false;    // its copy is in the runtime directory (core/runtime_store.h)
};

// The most events held in memory while the disk refuses queue files; past
// it an event's log line is its only record.
inline constexpr size_t MaxHeldEvents = 10000;
// Held events go to the disk, once it takes them, this many a pass; a
// refusing disk is asked again after this long.
inline constexpr size_t HeldStoredPerPass = 50;
inline constexpr int64_t HeldStoreRetryMs = 1000;

// Events whose queue file the disk refused, in the order they happened,
// which nothing changes: sent in turns (after a failed one, the next one,
// and a queue file's turn first) and written to the disk as soon as it
// takes files again.
struct HeldEvents {
    std::deque<HeldEvent> Events;
    size_t Bound = MaxHeldEvents;  // tests make it small
    int64_t RetryAtMs = 0;         // when the disk is asked for them again (monotonic)
    uint64_t Numbered = 0;         // the last Number given
    uint64_t LastTried = 0;        // the Number of the last one that failed
    bool FileTurn = false;         // a held send failed: a queue file goes next
    // Those a dead process left in the runtime directory, taken up at start,
    // and the oldest one's time (its file's).
    size_t Adopted = 0;
    std::time_t AdoptedSince = 0;
};
// Where the send under way came from.
enum class SendSource { QueueFile, FailedFile, Held, InPlace };

// The one send under way and where its event waits meanwhile: send.tmp, the
// held event numbered Held (which stays among the others, in its place), or
// Entry where it lies (the disk refused the take).
struct SendUnderWay {
    std::unique_ptr<HttpTransfer> Transfer;
    SendSource Source = SendSource::QueueFile;
    std::string Entry;
    std::string Url;  // the request, for a line that names its event
    uint64_t Held = 0;
};

// While every send fails: past the first minute of it, one attempt every
// BackOffMs (a random spread of a fifth either way, so that terminals that
// failed together do not ask together), until the first confirmation. A
// new event is tried at once.
inline constexpr int64_t BackOffAfterMs = 60 * 1000;
inline constexpr int64_t BackOffMs = 10 * 1000;
struct QueueBackOff {
    int64_t FailingSinceMs = -1;  // the first of the failures in a row (-1: none)
    int64_t NextTryMs = 0;        // no send starts before (monotonic)
    int64_t AfterMs = BackOffAfterMs;  // tests that look at every pass make it long
    std::minstd_rand Spread{std::random_device{}()};  // tests seed it
};

// Whose turn it is: a failed file that failed again lets a plain one go
// next, and the entries that failed in this round wait until each other
// one had its try.
struct QueueRound {
    bool PlainFirst = false;
    std::set<std::string> Tried;
};

// The queue entries of one listing that the sender has not taken yet, so
// that a round of sends lists the directory about once, not at every send.
// Candidates are the untried entries of each kind in listing order (at most
// MaxListedEntries; a longer queue lists again when they are used up);
// Present counts every entry of the kind, tried ones too, as the sender's
// own steps changed them since.
// Stale (look again, from a new listing) once a name arrives that the
// sender did not account for, or its own steps leave what it cannot count.
inline constexpr size_t MaxListedEntries = 1024;
struct QueueListing {
    struct Kind {
        std::vector<std::string> Candidates;
        size_t Next = 0;
        long Present = 0;
    } Plain, Failed;
    bool Stale = true;
    // Failed names the sender made and accounted for since the watch was read.
    std::set<std::string> Made;
};

// A confirmed event whose file the disk kept: never sent again by this
// process, removed as soon as the disk takes changes again.
struct KeptFile {
    std::string Name;
    uint64_t Device = 0, Inode = 0;
};

// A queue file whose line has no final LF yet, as last seen: a writer may
// be at work on it, so it is passed over until it stays as it is for
// WriterQuietMs (then it is taken as it is).
inline constexpr int64_t WriterQuietMs = 5000;
struct UnfinishedFile {
    int64_t Size = 0, Modified = 0, Changed = 0;  // as the file said
    int64_t SinceMs = 0;                          // since when it is so (monotonic)
};

// The last names from the clock given to queue files, plain and failed, as
// milliseconds of the day (-1: none yet).
struct QueueNames {
    int64_t Plain = -1, Failed = -1;
};

// What the operator's queue tool asked (server/queue_by_hand.h): a request
// the directory watch saw arrive, and the last look for one without it.
struct QueueRequests {
    bool Seen = false;
    int64_t LookedMs = 0;  // monotonic
};

// The FAST sender between passes. The events themselves are in files (or
// held): this is only what the sender knows of them.
struct QueueSender {
    std::optional<SendUnderWay> Sending;
    QueueRound Round;
    // Entries this process takes no more: unreadable ones (until the next
    // start), and confirmed ones whose removal the disk refused.
    std::set<std::string> PassedOver;
    std::vector<KeptFile> Confirmed;  // the confirmed ones of those
    // Passed over too, for now: files a writer may still be at work on,
    // looked at again WriterQuietMs after they were last seen to change.
    std::map<std::string, UnfinishedFile> Unfinished;
    // The queue is looked at when the directory changed, when the listing
    // no longer holds (Listing.Stale: look again), or while the last look
    // found something to send; an idle pass after a look that found nothing
    // lists nothing.
    DirectoryWatch Watch;
    bool FoundNothing = false;
    QueueListing Listing;
    QueueNames Names;
    QueueBackOff BackOff;
    QueueRequests Requests;
    // The events with a record of their tries in the runtime directory
    // (server/send_records.h): identity, tries (0: an earlier process's,
    // not read yet).
    std::map<std::string, long> Recorded;
};

// The FAST sends as the operator hears of them: a period of trouble begins
// with two failed sends in a row and ends after a minute of confirmations
// without a failure (ConfirmedAfterOutage: confirmations within it).
enum class FastSends { NoneYet, Confirmed, Failing, ConfirmedAfterOutage };

// The FAST sends of the last ten minutes, one slot a minute of the
// monotonic clock, so that a server that fails now and then is told.
struct RecentSends {
    static constexpr size_t Minutes = 10;
    int64_t Minute = 0;  // the slot of the current minute
    std::array<long, Minutes> Sends{}, Failed{};
    long FailedInAll = 0;  // over every slot
};

// What the operator has been told, so that each thing is said once. The
// *Ms fields are monotonic readings (Clock::MonotonicMs); an outage that
// began before this process starts at its failed files' age.
struct OperatorReport {
    std::string Status;        // the status text last sent
    int64_t StatusMs = 0;      // when it was sent
    bool StatusDue = false;    // a newer text waits for its second
    bool ReadyTold = false;    // READY=1 is out (a wait for the device sends it early)
    bool TerminalHeard = false;  // the status has dropped "nothing heard from the terminal"
    long Waiting = 0;          // FAST events not yet confirmed
    ClockReading WaitingSince; // since when the queue has not been empty (Year 0: not known)
    FastSends Sends = FastSends::NoneYet;
    ClockReading SendsSince;   // the last confirmation
    ClockReading TroubleSince; // the start of the trouble
    std::string Reason;        // why the sends fail: the first text of its kind
    std::string ReasonKind;    // the reason without its changing parts
    std::vector<std::string> KindsTold;  // the kinds of reason told in this trouble
    int64_t TroubleStartMs = 0, TroubleEndMs = 0;
    int64_t ReminderMs = 0, LastFailureMs = 0;
    long TroubleSends = 0, TroubleFailures = 0;
    // Failed sends since the last confirmed one, and the first one's time.
    long FailuresInARow = 0;
    int64_t FirstFailureMs = 0;
    ClockReading FirstFailure;
    long SentAfterOutage = 0;
    RecentSends Recent;
    std::string LastSubmission;  // online: the outcome of the last one
    int64_t FrameErrorLineMs = 0;
    long FrameErrorsUnsaid = -1;  // -1: no frame error line yet
    bool Started = false;         // the start line is out
    std::string Directory;        // the working directory, as the lines name it
    // The disk: why it refuses files ("" while it takes them), whether that
    // is told, when it last refused and was last asked, whether it took a
    // file since, and the held events written since.
    std::string DiskRefusal;
    bool DiskRefusalTold = false, DiskTookFile = false;
    int64_t DiskRefusalMs = 0, DiskAskedMs = 0;
    size_t HeldStoredSince = 0;
    long NotHeld = 0;             // events past the bound of held ones
    bool NoRuntimeTold = false;   // that held events have no runtime directory to be kept in
    long HeldAside = 0;           // events the operator set aside (hold/), never sent
};

// A chip presented during an online wait, handled after it as an event
// with no kind; Event names it (EventLine) until then.
struct ChipMeanwhile {
    std::array<uint8_t, 17> Frame{};  // bytes 1 to 16, as SessionState::Frame
    std::string Event;
};

struct Service {
    Service(Platform& platform, std::FILE* console) : platform(platform), console(console) {}

    Platform& platform;
    std::FILE* console;  // standard output: start lines and one line per event
    Settings settings;
    AbsenceLabels labels;
    std::unique_ptr<SerialPort> TerminalPort;
    std::string DisplayText;
    SessionState session;
    QueueSender queue;
    HeldEvents held;
    OperatorReport report;
    // The online event whose request is under way (date, time, kind, chip),
    // "" while none is: a stop meanwhile names it, since the server may
    // have recorded it or not.
    std::string OnlineEvent;
    // The event whose chip was read, until its request is under way (then
    // OnlineEvent) or, in FAST mode, until its notice has left the port;
    // "" while none is. An end meanwhile names it: online nothing else
    // does, and in FAST mode the employee was not shown that it was taken.
    std::string ChipEvent;
    bool ChipEventKept = false;  // FAST: in its queue file or held already
    // Chips presented during an online wait, in order, one a pass after it.
    std::deque<ChipMeanwhile> ChipsMeanwhile;
    // The runtime directory (core/runtime_store.h); "" when there is none.
    std::string RuntimeDirectory;
};

// Writes one console line (standard output through its bounded buffer,
// core/wait.h, which never waits); InOutError when a write fails.
void WriteConsoleLine(Service& s, const std::string& line);
