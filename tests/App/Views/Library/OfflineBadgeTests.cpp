#include "App/Views/Backup/Shared/StatusBadge.h"
#include "App/Views/Library/AssetDetailView.h"
#include "App/Views/Library/ItemInspector.h"
#include "App/Views/Library/PhotoGridCanvas.h"
#include "App/Views/Library/PhotoGridView.h"
#include "LibraryTestSupport.h"
#include "PelorinCore/Backup/BackupPlan.h"
#include "PelorinCore/Backup/BackupSelection.h"
#include "PelorinCore/Foundation/Calendar.h"
#include "ViewTestSupport.h"

#include <QLabel>

using namespace pelorin;
using namespace pelorin::test;

namespace {

/// Native storage with two drives, "Photo Drive" on volume A and "Travel
/// SSD" on volume B, each holding the only copies of half the items.
class OfflineBadgeTest : public ::testing::Test {
protected:
    ViewApp views;
    std::filesystem::path travel = views.app.volumes.mountPoint("B") / "Travel SSD";
    std::unique_ptr<AppModel> model;
    std::shared_ptr<ReadLog> log = std::make_shared<ReadLog>();
    std::unique_ptr<LibraryServices> services;
    std::map<std::string, UUID> drives;

    void SetUp() override {
        std::filesystem::create_directories(travel);
        {
            const ArchiveRoot::Access access{systemFiles(), systemIdentifiers(), views.app.folders};
            StorageHub hub(views.app.appFolder / "Library Hub", access, views.app.volumeInfo);
            drives["Photo Drive"] = hub.addDestination(views.app.drive, "Photo Drive").root.identity.destinationID;
            drives["Travel SSD"] = hub.addDestination(travel, "Travel SSD").root.identity.destinationID;
        }
        model = views.app.launch();
        ASSERT_NE(model->storage(), nullptr);
        model->setPhotosAuthorized(true);
        ASSERT_TRUE(processUntil([&] { return model->storage()->statuses().size() == 2; }));
        // Items named after the drive that holds them.
        log->offline = [this](const std::string& id, const std::set<UUID>& online) {
            const UUID& holder = drives.at(id.rfind("photo", 0) == 0 ? "Photo Drive" : "Travel SSD");
            return online.count(holder) == 0;
        };
        services = recordedServices(*model, log);
    }

    void connected(bool photoDrive, bool travelSSD) {
        if (photoDrive) views.app.volumes.mount("A", "A"); else views.app.volumes.unmount("A");
        if (travelSSD) views.app.volumes.mount("B", "B"); else views.app.volumes.unmount("B");
        std::set<UUID> wanted;
        if (photoDrive) wanted.insert(drives.at("Photo Drive"));
        if (travelSSD) wanted.insert(drives.at("Travel SSD"));
        ASSERT_TRUE(processUntil([&] {
            model->storage()->refresh();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            return services->onlineDestinationIDs() == wanted;
        }));
    }

