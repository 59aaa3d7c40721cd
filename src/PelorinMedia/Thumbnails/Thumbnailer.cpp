#include "PelorinMedia/Thumbnails/Thumbnailer.h"

#include "PelorinCore/Backup/BackupChunk.h"
#include "PelorinCore/Metadata/TypeIdentifiers.h"
#include "PelorinCore/Records/AssetRecord.h"
#include "PelorinMedia/Reading/EmbeddedMetadata.h"
#include "PelorinMedia/Reading/MediaLibraries.h"
#include "Platform/Files/FileSystemError.h"
#include "Platform/Files/FileWrites.h"

#include <vips/vips.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <cmath>
#include <cstring>
#include <memory>

namespace pelorin {

namespace {

struct GObjectRelease {
    void operator()(void* object) const {
        if (object) g_object_unref(object);
    }
};
using VipsImagePtr = std::unique_ptr<VipsImage, GObjectRelease>;
using VipsSourcePtr = std::unique_ptr<VipsSource, GObjectRelease>;

[[noreturn]] void corrupt() {
    vips_error_clear();
    throw CorruptFileError();
}

/// `image` made 8-bit sRGB with three bands, any alpha laid on white.
VipsImagePtr flattenedRgb(VipsImagePtr image) {
    VipsImage* out = nullptr;
    if (vips_colourspace(image.get(), &out, VIPS_INTERPRETATION_sRGB, nullptr) != 0) corrupt();
    image.reset(out);
    if (vips_image_hasalpha(image.get())) {
        VipsArrayDouble* white = vips_array_double_newv(3, 255.0, 255.0, 255.0);
        const int rc = vips_flatten(image.get(), &out, "background", white, nullptr);
        vips_area_unref(VIPS_AREA(white));
        if (rc != 0) corrupt();
        image.reset(out);
    }
    if (vips_image_get_bands(image.get()) > 3) {
        if (vips_extract_band(image.get(), &out, 0, "n", 3, nullptr) != 0) corrupt();
        image.reset(out);
    }
    if (vips_cast_uchar(image.get(), &out, nullptr) != 0) corrupt();
    image.reset(out);
    return image;
}

/// The picture's pixels, made 8-bit RGB, copied out of libvips.
ThumbnailImage pixelsOf(VipsImagePtr thumbnail) {
    VipsImagePtr image = flattenedRgb(std::move(thumbnail));
    size_t length = 0;
    void* pixels = vips_image_write_to_memory(image.get(), &length);
    if (!pixels) corrupt();
    ThumbnailImage result;
    result.width = vips_image_get_width(image.get());
    result.height = vips_image_get_height(image.get());
    const auto* bytes = static_cast<const std::uint8_t*>(pixels);
    result.rgb.assign(bytes, bytes + length);
    g_free(pixels);
    if (result.rgb.size() != static_cast<size_t>(result.width) * static_cast<size_t>(result.height) * 3) corrupt();
    return result;
}

} // namespace

std::optional<ResourceFile> Thumbnailer::picture(const AssetRecord& asset) {
    std::optional<ResourceFile> resource = asset.displayResource();
    if (!resource || !resource->relativePath) resource = asset.primaryResource();
    return resource;
}

std::string Thumbnailer::fileName(const std::string& assetID, const std::optional<std::string>& sha256) {
    std::string name = assetID;
    for (char& c : name)
        if (c == '/' || c == ':') c = '_';
    // The digest comes from the catalog, outside input: only hex digits reach
    // the name.
    constexpr size_t kVersionDigits = 16;
    if (sha256 && sha256->size() >= kVersionDigits &&
        std::all_of(sha256->begin(), sha256->begin() + kVersionDigits,
                    [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }))
        name += "~" + sha256->substr(0, kVersionDigits);
    return name + ".jpg";
}

std::string Thumbnailer::relativePath(const AssetRecord& asset, ThumbnailSize size) {
    const std::optional<ResourceFile> resource = picture(asset);
    return folderPath(size) + "/" + fileName(asset.id, resource ? resource->sha256 : std::nullopt);
}

std::string Thumbnailer::folderPath(ThumbnailSize size) { return ".pelorin/thumbnails/" + std::to_string(pixels(size)); }

double Thumbnailer::quality(ThumbnailSize size) { return size == ThumbnailSize::small ? 0.7 : 0.85; }

bool Thumbnailer::isMovie(const AssetRecord& asset, const std::filesystem::path& file) {
    if (asset.kind == MediaKind::video) return true;
    std::string extension = file.extension().string();
    if (extension.empty()) return false;
    const auto type = TypeIdentifier::fromFilenameExtension(std::string_view(extension).substr(1));
    return type && type->conforms(TypeIdentifier::data) && type->conforms(TypeIdentifier::movie);
}

std::filesystem::path Thumbnailer::thumbnail(const AssetRecord& asset, ThumbnailSize size) {
    const std::string relative = relativePath(asset, size);
    const std::filesystem::path target = layout_.root() / relative;
    const FileDescriptor root = files_.openFolder(layout_.root());
    // The item's id reaches the file system only as one name: one made of
    // dots alone is refused by the file layer's walk.
    if (files_.statAt(root.get(), relative)) return target;

    const std::string folderPath = Thumbnailer::folderPath(size);
    makeFolders(files_, root.get(), folderPath, 0755);

    const std::optional<ResourceFile> resource = picture(asset);
    if (!resource || !resource->relativePath) throw FileSystemError("make a thumbnail of", asset.id, ENOENT);
    const std::string& stored = *resource->relativePath;
    if (!BackupChunk::safeRelativePath(stored)) throw CorruptFileError();
    // The decoders open the file by its path: prove first that the path
    // reaches a regular file beneath the root without any link.
    const auto st = files_.statAt(root.get(), stored);
    const std::filesystem::path source = layout_.root() / stored;
    const bool movie = isMovie(asset, source);
    if (!st || !S_ISREG(st->st_mode)) {
        if (movie) throw MediaReadError("The movie could not be read.");
        throw CorruptFileError();
    }

    const ThumbnailImage image = movie ? videoFrame(source, pixels(size)) : downsample(source, pixels(size));
    const FileDescriptor folder = files_.openBeneath(root.get(), folderPath, O_RDONLY | O_DIRECTORY);
    writeJPEG(files_, identifiers_, folder.get(), fileName(asset.id, resource->sha256), image, quality(size));
    return target;
}

ThumbnailImage Thumbnailer::downsample(const std::filesystem::path& file, int maxPixels) {
    if (!reading::mediaLibraries().vipsReady || maxPixels <= 0) throw CorruptFileError();
    // A source opened by name: no "[options]" suffix is ever parsed.
    VipsSourcePtr source(vips_source_new_from_file(file.c_str()));
    if (!source) corrupt();
    VipsImage* out = nullptr;
    // Shrink-on-load; the orientation tag is applied by default.
    if (vips_thumbnail_source(source.get(), &out, maxPixels, "height", maxPixels, "size", VIPS_SIZE_DOWN, "fail_on",
                              VIPS_FAIL_ON_ERROR, nullptr) != 0)
        corrupt();
    return pixelsOf(VipsImagePtr(out));
}

ThumbnailImage Thumbnailer::downsample(std::span<const std::uint8_t> bytes, int maxPixels,
                                       std::int64_t maxInputPixels) {
    if (!reading::mediaLibraries().vipsReady || maxPixels <= 0 || bytes.empty()) throw CorruptFileError();
    // The header alone first: a picture that declares more pixels than the
    // bound is refused before any of them is decoded.
    VipsImagePtr header(vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr));
    if (!header) corrupt();
    const std::int64_t declared =
        std::int64_t(vips_image_get_width(header.get())) * std::int64_t(vips_image_get_height(header.get()));
    if (declared <= 0 || declared > maxInputPixels) corrupt();
    header.reset();
    VipsImage* out = nullptr;
    if (vips_thumbnail_buffer(const_cast<std::uint8_t*>(bytes.data()), bytes.size(), &out, maxPixels, "height",
                              maxPixels, "size", VIPS_SIZE_DOWN, "fail_on", VIPS_FAIL_ON_ERROR, nullptr) != 0)
        corrupt();
    return pixelsOf(VipsImagePtr(out));
}

