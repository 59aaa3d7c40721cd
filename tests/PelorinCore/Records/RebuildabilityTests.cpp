/*
 * Checks the verdict on whether an item could be rebuilt from its backup. complete() builds a
 * record with no gaps; the cases each change a fresh one, and evaluate turns the record plus the
 * sidecar flag into ordered lists of missing parts and warnings. Anything missing makes the item
 * not rebuildable, while a warning does not. Cases reach the resources by index, so they depend on
 * the order complete() puts them in. The verdict's JSON form and the names and explanations of the
 * gaps are checked at the end.
 */
#include "PelorinCore/Records/AssetRecord.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Records/Rebuildability.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace pelorin;
using Gap = RebuildGap;

namespace {

// Has the length and lower-case form of a SHA-256 in hex. Just the form matters, as no file has to
// exist for these verdicts.
const std::string digest(64, 'a');

// A usable relative path, a size above 0 and a well-formed digest together make a file count as
// verified.
ResourceFile stored(ResourceRole role, std::string name, std::string path) {
    ResourceFile r;
    r.role = role;
    r.originalFilename = std::move(name);
    r.relativePath = std::move(path);
    r.byteSize = 1000;
    r.sha256 = digest;
    return r;
}

PhotosDetails captured(PhotosDetails::LibraryScope scope, bool peopleCaptured) {
    PhotosDetails d;
    d.status = PhotosDetails::Status::captured;
    d.source = "test";
    d.peopleCaptured = peopleCaptured;
    d.libraryScope = scope;
    return d;
}

// The flag is a MetadataValue, not a bool, so that a case can pass the wrong type or leave the key
// out. An empty album list is enough, as having the key is what counts.
MetadataValue facts(std::optional<MetadataValue> hasAdjustments, bool withAlbums = true) {
    MetadataValue::Object d;
    if (hasAdjustments) d["hasAdjustments"] = *hasAdjustments;
    if (withAlbums) d["userAlbumMemberships"] = MetadataValue::array({});
    return MetadataValue::object(std::move(d));
}

/// An edited Live Photo with every file copied and verified and everything
/// recorded: nothing is missing.
AssetRecord complete() {
    AssetRecord r;
    r.id = "ITEM-1";
    r.kind = MediaKind::livePhoto;
    // Cases index into this list: 0 is the original, 1 the paired video, 2 the edited render and 3
    // the adjustment data. Changing the order changes what they spoil.
    r.resources = {
        stored(ResourceRole::original, "IMG_0001.HEIC", "Library/2024/2024-03-05/IMG_0001.HEIC"),
        stored(ResourceRole::pairedVideo, "IMG_0001.MOV", "Library/2024/2024-03-05/IMG_0001.MOV"),
        stored(ResourceRole::edited, "IMG_0001.HEIC", "Library/2024/2024-03-05/IMG_0001_edited.HEIC"),
        stored(ResourceRole::adjustmentData, "Adjustments.plist",
               "Library/2024/2024-03-05/Adjustments_adjustments.plist"),
    };
    r.photoKitMetadata = facts(MetadataValue::boolean(true));
    r.photosDetails = captured(PhotosDetails::LibraryScope::personal, true);
    return r;
}

void removeRole(AssetRecord& r, ResourceRole role) {
    std::erase_if(r.resources, [role](const ResourceFile& f) { return f.role == role; });
}

struct Case {
    const char* what;
    std::function<void(AssetRecord&)> change;
    bool sidecarsWritten;
    std::vector<Gap> missing;
    std::vector<Gap> warnings;
};

} // namespace

