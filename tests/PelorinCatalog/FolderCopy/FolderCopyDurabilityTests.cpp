// What the folder copy's catalog says was copied is on the disk: under a
// power cut at every file call of a run, on a disk that syncs whole and on
// one that syncs file by file (a FUSE share), after which a run the next
// day completes the copy with every item whole; when the disk cannot make a
// batch durable; and when a pause ends the run. Items are made durable in
// batches, at the cost of a handful of syncs for a hundred items.

#include "FolderCopyTestSupport.h"

#include "FaultInjectingFileSystem.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Foundation/Crypto.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace pelorin::test {
namespace {

struct Disk {
    const char* name;
    /// The file-system kind reported; absent for the real disk's.
    std::optional<std::uint64_t> reportedType;
};

class FolderCopyCrashTest : public FolderCopyFixture<::testing::TestWithParam<Disk>> {
public:
    FaultInjectingFileSystem files{systemFiles()};

    void SetUp() override {
        FolderCopyFixture::SetUp();
        files.skipRealSyncs(true);
        files.reportFileSystemType(GetParam().reportedType);
        addItem("A1/L0/001", "IMG_0001.JPG", jpegBytes(64, 48));
        // A live photo: an item of two files.
        photos::PhotoAsset asset;
        asset.localIdentifier = "C3/L0/001";
        asset.creationDate = 1'700'000'000;
        asset.pixelWidth = 48;
        asset.pixelHeight = 64;
        photos::PhotoAssetResource photo;
        photo.type = 1;
        photo.originalFilename = "IMG_0003.JPG";
        photo.uniformTypeIdentifier = "public.jpeg";
        photos::PhotoAssetResource video;
        video.type = 9;
        video.originalFilename = "IMG_0003.MOV";
        video.uniformTypeIdentifier = "com.apple.quicktime-movie";
        library.addItem(asset, {{photo, jpegBytes(48, 64), false}, {video, movieBytes() + "live", false}});
    }

    /// A fresh copy folder with an empty catalog, copied from one made once
    /// (making each anew would cost the test most of its time).
    void freshCopy(int n) {
        const fs::path blank = dir.path() / "blank-catalog.sqlite";
        if (!fs::exists(blank)) Catalog(systemFiles(), blank);
        root = dir.path() / ("copy-" + std::to_string(n));
        fs::create_directories(root / ".pelorin");
        fs::copy_file(blank, root / ".pelorin" / "catalog.sqlite");
        catalog = std::make_shared<Catalog>(systemFiles(), root / ".pelorin" / "catalog.sqlite");
    }

    std::string libraryBytes(const std::string& id, const std::string& filename) {
        for (const auto& item : library.snapshot().items)
            if (item.asset.localIdentifier == id)
                for (const auto& resource : item.resources)
                    if (resource.resource.originalFilename == filename) return resource.bytes;
        ADD_FAILURE() << "no file " << filename << " in " << id;
        return {};
    }

