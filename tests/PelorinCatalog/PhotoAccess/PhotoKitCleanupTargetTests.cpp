/*
 * Runs the cleanup target through its live reads, its move to Recently Deleted, its comparison of
 * files with their copies, and its restore. Most cases use a fake library seeded with one item per
 * situation: a test calls the target, then looks in the fake's snapshot for the deletion or
 * creation requests that reached it. The closing test uses a folder library in a temporary
 * directory instead, so a restored item can be fetched back and inspected. Refusals arrive as
 * NativeStorageError and are compared with sentences the target exposes, so wording and tests stay
 * in step.
 */
#include "PelorinCatalog/PhotoAccess/PhotoKitCleanupTarget.h"

#include "FakePhotoLibrary.h"
#include "FolderPhotoLibrary/Library/FolderPhotoLibrary.h"
#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCore/Foundation/Crypto.h"
#include "TestSupport.h"

#include "PhotoAccess/PhotoAccessTestSupport.h"
#include "CatalogTestSupport.h"
#include <gtest/gtest.h>

#include <fstream>

using namespace pelorin;
using test::libraryID;
using test::NoSpaceInfo;
using photos::FakePhotoLibrary;
using photos::PhotoAsset;

namespace {


// Passing nullopt for the date gives an item with no creation date at all, which the date range
// queries treat as a case of its own.
PhotoAsset cleanupItem(const std::string& id, std::optional<double> created = 1'700'000'000) {
    PhotoAsset a;
    a.localIdentifier = id;
    a.mediaType = photos::MediaType::image;
    a.creationDate = created;
    return a;
}

// Members are built in declaration order, so clock and space exist before env, and source before
// target, which is given both the source and the same clock. Reordering them would hand out
// objects that are not yet constructed.
struct Fixture {
    ScriptedWallClock clock;
    NoSpaceInfo space;
    PhotosDatabaseDetailsService::Environment env{test::systemFiles(), test::systemIdentifiers(), clock, space};
    PhotoKitBackupSource source;
    PhotoKitCleanupTarget target;
    explicit Fixture(photos::PhotoLibrary& library)
        : source(library, env, libraryID, std::nullopt), target(library, source, clock) {}
};

class CleanupTargetTest : public ::testing::Test {
protected:
    // Declared before the fixture so that it is constructed first and destroyed last; source and
    // target are built from it.
    FakePhotoLibrary library;
    Fixture f{library};
    // GoogleTest makes a new fixture object for each test, so these items are seeded afresh and
    // one test's edits cannot reach another. Most items differ from "A" in a single respect, which
    // ties a failure to that respect.
    void SetUp() override {
        library.addItem(cleanupItem("A"), {});
        PhotoAsset hidden = cleanupItem("HIDDEN");
        hidden.isHidden = true;
        library.addItem(hidden, {});
        // Both frames carry the same burst identifier, yet each stays a separate item with its own
        // id to find or move.
        for (const char* frame : {"B1", "B2"}) {
            PhotoAsset b = cleanupItem(frame);
            b.burstIdentifier = "burst";
            library.addItem(b, {});
        }
        PhotoAsset shared = cleanupItem("SHARED");
        shared.sourceType = photos::SourceType::cloudShared;
        library.addItem(shared, {});
        PhotoAsset synced = cleanupItem("SYNCED");
        synced.sourceType = photos::SourceType::iTunesSynced;
        synced.canDelete = false;
        library.addItem(synced, {});
        // Only canDelete is changed and the source type is left alone, so a refusal of this item
        // rests on the flag. "SYNCED" differs in both.
        PhotoAsset locked = cleanupItem("LOCKED");
        locked.canDelete = false;
        library.addItem(locked, {});
        library.addItem(cleanupItem("UNDATED", std::nullopt), {});
        // Exactly 100 seconds after the default date, and equal to the upper bound in the date
        // range test, where it must fall outside.
        library.addItem(cleanupItem("LATER", 1'700'000'100), {});
    }
};

// Limited access is refused for reads as well as changes, since a partial view could make present
// items look gone.
TEST_F(CleanupTargetTest, EveryOperationNeedsFullAccess) {
    library.edit([](FakePhotoLibrary::State& s) { s.status = photos::AuthorizationStatus::limited; });
    const std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"liveState", [&] { f.target.liveState({"A"}); }},
        {"burstMembers", [&] { f.target.burstMembers("burst"); }},
        {"libraryIDs", [&] { f.target.libraryIDs(std::nullopt, std::nullopt); }},
        {"moveToRecentlyDeleted", [&] { f.target.moveToRecentlyDeleted({"A"}); }},
        {"filesNotAsCopied", [&] { f.target.filesNotAsCopied({{"A", {}}}); }},
        {"restore", [&] { f.target.restore({}); }},
    };
    for (const auto& [name, operation] : operations) {
        try {
            operation();
            ADD_FAILURE() << name;
        } catch (const NativeStorageError& e) {
            // The whole error is compared, so its kind, sourceUnavailable, is fixed along with the
            // sentence.
            EXPECT_EQ(e, NativeStorageError::sourceUnavailable(PhotoKitCleanupTarget::accessSentence)) << name;
        }
    }
    // The refused move must stop before the library is asked to delete anything, not merely report
    // an error afterwards.
    EXPECT_TRUE(library.snapshot().deletionRequests.empty());
}

TEST_F(CleanupTargetTest, LiveStateFindsEveryItemTheLibraryStillHasAcrossBatches) {
    EXPECT_TRUE(f.target.liveState({}).empty());
    // The four real ids stand first, last and on either side of index 500; the other 596 entries
    // repeat one id the library lacks. Losing an item at either end or at a break after 500 ids
    // would change the count of four.
    std::vector<std::string> ids(600, "GONE");
    ids[0] = "A";
    ids[499] = "HIDDEN";
    ids[500] = "B2";
    ids[599] = "SHARED";
    const auto live = f.target.liveState(ids);
    ASSERT_EQ(live.size(), 4u);
    EXPECT_EQ(live.at("A").sourceKind, AssetSourceKind::userLibrary);
    EXPECT_TRUE(live.at("A").canDelete);
    EXPECT_EQ(live.at("SHARED").sourceKind, AssetSourceKind::cloudShared);
    EXPECT_EQ(live.at("B2").record.burstIdentifier, "burst");
    // A hidden item still counts as present, and its record carries the backup source's reason in
    // its details.
    EXPECT_EQ(live.at("HIDDEN").record.photosDetails->reason, PhotoKitBackupSource::chooseLibraryReason);
    const auto synced = f.target.liveState({"SYNCED"});
    EXPECT_EQ(synced.at("SYNCED").sourceKind, AssetSourceKind::iTunesSynced);
    EXPECT_FALSE(synced.at("SYNCED").canDelete);

    // Raw values are matched whole, not bit by bit: 3 combines 1 and 2, and 5 combines 1 and 4,
    // yet both give unknown, as 0 does.
    for (const auto& [raw, kind] : std::vector<std::pair<uint64_t, AssetSourceKind>>{
             {0, AssetSourceKind::unknown}, {1, AssetSourceKind::userLibrary}, {2, AssetSourceKind::cloudShared},
             {3, AssetSourceKind::unknown}, {4, AssetSourceKind::iTunesSynced}, {5, AssetSourceKind::unknown}})
        EXPECT_EQ(PhotoKitCleanupTarget::sourceKind(raw), kind) << raw;
}

TEST_F(CleanupTargetTest, BurstsAndDateRangesAreReadLive) {
    EXPECT_EQ(f.target.burstMembers("burst"), (std::set<std::string>{"B1", "B2"}));
    EXPECT_TRUE(f.target.burstMembers("other").empty());
    // With no start date the answer is the undated items only, not the whole library. The next
    // line shows that a start without an end gives the same.
    EXPECT_EQ(f.target.libraryIDs(std::nullopt, std::nullopt), std::set<std::string>{"UNDATED"});
    EXPECT_EQ(f.target.libraryIDs(Date(1'700'000'000), std::nullopt), std::set<std::string>{"UNDATED"});
    // The range runs from 0 up to but not including 1'700'000'100. Items at 1'700'000'000 are
    // inside it, and the hidden item and both burst frames must be among them.
    const auto upTo = f.target.libraryIDs(Date(0), Date(1'700'000'100));
    EXPECT_FALSE(upTo.count("LATER")) << "the upper bound is exclusive";
    EXPECT_TRUE(upTo.count("HIDDEN") && upTo.count("B1") && upTo.count("B2"));
}

TEST_F(CleanupTargetTest, AMoveHappensForExactlyTheAskedDeletableItemsOrNotAtAll) {
    struct Case {
        const char* name;
        std::vector<std::string> ids;
    };
    // A movable "A" is paired with an unmovable item in most cases, so a partial move would leave
    // a deletion request behind. Listing "A" twice is refused even though "A" alone could be
    // moved.
    const std::vector<Case> refused = {
        {"listed twice", {"A", "A"}},
        {"gone", {"A", "GONE"}},
        {"cannot be deleted", {"A", "LOCKED"}},
        {"shared", {"A", "SHARED"}},
        {"synced", {"SYNCED"}},
    };
    for (const Case& c : refused) {
        try {
            f.target.moveToRecentlyDeleted(c.ids);
            ADD_FAILURE() << c.name;
        } catch (const NativeStorageError& e) {
            EXPECT_EQ(e.payload(), PhotoKitCleanupTarget::changedSentence) << c.name;
        }
    }
    // An empty list is accepted without an error and sends no request. The check below covers this
    // call and every refusal above.
    f.target.moveToRecentlyDeleted({});
    EXPECT_TRUE(library.snapshot().deletionRequests.empty());
    f.target.moveToRecentlyDeleted({"B1", "A", "HIDDEN"});
    const auto requests = library.snapshot().deletionRequests;
    // All three items go in a single request, which keeps the move all or nothing. They are
    // compared as a set because their order carries no meaning.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(std::set<std::string>(requests[0].begin(), requests[0].end()),
              (std::set<std::string>{"A", "B1", "HIDDEN"}));
}

// Each file an item would leave with is read in full, as the library serves
// it now, and must be a file its copies hold.
TEST_F(CleanupTargetTest, TheFilesThatWouldLeaveAreReadAndComparedWithTheCopies) {
    const auto resource = [](const std::string& id, int type, const std::string& name, const std::string& bytes,
                             bool cloudOnly = false) {
        FakePhotoLibrary::Resource r;
        r.resource.assetLocalIdentifier = id;
        r.resource.type = type;
        r.resource.originalFilename = name;
        r.bytes = bytes;
        r.cloudOnly = cloudOnly;
        return r;
    };
    library.addItem(cleanupItem("LIVE"), {resource("LIVE", photos::ResourceType::photo, "IMG_1.HEIC", "still"),
                                          resource("LIVE", photos::ResourceType::pairedVideo, "IMG_1.MOV", "movie")});
    // "far away" is 8 bytes long, the size its copy claims below, so a matching size must not
    // stand in for reading the file.
    library.addItem(cleanupItem("CLOUD"),
                    {resource("CLOUD", photos::ResourceType::photo, "IMG_2.JPG", "far away", true)});
    const CopiedFile still{"IMG_1.HEIC", 5, crypto::sha256Hex(std::string_view("still"))};
    const CopiedFile movie{"IMG_1.MOV", 5, crypto::sha256Hex(std::string_view("movie"))};
    // "edit!" has five bytes, just like "still", so name and size both agree and only the digest
    // can show that the file changed.
    const CopiedFile edited{"IMG_1.HEIC", 5, crypto::sha256Hex(std::string_view("edit!"))};
    struct Case {
        const char* name;
        std::vector<CopiedFile> copied;
        std::optional<std::string> why;
    };
    // The check runs from the library's files to the copies: order does not matter and an extra
    // copy is harmless, but each library file needs a copy with its name and content. An empty why
    // means the item gets no entry in the result.
    const std::vector<Case> cases{
        {"the same files", {movie, still}, std::nullopt},
        {"the copies hold one more file", {still, movie, {"IMG_1.AAE", 3, "00"}}, std::nullopt},
        {"a file saved again since the backup", {edited, movie}, "IMG_1.HEIC in Photos isn't the version on the drives"},
        {"a file the copies lack", {still}, "IMG_1.MOV in Photos isn't on the drives"},
    };
    for (const auto& c : cases) {
        const auto differing = f.target.filesNotAsCopied({{"LIVE", c.copied}});
        if (!c.why) {
            EXPECT_TRUE(differing.empty()) << c.name;
        } else {
            EXPECT_EQ(differing, (std::map<std::string, std::string>{{"LIVE", *c.why}})) << c.name;
        }
    }
    // A file the library cannot read here holds its item back; an item the
    // library no longer has is the move's to answer for.
    const auto unread = f.target.filesNotAsCopied({{"CLOUD", {{"IMG_2.JPG", 8, "00"}}}, {"GONE", {still}}});
    ASSERT_EQ(unread.size(), 1u);
    EXPECT_TRUE(unread.at("CLOUD").starts_with("its files couldn't be read")) << unread.at("CLOUD");
}

TEST_F(CleanupTargetTest, RestoreGivesTheLibraryTheResourcesItCanPair) {
    using R = ResourceRole;
    // Paths count up from /f0, so a role listed twice still names two files. No such files are
    // written; only the request the fake receives is examined.
    auto request = [](std::vector<std::pair<R, std::optional<std::string>>> roles, MediaKind kind = MediaKind::photo) {
        RestoreRequest r;
        r.record.kind = kind;
        int n = 0;
        for (const auto& [role, uti] : roles) r.resources.push_back({role, "/f" + std::to_string(n++), "name", uti});
        return r;
    };
    struct Case {
        const char* name;
        RestoreRequest request;
        std::vector<int> types;
    };
    // The numbers are PhotoKit resource types. An original becomes 2 when its type identifier is a
    // movie or, lacking one, when the record is a video; otherwise it becomes 1. An edit goes in
    // only together with its adjustment data. In the last case six resources shrink to 1, 4, 5, 7:
    // the second original and the audio are dropped, and the result does not follow the order
    // given.
    const std::vector<Case> cases = {
        {"live photo", request({{R::original, "public.heic"}, {R::pairedVideo, "com.apple.quicktime-movie"}}), {1, 9}},
        {"movie by type", request({{R::original, "com.apple.quicktime-movie"}}), {2}},
        {"movie by kind", request({{R::original, std::nullopt}}, MediaKind::video), {2}},
        {"unknown type, photo kind", request({{R::original, "org.example.nothing"}}), {1}},
        {"edit without its recipe", request({{R::original, "public.jpeg"}, {R::edited, "public.jpeg"}}), {1}},
        {"edit with recipe",
         request({{R::alternate, "public.jpeg"}, {R::adjustmentData, std::nullopt}, {R::original, "public.jpeg"},
                  {R::edited, "public.jpeg"}, {R::audio, std::nullopt}, {R::original, "public.jpeg"}}),
         {1, 4, 5, 7}},
    };
    for (const Case& c : cases) {
        f.target.restore(c.request);
        // Creation requests pile up over the loop, so the last one belongs to the current case.
        const auto made = library.snapshot().creationRequests.back();
        std::vector<int> types;
        for (const auto& r : made.resources) types.push_back(r.type);
        EXPECT_EQ(types, c.types) << c.name;
    }
    try {
        // An edit with its recipe is still refused, because neither can stand in for the missing
        // original.
        f.target.restore(request({{R::edited, "public.jpeg"}, {R::adjustmentData, std::nullopt}}));
        ADD_FAILURE() << "restored without an original";
    } catch (const NativeStorageError& e) {
        EXPECT_EQ(e.payload(), PhotoKitCleanupTarget::noOriginalSentence);
    }
}

TEST(PhotoKitCleanupTargetRestore, TheFolderLibraryTakesTheItemBackWithAlbumsPlaceAndFlags) {
    test::TempDir dir;
    const auto root = dir.path() / "Pictures";
    std::filesystem::create_directories(root);
    // Gives the library one empty album, written before the library is opened, for the restored
    // item to rejoin.
    std::ofstream(root / "library.json") << R"({"albums": [{"title": "Trip", "files": []}]})";
    ScriptedWallClock clock;
    FolderPhotoLibrary library(test::systemFiles(), root, clock, test::systemIdentifiers());
    const auto albums = library.fetchAlbums();
    ASSERT_EQ(albums.size(), 1u);

    const auto backup = dir.path() / "backup";
    std::filesystem::create_directories(backup);
    std::ofstream(backup / "IMG_7.HEIC") << "still bytes";
    std::ofstream(backup / "IMG_7.MOV") << "motion bytes";
    RestoreRequest request;
    request.record.kind = MediaKind::livePhoto;
    request.record.creationDate = Date(1'690'000'000);
    request.record.location = GeoLocation{48.85, 2.29, std::nullopt};
    request.record.isFavorite = true;
    // The first id names the album that exists and the second names none. Restore has to join the
    // first and pass over the second without failing.
    request.record.photoKitMetadata = MetadataValue::object(
        {{"userAlbumMemberships",
          MetadataValue::array({MetadataValue::object({{"id", MetadataValue::string(albums[0].localIdentifier)}}),
                                MetadataValue::object({{"id", MetadataValue::string("DELETED-ALBUM")}})})}});
    request.resources = {{ResourceRole::original, backup / "IMG_7.HEIC", "IMG_7.HEIC", "public.heic"},
                         {ResourceRole::pairedVideo, backup / "IMG_7.MOV", "IMG_7.MOV", "com.apple.quicktime-movie"}};

    NoSpaceInfo space;
    PhotosDatabaseDetailsService::Environment env{test::systemFiles(), test::systemIdentifiers(), clock, space};
    PhotoKitBackupSource source(library, env, libraryID, std::nullopt);
    PhotoKitCleanupTarget target(library, source, clock);
    // The returned id belongs to the newly created item, and every lookup below depends on it.
    const std::string id = target.restore(request);

    photos::FetchOptions all;
    all.includeHiddenAssets = true;
    const auto found = library.fetchAssets(std::vector<std::string>{id}, all);
    ASSERT_EQ(found.size(), 1u);
    const PhotoAsset& restored = found[0];
    EXPECT_EQ(restored.creationDate, 1'690'000'000);
    EXPECT_TRUE(restored.isFavorite);
    ASSERT_TRUE(restored.location);
    EXPECT_DOUBLE_EQ(restored.location->latitude, 48.85);
    EXPECT_TRUE(restored.mediaSubtypes & photos::MediaSubtype::photoLive) << "the still and its motion pair again";
    std::vector<int> types;
    for (const auto& r : library.resources(id)) types.push_back(r.type);
    EXPECT_EQ(types, (std::vector<int>{1, 9}));
    const auto inAlbum = library.fetchAssetsInCollection(albums[0].localIdentifier, all);
    ASSERT_EQ(inAlbum.size(), 1u);
    EXPECT_EQ(inAlbum[0].localIdentifier, id);
    EXPECT_TRUE(std::filesystem::exists(backup / "IMG_7.HEIC")) << "the backup's files are copied, never moved";

    // Rescanning must lose neither the item nor its favorite flag, so both are checked again.
    library.rescan();
    const auto again = library.fetchAssets(std::vector<std::string>{id}, all);
    ASSERT_EQ(again.size(), 1u) << "a rescan keeps the restored item";
    EXPECT_TRUE(again[0].isFavorite);
}

} // namespace
