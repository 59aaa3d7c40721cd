#pragma once
// What the library's own JSON files add to what the photos say:
// "library.json" at the root (flags, source types, bursts, albums, keyed by
// root-relative file path) and the record a restore writes beside the files
// it put back. Both are read as outside input: anything malformed is ignored,
// never an error. Plain values; the functions are safe from any thread.

#include "FolderPhotoLibrary/Scanning/LibrarySnapshot.h"
#include "FolderPhotoLibrary/Scanning/MediaFacts.h"
#include "Platform/Files/FileSystem.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace pelorin {

/// The bytes of a small regular file beneath the root (16 MiB at most);
/// nothing when it is absent (a link counts as absent), not a regular file
/// or too large. A read that fails throws FileSystemError.
std::optional<std::string> readSmallFile(FileSystem& files, int rootFd, const std::string& relative);

struct LibraryManifest {
    struct Flags {
        std::optional<bool> favorite, hidden;
        std::optional<uint64_t> sourceType;
    };
    struct BurstRef {
        std::string id;
        uint64_t selection = 0;
    };
    std::unordered_map<std::string, Flags> flags;
    std::unordered_map<std::string, BurstRef> bursts;
    std::unordered_map<std::string, std::vector<AlbumPath>> albums;
    /// Albums in the order the file lists them.
    std::vector<AlbumPath> albumOrder;

    /// The manifest of "library.json" text; empty for none or for text that is not a JSON object.
    static LibraryManifest parse(const std::optional<std::string>& text);
};

/// What a restore wrote beside the files it copied.
struct RestoreRecord {
    std::optional<std::string> id;
    std::optional<double> creationDate;
    std::optional<MediaFacts::Location> location;
    bool favorite = false, hidden = false;
    std::vector<AlbumPath> albums;
    /// Original file names by the names the files were stored under.
    std::map<std::string, std::string> names;
    /// The creation key the item was made for.
    std::optional<std::string> creationKey;

    /// Nothing when the file is absent or not a readable record.
    static std::optional<RestoreRecord> read(FileSystem& files, int rootFd, const std::string& relative);
};

} // namespace pelorin