    /// The items whose cells carry the offline badge, once every cell in
    /// view knows its state.
    std::set<std::string> badged(PhotoGridView& grid) {
        std::set<std::string> marked;
        EXPECT_TRUE(processUntil([&] {
            grid.canvas().viewport()->repaint();
            marked.clear();
            for (const std::string& id : grid.canvas().visibleIDs()) {
                const std::optional<bool> offline = grid.canvas().offline(id);
                if (!offline) return false;
                if (*offline) marked.insert(id);
            }
            return true;
        }));
        return marked;
    }
};

TEST_F(OfflineBadgeTest, BadgesFollowWhichDrivesAreConnectedNotHowMany) {
    std::vector<AssetSummary> items;
    for (const char* id : {"photo-1", "photo-2", "travel-1", "travel-2"}) {
        AssetSummary item;
        item.id = id;
        item.creationDate = Date(1'700'000'000);
        items.push_back(item);
    }
    PhotoGridView grid(*services, "Library", items);
    grid.resize(1000, 700);
    grid.show();
    EXPECT_EQ(badged(grid), std::set<std::string>{});

    connected(true, false);
    EXPECT_EQ(badged(grid), (std::set<std::string>{"travel-1", "travel-2"}));
    // The other drive instead: as many connected as before, the badges move.
    connected(false, true);
    EXPECT_EQ(badged(grid), (std::set<std::string>{"photo-1", "photo-2"}));
    connected(true, true);
    EXPECT_EQ(badged(grid), std::set<std::string>{});
    EXPECT_EQ(log->callsOn(std::this_thread::get_id()), 0);
}

/// The same two drives with real copies: the library's 2023 photos backed
/// up to "Photo Drive" and its 2024 photos to "Travel SSD", each by a plan
/// the storage controller runs, and nothing standing in for the catalog's
/// answer to which copies a connected drive holds.
class OfflineEndToEndTest : public OfflineBadgeTest {
protected:
    void SetUp() override {
        for (int i = 1; i <= 2; ++i) {
            addLibraryItem(views.app.photos, "photo-" + std::to_string(i), 1'680'000'000.0 + 3600 * i);
            addLibraryItem(views.app.photos, "travel-" + std::to_string(i), 1'710'000'000.0 + 3600 * i);
        }
        constexpr std::int64_t terabyte = std::int64_t(1) << 40;
        views.app.space->set(travel, ScriptedVolumeSpace::Volume::free(terabyte));
        views.app.volumeInfo->set(views.app.volumes.mountPoint("B"),
                                  VolumeFacts{.name = "Travel", .totalBytes = terabyte,
                                              .availableBytes = terabyte / 2, .isInternal = false});
        OfflineBadgeTest::SetUp();
        log->offline = nullptr;
        backUp("2023", "2023-01-01T00:00:00Z", "2023-12-31T00:00:00Z", "Photo Drive");
        backUp("2024", "2024-01-01T00:00:00Z", "2024-12-31T00:00:00Z", "Travel SSD");
    }

    void backUp(const char* year, const char* from, const char* through, const std::string& drive) {
        NativeStorageController& storage = *model->storage();
        // Named as the New Backup sheet names a plan: its dates, then the drive.
        const BackupPlan plan(std::string(year) + " \u2192 " + drive, storage.hub().sourceLibraryID(), drives.at(drive),
                              BackupSelection::all(),
                              {BackupPlan::Slot(year, year,
                                                BackupSelection::days(at(from), at(through), Calendar::gregorianUTC(),
                                                                      false),
                                                0)},
                              false, 1'000, BackupOrder::oldestFirst, Date(5'000), systemIdentifiers());
        storage.hub().catalog().saveBackupPlan(plan);
        // The runner lets go of the previous run a moment after the window
        // hears that it ended.
        ASSERT_TRUE(processUntil([&] { return !storage.runner().isRunning(); }));
        storage.start(plan.id());
        const auto state = [&]() -> std::optional<BackupPlan::State> {
            for (const BackupPlan& known : storage.plans())
                if (known.id() == plan.id()) return known.state;
            return std::nullopt;
        };
        ASSERT_TRUE(processUntil([&] { return state() == BackupPlan::State::complete && !storage.isRunning(); }))
            << year << ": " << (state() ? static_cast<int>(*state()) : -1) << " "
            << storage.lastError().value_or("").toStdString();
    }

    /// The viewer of `id` once it has read what it shows.
    std::unique_ptr<AssetDetailView> viewer(const std::string& id) {
        auto view = std::make_unique<AssetDetailView>(*services, id);
        view->show();
        EXPECT_TRUE(processUntil([&] { return view->loaded(); }));
        return view;
    }
    /// The viewer of `id` names `drive` as disconnected, in its banner and as
    /// "Offline" in its inspector; none: no banner and nothing offline.
    void expectViewerNames(const std::string& id, const std::optional<std::string>& drive) {
        SCOPED_TRACE(id);
        auto view = viewer(id);
        EXPECT_EQ(view->findChild<QLabel*>("offlineBanner")->isVisible(), drive.has_value());
        EXPECT_EQ(offlineInInspector(*view), drive ? std::set<std::string>{*drive} : std::set<std::string>{});
        if (!drive) {
            EXPECT_FALSE(view->unavailable().has_value());
            return;
        }
        ASSERT_TRUE(view->unavailable().has_value());
        EXPECT_TRUE(view->unavailable()->startsWith(QString::fromStdString("Full-size original is on " + *drive +
                                                                           ", which is disconnected.")))
            << view->unavailable()->toStdString();
    }
    /// The drive names the inspector shows as offline.
    static std::set<std::string> offlineInInspector(const AssetDetailView& view) {
        std::set<std::string> names;
        for (const QWidget* block : view.inspector().findChildren<QWidget*>("storedOn")) {
            const auto* pill = block->findChild<StatusPill*>();
            if (!pill || pill->online()) continue;
            EXPECT_EQ(pill->text(), "Offline");
            for (const QLabel* label : block->findChildren<QLabel*>())
                if (label->text() == "Photo Drive" || label->text() == "Travel SSD")
                    names.insert(label->text().toStdString());
        }
        return names;
    }
};

TEST_F(OfflineEndToEndTest, TheItemsOfADisconnectedDriveAreMarkedAndTheViewerNamesIt) {
    PhotoGridView grid(*services, "Library", Catalog::Filter{});
    grid.resize(1000, 700);
    grid.show();
    ASSERT_TRUE(answered(grid));
    ASSERT_EQ(grid.model().rowCount(), 4);
    const std::string photo = "photo-1/L0/001";
    const std::string travel = "travel-1/L0/001";
    const std::set<std::string> photos{photo, "photo-2/L0/001"};
    const std::set<std::string> travels{travel, "travel-2/L0/001"};
    EXPECT_EQ(badged(grid), std::set<std::string>{});

    connected(true, false);
    EXPECT_EQ(badged(grid), travels);
    expectViewerNames(travel, "Travel SSD");
    expectViewerNames(photo, std::nullopt); // the connected drive's item opens as usual

    // The other drive instead: as many connected as before, the marks move.
    connected(false, true);
    EXPECT_EQ(badged(grid), photos);
    expectViewerNames(photo, "Photo Drive");

    // Both connected: nothing is marked.
    connected(true, true);
    EXPECT_EQ(badged(grid), std::set<std::string>{});
    expectViewerNames(travel, std::nullopt);
    EXPECT_EQ(log->callsOn(std::this_thread::get_id()), 0);
}

TEST_F(OfflineEndToEndTest, TheViewerNamesARenamedDriveByItsNewName) {
    connected(true, true);
    model->storage()->hub().renameDestination(drives.at("Photo Drive"), "Family Archive");
    model->storage()->refresh();
    ASSERT_TRUE(processUntil([&] {
        for (const DestinationStatus& status : model->storage()->statuses())
            if (status.location.name == "Family Archive") return true;
        return false;
    }));

    auto view = viewer("photo-1/L0/001");
    ASSERT_TRUE(processUntil([&] { return !view->inspector().findChildren<QWidget*>("storedOn").isEmpty(); }));
    QStringList naming;
    for (const QWidget* block : view->inspector().findChildren<QWidget*>("storedOn"))
        for (const QLabel* label : block->findChildren<QLabel*>())
            if (label->text().contains("Photo Drive") || label->text().contains("Family Archive"))
                naming << label->text();
    EXPECT_FALSE(naming.filter("Photo Drive").size()) << naming.join(" | ").toStdString();
    EXPECT_GE(naming.filter("Family Archive").size(), 2) << "the drive and its backup: " << naming.join(" | ").toStdString();
}

} // namespace
