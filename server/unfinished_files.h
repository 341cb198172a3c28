#pragma once
// Queue files that someone still writes in place (scp, "cat >", an
// editor): their line has no final LF yet and they still change. The
// sender passes them over and looks again once they have been quiet for
// WriterQuietMs, never rewriting them.
#include <string>

struct Service;

// Unfinished files whose quiet time is up are in turn again, from a new
// listing: a bounded look again, not one a pass.
void ReturnQuietFiles(Service& s);
// Whether the entry is such a file now: then it is passed over; one that
// stays as it is past WriterQuietMs is taken as it is.
bool WriterAtWork(Service& s, const std::string& entry);
