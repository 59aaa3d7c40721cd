// Item files in both storage modes: setting duplicates aside in a folder
// library copy on a temporary folder (never replacing a file set aside
// earlier, files and record changing together), the file to show for an
// item there and on a real hub with two destinations on fake volumes, and
// thumbnails asked of the mode's provider.

#include "App/Model/ItemFiles.h"
#include "App/Services/UnavailableThumbnailProvider.h"

#include "ArchiveTestSupport.h"
#include "CatalogTestSupport.h"
#include "FaultInjectingFileSystem.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Hub/StorageHub.h"
#include "PelorinCore/Backup/BackupChunk.h"
#include "PelorinCore/Backup/BackupSelection.h"
#include "PelorinCore/Backup/MetadataSnapshotReceipt.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace fs = std::filesystem;
using namespace pelorin;
using Call = test::FaultInjectingFileSystem::Call;

namespace {

// The byte size and hash are fixed values that do not describe the text SetUp writes: 'a' repeated
// 64 times for an original, 'e' for any other role. The tests therefore tell files apart by path
// and content, never by hash. Pass std::nullopt as the path for a file that was never stored.
ResourceFile fileAt(ResourceRole role, const std::string& name, std::optional<std::string> relativePath) {
    ResourceFile f;
    f.role = role;
    f.originalFilename = name;
    f.relativePath = std::move(relativePath);
    f.byteSize = 1000;
    f.sha256 = std::string(64, role == ResourceRole::original ? 'a' : 'e');
    return f;
}

// Takes the test support's standard asset and replaces its whole resource list, so an empty vector
// gives an item with no files at all.
AssetRecord itemWith(const std::string& id, std::vector<ResourceFile> resources) {
    AssetRecord r = test::makeAsset(id, 100);
    r.resources = std::move(resources);
    return r;
}

/// A thumbnail provider that answers from a table and records who asked.
class TableThumbnails final : public ThumbnailProvider {
public:
    // Answers by asset id. An id without an entry makes thumbnail() throw.
    std::map<std::string, fs::path> made;
    // One entry per call in call order, such as "A@1600" for item A at the large size.
    std::vector<std::string> asked;
    fs::path thumbnail(const AssetRecord& asset, ThumbnailSize size) override {
        // Recorded before the lookup, so a request that ends in the exception still shows up in
        // the list.
        asked.push_back(asset.id + "@" + std::to_string(pixels(size)));
        const auto it = made.find(asset.id);
        if (it == made.end()) throw ServiceUnavailableError("not cached");
        return it->second;
    }
};

// ---- folder-copy mode ------------------------------------------------------

class FolderItemFilesTest : public ::testing::Test {
protected:
    // Members are initialised in the order declared, and later ones use earlier ones: the layout
    // needs the folder, the access needs the file system and bookmarks, and the catalog needs the
    // file system and layout. Keep that order when adding a member.
    test::TempDir dir;
    LibraryLayout layout{dir.path() / "Copy"};
    test::FakeVolumes volumes;
    FolderBookmarks folders = volumes.folders();
    test::FaultInjectingFileSystem files{test::systemFiles()};
    ArchiveRoot::Access access{files, test::systemIdentifiers(), folders};
    std::shared_ptr<Catalog> catalog = std::make_shared<Catalog>(files, layout.catalogURL());
    std::shared_ptr<TableThumbnails> replicaThumbnails = std::make_shared<TableThumbnails>();
    std::shared_ptr<TableThumbnails> folderThumbnails = std::make_shared<TableThumbnails>();
    // Counts calls of the refresh callback that itemFiles() hands over.
    int refreshes = 0;

    /// "A" has an original and an edited file; "B"'s original has the same
    /// file name as "A"'s in another day folder; "C" has no stored file.
    void SetUp() override {
        const std::vector<AssetRecord> items{
            itemWith("A", {fileAt(ResourceRole::original, "IMG_0001.JPG", "Library/2024/2024-01-01/IMG_0001.JPG"),
                           fileAt(ResourceRole::edited, "IMG_E0001.JPG", "Library/2024/2024-01-01/IMG_E0001.JPG")}),
            itemWith("B", {fileAt(ResourceRole::original, "IMG_0001.JPG", "Library/2024/2024-02-01/IMG_0001.JPG")}),
            itemWith("C", {fileAt(ResourceRole::original, "IMG_0003.JPG", std::nullopt)}),
        };
        // Each file's text names its owner, so "A IMG_0001.JPG" and "B IMG_0001.JPG" stay
        // distinguishable after a move although their file names are equal. C has no path, so
        // nothing is written for it.
        for (const AssetRecord& item : items)
            for (const ResourceFile& f : item.resources)
                if (f.relativePath) write(*f.relativePath, item.id + " " + f.originalFilename);
        catalog->upsert(items);
    }

