// Months of a folder photo library, read through the photo-access source
// with its photo-database details, backed up onto a real archive folder: the
// stored bytes must be the user's own files, and every month must leave its
// manifest, sidecars and snapshot behind.

#include "ExecutionTestSupport.h"
#include "FakeBackupHub.h"
#include "MediaFixtures.h"

#include "FolderPhotoLibrary/Library/FolderPhotoLibrary.h"
#include "PelorinCatalog/PhotoAccess/PhotoKitBackupSource.h"
#include "PelorinCore/Foundation/Crypto.h"
#include "Platform/Time/WallClock.h"

#include "PhotoAccess/PhotoAccessTestSupport.h"
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace pelorin {
namespace {

/// Capture dates by file name, so the months are chosen without writing
/// metadata into every generated photo.
class DatesByFileName final : public MediaFactsReader {
public:
    std::map<std::string, MediaFacts> byName;
    // A file without an entry gets empty facts, and so no creation date.
    MediaFacts read(const fs::path& file) const override {
        const auto it = byName.find(file.filename().string());
        return it == byName.end() ? MediaFacts{} : it->second;
    }
};

constexpr double kJanuary2021 = 1'609'459'200;  // 2021-01-01T00:00:00Z
constexpr double kDay = 86'400;

class FolderLibraryBackupTest : public ::testing::Test {
protected:
    // Declared first because the hub below takes its library ID and staging folder. Members are
    // destroyed in reverse order, so the hub and the source go before the folder library and the
    // archive run they refer to.
    test::ArchiveRun r;
    test::TempDir pictures;
    ScriptedWallClock clock;
    test::NoSpaceInfo space;
    std::map<std::string, std::string> sourceDigests;  // file name -> SHA-256 of the user's file
    std::unique_ptr<FolderPhotoLibrary> folder;
    std::unique_ptr<PhotoKitBackupSource> source;
    test::FakeBackupHub hub{r.library, r.staging.path()};

    void SetUp() override {
        auto facts = std::make_shared<DatesByFileName>();
        // Three photos in each of the first three months, one spanning folders.
        for (int m = 0; m < 3; ++m) {
            for (int i = 0; i < 3; ++i) {
                // Names run from m1-0.jpg to m3-2.jpg and are unique across both folders, which
                // the maps keyed by bare file name depend on.
                const std::string name = "m" + std::to_string(m + 1) + "-" + std::to_string(i) + ".jpg";
                const fs::path file = pictures.path() / (i == 2 ? "Trips" : "Camera") / name;
                fs::create_directories(file.parent_path());
                // Widths of 64, 72 and 80 with heights of 48, 52 and 56 give nine different sizes,
                // so no two photos share their bytes and a mix-up shows in the digests.
                ASSERT_TRUE(test::writeJpeg(file, 64 + 8 * i, 48 + 4 * m));
                // Taken before the library or a backup touches the file, so it stands for the
                // user's original bytes.
                sourceDigests[name] = crypto::sha256HexOfFile(file);
                MediaFacts f;
                // Day offsets are 3, 8 and 13 for the first month, 34, 39 and 44 for the second,
                // and 65, 70 and 75 for the third. That gives January 4, 9 and 14, February 4, 9
                // and 14, and March 7, 12 and 17, all well away from a month's edge.
                f.creationDate = Date(kJanuary2021 + (31 * m + 3 + 5 * i) * kDay);
                f.pixelWidth = 64 + 8 * i;
                f.pixelHeight = 48 + 4 * m;
                f.title = "Photo " + name;
                facts->byName[name] = f;
            }
        }
        FolderPhotoLibrary::Options options;
        options.factsReader = facts;
        options.scanWorkers = 1;
        folder = std::make_unique<FolderPhotoLibrary>(test::systemFiles(), pictures.path(), clock,
                                                      test::systemIdentifiers(), options);
        PhotosDatabaseDetailsService::Environment env{test::systemFiles(), test::systemIdentifiers(), clock, space};
        // The source carries the same library ID as the archive run and the hub. The hub compares
        // that ID when it looks for stored items.
        source = std::make_unique<PhotoKitBackupSource>(*folder, env, r.library, r.staging.path() / "details");
        // The details come from the database in the library's own state folder inside the pictures
        // folder.
        source->setDetailsService(PhotosDatabaseDetailsService::forDatabase(
            env, pictures.path() / FolderPhotoLibrary::stateFolderName / "Photos.sqlite",
            r.staging.path() / "details", 60, 0));
        // Registers the location that the archive run's catalog lists for this library. The
        // deleter does nothing because `r` owns the catalog.
        hub.addDestination(r.catalog.storageLocations(r.library).front(),
                           std::shared_ptr<Catalog>(&r.catalog, [](Catalog*) {}));
    }

    BackupPlan::Slot month(int m) { return test::monthOf2021(m); }
    // Planning reads the slot through the hub and stores the chunk in the archive catalog, where
    // run() finds it by ID.
    BackupChunk plan(const BackupPlan::Slot& slot) { return test::planSlot(hub, r.destination, slot, *source, clock); }
    void run(const UUID& id) {
        test::runAndImport(hub, r.destination, r.access, *source, source->displayName(), clock, id);
    }
};

TEST_F(FolderLibraryBackupTest, ThreeMonthsRunToCompleteStoringTheUsersOwnFiles) {
    std::vector<BackupChunk> chunks;
    // Each month is planned, run and imported before the next is planned, so later months work on
    // an archive that already holds chunks.
    for (int m = 1; m <= 3; ++m) {
        chunks.push_back(plan(month(m)));
        ASSERT_EQ(chunks.back().members().size(), 3u) << "month " << m;
        run(chunks.back().id());
    }
    EXPECT_EQ(hub.imported().size(), 3u);

    std::set<std::string> stored;
    for (const BackupChunk& planned : chunks) {
        // Read again from the archive catalog, because `planned` still holds the chunk as it was
        // before the run.
        const BackupChunk done = *r.catalog.chunk(planned.id());
        ASSERT_EQ(done.state(), BackupChunk::State::complete) << done.name();
        EXPECT_EQ(*hub.catalog().chunk(planned.id()), done);
        EXPECT_TRUE(fs::is_regular_file(r.folder / ArchiveExecution::manifestPath(done.id(), done.revision())));
        ASSERT_TRUE(done.metadataSnapshot());
        EXPECT_TRUE(fs::is_regular_file(r.folder / done.metadataSnapshot()->relativePath()));
        for (const auto& [id, receipt] : done.receipts()) {
            // An assertion, since front() below needs at least one resource.
            ASSERT_EQ(receipt.resources.size(), 1u) << id;
            const ResourceFile& resource = receipt.resources.front();
            ASSERT_TRUE(resource.relativePath && resource.sha256) << id;
            ASSERT_TRUE(sourceDigests.contains(resource.originalFilename)) << resource.originalFilename;
            // The first check ties the bytes on the drive to the receipt's digest, the second ties
            // that digest to the user's file. Together they show that the stored copy is the
            // original.
            EXPECT_EQ(crypto::sha256HexOfFile(r.folder / *resource.relativePath), *resource.sha256) << id;
            EXPECT_EQ(*resource.sha256, sourceDigests.at(resource.originalFilename)) << resource.originalFilename;
            stored.insert(resource.originalFilename);
        }
        // The snapshot is loaded through a writer, which needs the lease on the destination. A
        // failed ASSERT in here leaves only the lambda, and the loop goes on with the next month.
        r.withWriter([&](ArchiveWriter& writer) {
            const ChunkSourceMetadata snapshot = ChunkSidecarWriter::load(done, writer);
            ASSERT_TRUE(snapshot.assets);
            EXPECT_EQ(snapshot.assets->size(), done.members().size());
            for (const ChunkAssetSidecar& sidecar : *snapshot.assets) {
                EXPECT_TRUE(fs::is_regular_file(r.folder / sidecar.json.relativePath())) << sidecar.assetID;
                EXPECT_TRUE(fs::is_regular_file(r.folder / sidecar.xmp.relativePath())) << sidecar.assetID;
            }
        });
    }
    // The set ignores repeats, so three chunks of three members reach nine names only if no photo
    // was stored in two months.
    EXPECT_EQ(stored.size(), sourceDigests.size());  // every photo, each in its own month
}

} // namespace
} // namespace pelorin
