#pragma once
// Models for screen tests in either storage mode, on temporary folders with
// the fake services of the model tests, and a folder picker whose answers
// the test scripts.

#include "App/Controllers/NativeStorageController.h"
#include "App/Views/Setup/FolderOpener.h"
#include "App/Views/Setup/SetupServices.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Hub/StorageHub.h"
#include "Model/AppModelTestSupport.h"
#include "ScriptedFolderPicker.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

namespace pelorin::test {

/// Records the folders it was asked to show; with `fails`, it is a desktop
/// that has nothing to show them with.
class RecordingFolderOpener final : public FolderOpener {
public:
    std::vector<std::filesystem::path> opened;
    bool fails = false;
    bool openFolder(const std::filesystem::path& folder) override {
        opened.push_back(folder);
        return !fails;
    }
};

/// True when `screen` is the named view: the screen itself, or its
/// placeholder, which carries the view's name.
inline bool isView(const QWidget* screen, const char* name) {
    if (!screen) return false;
    return screen->objectName() == QLatin1String(name) ||
           QLatin1String(screen->metaObject()->className()) == QLatin1String("pelorin::") + QLatin1String(name);
}

/// Adds one item with one original of `size` bytes to `library`: a photo,
/// or a video, dated `creationDate` (seconds since 1970) or undated.
inline void addLibraryItem(photos::FakePhotoLibrary& library, const std::string& name, std::optional<double> creationDate,
                           photos::MediaType type = photos::MediaType::image, size_t size = 1'000) {
    photos::PhotoAsset item;
    item.localIdentifier = name + "/L0/001";
    item.mediaType = type;
    item.creationDate = creationDate;
    photos::FakePhotoLibrary::Resource original;
    original.resource.type = type == photos::MediaType::video ? 2 : 1;
    original.resource.originalFilename = name + (type == photos::MediaType::video ? ".MOV" : ".JPG");
    original.bytes = std::string(size, 'p');
    original.resource.fileSize = static_cast<int64_t>(size);
    library.addItem(item, {original});
}

/// One program's worth of environment (TestApp) with models in either mode.
struct ViewApp {
    TestApp app;
    ScriptedFolderPicker picker;
    RecordingFolderOpener opener;
    /// The setup screens' services: the scripted picker and recording
    /// opener, and a probe that finds every database readable.
    SetupServices services{.folderPicker = picker,
                           .folderOpener = opener,
                           .photoLibraryFolder = app.home / "Pictures",
                           .probeDatabase = [](const std::filesystem::path&) {}};

    /// Native storage mode: a launch on a hub with one registered drive,
    /// photo access granted and the first refresh arrived, so onboarded.
    std::unique_ptr<AppModel> nativeModel() {
        {
            const ArchiveRoot::Access access{systemFiles(), systemIdentifiers(), app.folders};
            StorageHub hub(app.appFolder / "Library Hub", access, app.volumeInfo);
            if (hub.destinations().empty()) hub.addDestination(app.drive, "Photo Drive");
        }
        auto model = app.launch();
        EXPECT_NE(model->storage(), nullptr);
        model->setPhotosAuthorized(true);
        EXPECT_TRUE(processUntil([&] { return model->storage()->statuses().size() == 1; }));
        EXPECT_TRUE(model->isOnboarded());
        return model;
    }

    /// Folder-copy mode: the hub cannot be opened (a file stands in its
    /// place), a folder library is open and photo access granted.
    std::unique_ptr<AppModel> folderCopyModel() {
        std::filesystem::create_directories(app.appFolder);
        std::ofstream(app.appFolder / "Library Hub") << "not a folder";
        auto model = app.launch();
        EXPECT_EQ(model->storage(), nullptr);
        model->openLibrary(app.home / "Photo Copy");
        model->setPhotosAuthorized(true);
        drainEvents();
        EXPECT_TRUE(model->isOnboarded());
        return model;
    }
};

} // namespace pelorin::test
