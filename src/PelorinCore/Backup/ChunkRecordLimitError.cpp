/*
 * Builds the size-limit errors for both directions, turning byte counts into rounded mebibyte
 * texts inside a complete sentence.
 */
#include "PelorinCore/Backup/ChunkRecordLimitError.h"

#include <cmath>
#include <cstdio>

namespace pelorin {

// Steps are tenths below 100 MiB and whole units from there. 17.05 MiB becomes "17.1 MiB" rounded
// up but "17 MiB" rounded down, as a whole result drops its decimal. One byte over 256 MiB reads
// "257 MiB".
std::string ChunkRecordLimitError::mebibytes(int64_t bytes, bool up) {
    const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
    const double step = mib >= 100 ? 1 : 10;
    const double rounded = (up ? std::ceil(mib * step) : std::floor(mib * step)) / step;
    char text[64];
    std::snprintf(text, sizeof text, rounded == std::floor(rounded) ? "%.0f MiB" : "%.1f MiB", rounded);
    return text;
}

ChunkRecordLimitError ChunkRecordLimitError::reading(int64_t bytes, int64_t limit) {
    // A temporary error without a sentence, made only so that its size and limit texts can go into
    // the real one.
    const ChunkRecordLimitError sized(Side::reading, std::string(), bytes, limit);
    return {Side::reading,
            "A backup record of " + sized.sizeText() + " is longer than the " + sized.limitText() +
                " Pelorin Photos reads for it.",
            bytes, limit};
}

ChunkRecordLimitError ChunkRecordLimitError::writing(const std::string& chunkName, int64_t bytes, int64_t limit) {
    const ChunkRecordLimitError sized(Side::writing, std::string(), bytes, limit);
    return {Side::writing,
            "\u201C" + chunkName + "\u201D is too large to back up as one record: its record would take " +
                sized.sizeText() + ", more than the " + sized.limitText() +
                " Pelorin Photos can read back, so it was not written.",
            bytes, limit};
}

} // namespace pelorin
