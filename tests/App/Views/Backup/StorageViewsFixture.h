#pragma once
// A real storage engine for the run card's, drive-full card's and
// destination settings' widget tests: a hub on fake volumes, a generated
// library of 24 dated photos whose downloads take a moment (so a run can be
// paused in its middle), the destination "Photo Drive" on volume A, the scripted free space
// of each folder, and a controller over all of it; plus a folder picker that
// answers from a script.

#include "App/Controllers/NativeStorageController.h"

#include "ArchiveTestSupport.h"
#include "CatalogTestSupport.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Hub/StorageHub.h"
#include "PelorinCatalog/Sources/FixturePhotoSource.h"
#include "PelorinCore/Backup/BackupSelection.h"
#include "PelorinCore/Foundation/Calendar.h"
#include "Platform/Time/BootClock.h"
#include "Platform/Time/WallClock.h"
#include "Platform/Volumes/ScriptedVolumeInfo.h"
#include "Platform/Volumes/ScriptedVolumeSpace.h"
#include "QtTestSupport.h"
#include "ScriptedFolderPicker.h"
#include "TestSupport.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

#include <chrono>

namespace pelorin::test {

inline constexpr int64_t kTestTerabyte = int64_t(1) << 40;

class StorageViewsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        libraryFolder_ = new TempDir();
        library_ = new FixturePhotoSource(systemFiles(), systemIdentifiers(), libraryID, libraryFolder_->path(), 24,
                                          0, 0, std::chrono::milliseconds(15));
    }
    static void TearDownTestSuite() {
        delete library_;
        delete libraryFolder_;
    }

    FakeVolumes volumes;
    FolderBookmarks folders = volumes.folders();
    ArchiveRoot::Access access{systemFiles(), systemIdentifiers(), folders};
    std::filesystem::path hubFolder = volumes.mountPoint("A") / "home" / "Library Hub";
    std::filesystem::path drive = volumes.mountPoint("A") / "Photo Drive";
    std::filesystem::path macDisk = volumes.mountPoint("A") / "home";
    std::shared_ptr<ScriptedVolumeInfo> volumeInfo = std::make_shared<ScriptedVolumeInfo>();
    std::shared_ptr<ScriptedVolumeSpace> space = std::make_shared<ScriptedVolumeSpace>();
    std::unique_ptr<StorageHub> hub;
    TempDir settingsFolder;
    std::unique_ptr<SettingsStore> settings;
    ScriptedWallClock wallClock;
    SystemBootClock bootClock;
    UUID destination;
    ScriptedFolderPicker picker;

    void SetUp() override {
        std::filesystem::create_directories(hubFolder);
        Catalog(systemFiles(), hubFolder / "hub.sqlite").setMeta(StorageHub::sourceLibraryKey, libraryID.uuidString());
        volumeInfo->set(volumes.mountPoint("A"), VolumeFacts{.name = "Archive", .totalBytes = kTestTerabyte,
                                                             .availableBytes = kTestTerabyte / 2, .isInternal = false});
        hub = std::make_unique<StorageHub>(hubFolder, access, volumeInfo);
        std::filesystem::create_directories(drive);
        destination = hub->addDestination(drive, "Photo Drive").root.identity.destinationID;
        space->set(drive, ScriptedVolumeSpace::Volume::free(kTestTerabyte));
        space->set(macDisk, ScriptedVolumeSpace::Volume::free(kTestTerabyte));
        settings = std::make_unique<SettingsStore>(systemFiles(), systemIdentifiers(),
                                                   settingsFolder.path() / "settings.json");
    }

    /// A controller whose first refresh has arrived.
    std::unique_ptr<NativeStorageController> makeController() {
        NativeStorageController::Services services{access,    archiveResourceExporter(systemFiles(), systemIdentifiers()),
                                                   space,     volumeInfo,
                                                   wallClock, bootClock};
        auto controller = std::make_unique<NativeStorageController>(
            *hub, *library_, true, *settings, std::move(services), std::vector<WatchedVolume>{{"This Mac", macDisk}},
            std::nullopt, 0.01, 1200);
        QSignalSpy refreshed(controller.get(), &NativeStorageController::refreshed);
        EXPECT_TRUE(processUntil([&] { return refreshed.count() > 0; }));
        return controller;
    }

    /// Refreshes and waits for a result read after this call. One round is
    /// not enough: a refresh already running when it was asked answers first
    /// with what it read before.
    static void refreshed(NativeStorageController& controller) {
        for (int round = 0; round < 2; ++round) {
            QSignalSpy spy(&controller, &NativeStorageController::refreshed);
            controller.refresh();
            EXPECT_TRUE(processUntil([&] { return spy.count() > 0; }));
        }
    }

    /// A stored plan of the whole library in two slots onto `onto`.
    BackupPlan storePlan(const UUID& onto, const char* name = "Everything") {
        const auto slot = [](const char* key, const char* from, const char* through) {
            return BackupPlan::Slot(key, key,
                                    BackupSelection::days(at(from), at(through), Calendar::gregorianUTC(), false), 0);
        };
        const BackupPlan plan(name, hub->sourceLibraryID(), onto, BackupSelection::all(),
                              {slot("2021-2022", "2021-01-01T00:00:00Z", "2022-12-31T00:00:00Z"),
                               slot("2023-2024", "2023-01-01T00:00:00Z", "2024-12-31T00:00:00Z")},
                              false, 1'000, BackupOrder::oldestFirst, Date(5'000), systemIdentifiers());
        hub->catalog().saveBackupPlan(plan);
        return plan;
    }

    static FixturePhotoSource* library_;
    static TempDir* libraryFolder_;
};

inline FixturePhotoSource* StorageViewsTest::library_ = nullptr;
inline TempDir* StorageViewsTest::libraryFolder_ = nullptr;

} // namespace pelorin::test