    /// Every file the catalog records is on the disk with its recorded
    /// bytes, and a verified item also has its sidecars, the JSON one the
    /// record itself. `whole` also asks every item to be verified with the
    /// library's bytes.
    void expectRecordedFilesOnDisk(bool whole) {
        for (const auto& item : library.snapshot().items) {
            const std::string& id = item.asset.localIdentifier;
            SCOPED_TRACE(id);
            const std::optional<AssetRecord> record = catalog->asset(id);
            if (!record) {
                ASSERT_FALSE(whole);
                continue;
            }
            const bool verified = stateOf(id) == "verified";
            if (whole) {
                ASSERT_TRUE(verified) << stateOf(id).value_or("no job");
            }
            for (const ResourceFile& resource : record->resources) {
                if (whole) {
                    ASSERT_TRUE(resource.sha256) << resource.originalFilename;
                }
                if (!resource.sha256) continue;
                const fs::path file = root / resource.relativePath.value_or("none");
                ASSERT_TRUE(fs::exists(file)) << "recorded but gone: " << file;
                const std::string bytes = fileBytes(file);
                EXPECT_EQ(static_cast<int64_t>(bytes.size()), resource.byteSize) << file;
                EXPECT_EQ(crypto::sha256HexOfFile(file), *resource.sha256) << file;
                if (whole) {
                    EXPECT_EQ(bytes, libraryBytes(id, resource.originalFilename)) << file;
                }
            }
            if (!verified) continue;
            const std::string primary = record->primaryResource()->relativePath.value_or("none");
            const fs::path json = root / LibraryLayout::sidecarPath(primary, "json");
            ASSERT_TRUE(fs::exists(json)) << "verified without its sidecar: " << json;
            EXPECT_EQ(JSONDecoder::pelorin().decode<AssetRecord>(fileBytes(json)), *record);
            EXPECT_NE(fileBytes(root / LibraryLayout::sidecarPath(primary, "xmp")).find("<x:xmpmeta"),
                      std::string::npos);
        }
    }
};

TEST_P(FolderCopyCrashTest, APowerCutAtAnyCallLosesNothingRecordedAndTheNextDayCompletesTheCopy) {
    // Every call from the first file created in the copy on is a cut.
    std::mutex firstWriteMutex; // the hook runs on the download threads
    int firstWrite = 0;
    int calls = 0;
    {
        freshCopy(0);
        files.resetCounts();
        files.beforeEachCall([&](FaultInjectingFileSystem::Call call, int number) {
            std::lock_guard lock(firstWriteMutex);
            if (call == FaultInjectingFileSystem::Call::create && firstWrite == 0) firstWrite = number;
        });
        ASSERT_EQ(runOnce(*makeEngine(files)).phase, Phase::finished);
        files.beforeEachCall({});
        calls = files.callCount();
        expectRecordedFilesOnDisk(true);
    }
    ASSERT_GT(firstWrite, 0);
    int verifiedAtCut = 0;
    for (int nth = firstWrite; nth <= calls; ++nth) {
        SCOPED_TRACE("power cut at call " + std::to_string(nth) + " of " + std::to_string(calls));
        freshCopy(nth);
        files.resetCounts();
        files.crashAtCall(nth);
        runOnce(*makeEngine(files));
        files.dropUnsyncedData();
        ASSERT_NO_FATAL_FAILURE(expectRecordedFilesOnDisk(false));
        for (const auto& item : library.snapshot().items) verifiedAtCut += stateOf(item.asset.localIdentifier) == "verified";

        // The next day (past any retry delay), a run finishes the copy.
        clock.advance(std::chrono::hours(24));
        const ExportEngine::Status status = runOnce(*makeEngine(files));
        ASSERT_EQ(status.phase, Phase::finished) << status.failure;
        ASSERT_NO_FATAL_FAILURE(expectRecordedFilesOnDisk(true));
        fs::remove_all(root);
    }
    // The cuts fell after items were recorded as well as before.
    EXPECT_GT(verifiedAtCut, 0);
}

INSTANTIATE_TEST_SUITE_P(Disks, FolderCopyCrashTest,
                         ::testing::Values(Disk{"syncedWhole", std::nullopt},
                                           // FUSE: every file and folder synced on its own.
                                           Disk{"syncedFileByFile", std::uint64_t{0x65735546}}),
                         [](const ::testing::TestParamInfo<Disk>& info) { return std::string(info.param.name); });

} // namespace
} // namespace pelorin::test

