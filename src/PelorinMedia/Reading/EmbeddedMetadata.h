#pragma once
// Reads the metadata embedded in a resource file into a `MetadataValue` tree,
// so a backup carries the file's own metadata independently of the library.
//
// Stateless: `read` keeps nothing between calls, and any number of reads may
// run at once on different threads, each giving what it gives alone. The one
// thing they share, exiv2's XMP toolkit, serves one read at a time: exiv2
// reads a file's metadata blocks under it, while decode proofs and movies run
// side by side. It is synchronous (the caller's thread
// does the work); cancellation is checked at the start and before each image
// frame and movie metadata group. It only reads, never changes the file.
//
// Result shapes (always an object):
//   image  {"extractor": "ImageIO", "source": {...}, "frameCount": n, "frames": [{...}, ...]}
//          Container members: "mimeType", and "comment" when the file has one.
//          Frame members: "pixelWidth", "pixelHeight" when known, and the
//          groups "Exif", "Iptc", "Xmp" keyed by exiv2's full keys
//          ("Exif.Photo.DateTimeOriginal"). A key that occurs more than once
//          holds an array of its values. The pixel size is the picture as
//          stored, before any Exif orientation; only a HEIF frame whose own
//          rotation box turned it a quarter turn has its size turned already,
//          and then carries "orientationApplied": true (the Exif orientation,
//          which such files usually repeat, must not turn it again).
//   movie  {"extractor": "AVFoundation", "durationSeconds": s | null, "items": [...],
//           "pixelWidth": w, "pixelHeight": h}
//          The pixel size is that of the first video stream as it is shown
//          (its display rotation applied: a portrait phone video is taller
//          than wide); both are absent when there is no video stream.
//          Items {"format", "identifier", "dataType", "value"}: formats are
//          "format" (container tags), "stream:<i>" and "chapter:<i>" (their
//          tags); identifiers are FFmpeg's tag keys; an attached picture is the
//          item "attached_pic" with its MIME type and a "$data" value.
//   other  {"extractor": "notApplicable", "note": "..."}
//
// Files are outside input: single values above 4 MiB, members beyond 65,536
// per group, frames beyond 4,096 and anything past 32 MiB of payload in one
// result are left out ("frameCount" still tells the true number). Nesting is
// fixed by the shapes above.

#include "PelorinCore/Foundation/Error.h"
#include "PelorinCore/Coding/MetadataValue.h"

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

namespace pelorin {

/// A file of an image type that does not open as an image, has no images, has
/// an image without properties, or whose first image does not decode.
class CorruptFileError : public Error {
public:
    CorruptFileError() : Error("The file couldn\u2019t be opened because it isn\u2019t in the correct format.") {}
};

/// The media libraries could not read a movie or audio file; carries their
/// own description.
class MediaReadError : public Error {
public:
    using Error::Error;
};

namespace EmbeddedMetadata {

inline constexpr const char* notApplicableNote = "Binary payload preserved unchanged; no supported metadata decoder";

struct ReadOptions {
    /// When false, nothing is decoded: the result has the same shape and facts,
    /// but a file whose pixels are damaged is not detected.
    bool decodeProof = true;
};

/// Reads the embedded metadata of `file`. `uti` is the resource's uniform type
/// identifier when it has one; an identifier the type table does not know
/// counts as none. With `options.decodeProof` (the default) the first image
/// must decode, which is what lets a backup call its copy verified; without it
/// only headers and metadata are read, for callers that want facts quickly.
/// Throws CancellationError when `stop` is triggered, CorruptFileError for an
/// image that cannot be read, MediaReadError for a movie that cannot be read;
/// nothing else escapes.
MetadataValue read(const std::filesystem::path& file, const std::optional<std::string>& uti,
                   const ReadOptions& options, std::stop_token stop = {});

/// The same read of `file` already open for reading as `descriptor`
/// (borrowed: read with pread only, its offset never moved, never closed).
/// A still image exiv2 reads (JPEG, PNG, TIFF, WebP, ...) then costs no
/// open at all without the decode proof; formats whose libraries read only by
/// name (HEIF, JPEG XL, camera RAW, movies) and the decode proofs still open
/// `file`. The same result and errors as `read`.
MetadataValue readFrom(int descriptor, const std::filesystem::path& file, const std::optional<std::string>& uti,
                       const ReadOptions& options, std::stop_token stop = {});

/// The same as `read(file, uti, ReadOptions{}, stop)`: with the decode proof.
MetadataValue read(const std::filesystem::path& file, const std::optional<std::string>& uti,
                   std::stop_token stop = {});

/// Whether `packet` parses as an XMP packet (well-formed XML in the XMP
/// shape); nothing is kept of its content. Thread-safe.
bool xmpPacketParses(const std::string& packet);

} // namespace EmbeddedMetadata

} // namespace pelorin
