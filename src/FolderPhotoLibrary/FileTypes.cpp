/*
 * Sorts file names into the kinds a photo library holds, going by the extension alone and without
 * opening the file, and gives the usual extension for a type identifier.
 */
#include "FolderPhotoLibrary/FileTypes.h"

#include "PelorinCore/TypeIdentifiers.h"

#include <cctype>

namespace pelorin {

namespace {

// These two are matched by exact identifier, before the broader tests of what a type conforms to.
constexpr std::string_view kAdjustment = "com.apple.photos.apple-adjustment-envelope";
constexpr std::string_view kXMP = "com.adobe.xmp";

} // namespace

// The last dot counts: "a.b.jpg" is looked up as "jpg". A name such as ".jpg" has its dot first
// and is treated as having no extension.
std::optional<LibraryFileType> libraryFileType(std::string_view fileName) {
    const auto dot = fileName.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    const auto type = TypeIdentifier::fromFilenameExtension(fileName.substr(dot + 1));
    if (!type) return std::nullopt;
    const std::string id(type->identifier());
    if (id == kAdjustment) return LibraryFileType{LibraryFileKind::adjustment, id};
    if (id == kXMP) return LibraryFileType{LibraryFileKind::sidecar, id};
    // Sound on its own is no photo-library item.
    if (type->conforms(TypeIdentifier::audio)) return std::nullopt;
    // Asked before isImage, because a camera raw type is an image type as well and would otherwise
    // be filed as a still.
    if (type->conforms(TypeIdentifier::cameraRawImage)) return LibraryFileType{LibraryFileKind::raw, id};
    if (type->conforms(TypeIdentifier::movie)) return LibraryFileType{LibraryFileKind::movie, id};
    if (type->isImage()) return LibraryFileType{LibraryFileKind::still, id};
    return std::nullopt;
}

std::optional<std::string> preferredExtension(std::string_view typeIdentifier) {
    const auto type = TypeIdentifier::fromIdentifier(typeIdentifier);
    if (!type) return std::nullopt;
    const auto ext = type->preferredFilenameExtension();
    if (!ext) return std::nullopt;
    std::string out(*ext);
    // toupper is undefined for negative values, hence the step through unsigned char. "heic"
    // becomes "HEIC".
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

} // namespace pelorin
