#pragma once
// Procedurally drawn landscape photos for the demo and fixture libraries.
// Every result is a pure function of (seed, size, phase, caption): no clock,
// no system random source and no settings enter it, so the same arguments
// give the same pixels and the same JPEG bytes from the same encoder.
// All operations are thread-safe and may run concurrently.

#include "PelorinCore/Foundation/Error.h"
#include "PelorinCore/Media/GeneratedScene.h"
#include "Platform/Files/FileSystem.h"
#include "Platform/Foundation/IdentifierSource.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pelorin {

/// Two lines of text drawn over the lower-left corner of a photo.
struct GeneratedCaption {
    std::string title;
    std::string subtitle;
};

/// A drawn picture: `width` × `height` pixels, rows from the top, 4 bytes per
/// pixel in the order blue, green, red, unused (always 255).
struct GeneratedImage {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::vector<std::uint8_t> bgrx;

    std::size_t rowBytes() const { return static_cast<std::size_t>(width) * 4; }
    bool operator==(const GeneratedImage&) const = default;
};

/// writeJPEG had no picture to write (an empty size, or the encoder failed).
/// Nothing was written. Mirrors the classic "unknown file-write" error 512.
class GeneratedPhotoWriteError : public Error {
public:
    GeneratedPhotoWriteError() : Error("The file couldn’t be saved.") {}
    int code() const { return 512; }
};

class GeneratedPhoto {
public:
    GeneratedPhoto() = delete;

    static constexpr double writeQuality = 0.82;

    /// The scene a seed draws (seed mod 7, made non-negative).
    static GeneratedScene sceneFor(std::int64_t seed);

    /// The picture, or nothing when width or height is below 1 or no canvas
    /// of that size can be made. Stills use phase 0.
    static std::optional<GeneratedImage> makeImage(std::int64_t seed, std::int64_t width, std::int64_t height,
                                                   double phase,
                                                   const std::optional<GeneratedCaption>& caption = std::nullopt);

    /// Draws the picture into caller-owned memory laid out like
    /// GeneratedImage::bgrx but with `rowBytes` per row (a multiple of 4, at
    /// least 4 × width). The memory is cleared first. Returns false, leaving
    /// the memory untouched, when the size is not drawable.
    static bool drawInto(std::uint8_t* bgrx, std::size_t rowBytes, std::int64_t seed, std::int64_t width,
                         std::int64_t height, double phase,
                         const std::optional<GeneratedCaption>& caption = std::nullopt);

    /// The JPEG of the still (phase 0) at `quality` in [0, 1], or nothing when
    /// there is no picture or encoding fails.
    static std::optional<std::vector<std::uint8_t>> jpegData(std::int64_t seed, std::int64_t width,
                                                             std::int64_t height, double quality,
                                                             const std::optional<GeneratedCaption>& caption);

    /// Writes the still's JPEG (quality 0.82) to `path`, replacing any file
    /// there in one step. Throws GeneratedPhotoWriteError without touching the
    /// file system when there is no JPEG, and FileSystemError when the bytes
    /// cannot be written.
    static void writeJPEG(FileSystem& files, IdentifierSource& identifiers, std::int64_t seed, std::int64_t width,
                          std::int64_t height, const std::optional<GeneratedCaption>& caption,
                          const std::filesystem::path& path);
};

} // namespace pelorin
