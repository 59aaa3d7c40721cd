/*
 * Breaks the folder copy on purpose and checks that each run ends with the right text, harms
 * nothing it should keep, and completes once the cause is gone. Most faults are rows of a table,
 * and one parameterized test takes each row through cause, run, expected text, cure and second
 * run. The causes act through the file-system wrapper, the scripted library, the catalog or the
 * stored files themselves. The tests after the table cover cases that need their own steps: files
 * set aside or adopted, a full disk that also blocks the catalog, and sidecars that could collide.
 */
#include "FolderCopyTestSupport.h"

#include "FaultInjectingFileSystem.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinMedia/Reading/EmbeddedMetadata.h"
#include "Platform/Files/FileSystemError.h"

#include <mutex>
#include <chrono>
#include <functional>
#include <thread>
#include <set>
#include <sys/stat.h>

namespace pelorin::test {
namespace {

/// One fault: what is done before a run, the text the run (or the item's
/// job) ends with, and what takes the cause away again.
struct Fault {
    const char* name;
    // Writing "class" in the parameter type declares the fixture on the spot, so this struct can
    // name it before it is defined below.
    std::function<void(class FolderCopyFaultTest&)> cause;
    // Called after the faulty run. An empty text means that the run is expected to finish in spite
    // of the fault.
    std::function<std::string(class FolderCopyFaultTest&)> expectedText;
    // Runs between the two runs. Some rows also check here what the faulty run left behind, and a
    // row whose fault mends itself has nothing to undo.
    std::function<void(class FolderCopyFaultTest&)> cure;
};

class FolderCopyFaultTest : public FolderCopyFixture<::testing::TestWithParam<Fault>> {
public:
    // Inside the fixture this name hides the table of the same name below. It is declared before
    // the engine, which uses it, so that the engine is destroyed first.
    FaultInjectingFileSystem faults{systemFiles()};
    std::unique_ptr<FolderCopyEngine> engine;
    bool withLibrary = true;
    const std::string item = "F1/L0/001";

