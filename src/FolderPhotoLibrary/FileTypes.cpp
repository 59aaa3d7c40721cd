#include "FolderPhotoLibrary/FileTypes.h"

#include <array>
#include <cctype>

namespace pelorin {

namespace {

struct Entry {
    std::string_view extension; // lower case
    LibraryFileKind kind;
    std::string_view typeIdentifier;
};

constexpr std::array kTable{
    Entry{"jpg", LibraryFileKind::still, "public.jpeg"},
    Entry{"jpeg", LibraryFileKind::still, "public.jpeg"},
    Entry{"heic", LibraryFileKind::still, "public.heic"},
    Entry{"heif", LibraryFileKind::still, "public.heif"},
    Entry{"png", LibraryFileKind::still, "public.png"},
    Entry{"gif", LibraryFileKind::still, "com.compuserve.gif"},
    Entry{"tif", LibraryFileKind::still, "public.tiff"},
    Entry{"tiff", LibraryFileKind::still, "public.tiff"},
    Entry{"webp", LibraryFileKind::still, "org.webmproject.webp"},
    Entry{"dng", LibraryFileKind::raw, "com.adobe.raw-image"},
    Entry{"cr2", LibraryFileKind::raw, "com.canon.cr2-raw-image"},
    Entry{"cr3", LibraryFileKind::raw, "com.canon.cr3-raw-image"},
    Entry{"nef", LibraryFileKind::raw, "com.nikon.raw-image"},
    Entry{"arw", LibraryFileKind::raw, "com.sony.arw-raw-image"},
    Entry{"raf", LibraryFileKind::raw, "com.fuji.raw-image"},
    Entry{"orf", LibraryFileKind::raw, "com.olympus.raw-image"},
    Entry{"rw2", LibraryFileKind::raw, "com.panasonic.rw2-raw-image"},
    Entry{"mov", LibraryFileKind::movie, "com.apple.quicktime-movie"},
    Entry{"mp4", LibraryFileKind::movie, "public.mpeg-4"},
    Entry{"m4v", LibraryFileKind::movie, "com.apple.m4v-video"},
    Entry{"aae", LibraryFileKind::adjustment, "com.apple.photos.apple-adjustment-envelope"},
    Entry{"xmp", LibraryFileKind::sidecar, "public.xmp"},
};

std::string lowerASCII(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

} // namespace

std::optional<LibraryFileType> libraryFileType(std::string_view fileName) {
    const auto dot = fileName.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    const std::string ext = lowerASCII(fileName.substr(dot + 1));
    for (const auto& e : kTable)
        if (e.extension == ext) return LibraryFileType{e.kind, std::string(e.typeIdentifier)};
    return std::nullopt;
}

std::optional<std::string> preferredExtension(std::string_view typeIdentifier) {
    for (const auto& e : kTable)
        if (e.typeIdentifier == typeIdentifier) {
            std::string ext(e.extension);
            for (auto& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            return ext;
        }
    return std::nullopt;
}

} // namespace pelorin
