#pragma once
// What the folder library makes of a file name's extension: the part the file
// plays in pairing and its type identifier, from the type identifier table.
// Extensions compare case-insensitively. Pure functions, safe from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace pelorin {

enum class LibraryFileKind {
    still,      ///< JPEG, HEIC, PNG, …
    raw,        ///< camera RAW (DNG, CR2, NEF, …)
    movie,      ///< MOV, MP4, …
    adjustment, ///< ".AAE" edit recipe
    sidecar,    ///< ".xmp" metadata beside a file
};

struct LibraryFileType {
    LibraryFileKind kind;
    std::string typeIdentifier;
};

/// The last component of a root-relative path ("a/b.jpg" → "b.jpg").
std::string baseName(const std::string& path);

/// Nothing for files the library ignores.
std::optional<LibraryFileType> libraryFileType(std::string_view fileName);

/// The extension (without the dot) that a type identifier is saved under, or
/// nothing for an identifier the table does not know.
std::optional<std::string> preferredExtension(std::string_view typeIdentifier);

} // namespace pelorin
