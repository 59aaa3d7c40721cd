#pragma once
// Everything the central state reaches the system through, handed in by
// whoever makes it (the program's entry point through AppLaunch, or a test
// with a temporary app folder and a throw-away settings store). Nothing is
// reached through a global.
//
// Holds references and shared pointers: the objects behind the references
// must outlive every AppModel made from the environment.

#include "App/Services/AppServices.h"
#include "PelorinCore/Backup/InternalDiskGuard.h"
#include "PelorinCore/Records/ResourceFile.h"
#include "Platform/Files/FileSystem.h"
#include "Platform/Files/FolderBookmarks.h"
#include "Platform/Foundation/IdentifierSource.h"
#include "Platform/Photos/PhotoLibrary.h"
#include "Platform/Settings/SettingsStore.h"
#include "Platform/Time/BootClock.h"
#include "Platform/Time/WallClock.h"
#include "Platform/Volumes/VolumeInfoSource.h"
#include "Platform/Volumes/VolumeSpaceProvider.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace pelorin {

class BatchConfirmation;

struct AppEnvironment {
    FileSystem& files;
    /// The one settings store of the whole program: the user's, or a
    /// throw-away one for test and preview launches.
    SettingsStore& settings;
    const WallClock& wallClock;
    const BootClock& bootClock;
    IdentifierSource& identifiers;
    /// The app folder (absolute), held by this process's InstanceLock.
    std::filesystem::path appFolder;
    /// Resolves the bookmarks of destination folders.
    const FolderBookmarks& folders;
    /// The user's photo library.
    photos::PhotoLibrary& photoLibrary;
    /// Free space and volume identity (the system's, or scripted in tests).
    std::shared_ptr<const VolumeSpaceProvider> spaceProvider;
    /// Volume names and facts (the system's, or scripted in tests).
    std::shared_ptr<const VolumeInfoSource> volumeInfo;
    /// The services of later subsystems.
    AppServices services;
    /// The process's arguments as given to start-up (program name first).
    std::vector<std::string> launchArguments;
    /// This computer's disks the storage controller watches; none means the
    /// controller's own set (the root, the hub folder, the photo library).
    std::optional<std::vector<WatchedVolume>> watchedVolumes;
    /// The folder of `photoLibrary`, as the screens name it (absolute).
    std::filesystem::path photoLibraryFolder;
    /// Where `photoLibrary` asks before each batch of a deletion moves; none
    /// when it asks nobody (test libraries).
    std::shared_ptr<BatchConfirmation> batchConfirmation;
    /// Where the file of an item's resource lies in `photoLibraryFolder`,
    /// relative to it; none when the library holds no such file on this
    /// computer. Any thread. None given: never asked.
    std::function<std::optional<std::string>(const std::string& assetID, const ResourceFile& resource)>
        photoLibraryFile;
    /// Brings `photoLibrary` up to date with its folder (an incremental
    /// rescan, milliseconds when nothing changed); any thread, honouring the
    /// stop token. None for a library that is always current.
    std::function<void(std::stop_token)> refreshPhotoLibrary;
    /// The port the phone server binds in native storage mode; 0 binds an
    /// ephemeral one (tests).
    int phoneServerPort = ServerHost::kPort;
};

} // namespace pelorin
