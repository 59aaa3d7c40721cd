/*
 * Builds the error's sentence from the operation, its path or paths and the errno, and keeps those
 * parts so that callers can decide by number.
 */
#include "Platform/FileSystemError.h"

#include <cerrno>
#include <cstring>

namespace pelorin {

namespace {

std::string describe(const std::string& operation, const std::string& path, const std::string& otherPath,
                     int errorNumber) {
    std::string text = "Could not " + operation + " \"" + path + "\"";
    if (!otherPath.empty()) text += " to \"" + otherPath + "\"";
    return text + ": " + std::strerror(errorNumber);
}

} // namespace

// The base is initialised first, so describe reads the strings before the members move them away.
FileSystemError::FileSystemError(std::string operation, std::string path, int errorNumber, std::string otherPath)
    : BaseError(describe(operation, path, otherPath, errorNumber)), operation_(std::move(operation)),
      path_(std::move(path)), otherPath_(std::move(otherPath)), code_(errorNumber) {}

bool FileSystemError::isDriveFull() const { return code_ == ENOSPC || code_ == EDQUOT; }

} // namespace pelorin
