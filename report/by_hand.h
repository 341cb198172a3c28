#pragma once
// What the operator hears of the queue tool's work on the queue.
#include <cstddef>
#include <string>
#include <vector>

struct Service;

// At start: a removal that the tool did not finish is finished; the event
// (its words) is named removed.
void ReportRemovalFinished(Service& s, const std::string& event);
// The tool asked for every waiting event to be tried now.
void ReportRetryAsked(Service& s);
// The tool changed the queue: waiting events and those held aside, counted
// again. A queue emptied by hand is not in trouble any more: what failed is
// gone.
void ReportQueueChangedByHand(Service& s, long waiting, long heldAside);
// An event whose story the journal told (refused, held aside, released,
// retry asked: began) is confirmed at its tries-th try.
void ReportTrailEnd(Service& s, const std::string& event, long tries, const std::string& began);
// At start: a queue name (removed) that was a second name of a file held
// aside (kept), left by a hold or a release cut short.
void ReportQueueNameOfHeldFile(Service& s, const std::string& removed, const std::string& kept);
// At start: queue names that are links (named: the first few, "name -> target"; count: all).
void ReportQueueLinks(Service& s, const std::vector<std::string>& named, size_t count);
