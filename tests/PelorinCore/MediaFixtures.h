#pragma once
// Small media files written by the tests themselves with the same libraries
// the reader uses, so no fixture comes from outside. Each helper fails the
// current test (and returns false) when a library refuses.

#include <filesystem>
#include <string>

namespace pelorin::test {

/// A JPEG of the given size with smooth content plus noise, via libvips.
bool writeJpeg(const std::filesystem::path& file, int width, int height);
/// Adds the tags the library cares about to an existing JPEG via exiv2: capture
/// date 2023:07:14 09:30:00, offset +02:00, GPS 48°51'29.64"N 2°17'40.2"E,
/// orientation 6, camera make, two IPTC keywords and an XMP title.
bool addPhotoTags(const std::filesystem::path& file);
/// A PNG without any metadata.
bool writePng(const std::filesystem::path& file, int width, int height);
/// An animated GIF with `frames` frames of 16×16.
bool writeAnimatedGif(const std::filesystem::path& file, int frames);
/// A HEIC with a 64×48 primary image carrying Exif (make, capture date) and,
/// when `secondImage`, a second 32×32 top-level image. False (without failing)
/// when this libheif has no HEVC encoder.
bool writeHeic(const std::filesystem::path& file, bool secondImage);
/// A QuickTime movie of three 64×48 frames at 10 fps with creation time
/// 2023-07-14T07:30:00Z and location "+48.8583+002.2945/".
bool writeQuickTimeMovie(const std::filesystem::path& file);
/// A minimal 64×48 DNG (16-bit RGGB mosaic, uncompressed, no preview) with
/// make, model and capture date tags.
void writeDng(const std::filesystem::path& file);
/// A single-page TIFF via libvips.
bool writeTiff(const std::filesystem::path& file, int width, int height);
/// A WAV file of 0.25 s of silence with the title "Birdsong".
bool writeWav(const std::filesystem::path& file);
/// Writes bytes to a file.
void writeBytes(const std::filesystem::path& file, const std::string& bytes);

} // namespace pelorin::test
