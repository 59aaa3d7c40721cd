#pragma once
// Whether the backed-up record of an item is complete enough to rebuild the
// item without the photo library: the gaps that block a rebuild, the gaps
// that only warn, each with its fixed user sentence.
//
// Plain values; `evaluate` is a pure function of its arguments. Any thread.

#include "PelorinCore/Coding/JSONCodingFwd.h"

#include <array>
#include <optional>
#include <string_view>
#include <vector>

namespace pelorin {

struct AssetRecord;

/// Coded as its raw text (the case name). Declared order is `allRebuildGaps`.
enum class RebuildGap {
    noResources,
    noOriginal,
    unverifiedResource,
    livePhotoMotionMissing,
    editedRenderMissing,
    editRecipeMissing,
    editStateUnknown,
    photoKitMetadataMissing,
    albumMembershipNotCaptured,
    photosDetailsNotCaptured,
    libraryScopeUnknown,
    sidecarMissing,
    peopleNotCaptured,
};

inline constexpr std::array<RebuildGap, 13> allRebuildGaps{
    RebuildGap::noResources,
    RebuildGap::noOriginal,
    RebuildGap::unverifiedResource,
    RebuildGap::livePhotoMotionMissing,
    RebuildGap::editedRenderMissing,
    RebuildGap::editRecipeMissing,
    RebuildGap::editStateUnknown,
    RebuildGap::photoKitMetadataMissing,
    RebuildGap::albumMembershipNotCaptured,
    RebuildGap::photosDetailsNotCaptured,
    RebuildGap::libraryScopeUnknown,
    RebuildGap::sidecarMissing,
    RebuildGap::peopleNotCaptured,
};

std::string_view rawValue(RebuildGap gap);
std::optional<RebuildGap> rebuildGapFromRawValue(std::string_view text);
/// The sentence shown to the user for the gap.
std::string_view explanation(RebuildGap gap);

struct Rebuildability {
    bool isRebuildable = true;          ///< true exactly when `missing` is empty
    std::vector<RebuildGap> missing;    ///< gaps that block a rebuild, in the order found
    std::vector<RebuildGap> warnings;   ///< gaps reported without blocking

    Rebuildability() = default;
    Rebuildability(std::vector<RebuildGap> missing, std::vector<RebuildGap> warnings)
        : isRebuildable(missing.empty()), missing(std::move(missing)), warnings(std::move(warnings)) {}

    /// The verdict on one record; `sidecarsWritten` tells whether its JSON and
    /// XMP sidecars were written. Never fails.
    static Rebuildability evaluate(const AssetRecord& record, bool sidecarsWritten);

    friend bool operator==(const Rebuildability&, const Rebuildability&) = default;
};

template <>
struct JsonCoding<RebuildGap> {
    static void encode(Json& out, RebuildGap value);
    static RebuildGap decode(const JsonReader& in);
};

template <>
struct JsonCoding<Rebuildability> {
    static void encode(Json& out, const Rebuildability& value);
    static Rebuildability decode(const JsonReader& in);
};

} // namespace pelorin
