/*
 * Turns an errno into an exception whose number catchers can still test.
 */
#include "core/errors.h"

#include <cstring>

void RaiseFileError(const std::string& path, int error) {
    throw InOutError(path + ": " + std::strerror(error), error);
}
