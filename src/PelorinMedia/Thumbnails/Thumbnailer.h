#pragma once
// The thumbnail cache of a folder library: for any item it makes, on first
// request, a JPEG of one of two sizes from the item's stored file (a photo is
// shrunk on load and turned upright, a movie gives its frame at half a
// second) and keeps it at ".pelorin/thumbnails/<256|1600>/<id>~<version>.jpg",
// the id with every "/" and ":" made "_", the version the first 16 hex digits
// of that file's digest. Later requests for the same version get the stored
// file at once; an entry is never refreshed. A new version of the picture (an
// edit, a file copied again) has a digest of its own and so an entry of its
// own: what the screens show and the analysis reads is the picture as it is
// now. An older version's entry stays on disk. A file without a digest has
// the entry "<id>.jpg".
//
// Paths from the catalog are outside input: the item's file is reached only
// by a safe relative path, beneath the root, and must be a regular file (no
// link). A thumbnail is written under a temporary name and linked into
// place, so a reader never sees half a file and two requests for one entry
// leave one whole JPEG.
//
// Thread-safety: no shared state and no lock; any number of requests may run
// at once on any threads. The file layer and identifier source are borrowed
// and must outlive the thumbnailer.

#include "PelorinCore/Layout/LibraryLayout.h"
#include "PelorinCore/Media/ThumbnailProvider.h"
#include "PelorinCore/Records/ThumbnailSize.h"
#include "Platform/Files/FileSystem.h"
#include "Platform/Foundation/IdentifierSource.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pelorin {

/// An upright 8-bit RGB picture, rows top to bottom.
struct ThumbnailImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb; ///< width × height × 3 bytes
};

class Thumbnailer final : public ThumbnailProvider {
public:
    Thumbnailer(LibraryLayout layout, FileSystem& files, IdentifierSource& identifiers)
        : layout_(std::move(layout)), files_(files), identifiers_(identifiers) {}

    /// The path of the cached JPEG of `asset` at `size`, made first when
    /// absent from its display file (else its primary file). Throws
    /// FileSystemError ENOENT when the item has no stored file,
    /// CorruptFileError for an image that cannot be read or an unsafe path,
    /// MediaReadError for a movie without a frame, FileSystemError for the
    /// cache folder or the write. Nothing is left at the target on failure.
    std::filesystem::path thumbnail(const AssetRecord& asset, ThumbnailSize size) override;

    /// The file a thumbnail of `asset` is made from: its display file, else
    /// its primary file; nothing when it has neither.
    static std::optional<ResourceFile> picture(const AssetRecord& asset);
    /// The cache file name of an item's picture: "/" and ":" become "_", then
    /// "~" and the first 16 hex digits of the picture's digest when it has a
    /// digest of hex digits, ".jpg" after.
    static std::string fileName(const std::string& assetID, const std::optional<std::string>& sha256);
    /// The folder-relative path of the entry of `asset`'s picture as it is now
    /// (".pelorin/thumbnails/256/…").
    static std::string relativePath(const AssetRecord& asset, ThumbnailSize size);
    /// The folder-relative path of a size's entries (".pelorin/thumbnails/256").
    static std::string folderPath(ThumbnailSize size);
    /// 0.7 for small, 0.85 for large.
    static double quality(ThumbnailSize size);
    /// Whether the file is cut as a movie: the item is a video, or its
    /// extension names a movie type. An unknown extension is an image.
    static bool isMovie(const AssetRecord& asset, const std::filesystem::path& file);

    /// The image decoded straight to at most `maxPixels` on its longest side
    /// (shrink-on-load, never enlarged), turned by its orientation, alpha
    /// laid on white. Throws CorruptFileError.
    static ThumbnailImage downsample(const std::filesystem::path& image, int maxPixels);
    /// The most pixels a picture held in memory may declare: its header is
    /// read first, and a larger picture (a decompression bomb) is refused
    /// before a single pixel is decoded.
    static constexpr std::int64_t maxSourcePixels = std::int64_t(1) << 28;
    /// `downsample` of an image held in memory (a verified copy read whole),
    /// HEIC included. An image whose header declares more than
    /// `maxInputPixels` pixels, or bytes that are no image, throw
    /// CorruptFileError.
    static ThumbnailImage downsample(std::span<const std::uint8_t> bytes, int maxPixels,
                                     std::int64_t maxInputPixels = maxSourcePixels);
    /// The movie's frame at 0.5 s (its last one when it is shorter), turned
    /// by its display matrix, fitted into `maxPixels` × `maxPixels` and
    /// never enlarged. Throws MediaReadError.
    static ThumbnailImage videoFrame(const std::filesystem::path& movie, int maxPixels);
    /// The picture as JPEG bytes at `quality` (0 to 1). Throws
    /// FileSystemError EIO when the encoder fails.
    static std::vector<std::uint8_t> encodeJPEG(const ThumbnailImage& image, double quality);
    /// Publishes the JPEG of `image` at `name` in `folder` (never replacing;
    /// a name taken meanwhile by another request counts as done): the file is
    /// synced before it is named, the folder is not.
    static void writeJPEG(FileSystem& files, IdentifierSource& identifiers, int folder, const std::string& name,
                          const ThumbnailImage& image, double quality);

private:
    LibraryLayout layout_;
    FileSystem& files_;
    IdentifierSource& identifiers_;
};

} // namespace pelorin
