/*
 * Estimates whether a backup fits in the free space. A tally takes assets one by one and sorts
 * each resource into bytes still to copy, bytes already stored, or unknown size; evaluate then
 * adds overhead and reserve and freezes the totals in a BackupCapacity. From that result, fit
 * gives the verdict to show and authorizeStart enforces it by throwing. Decoding checks the stored
 * totals again, so a loaded estimate obeys the same arithmetic as a computed one.
 */
#include "PelorinCore/Backup/BackupCapacity.h"

#include "PelorinCore/Records/AssetRecord.h"
#include "PelorinCore/Backup/BackupPlanningError.h"
#include "PelorinCore/Foundation/Crypto.h"
#include "PelorinCore/Coding/JSONCoding.h"

namespace pelorin {

namespace {

using PlanningCode = BackupPlanningError::Code;

// Throws rather than wrapping, since a wrapped total would be negative and would pass for a tiny
// requirement.
int64_t checkedSum(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) throw BackupPlanningError(PlanningCode::overflow);
    return sum;
}

/// A copy that already lies, verified, in the destination: a relative path
/// without ".." components and a lower-case SHA-256. Deliberately looser than
/// the manifest's receipt rule; it only decides which bytes still need room.
bool isStoredAndVerified(const ResourceFile& resource) {
    if (!resource.relativePath || resource.relativePath->empty() || resource.relativePath->front() == '/')
        return false;
    std::string_view rest = *resource.relativePath;
    // Compares whole components: "a/../b" is refused at its second piece, while "a..b" passes. The
    // last piece has no slash after it and ends the loop.
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const auto piece = rest.substr(0, slash);
        if (piece == "..") return false;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return resource.sha256 && crypto::isLowercaseSha256Hex(*resource.sha256);
}

} // namespace

void BackupCapacityTally::add(const AssetRecord& asset) {
    assetCount_ += 1;
    // An asset without resources counts as one unknown, which keeps the verdict from being a
    // definite fit. The resource count stays unchanged, so unknowns can outnumber resources.
    if (asset.resources.empty()) {
        unknownResourceCount_ += 1;
        return;
    }
    for (const auto& resource : asset.resources) {
        resourceCount_ += 1;
        // A recorded size of zero is treated like a missing one: it adds no bytes but makes the
        // estimate uncertain.
        if (!resource.byteSize || *resource.byteSize == 0) {
            unknownResourceCount_ += 1;
            continue;
        }
        const int64_t size = *resource.byteSize;
        if (size < 0) throw BackupPlanningError(PlanningCode::invalidBytes);
        if (isStoredAndVerified(resource))
            verifiedExistingBytes_ = checkedSum(verifiedExistingBytes_, size);
        else
            knownRemainingBytes_ = checkedSum(knownRemainingBytes_, size);
    }
}

BackupCapacity BackupCapacityTally::evaluate(std::optional<int64_t> freeBytes, int64_t overheadBytes,
                                             int64_t reserveBytes) const {
    if (overheadBytes < 0 || reserveBytes < 0 || (freeBytes && *freeBytes < 0))
        throw BackupPlanningError(PlanningCode::invalidBytes);
    BackupCapacity result;
    // Verified bytes are left out because they need no new room. With 500 bytes remaining, 200
    // verified, 50 overhead and 100 reserve, the minimum is 650.
    result.minimumRequiredBytes_ = checkedSum(checkedSum(knownRemainingBytes_, overheadBytes), reserveBytes);
    result.assetCount_ = assetCount_;
    result.resourceCount_ = resourceCount_;
    result.unknownResourceCount_ = unknownResourceCount_;
    result.knownRemainingBytes_ = knownRemainingBytes_;
    result.verifiedExistingBytes_ = verifiedExistingBytes_;
    result.overheadBytes_ = overheadBytes;
    result.reserveBytes_ = reserveBytes;
    result.freeBytes_ = freeBytes;
    return result;
}

BackupCapacity BackupCapacity::evaluate(const std::vector<AssetRecord>& assets, std::optional<int64_t> freeBytes,
                                        int64_t overheadBytes, int64_t reserveBytes) {
    BackupCapacityTally tally;
    for (const auto& asset : assets) tally.add(asset);
    return tally.evaluate(freeBytes, overheadBytes, reserveBytes);
}

// The order of the tests matters. Unknown sizes can only raise the need, so too little space is
// final even when some are unknown. With a minimum of 650, 600 free is insufficient; 650 free
// fits, or is uncertain if any size is unknown.
BackupCapacity::Fit BackupCapacity::fit() const {
    if (!freeBytes_) return Fit::uncertain;
    if (*freeBytes_ < minimumRequiredBytes_) return Fit::insufficient;
    if (unknownResourceCount_ > 0) return Fit::uncertain;
    return Fit::fitsKnownResources;
}

