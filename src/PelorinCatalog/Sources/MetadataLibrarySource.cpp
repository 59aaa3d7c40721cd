#include "PelorinCatalog/Sources/MetadataLibrarySource.h"

#include "PelorinCore/Foundation/Base64.h"
#include "PelorinCore/Coding/JSONCoding.h"

namespace pelorin {

void JsonCoding<FileIdentity>::encode(Json& out, const FileIdentity& value) {
    JsonObjectWriter w(out);
    w.required("device", static_cast<int64_t>(value.device));
    w.required("inode", value.inode);
}

FileIdentity JsonCoding<FileIdentity>::decode(const JsonReader& in) {
    in.requireObject();
    const int64_t device = in.required<int64_t>("device");
    if (device < INT32_MIN || device > INT32_MAX)
        in.requiredMember("device").corrupted("Device number does not fit a signed 32-bit integer.");
    return FileIdentity{static_cast<int32_t>(device), in.required<uint64_t>("inode")};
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
    if (!bytes) in.requiredMember("bookmark").corrupted("Encountered Data is not valid Base64.");
    s.bookmark = std::move(*bytes);
    s.package = in.required<FileIdentity>("package");
    s.directory = in.required<FileIdentity>("directory");
    s.database = in.required<FileIdentity>("database");
    return s;
}

} // namespace pelorin