namespace pelorin::test {
namespace {

TEST_F(FolderCopyTest, AHundredItemsCostAFewSyncsRatherThanSeveralEach) {
    // Each file and sidecar synced on its own would be five syncs an item;
    // the batches make a hundred items durable with a handful in all.
    constexpr int items = 100;
    for (int n = 0; n < items; ++n)
        addItem("S" + std::to_string(n) + "/L0/001", "IMG_" + std::to_string(1000 + n) + ".JPG",
                jpegBytes(64, 48) + std::to_string(n));
    FaultInjectingFileSystem files(systemFiles());
    files.skipRealSyncs(true);
    const auto status = runOnce(*makeEngine(files));
    ASSERT_EQ(status.phase, Phase::finished) << status.failure;
    EXPECT_EQ(status.progress.verified, items);
    EXPECT_LT(files.callCount(FaultInjectingFileSystem::Call::sync), items / 10);
}

TEST_F(FolderCopyTest, ABatchTheDiskCannotMakeDurableIsNotRecordedAndARetryCopiesItAgain) {
    addItem("A1/L0/001", "IMG_0001.JPG", jpegBytes(64, 48));
    addItem("B2/L0/001", "IMG_0002.JPG", jpegBytes(48, 64));
    addItem("C3/L0/001", "IMG_0003.MOV", movieBytes(), 2, photos::MediaType::video);
    FaultInjectingFileSystem files(systemFiles());
    files.skipRealSyncs(true);
    files.failCall(FaultInjectingFileSystem::Call::sync, 1, EIO);
    auto engine = makeEngine(files);
    const auto status = runOnce(*engine);
    EXPECT_EQ(status.phase, Phase::failed);
    ASSERT_FALSE(status.recentErrors.empty());
    EXPECT_NE(status.recentErrors.front().find(std::strerror(EIO)), std::string::npos)
        << status.recentErrors.front();
    int unrecorded = 0;
    for (const auto& item : library.snapshot().items) {
        const AssetRecord record = stored(item.asset.localIdentifier);
        if (stateOf(record.id) == "verified") continue;
        ++unrecorded;
        EXPECT_EQ(stateOf(record.id), "failed");
        for (const ResourceFile& resource : record.resources)
            EXPECT_FALSE(resource.sha256) << record.id << ": a digest recorded for a file never made durable";
    }
    EXPECT_GT(unrecorded, 0);

    engine->retryFailedNow();
    engine->waitUntilIdle();
    ASSERT_EQ(engine->status().phase, Phase::finished) << engine->status().failure;
    for (const auto& item : library.snapshot().items)
        EXPECT_EQ(fileBytes(storedFile(item.asset.localIdentifier)), item.resources[0].bytes);
}

TEST_F(FolderCopyTest, ItemsFinishedBeforeAPauseAreRecordedAndNotCopiedAgain) {
    addItem("A1/L0/001", "IMG_0001.JPG", jpegBytes(64, 48));
    addItem("B2/L0/001", "IMG_0002.JPG", jpegBytes(48, 64));
    addItem("C3/L0/001", "IMG_0003.JPG", jpegBytes(32, 32));
    // One item at a time, in id order: a file of its own and two sidecars
    // each. The pause comes as the third item's download begins.
    FaultInjectingFileSystem files(systemFiles());
    std::unique_ptr<FolderCopyEngine> engine;
    std::mutex createsMutex;
    int creates = 0;
    files.beforeEachCall([&](FaultInjectingFileSystem::Call call, int) {
        if (call != FaultInjectingFileSystem::Call::create) return;
        std::lock_guard lock(createsMutex);
        if (++creates == 7) engine->pause();
    });
    engine = makeEngine(files, true, {1, 1, 1});
    EXPECT_EQ(runOnce(*engine).phase, Phase::paused);
    EXPECT_EQ(stateOf("A1/L0/001"), "verified");
    EXPECT_EQ(stateOf("B2/L0/001"), "verified");
    EXPECT_EQ(stateOf("C3/L0/001"), "pending");

    files.beforeEachCall({});
    const size_t requests = library.snapshot().dataRequests;
    EXPECT_EQ(runOnce(*engine).phase, Phase::finished);
    EXPECT_EQ(library.snapshot().dataRequests, requests + 1) << "only the paused item is copied again";
    for (const auto& item : library.snapshot().items)
        EXPECT_EQ(fileBytes(storedFile(item.asset.localIdentifier)), item.resources[0].bytes);
}

} // namespace
} // namespace pelorin::test
