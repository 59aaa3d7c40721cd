/*
 * Runs the backup pipeline against real files and a fake hub, then checks the result through the
 * catalog, the destination folder and the library's own bytes. Each test plans a month first and
 * runs it by chunk id, then reads the chunk again from the archive catalog, since the planned copy
 * holds no results. Downloads pass through a counting wrapper that shares the fixture's stop
 * source, which is how a test interrupts a run at a chosen download. Resuming needs a new stop
 * source before the second run.
 */
#include "ExecutionTestSupport.h"
#include "FakeBackupHub.h"

#include "PelorinCatalog/Archives/VerifiedArchiveResource.h"
#include "PelorinCatalog/Sources/FixturePhotoSource.h"
#include "PelorinCore/Foundation/Cancellation.h"
#include "PelorinCore/Foundation/Crypto.h"
#include "Platform/Time/WallClock.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;

namespace pelorin {
namespace {

using State = BackupChunk::State;

/// Stops the run once `stopAfter` downloads of the wrapped library went through.
class StoppingSource final : public test::ForwardingSource {
public:
    StoppingSource(ChunkResourceSource& base, std::stop_source& stop) : ForwardingSource(base), stop_(stop) {}
    int stopAfter = -1;
    int downloads = 0;

    void download(const AssetRecord& asset, std::int64_t index, const fs::path& destination,
                  std::stop_token stop) override {
        ForwardingSource::download(asset, index, destination, stop);
        // Counted only after the wrapped download has returned, so a download that throws does not
        // count. With stopAfter = 1 the first finished download brings the count to 1 and requests
        // the stop; -1 never matches, as the count only rises from 0.
        if (++downloads == stopAfter) stop_.request_stop();
    }

private:
    // A reference to the fixture's member, so a stop source assigned there later is the one the
    // next request reaches.
    std::stop_source& stop_;
};

/// The generated library backed up month by month onto a real archive folder
/// through the fake hub: each month is planned as one chunk in the archive
/// catalog, run by the executor with the real resource exporter, its
/// sidecars and snapshot captured, and imported into the hub.
class BackupEndToEndTest : public ::testing::Test {
protected:
    // Members initialise in declaration order: the library, the hub and the wrapper each take
    // values or references from members above them, so reordering would hand them unconstructed
    // objects.
    test::ArchiveRun r;  // the destination folder, its root and archive catalog
    test::TempDir libraryFolder;
    FixturePhotoSource library{test::systemFiles(), test::systemIdentifiers(), r.library, libraryFolder.path(), 97, 0, 0};
    test::FakeBackupHub hub{r.library, r.staging.path()};
    ScriptedWallClock clock;
    std::stop_source stop;
    StoppingSource source{library, stop};

    void SetUp() override {
        // Done before any month is planned, so the chunk's members already include the changed
        // record.
        library.makeLivePhoto(library.allRecords().front().id);
        // The empty deleter lends the fixture's catalog to the hub; a normal shared_ptr would
        // delete an object that `r` owns.
        hub.addDestination(r.catalog.storageLocations(r.library).front(),
                           std::shared_ptr<Catalog>(&r.catalog, [](Catalog*) {}));
    }

    BackupPlan::Slot month(int m) { return test::monthOf2021(m); }
    BackupChunk plan(const BackupPlan::Slot& slot) { return test::planSlot(hub, r.destination, slot, library, clock); }
    // The token is taken at each call, so a run follows whichever stop source the fixture holds at
    // that moment.
    void run(const UUID& id) {
        test::runAndImport(hub, r.destination, r.access, source, library.displayName(), clock, id, stop.get_token());
    }

    /// Every regular file under the destination folder, with its inode.
    std::map<std::string, std::uint64_t> storedFiles() {
        // The inode tells a file left in place from one written again under the same path with
        // equal bytes.
        std::map<std::string, std::uint64_t> files;
        for (const auto& entry : fs::recursive_directory_iterator(r.folder)) {
            if (!entry.is_regular_file()) continue;
            files[fs::relative(entry.path(), r.folder).string()] = test::inodeOf(entry.path());
        }
        return files;
    }

