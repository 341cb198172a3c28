/*
 * These functions have empty bodies and unnamed parameters: calling one changes nothing in the
 * service and tells the operator nothing.
 */
#include "server/disk_report.h"

#include "core/service.h"

void NoteScratchCopy(Service&, bool) {}
void NoteQueueFileRefused(Service&, const std::string&) {}
void NoteEventNotHeld(Service&) {}
void NoteHeldEventStored(Service&) {}
void NoteUnreadableEntry(Service&, const std::string&, const std::string&) {}
void NoteWritableDirectory(Service&, const std::string&) {}
void NoteHeldEventsLostAtStop(Service&, const std::vector<const HeldEvent*>&) {}