    /// A run, or a retry of the failed items when there are any.
    ExportEngine::Status rerun() {
        // Made on first use, so a cause can still change withLibrary or the wrapper before the
        // engine exists.
        if (!engine) engine = makeEngine(faults, withLibrary);
        // A failed item may be waiting for its next attempt, and a plain run could pass it by. The
        // retry makes it due at once, so the second run of a row really tests the cure.
        if (!catalog->failedJobs().empty()) {
            engine->retryFailedNow();
            engine->waitUntilIdle();
            return engine->status();
        }
        return runOnce(*engine);
    }
    /// Copies the library once, completely.
    void copyOnce() {
        // Uses an engine of its own and leaves the member unset, so the run after the cause starts
        // with a new engine that knows the earlier copy from the catalog and the disk alone.
        auto first = makeEngine(faults);
        ASSERT_EQ(runOnce(*first).phase, Phase::finished);
    }
    // Gives an empty string both when the item has no failed job and when its job carries no text.
    std::string jobError(const std::string& id) {
        for (const ExportJob& job : catalog->failedJobs())
            if (job.assetID == id) return job.lastError.value_or("");
        return "";
    }
    /// The path the engine will reserve for the item's first file: its
    /// record as a scan makes it, reserved first here (a reservation is for
    /// good, so the engine gets the same path).
    std::string reservedPath() {
        const PhotoKitSource source(library, systemFiles(), systemIdentifiers());
        const auto asset = library.snapshot().items.front().asset;
        const AssetRecord record = source.record(asset, {}, std::nullopt);
        catalog->mergeScanBatch({record});
        const std::string path = catalog->reserveLegacyExportPath(record, 0, LibraryLayout(root));
        // No run has made this folder yet, and the caller is about to write a stray file into it.
        fs::create_directories((root / path).parent_path());
        return path;
    }
    /// Everything in the temporary folder outside the copy's root.
    std::set<fs::path> outside() {
        std::set<fs::path> out;
        for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
            const fs::path p = entry.path();
            // The slash matters: with a root named "copy", a neighbour named "copy-old" also
            // starts with the root's path, but not with "copy/", so it still counts as outside.
            if (p.string().starts_with(root.string() + "/") || p == root) continue;
            out.insert(p);
        }
        return out;
    }
};

const std::string corruptText = CorruptFileError().what();

// Each row gets a fresh fixture. Causes that damage something stored call copyOnce first; the
// others act before anything has been copied.
const std::vector<Fault> faults = {
    {"a corrupted stored file",
     [](auto& t) {
         t.copyOnce();
         std::string bytes = fileBytes(t.storedFile(t.item));
         // XOR with a value other than zero is certain to change the byte, and the length stays
         // the same, so comparing sizes cannot find this damage.
         bytes[bytes.size() / 2] ^= 0x5a;
         writeBytes(t.storedFile(t.item), bytes);
     },
     [](auto&) { return corruptText; }, [](auto&) {}},
    {"a deleted stored file",
     [](auto& t) {
         t.copyOnce();
         fs::remove(t.storedFile(t.item));
     },
     [](auto&) { return corruptText; }, [](auto&) {}},
    {"a stray file with other bytes at the reserved path",
     [](auto& t) { writeBytes(t.root / t.reservedPath(), "left by a crash"); },
     // Mended: the stray file is set aside and the item copied at once.
     [](auto&) { return std::string(); },
     [](auto& t) {
         // This fault mends itself in the faulty run, so the cure only checks that the stray bytes
         // were set aside rather than overwritten.
         const fs::path folder = t.root / ".pelorin" / "quarantine";
         ASSERT_TRUE(fs::exists(folder));
         for (const auto& e : fs::directory_iterator(folder)) EXPECT_EQ(fileBytes(e.path()), "left by a crash");
     }},
    {"an item removed from the library before its copy",
     [](auto& t) { t.library.edit([](auto& s) { s.items.front().resources.front().bytes.clear(); }); },
     [](auto&) { return std::string(FolderCopyEngine::incompleteText); },
     [](auto& t) { t.library.edit([&](auto& s) { s.items.erase(s.items.begin()); }); }},
    {"no source library", [](auto& t) { t.withLibrary = false; },
     [](auto&) { return std::string(FolderCopyEngine::noSourceLibraryText); },
     [](auto& t) {
         t.withLibrary = true;
         // An engine gets its library setting when it is made. Dropping it makes the next rerun
         // build one with the new setting.
         t.engine.reset();
     }},
    {"a failed snapshot", [](auto& t) { fs::rename(t.photoLibrary / "database", t.photoLibrary / "moved"); },
     [](auto&) { return std::string(FolderCopyEngine::snapshotFailedText); },
     [](auto& t) { fs::rename(t.photoLibrary / "moved", t.photoLibrary / "database"); }},
    {"a full disk in the middle of a copy",
     [](auto& t) { t.faults.failCall(FaultInjectingFileSystem::Call::write, 1, ENOSPC); },
     [](auto&) { return std::string(BackupLocationFullError::sentence); }, [](auto&) {}},
    {"a read-only root",
     [](auto& t) {
         // Every call that would create or change an entry fails as on a
         // file system mounted read-only.
         t.faults.beforeEachCall([](FaultInjectingFileSystem::Call call, int) {
             using Call = FaultInjectingFileSystem::Call;
             // Reads and the other calls not listed still work, so the run gets as far as its end
             // and reports the failed snapshot as its text.
             if (call == Call::create || call == Call::makeFolder || call == Call::link || call == Call::rename ||
                 call == Call::remove)
                 throw FileSystemError("change", "read-only", EROFS);
         });
     },
     [](auto&) { return std::string(FolderCopyEngine::snapshotFailedText); },
     [](auto& t) { t.faults.beforeEachCall({}); }},
    {"a stored path with a parent step",
     [](auto& t) {
         t.copyOnce();
         AssetRecord record = t.stored(t.item);
         // From the root, "Library/.." leads back to the root and the second ".." to its parent,
         // so the path names outside.jpg beside the copy. Following it would write or move a file
         // outside the root.
         record.resources[0].relativePath = "Library/../../outside.jpg";
         t.catalog->upsert({record});
     },
     [](auto&) { return corruptText; },
     [](auto& t) {
         // The bad row fails its item until the path is mended.
         EXPECT_EQ(t.jobError(t.item), UnsafeCatalogPathError(t.item).what());
         t.catalog->upsert({t.stored(t.item)});
         AssetRecord record = t.stored(t.item);
         // Path and digest are cleared together, so the record reads as a file not yet copied and
         // the retry fetches it again.
         record.resources[0].relativePath.reset();
         record.resources[0].sha256.reset();
         t.catalog->upsert({record});
     }},
};

TEST_P(FolderCopyFaultTest, EachFaultEndsWithItsTextAndTheNextRunFinishesOnceTheCauseIsGone) {
    const Fault& fault = GetParam();
    addItem(item, "F1.JPG", jpegBytes());
    addItem("G2/L0/001", "G2.JPG", jpegBytes(80, 60));
    // Taken before the cause and compared after the cure, so a cause that changes something
    // outside the root must have a cure that puts it back.
    const auto before = outside();

    fault.cause(*this);
    const auto status = rerun();
    const std::string expected = fault.expectedText(*this);
    EXPECT_EQ(status.phase, expected.empty() ? Phase::finished : Phase::failed) << fault.name;
    // Also checked for a run that finishes, which must leave the failure text empty.
    EXPECT_EQ(status.failure, expected) << fault.name;

    fault.cure(*this);
    const auto cured = rerun();
    EXPECT_EQ(cured.phase, Phase::finished) << fault.name << ": " << cured.failure;
    EXPECT_EQ(outside(), before) << fault.name << ": nothing is written outside the root";
    // Every stored file matches its record again.
    for (const auto& id : {item, std::string("G2/L0/001")}) {
        const auto record = catalog->asset(id);
        if (!record) continue; // removed from the library
        for (const auto& r : record->resources)
            if (r.sha256) {
                // Hashes the file on the disk anew, so a record that merely looks mended does not
                // pass. Resources without a digest are skipped, as nothing is recorded for them to
                // match.
                EXPECT_EQ(PhotoKitSource::sha256(systemFiles(), root / *r.relativePath).sha256, *r.sha256);
            }
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, FolderCopyFaultTest, ::testing::ValuesIn(faults),
                         [](const ::testing::TestParamInfo<Fault>& info) {
                             // GoogleTest allows no spaces or hyphens in a test name, so "a
                             // read-only root" becomes "areadonlyroot". Row names must still
                             // differ once those characters are gone.
                             std::string name;
                             for (const char c : std::string(info.param.name))
                                 if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                             return name;
                         });

TEST_F(FolderCopyTest, ChangedStoredFilesAreSetAsideAndCopiedAgain) {
    addItem("Q/L0/001", "Q.JPG", jpegBytes());
    auto engine = makeEngine();
    ASSERT_EQ(runOnce(*engine).phase, Phase::finished);
    const fs::path file = storedFile("Q/L0/001");
    writeBytes(file, "tampered");

    const auto status = runOnce(*engine);
    EXPECT_EQ(status.failure, CorruptFileError().what());
    EXPECT_FALSE(fs::exists(file)) << "moved aside, never deleted";
    const fs::path quarantine = root / ".pelorin" / "quarantine";
    ASSERT_TRUE(fs::exists(quarantine));
    std::vector<fs::path> setAside;
    for (const auto& e : fs::directory_iterator(quarantine)) setAside.push_back(e.path());
    ASSERT_EQ(setAside.size(), 1u);
    EXPECT_EQ(fileBytes(setAside[0]), "tampered");
    const AssetRecord record = stored("Q/L0/001");
    // Digest, size and metadata flag described the file that was moved away; keeping them would
    // make the record claim a file that is no longer there.
    EXPECT_FALSE(record.resources[0].sha256);
    EXPECT_FALSE(record.resources[0].byteSize);
    EXPECT_FALSE(record.resources[0].embeddedMetadata);
    EXPECT_EQ(catalog->failedJobs(),
              (std::vector<ExportJob>{ExportJob{"Q/L0/001", ExportState::failed, 0,
                                                std::string(FolderCopyEngine::integrityFailedText), std::nullopt}}));

    // A plain run is enough here: the job is taken up again without retryFailedNow.
    EXPECT_EQ(runOnce(*engine).phase, Phase::finished);
    EXPECT_EQ(fileBytes(storedFile("Q/L0/001")), jpegBytes()) << "copied again to its reserved path";
}

TEST_F(FolderCopyTest, AFullDiskEndsTheRunAsDiskFullInBoundedTimeEvenWhenTheCatalogCannotStoreAFailure) {
    constexpr int items = 6;
    for (int i = 0; i < items; ++i) addItem("Z" + std::to_string(i) + "/L0/001", "Z.JPG", markedCopy(jpegBytes(), i, false));
    FaultInjectingFileSystem faults{systemFiles()};
    // The disk fills up once the copying has begun: new files and writes
    // fail, and the catalog on the same disk can store nothing more.
    std::once_flag full;
    // The triggers refuse inserts and updates on both tables. Being TEMP, they belong to the
    // connection that made them and leave the catalog file itself unchanged, while reads go on
    // working.
    const auto fillCatalog = [this] {
        catalog->db().write([](SQLiteDatabase& db) {
            for (const char* table : {"exportJob", "asset"})
                for (const char* change : {"INSERT", "UPDATE"})
                    db.execute(std::string("CREATE TEMP TRIGGER full") + table + change + " BEFORE " + change +
                               " ON main." + table + " BEGIN SELECT RAISE(FAIL, 'database or disk is full'); END");
        });
    };
    faults.beforeEachCall([&](FaultInjectingFileSystem::Call call, int) {
        using Call = FaultInjectingFileSystem::Call;
        if (call != Call::create && call != Call::write) return;
        // File calls can come from several download threads. The flag lets one of them make the
        // triggers while the rest wait, since creating a trigger twice would be an error.
        std::call_once(full, fillCatalog);
        throw FileSystemError("write", "copy", ENOSPC);
    });
    auto engine = makeEngine(faults);
    engine->start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool ended = false;
    // Polls against a deadline instead of waiting for idle, so a run that retries for ever fails
    // the test rather than hanging it.
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto phase = engine->status().phase;
        ended = phase == Phase::failed || phase == Phase::finished;
    }
    // Stops a run that is still going, so that the wait below can return and the assertion can
    // report it.
    if (!ended) engine->pause();
    engine->waitUntilIdle();
    ASSERT_TRUE(ended) << "the run was still going after 30 s";

    const auto status = engine->status();
    EXPECT_EQ(status.phase, Phase::failed);
    EXPECT_EQ(status.failure, FolderCopyEngine::diskFullText);
    // With the catalog refusing to store failures, an item could be tried and counted again and
    // again. The limit of 6 shows that each item counts once at most.
    EXPECT_LE(status.progress.failed, items);
    EXPECT_LE(status.progress.verified + status.progress.failed, status.progress.total);
    EXPECT_LE(status.recentErrors.size(), static_cast<size_t>(items));
    {
        std::lock_guard lock(reportsMutex);
        EXPECT_LT(reports.size(), 100u) << "reports stay few";
    }

    // Space freed: the next run copies everything.
    faults.beforeEachCall({});
    // Has to go through the same connection that made the triggers. The names are "full", the
    // table and the change joined, as in fullassetINSERT.
    catalog->db().write([](SQLiteDatabase& db) {
        for (const char* name : {"fullexportJobINSERT", "fullexportJobUPDATE", "fullassetINSERT", "fullassetUPDATE"})
            db.execute(std::string("DROP TRIGGER temp.") + name);
    });
    const auto cured = runOnce(*engine);
    EXPECT_EQ(cured.phase, Phase::finished) << cured.failure;
    EXPECT_EQ(cured.progress.verified, items) << (cured.recentErrors.empty() ? "" : cured.recentErrors[0]);
}

TEST_F(FolderCopyTest, AStrayFileWithTheSameBytesIsAdoptedInPlace) {
    addItem("S/L0/001", "S.JPG", jpegBytes());
    library.edit([](auto& s) {
        s.nextDataFailure = photos::PhotoLibraryError(photos::PhotoLibraryError::Code::notFound, "not yet");
    });
    auto engine = makeEngine();
    // This run is meant to fail: it leaves a record in the catalog but no stored file, and so sets
    // up the state of a crash.
    runOnce(*engine);
    const std::string path = catalog->reserveLegacyExportPath(stored("S/L0/001"), 0, LibraryLayout(root));
    writeBytes(root / path, jpegBytes()); // a crash after the download, before its record
    struct stat st {};
    ASSERT_EQ(::stat((root / path).c_str(), &st), 0);
    // The same inode afterwards shows that the engine kept this very file and did not put a new
    // download in its place.
    const ino_t inode = st.st_ino;
    engine->retryFailedNow();
    engine->waitUntilIdle();
    EXPECT_EQ(engine->status().phase, Phase::finished);
    ASSERT_EQ(::stat((root / path).c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, inode);
    EXPECT_FALSE(fs::exists(root / ".pelorin" / "quarantine"));
}

// On a disk that ignores case, IMG_5 and img_5 are one name, so sidecars named by the stem alone
// would overwrite each other. The keys are compared because the plain paths would differ by case
// even then.
TEST_F(FolderCopyTest, TwoItemsSharingAStemKeepTheirOwnSidecars) {
    addItem("H/L0/001", "IMG_5.JPG", jpegBytes());
    addItem("M/L0/001", "img_5.mov", movieBytes(), 2, photos::MediaType::video);
    auto engine = makeEngine();
    EXPECT_EQ(runOnce(*engine).phase, Phase::finished);
    const std::string still = *stored("H/L0/001").resources[0].relativePath;
    const std::string movie = *stored("M/L0/001").resources[0].relativePath;
    EXPECT_NE(Catalog::pathKey(LibraryLayout::sidecarPath(still, "json")),
              Catalog::pathKey(LibraryLayout::sidecarPath(movie, "json")));
    EXPECT_EQ(
        JSONDecoder::pelorin().decode<AssetRecord>(fileBytes(root / LibraryLayout::sidecarPath(still, "json"))).id,
        "H/L0/001");
    EXPECT_EQ(
        JSONDecoder::pelorin().decode<AssetRecord>(fileBytes(root / LibraryLayout::sidecarPath(movie, "json"))).id,
        "M/L0/001");
}

TEST_F(FolderCopyTest, ASidecarOfAnotherItemIsNeverReplaced) {
    addItem("O/L0/001", "O.JPG", jpegBytes());
    library.edit([](auto& s) {
        s.nextDataFailure = photos::PhotoLibraryError(photos::PhotoLibraryError::Code::notFound, "not yet");
    });
    auto engine = makeEngine();
    // The failed download leaves the item without a sidecar of its own, so the foreign one can be
    // put in its place before the retry.
    runOnce(*engine);
    const std::string path = catalog->reserveLegacyExportPath(stored("O/L0/001"), 0, LibraryLayout(root));
    const fs::path sidecar = root / LibraryLayout::sidecarPath(path, "json");
    fs::create_directories(sidecar.parent_path());
    writeBytes(sidecar, R"({"id": "someone else"})");
    engine->retryFailedNow();
    engine->waitUntilIdle();
    EXPECT_NE(engine->status().phase, Phase::finished);
    EXPECT_EQ(fileBytes(sidecar), R"({"id": "someone else"})");
    // The clash fails the item instead of letting it pass as verified without a sidecar of its
    // own.
    EXPECT_EQ(stateOf("O/L0/001"), "failed");
}

} // namespace
} // namespace pelorin::test
