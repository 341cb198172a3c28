#pragma once
// The words of one event, as every line and the queue tool name it: made
// from its query line, the one source of its date, time, kind, numbers and
// identity.
#include <cstdint>
#include <string>

#include "core/platform.h"

struct AbsenceLabels;
struct HeldEvent;
struct Service;

// An event's label: ten hex digits of a digest of its query line's
// parameters (the part after "?", so a change of address keeps it), what
// the journal's lines print as "id ...", for grep. Two events with one line
// (one chip twice in a second) share it, so nothing is kept by it.
std::string EventId(const std::string& queryLine);

// A queued event's own identity, as a mail queue's ID: twelve hex digits of
// its file's inode and modification time, which every rename keeps (to
// send.tmp, to a failed name, into hold/ and back). The time makes an inode
// that the file system gives again after a removal a new identity. A file
// rewritten (a line rebuilt for a new address) is a new file, with a new one.
std::string QueueId(uint64_t inode, int64_t modifiedSeconds, int64_t modifiedNanoseconds);
// A held event's identity (held in memory, its disk refused): "h" and its
// number, which a next start keeps when it adopts the copy.
std::string HeldEventId(uint64_t number);
// Whether text is a queue identity of either kind, or a line's label.
bool IsQueueId(const std::string& text);
bool IsEventLabel(const std::string& text);

// An event as every line names it, so that a person can enter it by hand
// and follow it with grep: "2024-05-07 08:00:06 arrival, chip F7E6D5C4B3A2
// (karta 01A2B3C4D5E6F7), id 3fa9c2e17b". The chip is the display's number
// (the log line's "Cip:", the request's ibutton); karta is the number the
// web application receives.
struct EventNames {
    std::string Date, Time;  // "2024-05-07", "08:00:06"
    std::string Kind;        // EventKindText's words
    std::string CardText, ChipId;
    std::string Id;          // EventId of its query line
};
std::string EventLine(const EventNames& event);
// "chip F7E6D5C4B3A2 (karta 01A2B3C4D5E6F7)", control bytes made visible.
std::string ChipText(const std::string& cardText, const std::string& chipId);
// Its kind as the display named it ("arrival, work type 3", "all-day
// absence, code 5 (Nemoc)"); labels only when loaded.
std::string EventKindText(int32_t kind, int32_t code, int32_t work, const std::string& absenceDate,
                          const AbsenceLabels& labels);
// The same of the event being entered.
std::string EventKindText(const Service& s);
// The event of a query line (a queue file's, a request's), as the service
// sends it: its FAST date and time, kind and both numbers. What the line
// does not carry comes beside it: an online query holds no date and time,
// so those of its log line (logged) are added, to its words and to its
// identity as a FAST line carries them, so that one chip's arrivals on two
// days differ; and a code past 20 goes to the server as -1, so the kind as
// the display named it (kind) replaces the line's when it is known.
EventNames EventOfQuery(const std::string& line, const AbsenceLabels& labels, const ClockReading& logged = {},
                        const std::string& kind = "");
// A held event's words, with the kind it was entered as.
std::string HeldEventLine(const Service& s, const HeldEvent& e);
// The value of one parameter of a query line ("karta" of "...?karta=a%20b&..."),
// percent-decoded; "" when it is not there.
std::string QueryParameter(const std::string& line, const std::string& name);

// "07:03:09" and "2024-05-07" of a reading: the log line's, an event's.
std::string TimeText(const ClockReading& r);
std::string DateText(const ClockReading& r);
