#pragma once
// A chunk record (a month's manifest, its stored row with waiting receipts,
// or its metadata snapshot) longer than the limit of its member count,
// `BackupChunk::maximumManifestBytes`. A reader refuses such a record before
// it reads it; a writer refuses to produce one, since nothing could read it
// back. Immutable.

#include "PelorinCore/Foundation/Error.h"

#include <cstdint>
#include <string>

namespace pelorin {

class ChunkRecordLimitError : public Error {
public:
    enum class Side { reading, writing };

    /// A record of `bytes` found where at most `limit` are read.
    static ChunkRecordLimitError reading(int64_t bytes, int64_t limit);
    /// The record of the chunk named `chunkName` would have taken `bytes`,
    /// over its `limit`; what() is the sentence the backup screens show.
    static ChunkRecordLimitError writing(const std::string& chunkName, int64_t bytes, int64_t limit);

    Side side() const { return side_; }
    int64_t bytes() const { return bytes_; }
    int64_t limit() const { return limit_; }

    /// The record's size and its limit as the sentences give them: in
    /// mebibytes, with one decimal below 100 MiB ("17.1 MiB", "256 MiB"), the
    /// size rounded up and the limit down, so that the one never reads as
    /// within the other.
    std::string sizeText() const { return mebibytes(bytes_, true); }
    std::string limitText() const { return mebibytes(limit_, false); }

private:
    static std::string mebibytes(int64_t bytes, bool up);
    ChunkRecordLimitError(Side side, const std::string& sentence, int64_t bytes, int64_t limit)
        : Error(sentence), side_(side), bytes_(bytes), limit_(limit) {}

    Side side_;
    int64_t bytes_;
    int64_t limit_;
};

} // namespace pelorin
