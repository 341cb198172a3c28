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
    bool Unsendable = false;  // its line cannot go whole: never sent (server/unsendable.h)
};

// The most events held in memory while the disk refuses queue files; past
// it an event's log line is its only record.
inline constexpr size_t MaxHeldEvents = 10000;
// Held events go to the disk, once it takes them, this many a pass; a
// refusing disk is asked again after this long.
inline constexpr size_t HeldStoredPerPass = 50;
inline constexpr int64_t HeldStoreRetryMs = 1000;

// Events whose queue file the disk refused, in the order they happened,
// which nothing changes: sent in turns (the oldest due first, and after a
// failed one a queue file's turn) and written to the disk as soon as it
// takes files again.
struct HeldEvents {
    std::deque<HeldEvent> Events;
    size_t Bound = MaxHeldEvents;  // tests make it small
    int64_t RetryAtMs = 0;         // when the disk is asked for them again (monotonic)
    uint64_t Numbered = 0;         // the last Number given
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
// Chosen where it lies (the disk refused the take).
struct SendUnderWay {
    std::unique_ptr<HttpTransfer> Transfer;
    SendSource Source = SendSource::QueueFile;
    std::string Url;  // the request, for a line that names its event
    uint64_t Held = 0;
    std::string Chosen;    // the entry's name when it was chosen
    std::string Id;        // its event's identity (EventId)
    std::string Happened;  // its place in the queue (ListedEntry::Happened)
    int64_t StartedMs = 0;  // when it started (monotonic), and on the wall clock
    ClockReading Started;
};

// When the sender may try next (server/send_rhythm.h tells the rules).
// Each wait is drawn between half and all of its bound, from a generator of
// this process's own, so that terminals that failed together do not ask
// together.
inline constexpr int64_t RhythmPassMs = 200;                 // the first bound of every wait
inline constexpr int64_t EventRhythmBoundMs = 5 * 60 * 1000;  // an event the application refuses
inline constexpr int64_t TroubleBoundMs = 10 * 1000;          // a server in trouble
inline constexpr int64_t LongTroubleMs = 10 * 60 * 1000;      // past it, the bound below
inline constexpr int64_t LongTroubleBoundMs = 60 * 1000;
inline constexpr int64_t RetryAfterMostMs = 10 * 60 * 1000;   // the most of a server's Retry-After kept

// An event the application refused (a whole reply without "--OK--"): it
// waits before its next try, the others go meanwhile. Only such events
// have one, and only while their file (or held event) is there.
struct EventRhythm {
    std::string Happened;  // its place in the queue (ListedEntry::Happened)
    std::string Name;      // its queue file as last seen; "" for a held event
    int64_t StepMs = 0;    // the bound of its wait now
    int64_t NextTryMs = 0;  // monotonic
    // Taken up at start from its failed file, which does not say why it
    // failed: forgotten at the first confirmation.
    bool Guessed = false;
    ClockReading Since;  // its first refusal in this process (Year 0: not yet)
    int64_t SinceMs = -1;  // the same, monotonic
    // Its last request and why it was refused, for the lines; whether its
    // refusal is told (it has lasted a while).
    std::string Query, Reason;
    bool Told = false;
};

// The throttle of requests: a bucket of ThrottleBurst tokens, one spent
// by each request, ThrottleK given back by each confirmation and one by
// each ThrottleRefillMs, so that over any few minutes the requests stay
// about twice the confirmations plus a small allowance.
inline constexpr double ThrottleBurst = 10;
struct RequestThrottle {
    double Tokens = ThrottleBurst;
    int64_t AtMs = -1;  // when Tokens was right (monotonic; -1: not yet)
};

// The whole queue's rhythm: a server in trouble (no reply, a status other
// than 200, a reply cut short) is asked again after a wait that doubles
// from one pass to TroubleBoundMs (LongTroubleBoundMs past LongTroubleMs),
// a Retry-After is kept, and after a recovery the sends go at a pace that
// rises with confirmations and halves at each failure, up to one a pass.
struct SendRhythm {
    int64_t FailingSinceMs = -1;  // the trouble's first failure in a row (-1: none)
    int64_t StepMs = 0;           // the bound of the trouble's wait now
    int64_t NextTryMs = 0;        // no send starts before: the trouble's wait,
    int64_t RetryAfterUntilMs = 0;  // and the server's Retry-After
    double Rate = 0;              // sends a second while a pace holds; 0: one a pass
    int64_t PaceNextMs = 0;       // the pace's next send
    int64_t LastConfirmedMs = -1;
    bool Rising = false;          // after an outage, until the first failure: the pace rises fast
    bool TroubleSlowed = false;   // the trouble is of 503s and 429s (else of no answer)
    long FailedInARow = 0;        // the trouble's failures so far
    // Refusals of different events with no confirmation between them are
    // the application's trouble: the first refused event since the last
    // confirmation ("" none), and whether that trouble holds.
    std::string RefusedFirst;
    bool ApplicationTrouble = false;
    bool OwnTurn = false;         // the last send was of an event with its own rhythm: a plain one goes next
    RequestThrottle Throttle;
    bool TryAtOnce = false;       // a new event, or a start: the next try goes at once
    bool TakeUp = true;           // the first listing takes up the failed files' rhythm
    std::map<std::string, EventRhythm> Events;  // by EventId
    // Told ones whose files went otherwise than by a confirmation (removed,
    // held aside), for their closing line.
    std::vector<EventRhythm> Gone;
    int64_t EventDueMs = INT64_MAX;  // no event of Events is due before
    bool EveryPass = false;       // tests that look at every pass: no wait at all
    std::minstd_rand Spread{std::random_device{}()};  // tests seed it
};

// The queue entries of one listing, oldest first by when their events
// happened, so that a backlog reaches the application in the order it
// happened and a round of sends lists the directory about once.
// Candidates are the oldest MaxListedEntries entries that have no
// EventRhythm (those wait in SendRhythm::Events, each in its place); a
// failed one keeps its place under its new name, a confirmed one goes.
// Stale (look again, from a new listing) once a name arrives that cannot be
// put in its place, or the sender's own steps leave what it cannot follow.
inline constexpr size_t MaxListedEntries = 1024;
struct ListedEntry {
    // "2024-05-07 09:10:17" of its line, else of its file's time, then "|"
    // and its file's modification time in ms (so that one second's events
    // keep the order in which they were written).
    std::string Happened;
    std::string Name;
};
struct QueueListing {
    std::vector<ListedEntry> Candidates;
    bool Truncated = false;  // more entries than Candidates hold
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
// WriterQuietMs (then it is taken as it is). A pass looks at no more than
// WriterLooksPerPass of them before it sends another entry or gives up.
inline constexpr int64_t WriterQuietMs = 5000;
inline constexpr int WriterLooksPerPass = 4;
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
    // A retry taken within RetryLeastApartMs of the last waits for its end.
    bool RetryWaits = false;
    std::optional<int64_t> RetriedMs;  // monotonic, the last retry done
};

// The rhythm as last kept in the runtime directory (server/rhythm_store.h),
// so that a restart within the boot takes it up: written when it changed,
// at most once a second.
struct KeptRhythm {
    std::string Text;      // what the file holds
    int64_t WrittenMs = 0;  // monotonic
    bool Due = false;      // a send ended since: the text may have changed
    bool TakenUp = false;  // this process began from a kept rhythm
};

// The FAST sender between passes. The events themselves are in files (or
// held): this is only what the sender knows of them.
struct QueueSender {
    std::optional<SendUnderWay> Sending;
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
    SendRhythm Rhythm;
    KeptRhythm Kept;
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

// The FAST sends of the last ten minutes, one slot a second of the
// monotonic clock, so that a server that fails now and then is told, and
// the count is of those ten minutes whatever came before them.
struct RecentSends {
    static constexpr size_t Minutes = 10;
    static constexpr size_t Seconds = Minutes * 60;
    int64_t Second = 0;  // the slot of the current second
    // Failed: the server's failures; Refused: the application's refusals.
    std::array<uint16_t, Seconds> Sends{}, Failed{}, Refused{};
    long SentInAll = 0, FailedInAll = 0, RefusedInAll = 0;  // over every slot
};

// Every FAST send's end since the start, by what it said (the metrics'
// counters).
struct SendTotals {
    uint64_t Confirmed = 0, Refused = 0, Failed = 0;
};

// What the operator has been told, so that each thing is said once. The
// *Ms fields are monotonic readings (Clock::MonotonicMs); an outage that
// began before this process starts at its failed files' age.
struct OperatorReport {
    std::string Status;        // the status text last sent
    std::string StatusFile;    // what the status file holds (report/status_file.h)
    int64_t StatusFileMs = 0;  // when it was last looked at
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
    bool OfApplication = false;  // the trouble is the application's: it refuses every event
    // Failed sends since the last confirmed one, and the first one's time.
    long FailuresInARow = 0;
    int64_t FirstFailureMs = 0;
    ClockReading FirstFailure;
    // The send under way that has waited past SendWaitsToldMs: since when ("Year 0": none).
    ClockReading SendWaitsSince;
    long SentAfterOutage = 0;
    RecentSends Recent;
    SendTotals Totals;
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
    int64_t RefusalsLookedMs = 0; // the last look for refusals to tell
};

// An instance's figures for the fleet's monitoring (report/metrics.h).
// Times are readings of the local clock as ReadingMilliseconds gives
// them, 0 for none: they are made seconds since the epoch only when written.
struct MetricsFigures {
    long Waiting = 0, FailedFiles = 0, HeldAside = 0, HeldInMemory = 0;
    int64_t OldestWaiting = 0;
    uint64_t Confirmed = 0, Refused = 0, Failed = 0;
    bool Trouble = false;
    int64_t TroubleSince = 0, LastConfirmed = 0;
    bool DeviceAnswers = false;
    bool operator==(const MetricsFigures&) const = default;
};

// The metrics textfile: off while Directory is "".
struct MetricsExport {
    std::string Directory;
    std::string Instance;  // "" when the service has none
    MetricsFigures Seen;   // as gathered last; FailedFiles counted when the others changed
    bool Counted = false;
    MetricsFigures Written;
    bool HaveWritten = false;
    int64_t TriedMs = 0;  // the last write, taken or refused (monotonic)
    bool RefusalTold = false;
};

// A chip presented during an online wait, handled after it as an event
// with no kind; Event names it (EventLine) until then.
struct ChipMeanwhile {
    std::array<uint8_t, 17> Frame{};  // bytes 1 to 16, as SessionState::Frame
    std::string Event;
    bool AtEnd = false;  // read by the end of the service, only to be named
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
    MetricsExport metrics;
    // It was there at start (the unit's always is): the sender's rhythm and
    // the queue tool's status are kept in it. They never make it, so that
    // the local build's working directory gains no folder for them.
    bool KeepsState = false;
};

// Writes one console line (standard output through its bounded buffer,
// core/wait.h, which never waits); InOutError when a write fails.
void WriteConsoleLine(Service& s, const std::string& line);
