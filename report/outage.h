#pragma once
// The server's trouble as the operator hears it: two failed sends in a row
// (or one that waited long for nothing) begin it (naming the event), a new kind of reason and an hourly reminder
// within it, a minute of confirmations without a failure ends it; online,
// each event the server did not record.
#include <cstdint>
#include <string>

#include "core/platform.h"

struct Service;
struct HttpResult;
struct EventRhythm;
enum class FastSends;
class HttpTransfer;

// Why a reply did not do: libcurl's error text when no reply came, else
// "HTTP <status>: <first line>", cut and with control bytes made visible.
std::string ReplyFailure(long status, const std::string& failure, const std::string& body);
std::string ReplyFailure(const HttpTransfer& transfer);
// A reason without its changing parts (libcurl's "after 12 ms"): two
// failures of one kind give the same text.
std::string ReasonKind(const std::string& reason);

// The server confirmed the send under way: its event is gone.
void ReportConfirmed(Service& s);
// The send under way was not confirmed: its event (of the request query,
// "" when not known) waits in a failed file. The server's trouble is dated
// from the start of its first failed send (started; Year 0: now).
void ReportFailed(Service& s, const std::string& reason, const std::string& query = "",
                  const ClockReading& started = {}, int64_t startedMs = 0);
// The application refused the send's event (a whole reply without
// "--OK--"): the event's own refusal, no trouble of the server; or, with
// application, the application's trouble (different events refused with
// no confirmation between), told once as a trouble of the server is.
void ReportRefused(Service& s, const std::string& reason, bool application);
// Once a pass: the events refused on their own for RefusalToldAfterMs,
// told once, all in one line (RefusalsNamedMost named); and the closing
// lines of told ones whose files went by hand.
inline constexpr int64_t RefusalToldAfterMs = 5 * 60 * 1000;
inline constexpr size_t RefusalsNamedMost = 10;
void ReportLongRefusals(Service& s);
// A told refusal's story ends: its event gone otherwise than by a
// confirmation (removed or held aside; a confirmation's line is its trail's).
void ReportRefusalEnded(Service& s, const EventRhythm& event, bool confirmed);

// The send under way has waited for its reply past SendWaitsToldMs, since started.
inline constexpr int64_t SendWaitsToldMs = 10 * 1000;
void ReportSendWaits(Service& s, const ClockReading& started);
// Once a pass: a period of trouble ends after a minute of confirmations without a failure.
void EndTroubleAfterQuiet(Service& s);
// A trouble over, after its end was told or with what failed gone by
// hand: the sends are in state after, and its reasons are forgotten.
void ForgetTrouble(Service& s, FastSends after);
// Online, once the reply is shown: recorded, or the event (its EventLine) is lost.
void ReportSubmission(Service& s, const HttpResult& reply, bool recorded, const std::string& event);