std::vector<std::uint8_t> Thumbnailer::encodeJPEG(const ThumbnailImage& image, double quality) {
    const auto failed = [] {
        vips_error_clear();
        return FileSystemError("encode", "thumbnail", EIO);
    };
    if (!reading::mediaLibraries().vipsReady || image.width <= 0 || image.height <= 0 ||
        image.rgb.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 3)
        throw failed();
    VipsImagePtr in(vips_image_new_from_memory(image.rgb.data(), image.rgb.size(), image.width, image.height, 3,
                                               VIPS_FORMAT_UCHAR));
    if (!in) throw failed();
    in->Type = VIPS_INTERPRETATION_sRGB;
    void* buffer = nullptr;
    size_t length = 0;
    const int q = static_cast<int>(std::lround(std::clamp(quality, 0.0, 1.0) * 100));
    if (vips_jpegsave_buffer(in.get(), &buffer, &length, "Q", std::max(q, 1), "strip", TRUE, nullptr) != 0)
        throw failed();
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    std::vector<std::uint8_t> out(bytes, bytes + length);
    g_free(buffer);
    return out;
}

void Thumbnailer::writeJPEG(FileSystem& files, IdentifierSource& identifiers, int folder, const std::string& name,
                            const ThumbnailImage& image, double quality) {
    const std::vector<std::uint8_t> bytes = encodeJPEG(image, quality);
    // An entry is never examined again once named, so its bytes reach the
    // disk before its name does. The name need not outlive a crash (a lost
    // entry is only made again), so the folder is not synced: that second
    // journal commit per thumbnail is what a cold grid would wait for.
    FileDescriptor opened;
    const std::string temporary = writeTemporaryFile(
        files, identifiers, folder, name, [&](const FileDescriptor& file) { files.write(file, bytes); }, opened);
    try {
        files.sync(opened);
        if (const int error = opened.close(); error != 0) throw FileSystemError("close", temporary, error);
    } catch (...) {
        opened.close();
        try {
            files.removeFile(folder, temporary);
        } catch (const FileSystemError&) {
            // Left for the sweep of temporary files.
        }
        throw;
    }
    try {
        nameTemporaryFile(files, folder, temporary, name);
    } catch (const FileSystemError& e) {
        // Another request made the same entry meanwhile: its file is as good.
        if (e.code() != EEXIST) throw;
    }
}

} // namespace pelorin
