#pragma once
// The photo library as plan runs read it: what chunk execution needs, plus a
// name, the span of capture dates, and the records of one date range or of the
// undated items. Same threading contract as ChunkResourceSource.

#include "PelorinCore/Backup/ChunkResourceSource.h"
#include "PelorinCore/Foundation/Date.h"

#include <optional>
#include <string>
#include <vector>

namespace pelorin {

/// A closed range of instants: lowerBound <= upperBound, both included.
struct ClosedDateRange {
    Date lowerBound;
    Date upperBound;

    friend bool operator==(const ClosedDateRange&, const ClosedDateRange&) = default;
};

class NativeBackupSource : public ChunkResourceSource {
public:
    /// The library's name, shown as the source of every chunk's metadata snapshot.
    virtual std::string displayName() const = 0;

    /// From the earliest to the latest creation date among the items that
    /// have one; nothing when no item has a creation date. Lays out month slots.
    virtual std::optional<ClosedDateRange> captureDateBounds() = 0;

    /// The records whose creation date d satisfies from <= d < until.
    virtual std::vector<AssetRecord> records(Date from, Date until) = 0;

    /// The records without a creation date.
    virtual std::vector<AssetRecord> undatedRecords() = 0;

    /// `records` and `undatedRecords` without what only a stored manifest
    /// keeps of an item (the Photos details): enough to test items against
    /// their stored copies and to count their bytes, at less cost where the
    /// details take a read of their own. By default the full records.
    virtual std::vector<AssetRecord> comparableRecords(Date from, Date until) { return records(from, until); }
    virtual std::vector<AssetRecord> comparableUndatedRecords() { return undatedRecords(); }
};

} // namespace pelorin
