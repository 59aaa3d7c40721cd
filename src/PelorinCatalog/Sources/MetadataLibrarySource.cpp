/*
 * Ties a library record to the device and inode numbers of three file-system objects, so a path
 * alone is never enough to reach the database. Adoption reads the identities, probes the database,
 * creates the bookmark and then runs the same resolution that later uses run. Both paths go
 * through readIdentity, which reports a missing object, a wrong type or a file-system error as the
 * one kind `changed`. The JSON coders carry the record to and from storage, with the bookmark as
 * Base64 text.
 */
#include "PelorinCatalog/Sources/MetadataLibrarySource.h"

#include "PelorinCore/Foundation/Base64.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCatalog/PhotoAccess/PhotoDatabaseSnapshot.h"
#include "Platform/Files/FileSystemError.h"

#include <sys/stat.h>

namespace pelorin {

FileIdentity MetadataLibrarySource::readIdentity(FileSystem& files, const std::filesystem::path& path,
                                                 bool isDirectory) {
    if (!path.is_absolute()) throw MetadataSourceError(MetadataSourceError::Kind::changed);
    // Only a path already in normal form passes: "/a/../b" normalises to "b", which differs from
    // "a/../b", and "/" leaves nothing to look up. Collapsing ".." silently could name another
    // object if "a" were a link.
    const std::string relative = path.lexically_normal().relative_path().string();
    if (relative.empty() || relative != path.relative_path().string())
        throw MetadataSourceError(MetadataSourceError::Kind::changed);
    std::optional<struct stat> st;
    try {
        // The walk beneath "/" follows no link on the way or at the end.
        const FileDescriptor root = files.openFolder("/");
        st = files.statAt(root.get(), relative);
    } catch (const FileSystemError&) {
        throw MetadataSourceError(MetadataSourceError::Kind::changed);
    }
    // A symbolic link has type bits of its own, so it matches neither accepted type.
    if (!st || (st->st_mode & S_IFMT) != (isDirectory ? S_IFDIR : S_IFREG))
        throw MetadataSourceError(MetadataSourceError::Kind::changed);
    return FileIdentity{static_cast<int64_t>(st->st_dev), static_cast<uint64_t>(st->st_ino)};
}

MetadataLibrarySource MetadataLibrarySource::adopt(FileSystem& files, const FolderBookmarks& bookmarks,
                                                   const std::filesystem::path& library, UUID sourceLibraryID) {
    MetadataLibrarySource source;
    source.sourceLibraryID = sourceLibraryID;
    source.package = readIdentity(files, library, true);
    source.directory = readIdentity(files, library / "database", true);
    source.database = readIdentity(files, library / "database" / "Photos.sqlite", false);
    PhotoDatabaseSnapshot::check(library / "database" / "Photos.sqlite");
    source.bookmark = bookmarks.create(library);
    // Called for its checks; the path is dropped. It reads all three identities again through the
    // new bookmark, so adoption fails if the bookmark leads elsewhere or an object was swapped
    // meanwhile.
    source.resolveDatabase(files, bookmarks);
    return source;
}

std::filesystem::path MetadataLibrarySource::resolveDatabase(FileSystem& files, const FolderBookmarks& bookmarks) const {
    const std::filesystem::path package = bookmarks.resolve(bookmark);
    const std::filesystem::path database = package / "database" / "Photos.sqlite";
    // All three are compared because a new Photos.sqlite in the same folder changes only the last
    // identity. `this->` is needed where the local paths hide the members.
    if (readIdentity(files, package, true) != this->package ||
        readIdentity(files, package / "database", true) != directory ||
        readIdentity(files, database, false) != this->database)
        throw MetadataSourceError(MetadataSourceError::Kind::changed);
    return database;
}

void JsonCoding<FileIdentity>::encode(Json& out, const FileIdentity& value) {
    JsonObjectWriter w(out);
    w.required("device", static_cast<int64_t>(value.device));
    w.required("inode", value.inode);
}

FileIdentity JsonCoding<FileIdentity>::decode(const JsonReader& in) {
    in.requireObject();
    const int64_t device = in.required<int64_t>("device");
    return FileIdentity{device, in.required<uint64_t>("inode")};
}

void JsonCoding<MetadataLibrarySource>::encode(Json& out, const MetadataLibrarySource& value) {
    JsonObjectWriter w(out);
    w.required("sourceLibraryID", value.sourceLibraryID);
    w.required("bookmark", base64::encode(value.bookmark));
    w.required("package", value.package);
    w.required("directory", value.directory);
    w.required("database", value.database);
}

MetadataLibrarySource JsonCoding<MetadataLibrarySource>::decode(const JsonReader& in) {
    in.requireObject();
    MetadataLibrarySource s;
    s.sourceLibraryID = in.required<UUID>("sourceLibraryID");
    const std::string bookmark = in.required<std::string>("bookmark");
    auto bytes = base64::decode(bookmark);
    // Reported against the "bookmark" member, so the error points at the bad field.
    if (!bytes) in.requiredMember("bookmark").corrupted("Encountered Data is not valid Base64.");
    s.bookmark = std::move(*bytes);
    s.package = in.required<FileIdentity>("package");
    s.directory = in.required<FileIdentity>("directory");
    s.database = in.required<FileIdentity>("database");
    return s;
}

} // namespace pelorin
