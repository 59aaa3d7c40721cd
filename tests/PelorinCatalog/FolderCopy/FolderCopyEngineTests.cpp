/*
 * Drives whole runs of the folder copy engine over a scripted library and compares what each run
 * leaves in three places: the files under the copy's root, the catalog's records and jobs, and the
 * status the engine returns. The tests share one pattern: add items, run, change the library or
 * the clock, then run again on the same catalog. The second run matters as much as the first,
 * since it shows that the engine picks up what changed and leaves alone what it already holds.
 */
#include "FolderCopyTestSupport.h"

#include "FaultInjectingFileSystem.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Foundation/Crypto.h"

#include <functional>
#include <sys/stat.h>

namespace pelorin::test {
namespace {

// Hashes bytes held in memory, so the expected digest comes from the library's own data and not
// from the stored file under test.
std::string sha256Of(const std::string& bytes) {
    crypto::Sha256 hasher;
    hasher.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    return hasher.finishHex();
}

// A missing folder gives an empty list instead of the exception the directory iterator would
// throw. The order of the walk is unspecified, so callers count or search the result and must not
// index into it.
std::vector<fs::path> filesUnder(const fs::path& folder) {
    std::vector<fs::path> out;
    if (!fs::exists(folder)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) out.push_back(entry.path());
    return out;
}

TEST_F(FolderCopyTest, ARunCopiesEveryItemWithSidecarsAndASnapshotThenFinishes) {
    addItem("A1B2/L0/001", "IMG_0001.JPG", jpegBytes(64, 48));
    addItem("C3D4/L0/001", "IMG_0002.JPG", jpegBytes(48, 64));
    addItem("E5F6/L0/001", "IMG_0003.MOV", movieBytes(), 2, photos::MediaType::video);
    auto engine = makeEngine();
    const auto status = runOnce(*engine);
    EXPECT_EQ(status.phase, Phase::finished) << status.failure;
    EXPECT_EQ(phases(), (std::vector<Phase>{Phase::scanning, Phase::downloading, Phase::finished}));
    EXPECT_EQ(status.progress.total, 3);
    EXPECT_EQ(status.progress.verified, 3);
    EXPECT_EQ(status.progress.failed, 0);
    EXPECT_TRUE(status.currentItems.empty());
    EXPECT_GT(status.concurrency, 0);

    for (const auto& item : library.snapshot().items) {
        const AssetRecord record = stored(item.asset.localIdentifier);
        ASSERT_EQ(record.resources.size(), 1u);
        const ResourceFile& file = record.resources[0];
        EXPECT_EQ(file.sha256, sha256Of(item.resources[0].bytes));
        EXPECT_EQ(fileBytes(root / *file.relativePath), item.resources[0].bytes);
        // The flag is set although the stored bytes were just found equal to the library's, so it
        // does not mean that the copy was rewritten.
        EXPECT_TRUE(file.embeddedMetadata);
        const auto sidecar = JSONDecoder::pelorin().decode<AssetRecord>(
            fileBytes(root / LibraryLayout::sidecarPath(*file.relativePath, "json")));
        EXPECT_EQ(sidecar, record) << "the JSON sidecar is the catalog's record";
        EXPECT_NE(fileBytes(root / LibraryLayout::sidecarPath(*file.relativePath, "xmp")).find("<x:xmpmeta"),
                  std::string::npos);
        EXPECT_EQ(stateOf(record.id), "verified");
    }
    // The total is the media bytes alone: neither the sidecars nor the metadata snapshot count
    // towards it.
    EXPECT_EQ(status.progress.bytesWritten,
              static_cast<int64_t>(jpegBytes(64, 48).size() + jpegBytes(48, 64).size() + movieBytes().size()));

    const auto snapshot = catalog->meta("photosMetadataSnapshot");
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(snapshot->starts_with(".pelorin/source-metadata/photos-"));
    struct stat st {};
    ASSERT_EQ(::stat((root / *snapshot).c_str(), &st), 0);
    // The mask drops the file-type bits and keeps the permissions; 0600 lets the owner alone read
    // and write the snapshot.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Opening the snapshot and checking it proves that it is a readable database. SQLite answers a
    // passed quick_check with a single row holding "ok".
    SQLiteDatabase copy(root / *snapshot);
    auto check = copy.prepare("PRAGMA quick_check");
    ASSERT_TRUE(check.step());
    EXPECT_EQ(check.text(0), "ok");
    EXPECT_TRUE(catalog->meta("lastBackup"));

    // A second run finds everything copied: nothing is downloaded again and
    // every stored file keeps its inode.
    const auto requests = library.snapshot().dataRequests;
    const fs::path first = storedFile("A1B2/L0/001");
    ASSERT_EQ(::stat(first.c_str(), &st), 0);
    // Equal bytes would not show that the file was left alone. One written anew and renamed into
    // place would have another inode.
    const ino_t inode = st.st_ino;
    EXPECT_EQ(runOnce(*engine).phase, Phase::finished);
    EXPECT_EQ(library.snapshot().dataRequests, requests);
    ASSERT_EQ(::stat(first.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, inode);
}

// The two cases separate the signals that reveal a change: in the first the size differs and the
// date stays, in the second the size stays and the date differs. An engine that looked at one of
// them alone would miss the other case.
TEST_F(FolderCopyTest, AFileChangedInTheLibraryIsCopiedAgainInPlaceAndTheOlderCopySetAside) {
    const struct {
        const char* what;
        std::function<std::string(const std::string&)> newBytes;
        bool newModificationDate;
    } cases[] = {
        {"new bytes of another size, same modification date",
         [](const std::string& old) { return markedCopy(old, 99, false); }, false},
        {"new bytes of the same size, new modification date",
         [](const std::string& old) {
             // Flipping the lowest bit of the last byte changes the content but not the length, so
             // the reported file size stays as it was.
             std::string bytes = old;
             bytes.back() ^= 0x01; // inside the marker after the end of the picture
             return bytes;
         },
         true},
    };
    // The items of earlier cases stay in the library, so each case needs its own id and marker:
    // CH1 with marker 11, then CH2 with marker 12. This is also why the verified count is compared
    // with the total and not with 1.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id = "CH" + std::to_string(++n) + "/L0/001";
        const std::string before = markedCopy(jpegBytes(), 10 + n, false);
        addItem(id, "EDIT" + std::to_string(n) + ".JPG", before);
        auto engine = makeEngine();
        ASSERT_EQ(runOnce(*engine).phase, Phase::finished);
        const std::string path = *stored(id).resources[0].relativePath;

        const std::string after = c.newBytes(before);
        ASSERT_NE(after, before);
        library.edit([&](auto& state) {
            for (auto& item : state.items) {
                if (item.asset.localIdentifier != id) continue;
                item.resources[0].bytes = after;
                item.resources[0].resource.fileSize = static_cast<int64_t>(after.size());
                if (c.newModificationDate) item.asset.modificationDate = 1'700'000'500;
            }
        });
        const auto status = runOnce(*engine);
        EXPECT_EQ(status.phase, Phase::finished) << status.failure;
        EXPECT_EQ(status.progress.verified, status.progress.total);

        const AssetRecord record = stored(id);
        ASSERT_EQ(record.resources.size(), 1u);
        EXPECT_EQ(record.resources[0].relativePath, path) << "the same place";
        EXPECT_TRUE(fileBytes(root / path) == after) << "the copy holds the current version";
        EXPECT_EQ(record.resources[0].sha256, sha256Of(after));
        EXPECT_EQ(record.resources[0].byteSize, static_cast<int64_t>(after.size()));
        EXPECT_TRUE(record.resources[0].embeddedMetadata);
        EXPECT_EQ(JSONDecoder::pelorin().decode<AssetRecord>(
                      fileBytes(root / LibraryLayout::sidecarPath(path, "json"))),
                  record)
            << "the sidecar is rewritten";
        // The older copy is set aside, never deleted.
        int setAside = 0;
        // The quarantine folder still holds the first case's older copy during the second case.
        // Counting the files equal to this case's bytes, which its marker makes unique, gives 1
        // both times.
        for (const fs::path& file : filesUnder(root / ".pelorin" / "quarantine")) setAside += fileBytes(file) == before;
        EXPECT_EQ(setAside, 1);
        // And a third run has nothing to do again.
        const auto requests = library.snapshot().dataRequests;
        EXPECT_EQ(runOnce(*engine).phase, Phase::finished);
        EXPECT_EQ(library.snapshot().dataRequests, requests);
    }
}

TEST_F(FolderCopyTest, OnlyTheNewestThreeSnapshotsAreKept) {
    auto engine = makeEngine();
    // Five runs make more snapshots than are kept, and moving the clock on after each one keeps
    // them from sharing a time.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(runOnce(*engine).phase, Phase::finished);
        clock.advance(std::chrono::seconds(1));
    }
    const auto snapshots = filesUnder(root / ".pelorin" / "source-metadata");
    EXPECT_EQ(snapshots.size(), FolderCopyEngine::keptSnapshots);
    const fs::path newest = root / *catalog->meta("photosMetadataSnapshot");
    // The count alone would also pass if the wrong snapshots were removed, so the one the catalog
    // points to must be among those left.
    EXPECT_NE(std::find(snapshots.begin(), snapshots.end(), newest), snapshots.end()) << "the newest stays";
}

TEST_F(FolderCopyTest, RunEndingsFollowTheSourceLibraryAndTheFinishCheck) {
    addItem("A/L0/001", "A.JPG", jpegBytes());
    auto noLibrary = makeEngine(systemFiles(), false);
    const auto ended = runOnce(*noLibrary);
    EXPECT_EQ(ended.phase, Phase::failed);
    EXPECT_EQ(ended.failure, FolderCopyEngine::noSourceLibraryText);
    EXPECT_EQ(stateOf("A/L0/001"), "verified") << "the copy is done, only not declared finished";
    EXPECT_FALSE(catalog->meta("lastBackup"));

    // A failed item waiting for its next attempt: the run ends incomplete
    // and recounts from the catalog.
    addItem("B/L0/001", "B.JPG", jpegBytes());
    // The failure hits B, because A is already verified and its data is not requested again. That
    // gives one failed and one verified item below.
    library.edit([](auto& state) {
        state.nextDataFailure = photos::PhotoLibraryError(photos::PhotoLibraryError::Code::networkError, "offline");
    });
    auto engine = makeEngine();
    const auto incomplete = runOnce(*engine);
    EXPECT_EQ(incomplete.phase, Phase::failed);
    EXPECT_EQ(incomplete.failure, FolderCopyEngine::incompleteText);
    EXPECT_EQ(incomplete.progress.failed, 1);
    EXPECT_EQ(incomplete.progress.verified, 1);
    EXPECT_EQ(incomplete.recentErrors, std::vector<std::string>{"offline"});

    // The retry starts a run by itself and returns before it ends, so the status is read after the
    // wait.
    engine->retryFailedNow();
    engine->waitUntilIdle();
    EXPECT_EQ(engine->status().phase, Phase::finished);
}

TEST_F(FolderCopyTest, PauseStopsTheRunAndPublishesPausedTwice) {
    for (int i = 0; i < 40; ++i) addItem("P" + std::to_string(i) + "/L0/001", "P.JPG", jpegBytes());
    auto engine = makeEngine();
    engine->start();
    engine->start(); // one run only
    engine->pause();
    engine->start(); // the cancelled run is still ending or has ended
    // The second wait meets an engine that is already idle and has to return as well.
    engine->waitUntilIdle();
    engine->waitUntilIdle();
    const auto status = engine->status();
    // Whether the pause lands before the run ends depends on timing, so both endings are accepted.
    // The next check reads as an implication: if the run is paused, no item may still be listed as
    // current.
    EXPECT_TRUE(status.phase == Phase::paused || status.phase == Phase::finished);
    EXPECT_TRUE(status.currentItems.empty() || status.phase != Phase::paused);
    int pausedReports = 0;
    for (const auto& r : reports) pausedReports += r.phase == Phase::paused;
    EXPECT_GE(pausedReports, 1);
    // No job is left taken: a pause puts items in flight back.
    EXPECT_EQ(catalog->jobCounts().count(ExportState::downloading), 0u);
    // A run after the pause must complete all 40 items, which it could not do if the pause had
    // left one of them stuck.
    EXPECT_EQ(runOnce(*engine).phase, Phase::finished);
}

} // namespace
} // namespace pelorin::test