    // Truncates a file that is already there, which lets SetUp be run again in the middle of a
    // test.
    void write(const std::string& relative, const std::string& content) const {
        fs::create_directories((layout.root() / relative).parent_path());
        std::ofstream(layout.root() / relative, std::ios::binary) << content;
    }
    // Gives "(missing)" for an absent file instead of failing, so one comparison checks both
    // presence and content.
    std::string contentAt(const std::string& relative) const {
        return fs::exists(layout.root() / relative) ? test::readFile(layout.root() / relative) : "(missing)";
    }
    // Without a hub the result works in folder-copy mode; with one it works in native mode. Every
    // call builds a new object, so nothing carries over between calls except what the catalog, the
    // disk and the fixture hold.
    ItemFiles itemFiles(StorageHub* hub = nullptr) {
        return ItemFiles(access, hub, catalog, layout, [this] { ++refreshes; }, replicaThumbnails,
                         folderThumbnails);
    }
    // Reads the record afresh from the catalog. The id must exist, because the result is
    // dereferenced unchecked.
    AssetRecord stored(const std::string& id) const { return *catalog->asset(id); }
    // Keeps the order of the resources and puts "-" where no path is recorded, so positions in the
    // list still match the files.
    std::vector<std::string> pathsOf(const std::string& id) const {
        std::vector<std::string> paths;
        for (const ResourceFile& f : stored(id).resources) paths.push_back(f.relativePath.value_or("-"));
        return paths;
    }
};

// The order of ids matters: A comes first and takes the name IMG_0001.JPG in Duplicates, which
// leaves B's original without a free name. The unknown id stands before C to show that it does not
// end the run.
TEST_F(FolderItemFilesTest, SettingAsideNeverReplacesAFileSetAsideEarlier) {
    itemFiles().setAside({"A", "B", "missing", "C"});

    // A's files moved; B's original has the same name as A's, so it stays.
    EXPECT_EQ(pathsOf("A"), (std::vector<std::string>{"Duplicates/IMG_0001.JPG", "Duplicates/IMG_E0001.JPG"}));
    EXPECT_EQ(contentAt("Duplicates/IMG_0001.JPG"), "A IMG_0001.JPG");
    EXPECT_EQ(contentAt("Duplicates/IMG_E0001.JPG"), "A IMG_E0001.JPG");
    EXPECT_EQ(contentAt("Library/2024/2024-01-01/IMG_0001.JPG"), "(missing)");
    EXPECT_EQ(pathsOf("B"), std::vector<std::string>{"Library/2024/2024-02-01/IMG_0001.JPG"});
    EXPECT_EQ(contentAt("Library/2024/2024-02-01/IMG_0001.JPG"), "B IMG_0001.JPG");
    // The full listing also rules out that B's file was put there under some altered name.
    EXPECT_EQ(test::namesIn(layout.root() / "Duplicates"), (std::vector<std::string>{"IMG_0001.JPG", "IMG_E0001.JPG"}));

    // Every readable item is hidden and marked, moved or not; the unknown
    // one is passed over, and the screens are refreshed once at the end.
    for (const char* id : {"A", "B", "C"}) {
        EXPECT_TRUE(stored(id).isHidden) << id;
        EXPECT_EQ(stored(id).keywords, std::vector<std::string>{"pelorin:duplicate"}) << id;
    }
    EXPECT_FALSE(catalog->asset("missing"));
    EXPECT_EQ(refreshes, 1);

    // A second time: nothing moves again (the names are taken by the files
    // themselves) and the keyword is appended once more.
    itemFiles().setAside({"A"});
    EXPECT_EQ(pathsOf("A"), (std::vector<std::string>{"Duplicates/IMG_0001.JPG", "Duplicates/IMG_E0001.JPG"}));
    EXPECT_EQ(contentAt("Duplicates/IMG_0001.JPG"), "A IMG_0001.JPG");
    EXPECT_EQ(stored("A").keywords, (std::vector<std::string>{"pelorin:duplicate", "pelorin:duplicate"}));
}

// B is listed before A on purpose. Its file takes Duplicates/IMG_0001.JPG first, and only if it is
// moved back before A's turn can A's original go there.
TEST_F(FolderItemFilesTest, AFailedRecordWriteMovesTheItemsFilesBack) {
    // The catalog refuses to write B; A is written as usual.
    catalog->db().write([](SQLiteDatabase& db) {
        // The trigger fires for updates of row B alone, and ABORT undoes the statement, so B's
        // record keeps its old values while A's update passes.
        db.execute("CREATE TRIGGER refuseB BEFORE UPDATE ON asset WHEN NEW.id = 'B' "
                   "BEGIN SELECT RAISE(ABORT, 'injected write failure'); END");
    });
    const AssetRecord before = stored("B");
    itemFiles().setAside({"B", "A"});

    // Compares the whole record, so the hidden flag and the keywords must be unchanged too, not
    // only the path.
    EXPECT_EQ(stored("B"), before);
    EXPECT_EQ(contentAt("Library/2024/2024-02-01/IMG_0001.JPG"), "B IMG_0001.JPG");
    // B's file went back, so A's file of the same name could go aside.
    EXPECT_EQ(pathsOf("A"), (std::vector<std::string>{"Duplicates/IMG_0001.JPG", "Duplicates/IMG_E0001.JPG"}));
    EXPECT_EQ(contentAt("Duplicates/IMG_0001.JPG"), "A IMG_0001.JPG");
    // One failed item neither suppresses the refresh nor adds another.
    EXPECT_EQ(refreshes, 1);
}

// Each file of an item is handled by itself: when the original cannot move, the edited file still
// does, and the record shows one old and one new path. Only a failure to make the folder keeps
// both where they are.
TEST_F(FolderItemFilesTest, FilesThatCannotMoveStayRecordedWhereTheyAre) {
    struct Case {
        const char* label;
        std::function<void()> arrange;
        std::vector<std::string> expectedPaths;
    };
    const std::vector<std::string> unmoved{"Library/2024/2024-01-01/IMG_0001.JPG",
                                           "Library/2024/2024-01-01/IMG_E0001.JPG"};
    const Case cases[] = {
        {"the first move fails", [&] { files.failCall(Call::rename, 1, EIO); },
         {"Library/2024/2024-01-01/IMG_0001.JPG", "Duplicates/IMG_E0001.JPG"}},
        {"the folder cannot be made", [&] { files.failCall(Call::makeFolder, 1, EACCES); }, unmoved},
        {"the file is gone", [&] { fs::remove(layout.root() / unmoved[0]); },
         {"Library/2024/2024-01-01/IMG_0001.JPG", "Duplicates/IMG_E0001.JPG"}},
    };
    for (const Case& c : cases) {
        // The first case leaves IMG_E0001.JPG in Duplicates. Were it still there in a later case
        // that expects the edited file to move, its name would be taken and the file would stay.
        fs::remove_all(layout.root() / "Duplicates");
        SetUp(); // the files and records as at the start
        // Has to follow SetUp, which would otherwise write the removed file again.
        c.arrange();
        itemFiles().setAside({"A"});
        EXPECT_EQ(pathsOf("A"), c.expectedPaths) << c.label;
        // Hiding the item does not depend on any of its files having moved.
        EXPECT_TRUE(stored("A").isHidden) << c.label;
    }
}

// The catalog and folder copy are the same as in the other tests; only the hub passed in makes the
// difference.
TEST_F(FolderItemFilesTest, NativeModeChangesNothing) {
    const fs::path hubFolder = volumes.mountPoint("A") / "Library Hub";
    StorageHub hub(hubFolder, access);
    const auto before = catalog->allAssets(true);
    // Reset after the hub is built, so that its own file calls do not count towards the zero
    // expected below.
    files.resetCounts();
    itemFiles(&hub).setAside({"A", "B"});
    EXPECT_EQ(catalog->allAssets(true), before);
    EXPECT_FALSE(fs::exists(layout.root() / "Duplicates"));
    // The existence check above goes straight to std::filesystem and so is not counted here.
    EXPECT_EQ(files.callCount(), 0);
    EXPECT_EQ(refreshes, 0);
}

TEST_F(FolderItemFilesTest, TheFileToShowLiesUnderTheLibraryRoot) {
    const AssetRecord a = stored("A");
    struct Case {
        const char* label;
        AssetRecord item;
        std::optional<ResourceFile> resource;
        std::optional<std::string> expected; ///< relative to the root
    };
    // A's original with only its path changed, so the path alone decides the outcome. Joining an
    // absolute path with std::filesystem discards the root, so root / "/etc/passwd" is just
    // "/etc/passwd"; such a path has to be refused, not merely joined.
    auto withPath = [&](const char* path) {
        ResourceFile f = a.resources[0];
        f.relativePath = path;
        return f;
    };
    const Case cases[] = {
        {"no resource given: the edited rendition", a, std::nullopt, "Library/2024/2024-01-01/IMG_E0001.JPG"},
        {"the given resource", a, a.resources[0], "Library/2024/2024-01-01/IMG_0001.JPG"},
        {"no edited rendition: the original", stored("B"), std::nullopt, "Library/2024/2024-02-01/IMG_0001.JPG"},
        {"not stored", stored("C"), std::nullopt, std::nullopt},
        {"no files at all", itemWith("D", {}), std::nullopt, std::nullopt},
        {"leaves the root", a, withPath("../outside.jpg"), std::nullopt},
        {"absolute", a, withPath("/etc/passwd"), std::nullopt},
    };
    for (const Case& c : cases) {
        const auto url = itemFiles().fileURL(c.item, c.resource);
        // An empty expectation means that no file is returned at all, not an empty path.
        EXPECT_EQ(url, c.expected ? std::optional(layout.root() / *c.expected) : std::nullopt) << c.label;
    }
    EXPECT_FALSE(ItemFiles(access, nullptr, catalog, std::nullopt, {}, nullptr, nullptr).fileURL(a, std::nullopt))
        << "no library open";
}

TEST_F(FolderItemFilesTest, ThumbnailsComeFromTheModesProviderOrNotAtAll) {
    // Both providers know A but answer with different paths, so the path returned shows which one
    // was asked.
    folderThumbnails->made["A"] = "/cache/A-folder.jpg";
    replicaThumbnails->made["A"] = "/cache/A-hub.jpg";
    StorageHub hub(volumes.mountPoint("A") / "Library Hub", access);

    EXPECT_EQ(itemFiles().thumbnailURL("A", ThumbnailSize::large), fs::path("/cache/A-folder.jpg"));
    EXPECT_EQ(itemFiles(&hub).thumbnailURL("A", ThumbnailSize::small), fs::path("/cache/A-hub.jpg"));
    EXPECT_FALSE(itemFiles().thumbnailURL("B", ThumbnailSize::small)) << "the provider throws";
    // This id is not in the catalog, and the list below has no entry for it: the provider is not
    // even asked.
    EXPECT_FALSE(itemFiles().thumbnailURL("unknown", ThumbnailSize::small));
    // Two of the three folder-mode requests reached this provider: A at large (1600 pixels) and B
    // at small (256 pixels), the latter recorded although it threw.
    EXPECT_EQ(folderThumbnails->asked, (std::vector<std::string>{"A@1600", "B@256"}));
    EXPECT_EQ(replicaThumbnails->asked, std::vector<std::string>{"A@256"});

    // Builds a folder-mode object with one part swapped per call. The table provider does have an
    // answer for A, so the first two empty results come from the missing catalog or library.
    auto none = [&](std::shared_ptr<Catalog> c, std::optional<LibraryLayout> l,
                    std::shared_ptr<ThumbnailProvider> provider) {
        return !ItemFiles(access, nullptr, std::move(c), std::move(l), {}, nullptr, std::move(provider))
                    .thumbnailURL("A", ThumbnailSize::small);
    };
    EXPECT_TRUE(none(nullptr, layout, folderThumbnails)) << "no catalog open";
    EXPECT_TRUE(none(catalog, std::nullopt, folderThumbnails)) << "no folder library open";
    EXPECT_TRUE(none(catalog, layout, std::make_shared<UnavailableThumbnailProvider>())) << "placeholder";
}

// ---- native storage mode ---------------------------------------------------

/// A hub with two destinations, one on each fake volume, each holding a
/// complete chunk with item "A" (an original and an edited rendition).
class NativeItemFilesTest : public ::testing::Test {
protected:
    test::FakeVolumes volumes;
    FolderBookmarks folders = volumes.folders();
    test::FaultInjectingFileSystem files{test::systemFiles()};
    ArchiveRoot::Access access{files, test::systemIdentifiers(), folders};
    std::unique_ptr<StorageHub> hub;
    std::map<std::string, fs::path> drives; ///< by volume
    // Maps a destination's id back to its volume name, since the ids are only known once the
    // destinations are added.
    std::map<UUID, std::string> volumeOf;

