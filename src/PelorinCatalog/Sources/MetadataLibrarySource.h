#pragma once
// The photo library a catalog is pinned to: its identifier, a bookmark of the
// library package and the file-system identities of the package, its
// "database" folder and "database/Photos.sqlite". A plain value; copy freely.
// Stored once in a catalog's meta table under "metadataLibrarySource.v1".

#include "PelorinCore/Foundation/Error.h"
#include "PelorinCore/Coding/JSONCodingFwd.h"
#include "PelorinCore/Foundation/UUID.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pelorin {

/// Device and inode number of one file-system object.
struct FileIdentity {
    int32_t device = 0;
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
