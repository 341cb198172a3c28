#pragma once
// What the operator is told: one status line for the service manager, and
// journal lines for what needs a person. Each procedure is called from the
// one place where its thing happens; only ReportStart lists the directory.
// The lines that name an event the server did not get also reach a person
// who runs the service by hand, without a journal.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

struct Service;
struct SessionState;
struct AbsenceLabels;
struct HttpResult;
struct HeldEvent;
class HttpTransfer;

// Why a reply did not do: libcurl's error text when no reply came, else
// "HTTP <status>: <first line>", cut and with control bytes made visible.
std::string ReplyFailure(long status, const std::string& failure, const std::string& body);
std::string ReplyFailure(const HttpTransfer& transfer);
// A reason without its changing parts (libcurl's "after 12 ms"): two
// failures of one kind give the same text.
std::string ReasonKind(const std::string& reason);

// An event as every line names it, so that a person can enter it by hand:
// "2024-05-07 08:00:06 arrival, chip F7E6D5C4B3A2 (karta 01A2B3C4D5E6F7)".
// The chip is the display's number (the log line's "Cip:", the request's
// ibutton); karta is the number the web application receives. Every line
// that names an event composes it here.
struct EventNames {
    std::string Date, Time;  // "2024-05-07", "08:00:06"
    std::string Kind;        // EventKindText's words
    std::string CardText, ChipId;
};
std::string EventLine(const EventNames& event);
// "chip F7E6D5C4B3A2 (karta 01A2B3C4D5E6F7)", control bytes made visible.
std::string ChipText(const std::string& cardText, const std::string& chipId);
// Its kind as the display named it ("arrival, work type 3", "all-day
// absence, code 5 (Nemoc)"); labels only when loaded.
std::string EventKindText(int32_t kind, int32_t code, int32_t work, const std::string& absenceDate,
                          const AbsenceLabels& labels);
// The same of the event being submitted, and "2024-05-07" of its log line's date.
std::string EventKindText(const Service& s);
std::string EventDateText(const SessionState& st);
// EventLine of the event being submitted.
std::string EventText(const Service& s);
// The event of a stored query line (a queue file's, a request's), as the
// service would send it: its FAST date and time, kind and both numbers.
EventNames EventOfQuery(const std::string& line, const AbsenceLabels& labels);
// The value of one parameter of a query line ("karta" of "...?karta=a%20b&..."),
// percent-decoded; "" when it is not there.
std::string QueryParameter(const std::string& line, const std::string& name);

// After LoadSettings: the start line, the FAST events waiting (waiting of
// them, the oldest one's file written at oldest; failedSince: the oldest
// failed file's, 0 when there is none), the first status, then READY=1.
// Online, waiting queue files are told as not sent in this mode.
void ReportStart(Service& s, long waiting, std::time_t oldest, std::time_t failedSince = 0);
// Once a pass: a status that waited for its second, the end of a period of
// trouble or of a disk's refusal after a minute, a refusing disk asked again.
void ReportPass(Service& s);
// A queue file was written; its time is in the session's Now fields.
void ReportQueued(Service& s);
// The server confirmed the send under way: its event is gone.
void ReportConfirmed(Service& s);
// The send under way was not confirmed: its event (of the request query,
// "" when not known) waits in a failed file.
void ReportFailed(Service& s, const std::string& reason, const std::string& query = "");
// Online, once the reply is shown: recorded, or the event (EventText) is lost.
void ReportSubmission(Service& s, const HttpResult& reply, bool recorded, const std::string& event);
// The disk refused a file (a queue file, a reply's copy, the start-up
// probe; "" is no refusal): told once, until a minute without a refusal.
void ReportDiskRefusal(Service& s, const std::string& reason);
// The disk took a file (and heldStored held events).
void ReportDiskTakesFiles(Service& s, size_t heldStored = 0);
// The sender found nothing to send: stillWaiting events wait all the same
// (passed over); the count is set right if it drifted.
void ReportNothingToSend(Service& s, long stillWaiting);
// Held events became queue files: the status line's count of them changes.
void ReportHeldStored(Service& s);
// Past the bound of held events: this event is kept nowhere but in its log line.
void ReportEventNotHeld(Service& s);
// A queue entry cannot be read: it is passed over until the next start.
void ReportUnreadableEntry(Service& s, const std::string& entry, const std::string& reason);
// A held event whose copy the runtime directory refused (refusal says why;
// "": there is none, told once).
void ReportHeldNotKept(Service& s, const std::string& refusal);
// At start: held events an earlier run left in the runtime directory are
// held again (adopted of them, oldest the first); what was there and not
// one whole held event was removed (path); they could not be read.
void ReportHeldAdopted(Service& s, const HeldEvent& oldest, size_t adopted);
void ReportLeftHeldCopyRemoved(Service& s, const std::string& path);
void ReportHeldCopiesUnreadable(Service& s, const std::string& reason);
// At a stop: how many held events there were, and those the disk did not
// take: kept of them in the runtime directory (counted), the others
// (unwritten) named.
void ReportHeldEventsAtStop(Service& s, size_t held, const std::vector<const HeldEvent*>& unwritten, size_t kept = 0);
// After a frame was collected: a frame error, at most one line a minute.
void ReportFrameError(Service& s);

// The status line of what the record holds.
std::string StatusText(const Service& s);
// "45 s", "12 min 3 s", "2 h 5 min".
std::string DurationText(int64_t ms);
// Lost events named this many a line after the first LostOneALine, so that
// 10,000 of them stay far below the journal's rate limit.
inline constexpr size_t LostOneALine = 100, LostPerLine = 20;