    void SetUp() override {
        // The hub folder lies on volume A, which also carries one of the two destinations.
        hub = std::make_unique<StorageHub>(volumes.mountPoint("A") / "home" / "Library Hub", access);
        // Both destinations get this same record, so the relative paths are equal on both and only
        // the drive folder in a returned path tells the copies apart.
        AssetRecord a = itemWith("A", {fileAt(ResourceRole::original, "IMG_0001.JPG", "2024/IMG_0001.JPG"),
                                       fileAt(ResourceRole::edited, "IMG_E0001.JPG", "2024/IMG_E0001.JPG")});
        for (const char* volume : {"A", "B"}) {
            drives[volume] = volumes.mountPoint(volume) / "Photo Drive";
            fs::create_directories(drives[volume]);
            const UUID id = hub->addDestination(drives[volume], std::string("Drive ") + volume).root.identity.destinationID;
            volumeOf[id] = volume;
            // The chunk is begun, given its verified record, completed with a snapshot receipt and
            // only then imported, once per destination.
            BackupChunk chunk(hub->sourceLibraryID(), id, "Month", BackupSelection::all(), {a}, Date(1000),
                              test::systemIdentifiers());
            chunk.begin();
            AssetRecord verified = a;
            verified.photoKitMetadata = MetadataValue::object({});
            for (ResourceFile& f : verified.resources) f.embeddedMetadata = MetadataValue::string("verified");
            chunk.recordVerified(verified);
            chunk.complete(MetadataSnapshotReceipt("metadata/snapshot.json", 10, std::string(64, 'b')), Date(2000));
            hub->importIntoHub(chunk);
        }
    }

