#include "core/errors.h"

#include <cstring>

std::string DescribeFileError(const std::string& path, int error) {
    return path + ": " + std::strerror(error);
}

void RaiseFileError(const std::string& path, int error) {
    throw InOutError(DescribeFileError(path, error));
}
