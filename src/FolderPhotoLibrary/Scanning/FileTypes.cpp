/*
 * Maps file name extensions to the part a file plays in the library, and type identifiers back to
 * extensions. Both directions consult the TypeIdentifier table; the forward lookup keeps its
 * answers in a per-thread cache, so threads share no state and need no lock.
 */
#include "FolderPhotoLibrary/Scanning/FileTypes.h"

#include "PelorinCore/Metadata/TypeIdentifiers.h"

#include <cctype>
#include <string>
#include <unordered_map>

namespace pelorin {

namespace {

constexpr std::string_view kAdjustment = "com.apple.photos.apple-adjustment-envelope";
constexpr std::string_view kXMP = "com.adobe.xmp";

// The order of tests matters: the two exact identifiers come first, and camera RAW is tested
// before isImage, since RAW types are images too and would otherwise be classed as stills.
std::optional<LibraryFileType> classify(std::string_view extension) {
    const auto type = TypeIdentifier::fromFilenameExtension(extension);
    if (!type) return std::nullopt;
    const std::string id(type->identifier());
    if (id == kAdjustment) return LibraryFileType{LibraryFileKind::adjustment, id};
    if (id == kXMP) return LibraryFileType{LibraryFileKind::sidecar, id};
    // Sound on its own is no photo-library item.
    if (type->conforms(TypeIdentifier::audio)) return std::nullopt;
    if (type->conforms(TypeIdentifier::cameraRawImage)) return LibraryFileType{LibraryFileKind::raw, id};
    if (type->conforms(TypeIdentifier::movie)) return LibraryFileType{LibraryFileKind::movie, id};
    if (type->isImage()) return LibraryFileType{LibraryFileKind::still, id};
    return std::nullopt;
}

} // namespace

std::string baseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::optional<LibraryFileType> libraryFileType(std::string_view fileName) {
    // A leading dot marks a hidden name, not an extension: ".xmp" alone gives nothing, while
    // "a.b.XMP" is looked up as "xmp".
    const auto dot = fileName.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    std::string extension(fileName.substr(dot + 1));
    if (extension.size() > 16) return std::nullopt;
    for (auto& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Scans ask this for every file; the table walk is done once per extension
    // and thread.
    thread_local std::unordered_map<std::string, std::optional<LibraryFileType>> cache;
    const auto it = cache.find(extension);
    if (it != cache.end()) return it->second;
    auto result = classify(extension);
    // Unknown extensions are cached as well. Past 256 entries new ones are classified each time,
    // which bounds the memory odd names can take.
    if (cache.size() < 256) cache.emplace(std::move(extension), result);
    return result;
}

std::optional<std::string> preferredExtension(std::string_view typeIdentifier) {
    const auto type = TypeIdentifier::fromIdentifier(typeIdentifier);
    if (!type) return std::nullopt;
    const auto ext = type->preferredFilenameExtension();
    if (!ext) return std::nullopt;
    std::string out(*ext);
    // Upper case, unlike the lower-case form libraryFileType looks up; that function folds case,
    // so the result still maps back.
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

} // namespace pelorin