    // Native mode needs neither a folder layout nor thumbnail providers for fileURL, so these are
    // left empty.
    ItemFiles itemFiles() { return ItemFiles(access, hub.get(), hub->catalogHandle(), std::nullopt, {}, nullptr, nullptr); }
    AssetRecord item() const { return *hub->catalog().asset("A"); }
    /// The volume of the destination whose copy comes first.
    std::string firstVolume() {
        const AssetRecord a = item();
        // The tests ask for the order of copies instead of assuming that drive A comes first. The
        // expectation on the count does not stop the function, but at(0) throws if the list is
        // empty.
        const auto candidates = hub->catalog().replicaCandidates(a, *a.displayResource(), hub->sourceLibraryID(), access);
        EXPECT_EQ(candidates.size(), 2u);
        return volumeOf.at(candidates.at(0).replica.destinationID);
    }
    static std::string other(const std::string& volume) { return volume == "A" ? "B" : "A"; }
};

TEST_F(NativeItemFilesTest, TheFileToShowIsTheFirstConnectedCopy) {
    const AssetRecord a = item();
    const std::string first = firstVolume();
    EXPECT_EQ(itemFiles().fileURL(a, std::nullopt), drives[first] / "2024/IMG_E0001.JPG") << "the edited rendition";
    EXPECT_EQ(itemFiles().fileURL(a, a.resources[0]), drives[first] / "2024/IMG_0001.JPG");

    // Same item and path as the successful call above, but without a hash no copy is matched to
    // it.
    ResourceFile unverified = a.resources[0];
    unverified.sha256.reset();
    EXPECT_FALSE(itemFiles().fileURL(a, unverified)) << "no stored copy of it";

    volumes.unmount(first);
    EXPECT_EQ(itemFiles().fileURL(a, std::nullopt), drives[other(first)] / "2024/IMG_E0001.JPG")
        << "the first drive disconnected";
    volumes.unmount(other(first));
    EXPECT_FALSE(itemFiles().fileURL(a, std::nullopt)) << "no drive connected";
}

TEST_F(NativeItemFilesTest, AFirstCopyWhoseDriveFailsItsIdentityCheckGivesNone) {
    // Between listing the copies and resolving the first one, its drive's
    // marker starts naming the other destination. The other drive is
    // connected and holds a copy, but only the first is tried.
    const AssetRecord a = item();
    const std::string first = firstVolume();
    files.resetCounts();
    // A trial run that only counts the file calls one listing makes. If it takes 5, the hook below
    // acts just before call 6, the first one after the listing inside fileURL.
    hub->catalog().replicaCandidates(a, *a.displayResource(), hub->sourceLibraryID(), access);
    const int listingCalls = files.callCount();
    files.resetCounts();
    files.beforeEachCall([&](Call, int number) {
        if (number != listingCalls + 1) return;
        // Copies through std::filesystem, not through the counted file system, so the hook neither
        // shifts the numbering nor triggers itself.
        fs::copy_file(drives[other(first)] / ArchiveRoot::markerName, drives[first] / ArchiveRoot::markerName,
                      fs::copy_options::overwrite_existing);
    });
    EXPECT_FALSE(itemFiles().fileURL(a, std::nullopt));
    // The hook goes, but the overwritten marker stays, so the next listing already meets the
    // mismatch.
    files.beforeEachCall({});
    EXPECT_EQ(itemFiles().fileURL(a, std::nullopt), drives[other(first)] / "2024/IMG_E0001.JPG")
        << "once the changed drive counts as disconnected, the other copy comes first";
}

} // namespace
