#include "Platform/Files/FileSystemError.h"

#include <cerrno>
#include <cstring>

namespace pelorin {

namespace {

/// The system's English text for the errno: like every sentence of ours it
/// must not change with the process locale (strerror would translate it).
std::string reason(int errorNumber) {
    if (const char* text = ::strerrordesc_np(errorNumber)) return text;
    return "Unknown error " + std::to_string(errorNumber);
}

std::string describe(const std::string& operation, const std::string& path, const std::string& otherPath,
                     int errorNumber) {
    std::string text = "Could not " + operation + " \"" + path + "\"";
    if (!otherPath.empty()) text += " to \"" + otherPath + "\"";
    return text + ": " + reason(errorNumber);
}

} // namespace

FileSystemError::FileSystemError(std::string operation, std::string path, int errorNumber, std::string otherPath)
    : BaseError(describe(operation, path, otherPath, errorNumber)), operation_(std::move(operation)),
      path_(std::move(path)), otherPath_(std::move(otherPath)), code_(errorNumber) {}

bool FileSystemError::isDriveFull() const { return code_ == ENOSPC || code_ == EDQUOT; }

} // namespace pelorin
