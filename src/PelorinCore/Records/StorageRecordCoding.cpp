/*
 * Codes two storage records as JSON objects: the location of a stored copy and the totals of a
 * destination. Each encoder and its decoder name the same keys in the same order, with the same
 * choice of required or optional. That pairing is kept by hand, so a new field must be added to
 * both. The decoders first require an object, then fill a default-built value member by member.
 */
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Records/AssetStorageLocation.h"
#include "PelorinCore/Records/StorageDestinationSummary.h"

namespace pelorin {

void JsonCoding<AssetStorageLocation>::encode(Json& out, const AssetStorageLocation& value) {
    JsonObjectWriter w(out);
    w.required("destinationID", value.destinationID);
    w.required("name", value.name);
    w.required("isOnline", value.isOnline);
    w.required("chunkName", value.chunkName);
    // The one member of a location that may be absent.
    w.optional("backedUpAt", value.backedUpAt);
    w.required("resourceCount", value.resourceCount);
    w.required("bytes", value.bytes);
    w.required("verifiedAtBackup", value.verifiedAtBackup);
    w.required("isCurrentVersion", value.isCurrentVersion);
}

AssetStorageLocation JsonCoding<AssetStorageLocation>::decode(const JsonReader& in) {
    in.requireObject();
    AssetStorageLocation v;
    v.destinationID = in.required<std::string>("destinationID");
    v.name = in.required<std::string>("name");
    v.isOnline = in.required<bool>("isOnline");
    v.chunkName = in.required<std::string>("chunkName");
    // Must stay optional as in encode, so that a location without a backup date can be read back.
    v.backedUpAt = in.optional<Date>("backedUpAt");
    v.resourceCount = in.required<int64_t>("resourceCount");
    v.bytes = in.required<int64_t>("bytes");
    v.verifiedAtBackup = in.required<bool>("verifiedAtBackup");
    v.isCurrentVersion = in.required<bool>("isCurrentVersion");
    return v;
}

void JsonCoding<StorageDestinationSummary>::encode(Json& out, const StorageDestinationSummary& value) {
    JsonObjectWriter w(out);
    w.required("id", value.id);
    w.required("name", value.name);
    w.required("isOnline", value.isOnline);
    // The replica index leaves these three volume figures absent, so a summary has to be codable
    // without them.
    w.optional("volumeName", value.volumeName);
    w.optional("totalBytes", value.totalBytes);
    w.optional("availableBytes", value.availableBytes);
    w.required("assetCount", value.assetCount);
    w.required("resourceCount", value.resourceCount);
    w.required("storedBytes", value.storedBytes);
    w.required("completeChunks", value.completeChunks);
    w.required("chunkNames", value.chunkNames);
}

StorageDestinationSummary JsonCoding<StorageDestinationSummary>::decode(const JsonReader& in) {
    in.requireObject();
    StorageDestinationSummary v;
    v.id = in.required<std::string>("id");
    v.name = in.required<std::string>("name");
    v.isOnline = in.required<bool>("isOnline");
    v.volumeName = in.optional<std::string>("volumeName");
    v.totalBytes = in.optional<int64_t>("totalBytes");
    v.availableBytes = in.optional<int64_t>("availableBytes");
    v.assetCount = in.required<int64_t>("assetCount");
    v.resourceCount = in.required<int64_t>("resourceCount");
    v.storedBytes = in.required<int64_t>("storedBytes");
    v.completeChunks = in.required<int64_t>("completeChunks");
    // Required even for a destination without chunks, so an empty list has to be present as a
    // list. Its order carries meaning, dated chunks before undated, and is not restored by sorting
    // here.
    v.chunkNames = in.required<std::vector<std::string>>("chunkNames");
    return v;
}

} // namespace pelorin
