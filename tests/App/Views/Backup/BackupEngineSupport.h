#pragma once
// A real storage engine for the Backup screens' tests: a hub on fake volumes
// with the destination "Photo Drive" on volume A, the scripted free space of
// the drive and of this computer's disk, and storage controllers over it
// whose first refresh has arrived. BackupEngine adds a generated library of
// 24 dated photos of its own.

#include "App/Controllers/NativeStorageController.h"
#include "ArchiveTestSupport.h"
#include "CatalogTestSupport.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Hub/StorageHub.h"
#include "PelorinCatalog/Sources/FixturePhotoSource.h"
#include "Platform/Time/BootClock.h"
#include "Platform/Time/WallClock.h"
#include "Platform/Volumes/ScriptedVolumeInfo.h"
#include "Platform/Volumes/ScriptedVolumeSpace.h"
#include "QtTestSupport.h"
#include "TestSupport.h"

#include <QApplication>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <memory>

namespace pelorin::test {

class StorageEngine {
public:
    static constexpr int64_t kTerabyte = int64_t(1) << 40;

    /// The drive has a terabyte free, this computer's disk `macDiskFree`.
    explicit StorageEngine(int64_t macDiskFree) {
        std::filesystem::create_directories(hubFolder);
        Catalog(systemFiles(), hubFolder / "hub.sqlite").setMeta(StorageHub::sourceLibraryKey, libraryID.uuidString());
        volumeInfo->set(volumes.mountPoint("A"), VolumeFacts{.name = "Archive", .totalBytes = kTerabyte,
                                                             .availableBytes = kTerabyte / 2, .isInternal = false});
        hub = std::make_unique<StorageHub>(hubFolder, access, volumeInfo);
        std::filesystem::create_directories(drive);
        destination = hub->addDestination(drive, "Photo Drive").root.identity.destinationID;
        space->set(drive, ScriptedVolumeSpace::Volume::free(kTerabyte));
        space->set(macDisk, ScriptedVolumeSpace::Volume::free(macDiskFree));
        settings = std::make_unique<SettingsStore>(systemFiles(), systemIdentifiers(),
                                                   settingsFolder.path() / "settings.json");
    }

    /// A controller over `library` whose first refresh has arrived.
    std::unique_ptr<NativeStorageController> makeController(NativeBackupSource& library) {
        NativeStorageController::Services services{access,    archiveResourceExporter(systemFiles(), systemIdentifiers()),
                                                   space,     volumeInfo,
                                                   wallClock, bootClock};
        auto controller = std::make_unique<NativeStorageController>(
            *hub, library, true, *settings, std::move(services), std::vector<WatchedVolume>{{"This Mac", macDisk}},
            std::nullopt, 0.01, 1200);
        QSignalSpy refreshed(controller.get(), &NativeStorageController::refreshed);
        EXPECT_TRUE(processUntil([&] { return refreshed.count() > 0; }));
        return controller;
    }

    /// Refreshes and waits for a result read after this call. One round is
    /// not enough: a refresh already running when it was asked answers first
    /// with what it read before.
    static void refresh(NativeStorageController& controller) {
        for (int round = 0; round < 2; ++round) {
            QSignalSpy refreshed(&controller, &NativeStorageController::refreshed);
            controller.refresh();
            EXPECT_TRUE(processUntil([&] { return refreshed.count() > 0; }));
        }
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
};

/// The engine with a library of its own whose photos download at once.
class BackupEngine : public StorageEngine {
public:
    BackupEngine()
        : StorageEngine(80'000'000'000),
          library_(systemFiles(), systemIdentifiers(), libraryID, libraryFolder_.path(), 24, 0, 0) {}

    using StorageEngine::makeController;
    /// A controller over the engine's own library.
    std::unique_ptr<NativeStorageController> makeController() { return makeController(library_); }
    NativeBackupSource& library() { return library_; }

private:
    TempDir libraryFolder_;
    FixturePhotoSource library_;
};

} // namespace pelorin::test
