/*
 * Builds receipts through one checking constructor, which decoding also calls, so stored data that
 * breaks a rule is refused just as a caller's arguments are.
 */
#include "PelorinCore/Backup/MetadataSnapshotReceipt.h"

#include "PelorinCore/Backup/BackupChunk.h"
#include "PelorinCore/Backup/BackupChunkError.h"
#include "PelorinCore/Foundation/Crypto.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Coding/ValueEquality.h"

namespace pelorin {

MetadataSnapshotReceipt::MetadataSnapshotReceipt(std::string relativePath, int64_t byteSize, std::string sha256)
    : relativePath_(std::move(relativePath)), byteSize_(byteSize), sha256_(std::move(sha256)) {
    // Tests the members, because the parameters have already been moved from. A size of 0 is
    // refused, and a throw here means no receipt comes into being.
    if (!BackupChunk::safeRelativePath(relativePath_) || byteSize_ <= 0 || !crypto::isLowercaseSha256Hex(sha256_))
        throw BackupChunkError(BackupChunkError::Code::invalidManifest);
}

bool operator==(const MetadataSnapshotReceipt& a, const MetadataSnapshotReceipt& b) {
    return textEqual(a.relativePath_, b.relativePath_) && a.byteSize_ == b.byteSize_ && a.sha256_ == b.sha256_;
}

void JsonCoding<MetadataSnapshotReceipt>::encode(Json& out, const MetadataSnapshotReceipt& value) {
    JsonObjectWriter w(out);
    w.required("relativePath", value.relativePath());
    w.required("byteSize", value.byteSize());
    w.required("sha256", value.sha256());
}

MetadataSnapshotReceipt JsonCoding<MetadataSnapshotReceipt>::decode(const JsonReader& in) {
    // Separate statements fix the order of reading: with several members missing, the path is
    // reported first. As constructor arguments their order would be unspecified.
    auto path = in.required<std::string>("relativePath");
    const auto size = in.required<int64_t>("byteSize");
    auto digest = in.required<std::string>("sha256");
    return MetadataSnapshotReceipt(std::move(path), size, std::move(digest));
}

} // namespace pelorin
