#pragma once
// Replacing a whole file in one step: readers see either the old file or the
// complete new one, never a torn write, and a failed write leaves nothing new
// behind. Thread-safe; concurrent writers to one path each publish a whole file.

#include "PelorinCore/Error.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace pelorin {

/// A file could not be written; carries the failing system call's errno.
class FileWriteError : public Error {
public:
    FileWriteError(const std::filesystem::path& path, int errorNumber);
    int errorNumber() const { return errorNumber_; }

private:
    int errorNumber_;
};

/// Writes `bytes` to a new temporary file beside `path` (mode 0644), syncs it
/// and renames it over `path`, then syncs the folder. Throws FileWriteError;
/// the temporary file is removed on every failure.
void writeFileAtomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

} // namespace pelorin
