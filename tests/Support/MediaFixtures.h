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
/// The XMP packet a desktop editor writes after a few edits of a camera photo,
/// a few KB: Dublin Core, XMP basic, Photoshop, Exif, TIFF, IPTC extension,
/// face regions, Lightroom and camera-raw settings, an edit history and a
/// phone maker's own namespace, with rdf:Bag, rdf:Seq and rdf:Alt. `variant`
/// shows in the title ("Quai <variant>"), caption, keywords and people, so
/// files can be told apart; the capture date is 2023-07-14T09:30:00.12+02:00.
/// It also declares an editor plug-in's own namespace (`pluginPrefix`,
/// `pluginNamespace`) with a "Preset" property ("Warm <variant>").
std::string editorXmpPacket(int variant, const std::string& pluginPrefix, const std::string& pluginNamespace);
/// Puts `packet` into the JPEG `file` as an XMP segment right after its
/// start, as bytes: nothing parses it on the way.
bool insertXmpPacket(const std::filesystem::path& file, const std::string& packet);
/// Gives an existing JPEG the metadata a desktop editor leaves: IPTC datasets
/// in a Photoshop block, an ICC profile and `editorXmpPacket`. The packet goes
/// into the file as bytes, never parsed here: a new URI stays new to the reader.
bool addEditorMetadata(const std::filesystem::path& file, int variant, const std::string& pluginPrefix,
                       const std::string& pluginNamespace);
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
/// A still HEIC of `width` × `height` stored pixels. `rotationBox` adds a
/// rotation box turning it as that EXIF-numbered orientation does (1: none;
/// 3, 6 and 8 only); `exifOrientation` adds an Exif block carrying that
/// orientation (0: no Exif). `majorBrand` (four letters) replaces the file's
/// major brand when given. False (without failing) when this libheif has no
/// HEVC encoder.
struct HeicOptions {
    int width = 64;
    int height = 48;
    int rotationBox = 1;
    int exifOrientation = 0;
    const char* majorBrand = nullptr;
};
bool writeHeicImage(const std::filesystem::path& file, const HeicOptions& options);
/// An AVIF still of 32×24. False (without failing) when libheif has no AV1 encoder.
bool writeAvif(const std::filesystem::path& file);
/// A lossless WebP via libvips.
bool writeWebp(const std::filesystem::path& file, int width, int height);
/// A TIFF with 64-bit offsets (BigTIFF) via libvips.
bool writeBigTiff(const std::filesystem::path& file, int width, int height);
/// A JPEG-XL via libvips, as a bare code stream or wrapped in the boxed
/// container ("ftyp" brand "jxl "). False (without failing) when libvips has
/// no JPEG-XL saver here.
bool writeJxl(const std::filesystem::path& file, int width, int height, bool container);
/// An uncompressed 24-bit bottom-up BMP, written byte by byte.
void writeBmp(const std::filesystem::path& file, int width, int height);
/// Three 64×48 frames through `muxer` with the encoder `codec` (FFmpeg names).
bool writeMovie(const std::filesystem::path& file, const char* muxer, const char* codec);
/// A generated H.264 QuickTime movie of `width` × `height` stored pixels whose
/// video track is shown turned by `degrees` clockwise (a display matrix), as a
/// phone held upright records it.
bool writeRotatedMovie(const std::filesystem::path& file, int width, int height, int degrees);
/// Writes bytes to a file.
void writeBytes(const std::filesystem::path& file, const std::string& bytes);

} // namespace pelorin::test
