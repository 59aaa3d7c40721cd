#pragma once
// What the folder library reads from one file's embedded metadata (or an XMP
// sidecar): dates, size, place and the descriptive fields that go into the
// index. `MediaFactsReader` is the seam to the metadata reader; the library
// takes one at construction. A plain value; readers must be callable from any
// thread.

#include "PelorinCore/Foundation/Date.h"
#include "PelorinCore/Foundation/TimeZone.h"
#include "PelorinCore/Coding/MetadataValue.h"
#include "Platform/Files/FileSystem.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pelorin {

struct MediaFacts {
    struct Location {
        double latitude = 0;
        double longitude = 0;
        std::optional<double> altitude;
        friend bool operator==(const Location&, const Location&) = default;
    };
    /// The capture date: EXIF original, else digitized, else the XMP creation
    /// date, else the main EXIF DateTime. Never the file's modification time.
    std::optional<Date> creationDate;
    /// The date came from the main EXIF DateTime, the last resort: an XMP
    /// sidecar's creation date goes before it.
    bool creationDateIsMainDateTime = false;
    /// Offset from UTC of the capture time, from the date itself or EXIF OffsetTime*.
    std::optional<int> timeZoneOffsetSeconds;
    int64_t pixelWidth = 0;
    int64_t pixelHeight = 0;
    std::optional<double> duration;
    std::optional<Location> location;
    std::optional<std::string> title;
    std::optional<std::string> caption;
    /// dc:subject entries, hierarchical ones ("Family|Trip") included.
    std::vector<std::string> keywords;
    std::vector<std::string> people;

    friend bool operator==(const MediaFacts&, const MediaFacts&) = default;
};

/// Which facts the reader takes from a file, as a number. Raise it with every
/// change that makes the same file give other facts (a date read where none
/// was, a place a locale used to lose): an index holding facts of an older
/// number has every file read again once.
inline constexpr int kMediaFactsVersion = 2;

/// Encodes facts as compact JSON text and back (the index stores them per file).
std::string encodeMediaFacts(const MediaFacts& facts);
/// Empty facts for text that cannot be read.
MediaFacts decodeMediaFacts(const std::string& text);

class MediaFactsReader {
public:
    virtual ~MediaFactsReader() = default;
    /// Facts of one file; a file that cannot be read gives empty facts, never an error.
    /// Called from several threads at once.
    virtual MediaFacts read(const std::filesystem::path& file) const = 0;
    /// The same for the file `relative` beneath the library folder `rootFd`
    /// (whose path is `root`), which a reader may open through `files`
    /// rather than by name: once, no link followed. By default it reads
    /// `root / relative`. Called from several threads at once.
    virtual MediaFacts readBeneath(FileSystem& files, int rootFd, const std::filesystem::path& root,
                                   const std::string& relative) const {
        (void)files;
        (void)rootFd;
        return read(root / relative);
    }
};

/// Facts from the embedded metadata reader's tree of one file (image or
/// movie). A capture time written without an offset is the camera's clock,
/// read as local time of `localZone` (no offset is reported for it then).
MediaFacts factsFromEmbeddedMetadata(const MetadataValue& tree, const TimeZone& localZone);

/// The reader over the embedded metadata reader, reading headers and metadata
/// without decoding pixels; XMP sidecars are read with exiv2. Capture times
/// without an offset are local times of `localZone`.
std::shared_ptr<const MediaFactsReader> makeDefaultMediaFactsReader(TimeZone localZone);

} // namespace pelorin
