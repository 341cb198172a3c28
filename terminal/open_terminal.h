#pragma once
struct Service;

// Opens and probes the terminal port; after a successful probe shows the
// banner and sets the dialogue's start values. True when the probe succeeded.
bool OpenTerminal(Service& s);
