#pragma once
// The verification log: one JSON object per line ({"at", "roomID", "stage",
// "detail"}, "at" as RFC 3339 UTC with whole seconds), cut back to its last
// 128 KiB, from a line boundary, whenever an append would take it past 256
// KiB.
//
// An append is one O_APPEND write(2) of the whole line; a cut-back and the
// first line are written to a temporary file renamed into place. A process
// killed in the middle of an append can leave a final piece without its line
// feed: `read` ignores such a piece, and the next `append` first cuts it off,
// so a torn line never makes the log unreadable. Nor does a date: an event
// dated outside the years 1 to 9999 (or not a number) is refused whole.
//
// Every write into the log's folder first sweeps what killed cut-backs left,
// unless another write is under way there. A FIFO or any other non-regular
// file in the log's place is refused without waiting, and a file of more
// than 64 MiB is not read.
//
// Holds references to the file layer and identifier source, which must
// outlive it. Appends from several threads or processes are not
// coordinated; callers append one event at a time.

#include "PelorinCore/Foundation/Date.h"
#include "Platform/Files/FileSystem.h"
#include "Platform/Foundation/IdentifierSource.h"

#include <filesystem>
#include <string>
#include <vector>

namespace pelorin {

struct SpatialVerifyEvent {
    Date at;
    std::string roomID;
    std::string stage;
    std::string detail;
    friend bool operator==(const SpatialVerifyEvent&, const SpatialVerifyEvent&) = default;
};

class SpatialVerifyLog {
public:
    static constexpr std::size_t maxBytes = 262'144;

    SpatialVerifyLog(FileSystem& files, IdentifierSource& identifiers, std::filesystem::path file)
        : files_(&files), identifiers_(&identifiers), file_(std::move(file)) {}

    const std::filesystem::path& file() const { return file_; }

    /// Adds the event as the last line, creating the folders and the file as
    /// needed. Throws EncodingError for a date outside the years 1 to 9999
    /// (nothing written), FileSystemError; a failure after a cut-back leaves
    /// the cut-back file without the new line.
    void append(const SpatialVerifyEvent& event);
    /// Every complete line's event, oldest first; empty when there is no file.
    /// Throws FileSystemError, or DecodingError for the first bad line.
    std::vector<SpatialVerifyEvent> read() const;

    /// The event's line, line feed included ("at" whole seconds, UTC).
    /// EncodingError for a date outside the years 1 to 9999.
    static std::string line(const SpatialVerifyEvent& event);

private:
    FileSystem* files_;
    IdentifierSource* identifiers_;
    std::filesystem::path file_;
};

} // namespace pelorin
