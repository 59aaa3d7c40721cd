/*
 * Decides what a backed-up item lacks for being rebuilt, and supplies the texts for each gap.
 * Rebuildability::evaluate looks in turn at the resource files, the PhotoKit facts, the photo
 * library details and the sidecars, collecting gaps into missing or warnings. It works only from
 * what the record says and opens no file. Raw texts serve the JSON coding, while the sentences are
 * for display.
 */
#include "PelorinCore/Records/Rebuildability.h"

#include "PelorinCore/Records/AssetRecord.h"
#include "PelorinCore/Coding/JSONCoding.h"

#include <algorithm>
#include <string>

namespace pelorin {

namespace {

struct GapText {
    std::string_view raw;
    std::string_view sentence;
};

// Rows are found by the enum's numeric value, so they must stand in the declared order of
// RebuildGap; a swapped pair would compile and give wrong texts. The raw texts are the JSON form,
// so changing one makes stored values unreadable, whereas a sentence can be reworded freely.
constexpr std::array<GapText, 13> gapTexts{{
    {"noResources", "No files were backed up for this item."},
    {"noOriginal", "The original photo or video is not in the backup."},
    {"unverifiedResource", "At least one file has no verified checksum."},
    {"livePhotoMotionMissing", "The Live Photo's video part is not in the backup."},
    {"editedRenderMissing", "The item is edited but the edited version is not in the backup."},
    {"editRecipeMissing", "The item is edited but Photos' edit recipe is not in the backup."},
    {"editStateUnknown", "Couldn't tell whether the item was edited."},
    {"photoKitMetadataMissing", "Photos' basic details (dates, favorite, hidden, location) were not recorded."},
    {"albumMembershipNotCaptured", "Album membership was not recorded."},
    {"photosDetailsNotCaptured",
     "Title, caption and keywords were not captured (Photos database not readable)."},
    {"libraryScopeUnknown",
     "Couldn't confirm the item is in your personal library rather than an iCloud Shared Library."},
    {"sidecarMissing", "The JSON/XMP description files are missing."},
    {"peopleNotCaptured", "Names of people in the photo couldn't be read."},
}};

bool hasRole(const AssetRecord& record, ResourceRole role) {
    return std::any_of(record.resources.begin(), record.resources.end(),
                       [role](const ResourceFile& r) { return r.role == role; });
}

// A SHA-256 digest is 32 bytes, hence 64 hex digits; upper-case digits are refused.
bool isLowerHexDigest(const std::string& digest) {
    return digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Accepts only slash-separated paths whose pieces are all non-empty and neither "." nor "..".
// "a/b.jpg" passes, while "/a", "a//b", "a/" and "a/../b" fail.
bool isSafeRelativePath(const std::string& path) {
    if (path.empty() || path.front() == '/' || path.find('\\') != std::string::npos) return false;
    size_t start = 0;
    while (true) {
        const size_t slash = path.find('/', start);
        const std::string_view piece =
            std::string_view(path).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (piece.empty() || piece == "." || piece == "..") return false;
        // No further slash means the piece just checked was the last; a trailing slash instead
        // leads to one more round with an empty piece, which is refused.
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

// Judges the recorded facts alone: a usable path, a size above zero and a well-formed digest must
// all be present. The digest is not compared with any content.
bool isVerified(const ResourceFile& resource) {
    return resource.relativePath && isSafeRelativePath(*resource.relativePath) && resource.byteSize &&
           *resource.byteSize > 0 && resource.sha256 && isLowerHexDigest(*resource.sha256);
}

} // namespace

// at() throws for a value beyond the table instead of reading past its end.
std::string_view rawValue(RebuildGap gap) { return gapTexts.at(static_cast<size_t>(gap)).raw; }

std::optional<RebuildGap> rebuildGapFromRawValue(std::string_view text) {
    for (const RebuildGap gap : allRebuildGaps) {
        if (rawValue(gap) == text) return gap;
    }
    return std::nullopt;
}

std::string_view explanation(RebuildGap gap) { return gapTexts.at(static_cast<size_t>(gap)).sentence; }

Rebuildability Rebuildability::evaluate(const AssetRecord& record, bool sidecarsWritten) {
    std::vector<RebuildGap> missing;
    std::vector<RebuildGap> warnings;

    // Handled apart because all_of is true for an empty list, so the checks below would not report
    // unverified files. noResources also stands in for noOriginal here.
    if (record.resources.empty()) {
        missing.push_back(RebuildGap::noResources);
        if (record.kind == MediaKind::livePhoto) missing.push_back(RebuildGap::livePhotoMotionMissing);
    } else {
        if (!hasRole(record, ResourceRole::original)) missing.push_back(RebuildGap::noOriginal);
        // One bad file is enough, and the gap is added once however many fail.
        if (!std::all_of(record.resources.begin(), record.resources.end(), isVerified)) {
            missing.push_back(RebuildGap::unverifiedResource);
        }
        if (record.kind == MediaKind::livePhoto && !hasRole(record, ResourceRole::pairedVideo)) {
            missing.push_back(RebuildGap::livePhotoMotionMissing);
        }
    }

    const MetadataValue::Object* facts = record.photoKitMetadata ? record.photoKitMetadata->objectValue() : nullptr;
    // Without the facts a single gap is reported, and the edit and album checks are skipped.
    if (!facts) {
        missing.push_back(RebuildGap::photoKitMetadataMissing);
    } else {
        const auto adjustments = facts->find("hasAdjustments");
        // A pointer keeps three states apart: null when the key is absent or holds no boolean,
        // otherwise true or false. Only true demands the edited version and the recipe; false adds
        // no gap.
        const bool* edited = adjustments == facts->end() ? nullptr : adjustments->second.boolValue();
        if (!edited) {
            missing.push_back(RebuildGap::editStateUnknown);
        } else if (*edited) {
            if (!hasRole(record, ResourceRole::edited)) missing.push_back(RebuildGap::editedRenderMissing);
            if (!hasRole(record, ResourceRole::adjustmentData)) missing.push_back(RebuildGap::editRecipeMissing);
        }
        // Only the key's presence counts, so an item in no album passes if an empty list was
        // recorded.
        if (facts->find("userAlbumMemberships") == facts->end()) {
            missing.push_back(RebuildGap::albumMembershipNotCaptured);
        }
    }

    // Scope and people are looked at only in captured details; otherwise this one gap covers them.
    if (!record.photosDetails || !record.photosDetails->isCaptured()) {
        missing.push_back(RebuildGap::photosDetailsNotCaptured);
    } else {
        if (record.photosDetails->libraryScope == PhotosDetails::LibraryScope::unknown) {
            missing.push_back(RebuildGap::libraryScopeUnknown);
        }
        // Unread names are the one finding filed as a warning rather than as missing.
        if (!record.photosDetails->peopleCaptured) warnings = {RebuildGap::peopleNotCaptured};
    }

    if (!sidecarsWritten) missing.push_back(RebuildGap::sidecarMissing);
    return Rebuildability(std::move(missing), std::move(warnings));
}

void JsonCoding<RebuildGap>::encode(Json& out, RebuildGap value) { out = std::string(rawValue(value)); }

RebuildGap JsonCoding<RebuildGap>::decode(const JsonReader& in) {
    return RawValueCoding<RebuildGap, rawValue, rebuildGapFromRawValue>::decode(in);
}

void JsonCoding<Rebuildability>::encode(Json& out, const Rebuildability& value) {
    JsonObjectWriter writer(out);
    writer.required("isRebuildable", value.isRebuildable);
    writer.required("missing", value.missing);
    writer.required("warnings", value.warnings);
}

Rebuildability JsonCoding<Rebuildability>::decode(const JsonReader& in) {
    in.requireObject();
    Rebuildability result;
    // The verdict is read as stored and not worked out again from the gaps.
    result.isRebuildable = in.required<bool>("isRebuildable");
    result.missing = in.required<std::vector<RebuildGap>>("missing");
    result.warnings = in.required<std::vector<RebuildGap>>("warnings");
    return result;
}

} // namespace pelorin
