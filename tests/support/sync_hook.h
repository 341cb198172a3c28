#pragma once
// The tests' own fsync and fdatasync, in place of the C library's for the
// whole test program: each runs a hook first (a slow disk in simulated
// time), then the sync as it would have run.
#include <functional>

// Runs before every sync until it is set to nothing again.
void BeforeEverySync(std::function<void()> hook);
