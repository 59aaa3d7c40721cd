#pragma once
// The program's start-up, in the order it must happen: the launch arguments
// decide the settings store (a fresh throw-away one for test and preview
// launches), the app folder is taken by this process's single-instance lock,
// the system's services are made, the user's photo library opened, and the
// one AppModel built and started over them.
//
// Test and preview launches also work in an app folder of their own, a fresh
// "Pelorin Photos" folder beside their throw-away settings file: a smoke test
// then never takes the user's instance lock, never opens the user's hub and
// never sweeps the staging files of a backup the user's running copy is
// making. A preview promises to save nothing, and opening a photo library
// writes its index into the library's folder, so a preview's library is an
// empty folder inside that app folder, never the user's Pictures.
//
// The photo library is a folder the user keeps adding to while the program
// runs (in the tray, with its hourly backup), so the launch brings it up to
// date with the folder every minute, on a worker of its own; readers see the
// previous state until a rescan is done. The first scan, which reads every
// file of a new library, runs there too, so the window never waits for it;
// the library's readers wait for that one instead.
//
// Ownership: a launch owns everything it made and keeps it alive for its own
// life; destroy it last. Confined to the Qt main thread, which must exist
// (a QCoreApplication) before the launch is made.

#include "App/Controllers/BackgroundQueue.h"
#include "App/Controllers/QueuedReceiver.h"
#include "App/Model/AppModel.h"
#include "App/Services/AppServices.h"
#include "App/Services/InstanceLock.h"
#include "Platform/Foundation/BaseError.h"
#include "Platform/Foundation/UserFolders.h"

#include <QTimer>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin {

class FolderPhotoLibrary;
class MediaFactsReader;
class VolumeSpaceProvider;

namespace LaunchArguments {
inline constexpr std::string_view photosSmokeTest = "--photos-smoke-test";
inline constexpr std::string_view metadataSetupPreview = "--metadata-setup-preview";
inline constexpr std::string_view aiStudioPreview = "--ai-studio-preview";

/// True when one whole element of `arguments` (the program's name, first,
/// excluded) equals `argument`: a prefix or a "--name=value" form does not
/// count.
bool contains(const std::vector<std::string>& arguments, std::string_view argument);
/// One of the three test and preview arguments is present.
bool selectsThrowAwaySettings(const std::vector<std::string>& arguments);
/// One of the two screen previews is asked for.
bool selectsPreview(const std::vector<std::string>& arguments);
} // namespace LaunchArguments

/// A test or preview launch could not make its private settings; it never
/// falls back to the user's own.
class PrivateSettingsError : public BaseError {
public:
    static constexpr const char* kSentence = "Could not isolate private test preferences";
    PrivateSettingsError() : BaseError(kSentence) {}
};

class AppLaunch {
public:
    struct Options {
        /// The process's arguments, program name first.
        std::vector<std::string> arguments;
        /// XDG_DATA_HOME, XDG_CONFIG_HOME, HOME and TMPDIR are read from it.
        EnvironmentLookup environment;
        AppServices services = AppServices::placeholders();
        /// Reads the photo library's files; none means the real reader.
        std::shared_ptr<const MediaFactsReader> photoFactsReader;
        /// Free space of this computer's disk and of the drives; none means
        /// the system's own figures.
        std::shared_ptr<const VolumeSpaceProvider> spaceProvider;
    };

    /// Starts the program and queues the photo library's first scan. Throws PrivateSettingsError, AnotherInstanceError
    /// (another copy holds the app folder), HomeFolderError, and the file
    /// layer's or photo library's error when the settings, the app folder or
    /// the photo library cannot be opened; nothing is left running then.
    explicit AppLaunch(Options options);
    ~AppLaunch();
    AppLaunch(const AppLaunch&) = delete;
    AppLaunch& operator=(const AppLaunch&) = delete;

    AppModel& model() const { return *model_; }
    /// A test or preview launch (throw-away settings, own app folder).
    bool isTestLaunch() const { return isTestLaunch_; }
    const std::filesystem::path& appFolder() const { return lock_->appFolder(); }
    SettingsStore& settings() const { return *settings_; }
    /// The root folder of the photo library the launch opened.
    const std::filesystem::path& photoLibraryFolder() const;

    /// How often the photo library is rescanned while the program runs. An
    /// unchanged library of 100,000 items costs well under a second of one
    /// core per rescan (only sizes, times and inodes are read).
    static constexpr int kLibraryRescanMilliseconds = 60'000;
    /// Queues a rescan of the photo library on its worker, unless one is
    /// already waiting there; the rescan timer's slot. Its failure is
    /// dropped: the library keeps its previous state and the next tick tries
    /// again.
    void rescanPhotoLibrary();
    const QTimer* libraryRescanTimer() const { return rescanTimer_.get(); }

private:
    struct System;
    bool isTestLaunch_ = false;
    std::unique_ptr<System> system_;
    std::unique_ptr<SettingsStore> settings_;
    std::optional<InstanceLock> lock_;
    std::unique_ptr<FolderPhotoLibrary> photoLibrary_;
    std::atomic<bool> rescanQueued_{false}; ///< a rescan waits on the worker, not yet started
    /// Rescans only; destroyed (stopping a running rescan and so releasing
    /// the first scan's readers) before the model and what it uses.
    std::unique_ptr<BackgroundQueue> rescanWorker_;
    std::unique_ptr<QTimer> rescanTimer_;
    /// Carries a finished rescan to the model on the main thread; detached
    /// before the model goes.
    std::shared_ptr<QueuedReceiver> rescanDone_;
    std::unique_ptr<AppModel> model_; // last: destroyed first
};

} // namespace pelorin
