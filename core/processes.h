#pragma once
// Whether the process that a device's lock file names still runs;
// this process's own number counts as gone (a leftover of an earlier one),
// and so does a process that has ended and is not yet reaped.
bool OtherProcessRuns(long pid);
