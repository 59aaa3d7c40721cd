#pragma once
// The photo library a catalog is pinned to: its identifier, a bookmark of the
// library package and the file-system identities of the package, its
// "database" folder and "database/Photos.sqlite". A plain value; copy freely.
// Stored once in a catalog's meta table under "metadataLibrarySource.v1".
//
// Adopting a library proves its database can be read; every later use
// resolves the bookmark and proves that the package, folder and database are
// still the very objects adopted (same type, device and inode, reached
// without any symbolic link), so a moved library still resolves and a
// replaced or rebuilt one never silently takes its place. The file layer and
// bookmarks are passed in; any thread.

#include "PelorinCore/Foundation/Error.h"
#include "PelorinCore/Coding/JSONCodingFwd.h"
#include "PelorinCore/Foundation/UUID.h"
#include "Platform/Files/FileSystem.h"
#include "Platform/Files/FolderBookmarks.h"

#include <filesystem>

#include <cstdint>
#include <string>
#include <vector>

namespace pelorin {

/// Device and inode number of one file-system object; both are 64-bit, as
/// Linux numbers them.
struct FileIdentity {
    int64_t device = 0;
    uint64_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct MetadataLibrarySource {
    /// The meta key under which a catalog keeps its metadata source.
    static constexpr const char* metaKey = "metadataLibrarySource.v1";

    UUID sourceLibraryID;
    std::vector<uint8_t> bookmark;
    FileIdentity package;
    FileIdentity directory;
    FileIdentity database;

    /// The identity of the object at `path` (absolute), which must be a
    /// directory or a regular file as asked, reached without following any
    /// link. Throws MetadataSourceError `changed` otherwise.
    static FileIdentity readIdentity(FileSystem& files, const std::filesystem::path& path, bool isDirectory);
    /// A verified record for the library package at `library`: identities of
    /// package, "database" and "database/Photos.sqlite", a readability probe
    /// of the database (its SQLiteError passed on) and a bookmark that
    /// resolves back to the same objects.
    static MetadataLibrarySource adopt(FileSystem& files, const FolderBookmarks& bookmarks,
                                       const std::filesystem::path& library, UUID sourceLibraryID);
    /// The database inside the package the bookmark finds now, after proving
    /// that package, folder and file are the adopted ones (`changed`
    /// otherwise). A bookmark that cannot be resolved throws its own error.
    std::filesystem::path resolveDatabase(FileSystem& files, const FolderBookmarks& bookmarks) const;

    /// Same library files and identifier; the bookmark is not compared.
    bool hasSameIdentity(const MetadataLibrarySource& other) const {
        return sourceLibraryID == other.sourceLibraryID && package == other.package &&
               directory == other.directory && database == other.database;
    }
    friend bool operator==(const MetadataLibrarySource&, const MetadataLibrarySource&) = default;
};

template <>
struct JsonCoding<FileIdentity> {
    static void encode(Json& out, const FileIdentity& value);
    static FileIdentity decode(const JsonReader& in);
};
template <>
struct JsonCoding<MetadataLibrarySource> {
    static void encode(Json& out, const MetadataLibrarySource& value);
    static MetadataLibrarySource decode(const JsonReader& in);
};

/// Failures of the metadata source. No sentence of its own.
class MetadataSourceError : public Error {
public:
    enum class Kind { changed, conflict };
    explicit MetadataSourceError(Kind kind)
        : Error(kind == Kind::changed ? "MetadataSourceError.changed" : "MetadataSourceError.conflict"), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

} // namespace pelorin