TEST(Rebuildability, Verdicts) {
    // Spoils the paired video but leaves it in the list, so the gap is unverifiedResource and not
    // livePhotoMotionMissing. spoil is captured by value, since the returned lambda outlives this
    // call.
    const auto unverified = [](std::function<void(ResourceFile&)> spoil) {
        return [spoil](AssetRecord& r) { spoil(r.resources[1]); };
    };
    // A verified file needs a digest of 64 lower-case characters, a size above 0 and a path of
    // plain pieces joined by single forward slashes. With no files at all noResources takes the
    // place of noOriginal, but the Live Photo and edit gaps are still listed.
    const std::vector<Case> cases = {
        {"complete", [](AssetRecord&) {}, true, {}, {}},
        {"complete without sidecars", [](AssetRecord&) {}, false, {Gap::sidecarMissing}, {}},
        {"Live Photo without files", [](AssetRecord& r) { r.resources.clear(); }, true,
         {Gap::noResources, Gap::livePhotoMotionMissing, Gap::editedRenderMissing, Gap::editRecipeMissing}, {}},
        {"photo without files, not edited",
         [](AssetRecord& r) {
             // As an unedited photo the item needs neither motion, render nor recipe, so the three
             // other gaps of the case above fall away.
             r.kind = MediaKind::photo;
             r.resources.clear();
             r.photoKitMetadata = facts(MetadataValue::boolean(false));
         },
         true, {Gap::noResources}, {}},
        {"no original", [](AssetRecord& r) { removeRole(r, ResourceRole::original); }, true, {Gap::noOriginal}, {}},
        {"no paired video", [](AssetRecord& r) { removeRole(r, ResourceRole::pairedVideo); }, true,
         {Gap::livePhotoMotionMissing}, {}},
        {"upper-case digest", unverified([](ResourceFile& f) { f.sha256 = std::string(64, 'A'); }), true,
         {Gap::unverifiedResource}, {}},
        {"63-character digest", unverified([](ResourceFile& f) { f.sha256 = std::string(63, 'a'); }), true,
         {Gap::unverifiedResource}, {}},
        {"no digest", unverified([](ResourceFile& f) { f.sha256.reset(); }), true, {Gap::unverifiedResource}, {}},
        {"size 0", unverified([](ResourceFile& f) { f.byteSize = 0; }), true, {Gap::unverifiedResource}, {}},
        {"no size", unverified([](ResourceFile& f) { f.byteSize.reset(); }), true, {Gap::unverifiedResource}, {}},
        {"no path", unverified([](ResourceFile& f) { f.relativePath.reset(); }), true, {Gap::unverifiedResource},
         {}},
        {"empty path", unverified([](ResourceFile& f) { f.relativePath = ""; }), true, {Gap::unverifiedResource},
         {}},
        {"empty piece", unverified([](ResourceFile& f) { f.relativePath = "Library//x.MOV"; }), true,
         {Gap::unverifiedResource}, {}},
        {"trailing slash", unverified([](ResourceFile& f) { f.relativePath = "Library/x.MOV/"; }), true,
         {Gap::unverifiedResource}, {}},
        {"dot piece", unverified([](ResourceFile& f) { f.relativePath = "Library/./x.MOV"; }), true,
         {Gap::unverifiedResource}, {}},
        {"dot-dot piece", unverified([](ResourceFile& f) { f.relativePath = "Library/../x.MOV"; }), true,
         {Gap::unverifiedResource}, {}},
        {"leading slash", unverified([](ResourceFile& f) { f.relativePath = "/Library/x.MOV"; }), true,
         {Gap::unverifiedResource}, {}},
        {"backslash", unverified([](ResourceFile& f) { f.relativePath = "Library\\x.MOV"; }), true,
         {Gap::unverifiedResource}, {}},
        {"two unverified files give one gap",
         [](AssetRecord& r) {
             // The original and the adjustment data fail for different reasons, yet the gap is
             // listed once.
             r.resources[0].sha256.reset();
             r.resources[3].byteSize = 0;
         },
         true, {Gap::unverifiedResource}, {}},
        {"metadata not an object", [](AssetRecord& r) { r.photoKitMetadata = MetadataValue::string("x"); }, true,
         {Gap::photoKitMetadataMissing}, {}},
        {"metadata absent", [](AssetRecord& r) { r.photoKitMetadata.reset(); }, true,
         {Gap::photoKitMetadataMissing}, {}},
        {"metadata empty", [](AssetRecord& r) { r.photoKitMetadata = MetadataValue::object({}); }, true,
         {Gap::editStateUnknown, Gap::albumMembershipNotCaptured}, {}},
        {"edit flag as the number 1", [](AssetRecord& r) { r.photoKitMetadata = facts(MetadataValue::integer(1)); },
         true, {Gap::editStateUnknown}, {}},
        {"edit flag missing", [](AssetRecord& r) { r.photoKitMetadata = facts(std::nullopt); }, true,
         {Gap::editStateUnknown}, {}},
        {"not edited needs no render",
         [](AssetRecord& r) {
             // Both edit files go, and the false flag is what excuses them; the same removals on
             // the edited item each give a gap.
             removeRole(r, ResourceRole::edited);
             removeRole(r, ResourceRole::adjustmentData);
             r.photoKitMetadata = facts(MetadataValue::boolean(false));
         },
         true, {}, {}},
        {"edited without render", [](AssetRecord& r) { removeRole(r, ResourceRole::edited); }, true,
         {Gap::editedRenderMissing}, {}},
        {"edited without recipe", [](AssetRecord& r) { removeRole(r, ResourceRole::adjustmentData); }, true,
         {Gap::editRecipeMissing}, {}},
        {"albums not recorded",
         [](AssetRecord& r) { r.photoKitMetadata = facts(MetadataValue::boolean(true), false); }, true,
         {Gap::albumMembershipNotCaptured}, {}},
        {"albums recorded as null counts",
         [](AssetRecord& r) {
             // Copies the object so the edit flag stays; the dereference relies on complete()
             // having stored an object. A null value still counts as recorded, because the key is
             // present.
             MetadataValue::Object d = *r.photoKitMetadata->objectValue();
             d["userAlbumMemberships"] = MetadataValue::null();
             r.photoKitMetadata = MetadataValue::object(std::move(d));
         },
         true, {}, {}},
        {"no details", [](AssetRecord& r) { r.photosDetails.reset(); }, true, {Gap::photosDetailsNotCaptured}, {}},
        {"unavailable details, people flag ignored",
         [](AssetRecord& r) {
             auto d = PhotosDetails::unavailable("unreadable", "test");
             // The people flag matters once details are captured. Here neither it nor the unknown
             // scope is reported, as photosDetailsNotCaptured covers both.
             d.peopleCaptured = false;
             r.photosDetails = d;
         },
         true, {Gap::photosDetailsNotCaptured}, {}},
        {"unknown scope",
         [](AssetRecord& r) { r.photosDetails = captured(PhotosDetails::LibraryScope::unknown, true); }, true,
         {Gap::libraryScopeUnknown}, {}},
        {"shared library, people unknown, still rebuildable",
         [](AssetRecord& r) { r.photosDetails = captured(PhotosDetails::LibraryScope::sharedLibrary, false); },
         true, {}, {Gap::peopleNotCaptured}},
        {"many gaps in order",
         [](AssetRecord& r) {
             removeRole(r, ResourceRole::original);
             removeRole(r, ResourceRole::pairedVideo);
             // After the two removals index 0 is the edited render. Two files remain, so the gap
             // is noOriginal and not noResources, and the bad digest adds unverifiedResource.
             r.resources[0].sha256 = "x";
             r.photoKitMetadata = MetadataValue::object({});
             // Captured details with both facts unknown split across the lists: the scope is a
             // gap, the people a warning.
             r.photosDetails = captured(PhotosDetails::LibraryScope::unknown, false);
         },
         false,
         {Gap::noOriginal, Gap::unverifiedResource, Gap::livePhotoMotionMissing, Gap::editStateUnknown,
          Gap::albumMembershipNotCaptured, Gap::libraryScopeUnknown, Gap::sidecarMissing},
         {Gap::peopleNotCaptured}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AssetRecord record = complete();
        c.change(record);
        const auto verdict = Rebuildability::evaluate(record, c.sidecarsWritten);
        EXPECT_EQ(verdict.missing, c.missing);
        EXPECT_EQ(verdict.warnings, c.warnings);
        EXPECT_EQ(verdict.isRebuildable, c.missing.empty());
    }
}

TEST(Rebuildability, JsonForm) {
    // isRebuildable is not passed in; the two missing parts make it false in the JSON.
    const Rebuildability verdict({Gap::noOriginal, Gap::sidecarMissing}, {Gap::peopleNotCaptured});
    const std::string text = JSONEncoder::pelorin().encode(verdict);
    const Json parsed = Json::parse(text);
    EXPECT_EQ(parsed, Json::parse(R"({"isRebuildable": false, "missing": ["noOriginal", "sidecarMissing"],
                                      "warnings": ["peopleNotCaptured"]})"));
    EXPECT_EQ(JSONDecoder::pelorin().decode<Rebuildability>(text), verdict);

    // A gap in allRebuildGaps needs a name that maps back to it and an explanation that is not
    // empty.
    for (const Gap gap : allRebuildGaps) {
        EXPECT_EQ(rebuildGapFromRawValue(rawValue(gap)), gap);
        EXPECT_FALSE(explanation(gap).empty());
    }
    EXPECT_EQ(explanation(Gap::livePhotoMotionMissing), "The Live Photo's video part is not in the backup.");

    // isRebuildable has to be present and a real boolean, warnings may not be left out, and list
    // entries must be known gap names in exact capitals, so null and NoOriginal are refused.
    const char* refused[] = {
        R"({"isRebuildable": true, "missing": ["NoOriginal"], "warnings": []})",
        R"({"isRebuildable": true, "missing": [], "warnings": [null]})",
        R"({"isRebuildable": true, "missing": []})",
        R"({"missing": [], "warnings": []})",
        R"({"isRebuildable": 1, "missing": [], "warnings": []})",
    };
    for (const char* text : refused) {
        EXPECT_THROW(JSONDecoder::pelorin().decode<Rebuildability>(text), DecodingError) << text;
    }
}
