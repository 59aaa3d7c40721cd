/*
 * Sets up two scripted drives, a hub, a photo library and a cleanup engine that work on one shared
 * catalog and one file access, so a test can take items through backup, deletion and restore. A
 * test usually constructs the world, calls backUpEverything(), takes a preview with check() and
 * hands it to run(). Further steps go through engine(), and expectNothingHeld() comes last, once
 * no writer is open. The backup and the cleanup each have a clock of their own, so one can be
 * moved without the other.
 */
#pragma once
// A generated library backed up by the real runner to two destinations on
// scripted devices, a hub that knows both, the library as the cleanup sees it
// (in memory) and a cleanup engine over all of it.

#include "ArchiveTestSupport.h"
#include "FakeCleanupTarget.h"
#include "PelorinCatalog/Archives/ArchiveWriter.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Cleanup/ICloudCleanupEngine.h"
#include "PelorinCatalog/Execution/BackupRunner.h"
#include "PelorinCatalog/Execution/ChunkResourceCoordinator.h"
#include "PelorinCatalog/Hub/StorageHub.h"
#include "PelorinCatalog/Sources/FixturePhotoSource.h"
#include "PelorinCore/Backup/ScriptedBackupClock.h"
#include "PelorinCore/Foundation/Calendar.h"
#include "Platform/Time/WallClock.h"
#include "Platform/Volumes/ScriptedVolumeSpace.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace pelorin::test {

class CleanupWorld {
public:
    /// `items` dated photos; both drives on one device when `oneDevice`.
    explicit CleanupWorld(int64_t items = 6, bool oneDevice = false)
        : library(systemFiles(), systemIdentifiers(), hub.sourceLibraryID(), libraryFolder.path(), items, 0, 0) {
        std::filesystem::create_directories(driveA);
        std::filesystem::create_directories(driveB);
        destA = hub.addDestination(driveA, "Drive A").root.identity.destinationID;
        destB = hub.addDestination(driveB, "Drive B").root.identity.destinationID;
        // 1 << 40 bytes is 1 TiB free on each drive, so space is not what stops a test unless it
        // sets another value. The last argument names the device: with oneDevice both drives
        // report disk-a, and two copies then sit on one device.
        space->set(driveA, ScriptedVolumeSpace::Volume::free(int64_t(1) << 40), "disk-a");
        space->set(driveB, ScriptedVolumeSpace::Volume::free(int64_t(1) << 40), oneDevice ? "disk-a" : "disk-b");
        // A plain pointer; library is declared before target and so outlives it.
        target.filesFrom = &library;
    }

    /// Backs the whole library up to both drives and shows it to the cleanup.
    void backUpEverything() {
        backUp(destA);
        backUp(destB);
        target.add(library.allRecords());
    }

