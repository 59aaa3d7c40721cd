#pragma once
// Space estimate of a backup before its plan is made: a running tally of the
// items still to copy, and its evaluation against a destination's free space,
// overhead and reserve. Byte counts are signed 64-bit; every sum is checked.
//
// `BackupCapacity` has no general constructor: it is made only by `evaluate`
// or by decoding, so `minimumRequiredBytes` always equals remaining + overhead
// + reserve and no count is negative. Plain values; any thread. A tally is
// changed in place by `add` and belongs to one thread at a time.

#include "PelorinCore/Coding/JSONCodingFwd.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace pelorin {

struct AssetRecord;
class BackupCapacity;

class BackupCapacityTally {
public:
    BackupCapacityTally() = default;

    /// Counts one item and its resources. Throws BackupPlanningError
    /// (invalidBytes for a negative size, overflow for a sum beyond 64 bits);
    /// what was counted before the failing resource stays counted.
    void add(const AssetRecord& asset);
    /// Throws BackupPlanningError(invalidBytes) for a negative input and
    /// (overflow) when the minimum exceeds 64 bits.
    BackupCapacity evaluate(std::optional<int64_t> freeBytes, int64_t overheadBytes, int64_t reserveBytes) const;

    int64_t assetCount() const { return assetCount_; }
    int64_t resourceCount() const { return resourceCount_; }
    int64_t unknownResourceCount() const { return unknownResourceCount_; }
    int64_t knownRemainingBytes() const { return knownRemainingBytes_; }
    int64_t verifiedExistingBytes() const { return verifiedExistingBytes_; }

    friend bool operator==(const BackupCapacityTally&, const BackupCapacityTally&) = default;

private:
    int64_t assetCount_ = 0;
    int64_t resourceCount_ = 0;
    int64_t unknownResourceCount_ = 0;
    int64_t knownRemainingBytes_ = 0;
    int64_t verifiedExistingBytes_ = 0;
};

class BackupCapacity {
public:
    enum class Fit { fitsKnownResources, uncertain, insufficient };
    static std::string_view rawValue(Fit fit);
    static std::optional<Fit> fitFromRawValue(std::string_view text);

    /// A fresh tally over `assets` in order (the first error ends it), then
    /// `evaluate` with the same three values.
    static BackupCapacity evaluate(const std::vector<AssetRecord>& assets, std::optional<int64_t> freeBytes,
                                   int64_t overheadBytes, int64_t reserveBytes);

    int64_t assetCount() const { return assetCount_; }
    int64_t resourceCount() const { return resourceCount_; }
    int64_t unknownResourceCount() const { return unknownResourceCount_; }
    int64_t knownRemainingBytes() const { return knownRemainingBytes_; }
    int64_t verifiedExistingBytes() const { return verifiedExistingBytes_; }
    int64_t overheadBytes() const { return overheadBytes_; }
    int64_t reserveBytes() const { return reserveBytes_; }
    const std::optional<int64_t>& freeBytes() const { return freeBytes_; }
    int64_t minimumRequiredBytes() const { return minimumRequiredBytes_; }

    Fit fit() const;
    /// Returns when a plan may be created; throws BackupPlanningError
    /// (insufficientSpace or incompleteEstimate) otherwise.
    void authorizeStart(bool acceptUncertainty) const;

    friend bool operator==(const BackupCapacity&, const BackupCapacity&) = default;

private:
    BackupCapacity() = default;
    friend class BackupCapacityTally;
    friend struct JsonCoding<BackupCapacity>;

    int64_t assetCount_ = 0;
    int64_t resourceCount_ = 0;
    int64_t unknownResourceCount_ = 0;
    int64_t knownRemainingBytes_ = 0;
    int64_t verifiedExistingBytes_ = 0;
    int64_t overheadBytes_ = 0;
    int64_t reserveBytes_ = 0;
    std::optional<int64_t> freeBytes_;
    int64_t minimumRequiredBytes_ = 0;
};

template <>
struct JsonCoding<BackupCapacity::Fit> {
    static void encode(Json& out, BackupCapacity::Fit value);
    static BackupCapacity::Fit decode(const JsonReader& in);
};

template <>
struct JsonCoding<BackupCapacity> {
    static void encode(Json& out, const BackupCapacity& value);
    /// Re-checks what `evaluate` guarantees: BackupPlanningError(invalidBytes)
    /// for a negative count, (overflow) for a minimum beyond 64 bits, and a
    /// data error when the stored minimum is not the sum of its parts.
    static BackupCapacity decode(const JsonReader& in);
};

} // namespace pelorin
