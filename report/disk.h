#pragma once
// The disk as the operator hears it: a working directory that refuses
// files, told once until a minute without a refusal; held events written
// to it again; an event held nowhere, or in memory only; held events taken
// up from the runtime directory at start; a queue entry that cannot be read
// or that had a second name.
#include <cstddef>
#include <string>
#include <vector>

struct Service;
struct HeldEvent;

// The disk refused a file (a queue file, a reply's copy, the start-up
// probe; "" is no refusal): told once, until a minute without a refusal.
void ReportDiskRefusal(Service& s, const std::string& reason);
// The disk took a file (and heldStored held events).
void ReportDiskTakesFiles(Service& s, size_t heldStored = 0);
// Held events became queue files: the status line's count of them changes.
void ReportHeldStored(Service& s);
// Past the bound of held events: the event of this queue line is kept
// nowhere but in its log line.
void ReportEventNotHeld(Service& s, const std::string& line);
// A held event whose copy the runtime directory refused (refusal says why;
// "": there is none, told once).
void ReportHeldNotKept(Service& s, const HeldEvent& event, const std::string& refusal);
// At start: held events an earlier run left in the runtime directory are
// held again (adopted of them, oldest the first); what was there and not
// one whole held event was removed (path; line, when it had one, names its
// event); whole ones past the bound (beyond) and what is no copy (foreign)
// were left where they are; they could not be read.
void ReportHeldAdopted(Service& s, const HeldEvent& oldest, size_t adopted);
void ReportLeftHeldCopyRemoved(Service& s, const std::string& path, const std::string& line);
void ReportLeftHeldCopiesNotTaken(Service& s, size_t beyond, const std::vector<std::string>& foreign);
void ReportHeldCopiesUnreadable(Service& s, const std::string& reason);
// A queue entry cannot be read: it is passed over until the next start.
void ReportUnreadableEntry(Service& s, const std::string& entry, const std::string& reason);
// At start: a queue file had a second queue name, removed: the event stays under kept.
void ReportSecondQueueName(Service& s, const std::string& kept, const std::string& removed);
// Once a pass while the disk refuses: the refusal told once its pass is
// over, a refusing disk asked again, its end after a minute of files taken.
void ReportDiskInPass(Service& s);
// The refusal's line (at the start, when the probe met one).
void SayDiskRefusal(Service& s);
// The working directory as the lines name it.
std::string DirectoryText(Service& s);
