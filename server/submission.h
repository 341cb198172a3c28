#pragma once
struct Service;

// Reports the event that a chip completed in this pass: online with the reply
// shown, or into the FAST queue; then the dialogue returns to idle.
void SubmitEvent(Service& s);