// Follows the same order as fit. Accepting uncertainty covers unknown free space and unknown
// sizes, but never a known shortage, which throws either way.
void BackupCapacity::authorizeStart(bool acceptUncertainty) const {
    if (!freeBytes_) {
        if (acceptUncertainty) return;
        throw BackupPlanningError(PlanningCode::incompleteEstimate);
    }
    if (*freeBytes_ < minimumRequiredBytes_) throw BackupPlanningError(PlanningCode::insufficientSpace);
    if (unknownResourceCount_ > 0 && !acceptUncertainty) throw BackupPlanningError(PlanningCode::incompleteEstimate);
}

std::string_view BackupCapacity::rawValue(Fit fit) {
    switch (fit) {
    case Fit::fitsKnownResources: return "fitsKnownResources";
    case Fit::uncertain: return "uncertain";
    case Fit::insufficient: return "insufficient";
    }
    return "";
}

// Searches through rawValue, so each spelling exists only once. A new Fit case must also join this
// list, or its text would not be read back.
std::optional<BackupCapacity::Fit> BackupCapacity::fitFromRawValue(std::string_view text) {
    for (auto fit : {Fit::fitsKnownResources, Fit::uncertain, Fit::insufficient})
        if (rawValue(fit) == text) return fit;
    return std::nullopt;
}

void JsonCoding<BackupCapacity::Fit>::encode(Json& out, BackupCapacity::Fit value) {
    RawValueCoding<BackupCapacity::Fit, &BackupCapacity::rawValue, &BackupCapacity::fitFromRawValue>::encode(out,
                                                                                                           value);
}

BackupCapacity::Fit JsonCoding<BackupCapacity::Fit>::decode(const JsonReader& in) {
    return RawValueCoding<BackupCapacity::Fit, &BackupCapacity::rawValue, &BackupCapacity::fitFromRawValue>::decode(
        in);
}

void JsonCoding<BackupCapacity>::encode(Json& out, const BackupCapacity& value) {
    JsonObjectWriter w(out);
    w.required("assetCount", value.assetCount_);
    w.required("resourceCount", value.resourceCount_);
    w.required("unknownResourceCount", value.unknownResourceCount_);
    w.required("knownRemainingBytes", value.knownRemainingBytes_);
    w.required("verifiedExistingBytes", value.verifiedExistingBytes_);
    w.required("overheadBytes", value.overheadBytes_);
    w.required("reserveBytes", value.reserveBytes_);
    w.optional("freeBytes", value.freeBytes_);
    w.required("minimumRequiredBytes", value.minimumRequiredBytes_);
}

BackupCapacity JsonCoding<BackupCapacity>::decode(const JsonReader& in) {
    BackupCapacity v;
    v.assetCount_ = in.required<int64_t>("assetCount");
    v.resourceCount_ = in.required<int64_t>("resourceCount");
    v.unknownResourceCount_ = in.required<int64_t>("unknownResourceCount");
    v.knownRemainingBytes_ = in.required<int64_t>("knownRemainingBytes");
    v.verifiedExistingBytes_ = in.required<int64_t>("verifiedExistingBytes");
    v.overheadBytes_ = in.required<int64_t>("overheadBytes");
    v.reserveBytes_ = in.required<int64_t>("reserveBytes");
    v.freeBytes_ = in.optional<int64_t>("freeBytes");
    v.minimumRequiredBytes_ = in.required<int64_t>("minimumRequiredBytes");
    // Absent free space stands in as 0 here and so passes; it remains absent in the result. The
    // minimum needs no test of its own, because the sum check below ties it to parts already known
    // to be non-negative.
    for (int64_t count : {v.assetCount_, v.resourceCount_, v.unknownResourceCount_, v.knownRemainingBytes_,
                          v.verifiedExistingBytes_, v.overheadBytes_, v.reserveBytes_, v.freeBytes_.value_or(0)})
        if (count < 0) throw BackupPlanningError(PlanningCode::invalidBytes);
    // Recomputes the sum as evaluate does: parts of 500, 50 and 100 stored with a minimum of 640
    // are refused as corrupted. Parts too large to add throw the overflow error instead.
    if (checkedSum(checkedSum(v.knownRemainingBytes_, v.overheadBytes_), v.reserveBytes_) != v.minimumRequiredBytes_)
        in.requiredMember("minimumRequiredBytes").corrupted("The minimum is not the sum of its parts");
    return v;
}

} // namespace pelorin
