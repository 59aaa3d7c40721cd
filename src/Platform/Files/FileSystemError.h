#pragma once
// The one error of the file layer: which call failed, on which path, and the
// errno it failed with. `what()` reads as a sentence, for example
//   Could not rename "a" to "b": No space left on device
// and `code()` keeps the errno, so callers decide by number (a full drive, a
// name that is taken) and never by parsing text.
//
// Immutable; safe to copy between threads.

#include "Platform/Foundation/BaseError.h"

#include <string>

namespace pelorin {

class FileSystemError : public BaseError {
public:
    /// `operation` is a verb phrase such as "create" or "rename"; `path` the
    /// path the call was given (relative to its folder); `otherPath` the second
    /// path of a two-path call (rename, link), empty otherwise.
    FileSystemError(std::string operation, std::string path, int errorNumber, std::string otherPath = {});

    const std::string& operation() const { return operation_; }
    const std::string& path() const { return path_; }
    const std::string& otherPath() const { return otherPath_; }
    /// The errno of the failed call.
    int code() const { return code_; }
    /// True for ENOSPC and EDQUOT: the drive (or the user's share of it) is full.
    bool isDriveFull() const;

private:
    std::string operation_;
    std::string path_;
    std::string otherPath_;
    int code_;
};

} // namespace pelorin
