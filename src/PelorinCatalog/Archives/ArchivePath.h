#pragma once
// Relative paths beneath a destination root, as stored in chunk records and
// handed to the archive writer. The drive and its catalog are outside input,
// so a path is checked piece by piece before anything beneath the root is
// opened: no piece may be empty, ".", "..", hold a NUL or a backslash, or
// begin with ".pelorin-" (the marker and our temporary files). A path to be
// written may also not begin with ".pelorin", the folder of the archive's own
// catalog and lease file.
//
// Pure functions; any thread.

#include <string>
#include <string_view>
#include <vector>

namespace pelorin {

struct ArchivePath {
    /// The folder pieces and the file name of a checked path.
    std::vector<std::string> folders;
    std::string name;

    /// The folder pieces joined by "/" ("" for a file directly in the root).
    std::string folder() const;

    static constexpr std::string_view reservedPrefix = ".pelorin-";
    static constexpr std::string_view privateFolder = ".pelorin";

    /// Splits `relative` at every "/" keeping empty pieces and checks each;
    /// ArchiveIdentityError `invalidIdentity` (cause `refusedPath`) for a
    /// refused piece.
    static ArchivePath forReading(std::string_view relative);
    /// The same, also refusing ".pelorin" as the first piece; the cause of a
    /// refusal is `request`, as this program builds every path it writes.
    static ArchivePath forWriting(std::string_view relative);
};

} // namespace pelorin
