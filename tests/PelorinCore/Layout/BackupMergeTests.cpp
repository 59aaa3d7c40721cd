/*
 * Merges a fresh scan of a photo library item into the record an earlier run stored, and compares
 * whole records. Each table row starts from the same two base records, alters them, and states the
 * result as changes to the stored one, so whatever a row does not mention must survive the merge.
 * The same runner serves both merge functions: merge leaves finished copies alone, while
 * mergeCopyingChanges clears the digest of a changed file so that it is copied again. Stored
 * copies keep their index in the resource list, and new files go behind them.
 */
#include "PelorinCore/Records/AssetRecord.h"
#include "PelorinCore/Layout/BackupMerge.h"
#include "PelorinCore/Coding/JSONCoding.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace pelorin;

namespace {

// A file as a scan reports it, without path, size or digest. Cases about sizes set byteSize
// themselves, and an unset type matters to how entries are matched.
ResourceFile scanned(ResourceRole role, std::string name, std::optional<int64_t> type = std::nullopt) {
    ResourceFile r;
    r.role = role;
    r.originalFilename = std::move(name);
    r.photoKitResourceType = type;
    return r;
}

// Turns a scanned entry into one that a run has stored. The 4096 bytes are the size that later
// cases compare a scan against. With withDigest false the entry has a path and a size but does not
// count as a finished copy.
ResourceFile copied(ResourceFile r, std::string path, bool withDigest = true) {
    r.relativePath = std::move(path);
    r.byteSize = 4096;
    if (withDigest) r.sha256 = std::string(64, 'c');
    return r;
}

// Both base records carry version1; a case puts version2 into the scan to make it a new version of
// the item.
const Date version1(1'700'000'000);
const Date version2(1'700'100'000);

/// What a previous run stored: copies, details and analysis results.
AssetRecord storedRecord() {
    AssetRecord r;
    r.id = "ITEM-1";
    r.kind = MediaKind::photo;
    r.creationDate = Date(1'600'000'000);
    r.modificationDate = version1;
    r.timeZoneIdentifier = "Europe/Berlin";
    r.location = GeoLocation{52.5, 13.4, std::nullopt};
    r.pixelWidth = 4032;
    r.pixelHeight = 3024;
    r.burstIdentifier = "BURST";
    r.isFavorite = true;
    r.albums = {"Trip"};
    // The keywords, people, title, caption, place name and time zone have no counterpart in
    // freshRecord(), so a scan that lacks them must leave them in place.
    r.keywords = {"beach"};
    r.people = {"Ann"};
    r.title = "Stored title";
    r.caption = "Stored caption";
    r.placeName = "Berlin";
    r.resources = {copied(scanned(ResourceRole::original, "IMG_0001.HEIC", 1), "Library/a/IMG_0001.HEIC")};
    r.photoKitMetadata = MetadataValue::object({{"hasAdjustments", MetadataValue::boolean(false)}});
    r.ocrText = "EXIT";
    r.labels = {"sea"};
    r.aiCaption = "A beach";
    r.perceptualHash = 42;
    r.eventID = "EVENT-1";
    return r;
}

/// The same item as a scan reports it: no copies, no analysis, no details.
AssetRecord freshRecord() {
    // The library facts repeat those of storedRecord(), so merging the two bases untouched must
    // give the stored record back.
    AssetRecord r;
    r.id = "ITEM-1";
    r.kind = MediaKind::photo;
    r.creationDate = Date(1'600'000'000);
    r.modificationDate = version1;
    r.location = GeoLocation{52.5, 13.4, std::nullopt};
    r.pixelWidth = 4032;
    r.pixelHeight = 3024;
    r.burstIdentifier = "BURST";
    r.isFavorite = true;
    r.albums = {"Trip"};
    // Role, name and type equal the stored original, which pairs the two entries. The size is
    // unset, as from a library that gives no size hints.
    r.resources = {scanned(ResourceRole::original, "IMG_0001.HEIC", 1)};
    r.photoKitMetadata = MetadataValue::object({{"hasAdjustments", MetadataValue::boolean(false)}});
    return r;
}

// Details with an unset caption and an empty keyword list, both of which clear the stored values
// when applied. The empty people list says nothing, because peopleCaptured is false.
PhotosDetails capturedDetails() {
    PhotosDetails d;
    d.status = PhotosDetails::Status::captured;
    d.source = "photos-db";
    d.title = "Library title";
    d.keywords = {};
    d.peopleCaptured = false;
    d.timeZoneName = "Asia/Tokyo";
    d.libraryScope = PhotosDetails::LibraryScope::personal;
    return d;
}

// One row of a merge table. An empty setUp merges the base records as they are, and an empty
// expect demands the stored record back unchanged.
struct MergeCase {
    const char* what;
    std::function<void(AssetRecord& stored, AssetRecord& fresh)> setUp;
    /// Changes the stored record (as set up) into the expected result.
    std::function<void(AssetRecord& expected, const AssetRecord& fresh)> expect;
};

using MergeFunction = AssetRecord (*)(const AssetRecord&, const std::optional<AssetRecord>&);

/// Runs each case over `storedBase` through `merge`: the result must be the
/// expected record, and `check` sees the stored record and the result.
void expectMerges(const std::vector<MergeCase>& cases, MergeFunction merge, const AssetRecord& storedBase,
                  const std::function<void(const AssetRecord& stored, const AssetRecord& merged)>& check) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AssetRecord stored = storedBase;
        AssetRecord fresh = freshRecord();
        c.setUp(stored, fresh);
        // Copied after setUp and before the merge, so the expectation includes the case's own
        // changes to the stored record.
        AssetRecord expected = stored;
        c.expect(expected, fresh);
        // The scan comes first and the stored record second. Swapping them would still compile,
        // since a record converts to an optional one.
        const AssetRecord merged = merge(fresh, stored);
        // A failed comparison does not name the differing field, so both records are printed as
        // JSON.
        EXPECT_EQ(merged, expected) << JSONEncoder::pelorin().encode(merged) << "\n--- expected\n"
                                    << JSONEncoder::pelorin().encode(expected);
        check(stored, merged);
    }
}

} // namespace

TEST(BackupMerge, WithoutStoredRecordTheScanIsTakenAsItIs) {
    AssetRecord fresh = freshRecord();
    fresh.photosDetails = capturedDetails();  // not applied again
    // Had the details been applied, the title would be "Library title" and the records would
    // differ.
    EXPECT_EQ(BackupMerge::merge(fresh, std::nullopt), fresh);
}

TEST(BackupMerge, Cases) {
    const std::vector<MergeCase> cases = {
        {"an unchanged scan keeps copies, details and analysis results", [](AssetRecord&, AssetRecord&) {},
         [](AssetRecord&, const AssetRecord&) {}},
        {"library facts follow the library, also when absent or empty",
         [](AssetRecord&, AssetRecord& f) {
             f.isFavorite = false;
             f.isHidden = true;
             // An empty album list or a missing date, burst or location is itself a fact and
             // clears the stored value, whereas missing keywords or texts leave it.
             f.albums = {};
             f.kind = MediaKind::livePhoto;
             f.creationDate.reset();
             f.pixelWidth = 100;
             f.pixelHeight = 200;
             f.duration = 2.5;
             f.burstIdentifier.reset();
             f.location.reset();
             f.photoKitMetadata.reset();
         },
         [](AssetRecord& e, const AssetRecord&) {
             e.isFavorite = false;
             e.isHidden = true;
             e.albums = {};
             e.kind = MediaKind::livePhoto;
             e.creationDate.reset();
             e.pixelWidth = 100;
             e.pixelHeight = 200;
             e.duration = 2.5;
             e.burstIdentifier.reset();
             e.location.reset();  // photoKitMetadata: the stored value stays
         }},
        {"present texts and non-empty lists of the scan win",
         [](AssetRecord&, AssetRecord& f) {
             // An empty title is present and therefore replaces the stored one; only an unset
             // title would keep it.
             f.title = "";
             f.caption = "New caption";
             f.keywords = {"sand"};
             f.people = {"Bob"};
             f.timeZoneIdentifier = "UTC";
             f.placeName = "Potsdam";
         },
         [](AssetRecord& e, const AssetRecord&) {
             e.title = "";
             e.caption = "New caption";
             e.keywords = {"sand"};
             e.people = {"Bob"};
             e.timeZoneIdentifier = "UTC";
             e.placeName = "Potsdam";
         }},
        {"fresh unavailable details never replace stored captured ones",
         [](AssetRecord& s, AssetRecord& f) {
             // The stored title stays "Stored title" although these details say "Library title":
             // details that are kept are not applied to the record again.
             s.photosDetails = capturedDetails();
             f.photosDetails = PhotosDetails::unavailable("unreadable", "photos-db");
         },
         [](AssetRecord&, const AssetRecord&) {}},
        {"fresh unavailable details fill an empty slot",
         [](AssetRecord&, AssetRecord& f) { f.photosDetails = PhotosDetails::unavailable("unreadable", "x"); },
         [](AssetRecord& e, const AssetRecord& f) { e.photosDetails = f.photosDetails; }},
        {"captured details replace stored unavailable ones and override the scan",
         [](AssetRecord& s, AssetRecord& f) {
             s.photosDetails = PhotosDetails::unavailable("unreadable", "x");
             // Shows the order of precedence: "Scan title" would beat "Stored title", and the
             // captured "Library title" beats both.
             f.title = "Scan title";
             f.people = {"Bob"};
             f.photosDetails = capturedDetails();
         },
         [](AssetRecord& e, const AssetRecord& f) {
             e.photosDetails = f.photosDetails;
             e.title = "Library title";
             // The captured details have no caption and no keywords, so "Stored caption" and
             // "beach" are both cleared.
             e.caption.reset();
             e.keywords = {};
             e.people = {"Bob"};  // people not captured: the merged list stays
             e.timeZoneIdentifier = "Asia/Tokyo";
         }},
        {"same version: a known file is represented by its stored copy",
         [](AssetRecord& s, AssetRecord& f) {
             // The stored video has no type and the scan reports type 9: role and name are enough
             // for a match here, and the stored entry stays untyped. The scan also lists the files
             // the other way round, which does not reorder the stored ones.
             s.resources.push_back(copied(scanned(ResourceRole::pairedVideo, "IMG_0001.MOV"), "Library/a/v.MOV"));
             f.resources = {scanned(ResourceRole::pairedVideo, "IMG_0001.MOV", 9),
                            scanned(ResourceRole::original, "IMG_0001.HEIC", 1)};
         },
         [](AssetRecord&, const AssetRecord&) {}},
        {"same version: a typed stored entry does not match an untyped scan, which is appended",
         [](AssetRecord&, AssetRecord& f) { f.resources = {scanned(ResourceRole::original, "IMG_0001.HEIC")}; },
         [](AssetRecord& e, const AssetRecord& f) { e.resources.push_back(f.resources[0]); }},
        {"same version: new files are appended behind the stored ones, which keep their positions",
         [](AssetRecord& s, AssetRecord& f) {
             // The stored list is HEIC, DNG and the scan reports WAV, HEIC, JPG. HEIC matches, DNG
             // stays though the scan lacks it, and the rest follow in scan order: HEIC, DNG, WAV,
             // JPG. The JPG shares role and type with the HEIC, but its name makes it another
             // file.
             s.resources.push_back(copied(scanned(ResourceRole::alternate, "IMG_0001.DNG", 4), "Library/a/x.DNG"));
             f.resources = {scanned(ResourceRole::audio, "IMG_0001.WAV", 7),
                            scanned(ResourceRole::original, "IMG_0001.HEIC", 1),
                            scanned(ResourceRole::original, "IMG_0001.JPG", 1)};
         },
         [](AssetRecord& e, const AssetRecord& f) {
             e.resources.push_back(f.resources[0]);
             e.resources.push_back(f.resources[2]);
         }},
        {"same version: an uncopied edit stays",
         [](AssetRecord& s, AssetRecord& f) {
             // The edit has no digest, but the modification date is unchanged, so it still belongs
             // to this version and is not listed twice.
             s.resources.push_back(scanned(ResourceRole::edited, "IMG_0001.HEIC", 2));
             f.resources.push_back(scanned(ResourceRole::edited, "IMG_0001.HEIC", 2));
         },
         [](AssetRecord&, const AssetRecord&) {}},
        {"new version: verified edits stay, uncopied ones go, the new edits are appended",
         [](AssetRecord& s, AssetRecord& f) {
             // One entry of each sort: an original without a digest, an edit with one, and
             // adjustment data that was never copied.
             s.resources = {
                 copied(scanned(ResourceRole::original, "IMG_0001.HEIC", 1), "Library/a/IMG_0001.HEIC", false),
                 copied(scanned(ResourceRole::edited, "FullSizeRender.HEIC", 2), "Library/a/e.HEIC"),
                 scanned(ResourceRole::adjustmentData, "Adjustments.plist", 3),
             };
             f.modificationDate = version2;
             f.resources = {scanned(ResourceRole::original, "IMG_0001.HEIC", 1),
                            scanned(ResourceRole::edited, "FullSizeRender.HEIC", 2),
                            scanned(ResourceRole::adjustmentData, "Adjustments.plist", 3)};
         },
         [](AssetRecord& e, const AssetRecord& f) {
             e.modificationDate = version2;
             // The uncopied adjustment data at index 2 goes. The finished edit stays at index 1
             // even though the new edit has the same name, and the scan's edit and adjustment data
             // take indexes 2 and 3. The original stays without a digest, as it is no edit.
             e.resources.pop_back();
             e.resources.push_back(f.resources[1]);
             e.resources.push_back(f.resources[2]);
         }},
        {"a first edit changes the picture: the analysis must look again",
         [](AssetRecord&, AssetRecord& f) {
             f.modificationDate = version2;
             f.resources.push_back(scanned(ResourceRole::edited, "FullSizeRender.HEIC", 2));
         },
         [](AssetRecord& e, const AssetRecord& f) {
             e.modificationDate = version2;
             e.resources.push_back(f.resources[1]);
             // Of the analysis results only the hash is cleared; ocrText, labels and aiCaption
             // stay.
             e.perceptualHash.reset();
         }},
        {"a date appearing counts as a new version",
         [](AssetRecord& s, AssetRecord& f) {
             // An unset date differs from version1 just as version1 differs from version2, so the
             // uncopied proxy is treated like an uncopied edit and the scan's entry takes its
             // place.
             s.modificationDate.reset();
             s.resources.push_back(scanned(ResourceRole::photoProxy, "proxy.JPG", 5));
             f.resources.push_back(scanned(ResourceRole::photoProxy, "proxy.JPG", 5));
         },
         [](AssetRecord& e, const AssetRecord& f) {
             e.modificationDate = version1;
             e.resources.pop_back();
             e.resources.push_back(f.resources[1]);
         }},
    };

    expectMerges(cases, &BackupMerge::merge, storedRecord(), [](const AssetRecord& stored, const AssetRecord& merged) {
        // Copies made earlier keep their index, which other stores name them by.
        for (size_t i = 0; i < stored.resources.size() && i < merged.resources.size(); ++i) {
            // Entries without a digest are passed over, because a new version may drop them, as
            // with the adjustment data above.
            if (stored.resources[i].sha256) {
                EXPECT_EQ(merged.resources[i], stored.resources[i]) << i;
            }
        }
    });
}

TEST(BackupMerge, AFollowingCopyCopiesAgainEveryFileThatChanged) {
    // The expected state of a file that must be copied again: the digest and the metadata read
    // from the old bytes are gone, and the size is the scan's, even when that is unset. The path
    // is left alone, so the new copy takes the old one's place.
    const auto copyAgain = [](ResourceFile& r, const ResourceFile& scannedAs) {
        r.sha256.reset();
        r.embeddedMetadata.reset();
        r.byteSize = scannedAs.byteSize;
    };
    const std::vector<MergeCase> cases = {
        {"nothing changed: the copy stands", [](AssetRecord&, AssetRecord& f) { f.resources[0].byteSize = 4096; },
         [](AssetRecord&, const AssetRecord&) {}},
        {"a library without size hints, nothing changed", [](AssetRecord&, AssetRecord&) {},
         [](AssetRecord&, const AssetRecord&) {}},
        {"same size, new modification time: copied again at its path",
         [](AssetRecord&, AssetRecord& f) {
             // The size equals the stored 4096, so the new date alone marks the file as changed.
             f.modificationDate = version2;
             f.resources[0].byteSize = 4096;
         },
         [&](AssetRecord& e, const AssetRecord& f) {
             e.modificationDate = version2;
             copyAgain(e.resources[0], f.resources[0]);
             e.perceptualHash.reset();
         }},
        {"another size at the same time: copied again",
         [](AssetRecord&, AssetRecord& f) { f.resources[0].byteSize = 5000; },
         [&](AssetRecord& e, const AssetRecord& f) {
             copyAgain(e.resources[0], f.resources[0]);
             e.perceptualHash.reset();
         }},
        {"a file not yet copied has nothing to forget",
         [](AssetRecord& s, AssetRecord& f) {
             // Without a digest there is no finished copy to invalidate, so the size, the embedded
             // metadata and the perceptual hash all stay despite the new date.
             s.resources[0].sha256.reset();
             f.modificationDate = version2;
         },
         [](AssetRecord& e, const AssetRecord&) { e.modificationDate = version2; }},
        {"a new edit: the copied earlier edit stays beside it, the changed original is copied again",
         [](AssetRecord& s, AssetRecord& f) {
             // The result has three entries: the original at index 0 to be copied again, the
             // finished edit at 1 and the scan's edit at 2, though both edits share role, name and
             // type.
             s.resources.push_back(copied(scanned(ResourceRole::edited, "FullSizeRender.HEIC", 2), "Library/a/e.HEIC"));
             f.modificationDate = version2;
             f.resources.push_back(scanned(ResourceRole::edited, "FullSizeRender.HEIC", 2));
         },
         [&](AssetRecord& e, const AssetRecord& f) {
             e.modificationDate = version2;
             copyAgain(e.resources[0], f.resources[0]);
             e.resources.push_back(f.resources[1]);
             e.perceptualHash.reset();
         }},
        {"renamed in the library, unchanged: the copy takes the new name and nothing is copied again",
         [](AssetRecord&, AssetRecord& f) {
             // Role, type, date and size all agree with the copy, so the new name is taken as a
             // rename. Only originalFilename changes; the copy's path keeps the old name.
             f.resources[0].originalFilename = "Harbour.HEIC";
             f.resources[0].byteSize = 4096;
         },
         [](AssetRecord& e, const AssetRecord&) { e.resources[0].originalFilename = "Harbour.HEIC"; }},
        {"renamed and changed: the new file is copied, the old copy stays",
         [](AssetRecord&, AssetRecord& f) {
             // Once the date has changed, an equal size no longer ties the new name to the old
             // copy. The old entry keeps its digest at index 0 and the perceptual hash stays.
             f.modificationDate = version2;
             f.resources[0].originalFilename = "Harbour.HEIC";
             f.resources[0].byteSize = 4096;
         },
         [](AssetRecord& e, const AssetRecord& f) {
             e.modificationDate = version2;
             e.resources.push_back(f.resources[0]);
         }},
        {"another size under a new name: a new file",
         [](AssetRecord&, AssetRecord& f) {
             f.resources[0].originalFilename = "Harbour.HEIC";
             f.resources[0].byteSize = 5000;
         },
         [](AssetRecord& e, const AssetRecord& f) { e.resources.push_back(f.resources[0]); }},
        {"a file the library no longer reports keeps its copy",
         [](AssetRecord& s, AssetRecord& f) {
             // The scan does not list the DNG, so its entry stays at index 1 with its digest,
             // while the original, which the scan does list, is copied again because of the new
             // date.
             s.resources.push_back(copied(scanned(ResourceRole::alternate, "IMG_0001.DNG", 4), "Library/a/x.DNG"));
             f.modificationDate = version2;
         },
         [&](AssetRecord& e, const AssetRecord& f) {
             e.modificationDate = version2;
             copyAgain(e.resources[0], f.resources[0]);
             e.perceptualHash.reset();
         }},
    };
    AssetRecord withMetadata = storedRecord();
    // storedRecord() has no embedded metadata. Without a value here, a merge that failed to clear
    // it for a changed file would go unnoticed.
    withMetadata.resources[0].embeddedMetadata = MetadataValue::object({{"Make", MetadataValue::string("Cam")}});
    expectMerges(cases, &BackupMerge::mergeCopyingChanges, withMetadata,
                 [](const AssetRecord& stored, const AssetRecord& merged) {
                     // The loop below reads the merged list at the stored indexes, so a shorter
                     // list has to end the check first.
                     ASSERT_GE(merged.resources.size(), stored.resources.size());
                     // Only the paths are compared, since a file to be copied again loses its
                     // digest and may change its size.
                     for (size_t i = 0; i < stored.resources.size(); ++i)
                         EXPECT_EQ(merged.resources[i].relativePath, stored.resources[i].relativePath)
                             << "kept in place " << i;
                 });
    // With nothing stored there is no copy to compare against, so the scan is taken as it is, as
    // with merge.
    EXPECT_EQ(BackupMerge::mergeCopyingChanges(freshRecord(), std::nullopt), freshRecord());
}
