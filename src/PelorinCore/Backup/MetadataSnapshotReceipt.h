#pragma once
// The receipt of one file stored in a destination archive: its archive-relative
// path, its size and its SHA-256. Exists only through the checking constructor
// (also used by decoding), so a receipt always has a safe relative path, a size
// of at least 1 byte and a lower-case hexadecimal digest. Immutable; any thread.

#include "PelorinCore/Coding/JSONCodingFwd.h"

#include <cstdint>
#include <string>

namespace pelorin {

class MetadataSnapshotReceipt {
public:
    /// Throws BackupChunkError(invalidManifest) when a rule does not hold.
    MetadataSnapshotReceipt(std::string relativePath, int64_t byteSize, std::string sha256);

    const std::string& relativePath() const { return relativePath_; }
    int64_t byteSize() const { return byteSize_; }
    const std::string& sha256() const { return sha256_; }

    friend bool operator==(const MetadataSnapshotReceipt& a, const MetadataSnapshotReceipt& b);

private:
    std::string relativePath_;
    int64_t byteSize_;
    std::string sha256_;
};

template <>
struct JsonCoding<MetadataSnapshotReceipt> {
    static void encode(Json& out, const MetadataSnapshotReceipt& value);
    static MetadataSnapshotReceipt decode(const JsonReader& in);
};

} // namespace pelorin
