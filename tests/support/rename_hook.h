#pragma once
// The tests' own renameat2, in place of the C library's for the whole test
// program: it runs a hook first, so that a test can change the directory in
// the moment between a listing and the rename that takes an entry.
#include <functional>
#include <string>

// Runs once, before the next renameat2 whose new name is target, with the
// old and the new name; then the rename runs as it would have.
void BeforeNextRenameTo(const std::string& target, std::function<void(const std::string& from)> hook);