    /// The SHA-256 of the library's own bytes of one resource.
    std::string sourceDigest(const AssetRecord& record, size_t index) {
        test::TempDir scratch;
        // Reads from the library directly, so checking a digest neither advances the download
        // count nor triggers a stop.
        library.download(record, static_cast<std::int64_t>(index), scratch.path() / "resource", {});
        return crypto::sha256HexOfFile(scratch.path() / "resource");
    }
};

TEST_F(BackupEndToEndTest, ThreeMonthsRunToCompleteWithEveryStoredResourceEqualToItsSource) {
    std::vector<BackupChunk> chunks;
    for (int m = 1; m <= 3; ++m) {
        chunks.push_back(plan(month(m)));
        ASSERT_GE(chunks.back().members().size(), 2u) << "month " << m;
        run(chunks.back().id());
    }
    EXPECT_EQ(hub.imported().size(), 3u);

    size_t resources = 0;
    for (const BackupChunk& planned : chunks) {
        const BackupChunk done = *r.catalog.chunk(planned.id());
        ASSERT_EQ(done.state(), State::complete);
        EXPECT_EQ(*hub.catalog().chunk(planned.id()), done);
        EXPECT_TRUE(fs::is_regular_file(r.folder / ArchiveExecution::manifestPath(done.id(), done.revision())));
        ASSERT_TRUE(done.metadataSnapshot());
        EXPECT_TRUE(fs::is_regular_file(r.folder / done.metadataSnapshot()->relativePath()));
        for (const auto& [id, receipt] : done.receipts()) {
            for (size_t j = 0; j < receipt.resources.size(); ++j) {
                const ResourceFile& stored = receipt.resources[j];
                // Two links make the proof: the stored bytes match the receipt's digest, and that
                // digest matches the library's bytes. The position `j` serves as the library's
                // resource index, so receipts must keep the resource order.
                EXPECT_EQ(crypto::sha256HexOfFile(r.folder / *stored.relativePath), *stored.sha256) << id;
                EXPECT_EQ(*stored.sha256, sourceDigest(receipt, j)) << id;
                ++resources;
            }
        }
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
    // Three months of at least two members, with one resource each, guarantee only 3 × 2 = 6.
    EXPECT_GT(resources, 6u);  // the live photo's movie among them
}

TEST_F(BackupEndToEndTest, CancelAndResumeCopiesNothingTwice) {
    const BackupChunk planned = plan(month(2));
    source.stopAfter = 1;
    EXPECT_THROW(run(planned.id()), CancellationError);
    EXPECT_EQ(r.catalog.chunk(planned.id())->state(), State::paused);
    const std::map<std::string, std::uint64_t> before = storedFiles();

    // A requested stop cannot be withdrawn, so the resumed run needs a new source.
    stop = std::stop_source();
    source.stopAfter = -1;
    run(planned.id());
    EXPECT_EQ(r.catalog.chunk(planned.id())->state(), State::complete);
    const std::map<std::string, std::uint64_t> after = storedFiles();
    size_t kept = 0;
    // Walks only the earlier files, since the resumed run may add others.
    for (const auto& [path, inode] : before) {
        ASSERT_TRUE(after.contains(path)) << path;
        EXPECT_EQ(after.at(path), inode) << path;
        ++kept;
    }
    // Without this, an empty earlier listing would pass the loop unchecked.
    EXPECT_GE(kept, 1u);
}

TEST_F(BackupEndToEndTest, AByteFlippedOnTheDriveMakesTheVerifiedReadFail) {
    const BackupChunk planned = plan(month(3));
    run(planned.id());
    const ResourceFile stored = r.catalog.chunk(planned.id())->receipts().begin()->second.resources.front();
    const FileDescriptor root = test::systemFiles().openFolder(r.folder);
    // The same root and record must verify before the change, so the later failure can be put down
    // to the flipped bit.
    EXPECT_NO_THROW(VerifiedArchiveResource(test::systemFiles(), root, stored, [] {}));

    const fs::path file = r.folder / *stored.relativePath;
    fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
    {
        // Opening for both reading and writing keeps the existing contents, and the enclosing
        // scope closes the stream, flushing the byte before the file is verified again.
        std::fstream bytes(file, std::ios::in | std::ios::out | std::ios::binary);
        bytes.seekg(100);
        const char c = static_cast<char>(bytes.get());
        // Reading moved the position to 101, so it must return to 100 to overwrite the same byte.
        bytes.seekp(100);
        // Flipping the lowest bit always changes the byte, for example 0x41 to 0x40, while the
        // file size stays equal; a size check alone would miss it.
        bytes.put(static_cast<char>(c ^ 0x01));
    }
    EXPECT_EQ(test::chunkError([&] { VerifiedArchiveResource(test::systemFiles(), root, stored, [] {}); }),
              BackupChunkError::Code::incomplete);
}

} // namespace
} // namespace pelorin
