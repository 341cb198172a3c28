#pragma once
struct Service;

// Reports the event that a chip completed in this pass: online with the reply
// shown, or into the FAST queue; then the dialogue returns to idle.
void SubmitEvent(Service& s);
// At the end of the service: the chips that reached the line and were not
// handled. In FAST mode each goes to the queue (or is held, and so written
// or named by the held events' end); online each is kept in
// Service::ChipsMeanwhile to be named. A frame cut short is named as such.
void KeepChipsAtEnd(Service& s);
