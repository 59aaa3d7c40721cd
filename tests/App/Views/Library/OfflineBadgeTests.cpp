#include "App/Views/Library/PhotoGridCanvas.h"
#include "App/Views/Library/PhotoGridView.h"
#include "LibraryTestSupport.h"
#include "ViewTestSupport.h"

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

} // namespace