    // Runs a real backup: the plan is saved first because the runner is started by plan id, and
    // the outcome is read back from the catalog once the runner is idle. ASSERT leaves this
    // function alone, so a failed backup is recorded as a failure while the calling test goes on.
    void backUp(const UUID& destination) {
        // UTC keeps the slot's day bounds the same whatever time zone the test runs in.
        const auto all = BackupSelection::days(at("2021-01-01T00:00:00Z"), at("2024-12-31T00:00:00Z"),
                                               Calendar::gregorianUTC(), false);
        // Named as the New Backup sheet names a plan of everything.
        const std::string name = "Everything \u2192 " + std::string(destination == destA ? "Drive A" : "Drive B");
        const BackupPlan plan(name, hub.sourceLibraryID(), destination, BackupSelection::all(),
                              {BackupPlan::Slot("all", "All", all, 0)}, false, 1'000, BackupOrder::oldestFirst,
                              Date(5'000), systemIdentifiers());
        hub.catalog().saveBackupPlan(plan);
        BackupRunner runner(hub, library, std::nullopt, space, backupTime.clock(), backupWallClock, access,
                            archiveResourceExporter(systemFiles(), systemIdentifiers()),
                            [](const BackupProgress&) {});
        ASSERT_TRUE(runner.start(plan.id()));
        runner.waitUntilIdle();
        const auto stored = hub.catalog().backupPlan(plan.id());
        ASSERT_EQ(stored->state, BackupPlan::State::complete) << stored->lastError.value_or("");
    }

    // Made on first use and then kept. After dropEngine() the next call builds a new one over the
    // same hub and drives, so what it knows of earlier work has to come from what was stored.
    ICloudCleanupEngine& engine() {
        if (!engine_) engine_ = std::make_unique<ICloudCleanupEngine>(hub, target, space, clock, access);
        return *engine_;
    }
    void dropEngine() { engine_.reset(); }

    CleanupPreview check(CleanupPolicy policy = CleanupPolicy::recommended()) {
        return engine().preview(BackupSelection::all(), policy).get();
    }
    // The id and phrase are taken from the preview being confirmed, so a confirmation matches that
    // preview and no other.
    static CleanupConfirmation confirmationOf(const CleanupPreview& p) {
        return {p.id, p.confirmationPhrase(), true, true, true};
    }
    CleanupRun run(const CleanupPreview& p, std::vector<CleanupProgress>* progress = nullptr) {
        // get() waits for the run to end, so the caller's progress vector outlives the callback
        // that fills it.
        return engine()
            .execute(p, confirmationOf(p), [progress](const CleanupProgress& v) { if (progress) progress->push_back(v); })
            .get();
    }

    // Any id other than destA is taken for drive B, an unknown one too.
    std::filesystem::path drive(const UUID& id) const { return id == destA ? driveA : driveB; }
    /// The names of the ledger files of a run on a drive.
    std::set<std::string> ledgerFiles(const UUID& destination, const UUID& runID) const {
        std::set<std::string> names;
        const auto folder = drive(destination) / "ledger/icloud-deletions" / runID.uuidString();
        // A run that wrote nothing to the drive gives an empty set instead of an error from the
        // directory iterator.
        if (!std::filesystem::exists(folder)) return names;
        for (const auto& e : std::filesystem::directory_iterator(folder)) names.insert(e.path().filename().string());
        return names;
    }
    /// The stored file of the first resource of `assetID` on a drive.
    std::filesystem::path storedFile(const UUID& destination, const std::string& assetID) {
        // at(0) throws when the drive holds no copy of the asset, so call this after a backup.
        const auto rows = hub.catalog().replicas(assetID, hub.sourceLibraryID(), destination, 10);
        return drive(destination) / *rows.at(0).resource.relativePath;
    }
    // Changes the byte at offset 100 and keeps the size. XOR with 0x5a alters any value, 0x00 to
    // 0x5a for instance, and a second call puts the old byte back. The file must be longer than
    // 100 bytes, and the seekp is needed because a stream has to be repositioned between reading
    // and writing.
    static void flipByte(const std::filesystem::path& file) {
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(100);
        const char c = static_cast<char>(f.get());
        f.seekp(100);
        f.put(static_cast<char>(c ^ 0x5a));
    }
    /// Nothing left behind: every drive takes an exclusive lease and no
    /// restore folder remains in staging.
    void expectNothingHeld() {
        // Each writer is a temporary, so its lease is released again before the next drive is
        // tried.
        for (const auto& d : hub.destinations())
            EXPECT_NO_THROW(ArchiveWriter(d.root, false, access)) << d.name;
        for (const auto& e : std::filesystem::directory_iterator(hub.stagingDirectory()))
            EXPECT_FALSE(e.path().filename().string().starts_with("pelorin-restore-")) << e.path();
    }

    // The order of these members matters. Each is built from those above it: folders from volumes,
    // access from folders, hub from home and access, library from hub and libraryFolder. They are
    // destroyed in reverse, so engine_, declared last, goes before the hub and target it works on.
    FakeVolumes volumes;
    FolderBookmarks folders = volumes.folders();
    ArchiveRoot::Access access{systemFiles(), systemIdentifiers(), folders};
    TempDir home;
    StorageHub hub{home.path() / "Library Hub", access};
    TempDir libraryFolder;
    FixturePhotoSource library;
    std::filesystem::path driveA = volumes.mountPoint("A") / "Drive A";
    std::filesystem::path driveB = volumes.mountPoint("B") / "Drive B";
    UUID destA, destB;
    std::shared_ptr<ScriptedVolumeSpace> space = std::make_shared<ScriptedVolumeSpace>();
    ScriptedBackupClock backupTime{Date(10'000)};
    ScriptedWallClock backupWallClock;
    // 1,800,000,000 seconds after the epoch is 15 January 2027, 08:00 UTC, later than the last day
    // the backup slot covers.
    ScriptedWallClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000))};
    FakeCleanupTarget target;

private:
    std::unique_ptr<ICloudCleanupEngine> engine_;
};

} // namespace pelorin::test
