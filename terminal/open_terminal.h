#pragma once
struct Service;

// Opens and probes the terminal port; after a successful probe shows the
// banner, sets the dialogue's start values and recovers a leftover send.tmp.
void OpenTerminal(Service& s);
