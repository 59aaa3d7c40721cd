#pragma once
// Creating a file that must not exist yet, never replacing anything: the bytes
// go to a hidden temporary file beside the target (".<UUID>.partial", created
// exclusively, without following links, mode 0600), are synced, and the file
// is then linked into place, which fails with EEXIST when something is there.
// Where the file system has no hard links the temporary file is renamed with
// RENAME_NOREPLACE instead. On every failure, cancellation included, the
// temporary file is removed and the target is left as it was.
//
// Thread-safe: concurrent calls use distinct temporary names, and of two
// calls for one target exactly one succeeds.

#include "PelorinCore/Foundation/Error.h"
#include "Platform/Files/FileSystem.h"
#include "Platform/Files/FileSystemError.h"
#include "Platform/Foundation/IdentifierSource.h"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <span>
#include <stop_token>

namespace pelorin {

/// The source of a copy could not be read.
class FileReadError : public FileSystemError {
public:
    explicit FileReadError(const FileSystemError& cause) : FileSystemError(cause) {}
    int errorNumber() const { return code(); }
};

/// The new file could not be written (EEXIST: the name is taken).
class FileWriteError : public FileSystemError {
public:
    explicit FileWriteError(const FileSystemError& cause) : FileSystemError(cause) {}
    int errorNumber() const { return code(); }
};

/// Creates `destination` (its folder must exist) holding `bytes`. Throws
/// FileWriteError (EEXIST when the target exists).
void writeNewFile(FileSystem& files, IdentifierSource& identifiers, const std::filesystem::path& destination,
                  std::span<const std::uint8_t> bytes);

/// Creates `destination` as a copy of the regular file `source` of at most
/// `maxBytes`, read in blocks with a cancellation check before each block.
/// The source is never read through a link at its last component, and
/// anything but a regular file (a FIFO, a device) is refused before it is
/// opened for reading. Throws FileReadError for the source (EINVAL: not a
/// regular file; EFBIG: longer than `maxBytes`, before or while copying),
/// FileWriteError for the target (EEXIST when it exists, checked before
/// anything is read), or CancellationError.
void copyToNewFile(FileSystem& files, IdentifierSource& identifiers, const std::filesystem::path& source,
                   const std::filesystem::path& destination, std::stop_token stop,
                   std::int64_t maxBytes = std::numeric_limits<std::int64_t>::max());

} // namespace pelorin
