// Pictures of every library screen over a library of 200 generated items,
// light and dark, for a person to look at: the grid, the sections, the
// viewer with its inspector and the set-aside confirmation. Each screen is
// checked to show its items before it is grabbed.

#include "App/Views/Library/AssetDetailView.h"
#include "App/Views/Library/DuplicatesView.h"
#include "App/Views/Library/EventsView.h"
#include "App/Views/Library/LibraryView.h"
#include "App/Views/Library/PeopleView.h"
#include "App/Views/Library/PhotoGridModel.h"
#include "App/Views/Library/PhotoGridView.h"
#include "App/Views/Library/PlacesMap.h"
#include "App/Views/Library/PlacesView.h"
#include "App/Views/Library/SearchView.h"
#include "LibraryTestSupport.h"
#include "ScreenGrab.h"
#include "ViewTestSupport.h"

#include <QLineEdit>
#include <QMessageBox>

using namespace pelorin;
using namespace pelorin::test;

namespace {

// Runs parallel to `kPositions`: the same index names a city and gives its position. A city added
// here needs an entry there, and the `% 5` below must follow.
const char* const kCities[] = {"Lisbon", "Porto", "Madrid", "Paris", "Berlin"};
const GeoLocation kPositions[] = {{38.72, -9.14, std::nullopt},
                                  {41.15, -8.61, std::nullopt},
                                  {40.42, -3.70, std::nullopt},
                                  {48.86, 2.35, std::nullopt},
                                  {52.52, 13.40, std::nullopt}};

/// 200 items over several months, with places, people, keywords, an event,
/// and a few copies of each other.
std::vector<AssetRecord> library() {
    std::vector<AssetRecord> items = generatedItems(200);
    for (std::size_t i = 0; i < items.size(); ++i) {
        AssetRecord& item = items[i];
        // Each item is 1.7 days older than the one before, so the last, index 199, lies about 338
        // days behind the first. A higher index means an older item, which the event below relies
        // on.
        item.creationDate = Date(1'710'000'000 - 86'400.0 * 1.7 * static_cast<double>(i));
        item.isFavorite = i % 9 == 0;
        if (i % 7 == 0) {
            item.kind = MediaKind::video;
            // Gives the videos lengths from 5 to 54 seconds.
            item.duration = 5 + static_cast<double>(i % 50);
        }
        item.placeName = kCities[i % 5];
        item.location = kPositions[i % 5];
        // Every fourth item has one person, in turn Ada (0, 8, 16) and Grace (4, 12, 20), 25 items
        // each.
        if (i % 4 == 0) item.people = {i % 8 == 0 ? "Ada" : "Grace"};
        // The multiples of 3 from 0 to 198 are 67 items; the search below waits for exactly that
        // number.
        item.keywords = {i % 3 == 0 ? "mountain" : "beach"};
        ResourceFile original;
        original.role = ResourceRole::original;
        original.originalFilename = item.id + ".JPG";
        original.relativePath = "2024/" + original.originalFilename;
        original.byteSize = 3'000'000;
        // Items 10 to 15 are three pairs of byte copies.
        const std::size_t digestOf = i >= 10 && i < 16 ? i - (i % 2) : i;
        // Sixty letters and four digits make 64 characters, the length of a SHA-256 in hex.
        // Starting at 1000 keeps the number at four digits up to index 199.
        original.sha256 = std::string(60, 'a') + std::to_string(1000 + digestOf);
        item.resources.push_back(original);
    }
    return items;
}

TEST(LibraryScreenPictures, EveryScreenOverTwoHundredItems) {
    ViewApp views;
    auto model = views.folderCopyModel();
    auto log = std::make_shared<ReadLog>();
    auto services = recordedServices(*model, log);
    const std::vector<AssetRecord> items = library();
    store(*model->catalog(), items);
    // Starts at item 40 and ends at item 20 because the higher index is the older one. The event
    // spans 34 days and holds 21 items, both ends included.
    PhotoEvent trip{"e1", "Spring trip", items[40].creationDate.value(), items[20].creationDate.value(), {}, std::nullopt};
    for (int i = 20; i <= 40; ++i) trip.assetIDs.push_back(items[static_cast<std::size_t>(i)].id);
    model->catalog()->replaceEvents({trip});

    LibraryView grid(*services);
    grid.resize(1100, 760);
    grid.show();
    ASSERT_TRUE(processUntil([&] { return grid.findChild<PhotoGridView*>()->model().rowCount() == 200; }));
    grabScreens(grid, "library-200-grid");

    EventsView events(*services);
    PeopleView people(*services);
    PlacesView places(*services);
    for (QWidget* screen : std::initializer_list<QWidget*>{&events, &people, &places}) {
        screen->resize(1100, 760);
        screen->show();
    }
    // One wait serves all three screens. The numbers come from the data above: one event, Ada and
    // Grace, five cities.
    ASSERT_TRUE(processUntil([&] {
        return events.events().size() == 1 && people.people().size() == 2 && places.places().size() == 5;
    }));
    grabScreens(events, "library-200-events");
    grabScreens(people, "library-200-people");
    // The result is ignored on purpose, as a map without land is still worth a picture.
    processUntil([&] { return places.map().drawsLand(); }); // the installed outlines, where there are any
    grabScreens(places, "library-200-places");

    SearchView search(*services);
    // Shortens the pause after typing so the search starts almost at once.
    search.debounce().setInterval(10);
    search.resize(1100, 760);
    search.show();
    search.field().setText("mountain");
    ASSERT_TRUE(processUntil([&] { return search.results().size() == 67; }));
    grabScreens(search, "library-200-search");

    DuplicatesView duplicates(*services);
    duplicates.resize(1000, 760);
    duplicates.show();
    ASSERT_TRUE(processUntil([&] { return duplicates.groups().size() == 3; }));
    grabScreens(duplicates, "library-200-duplicates");
    duplicates.askSetAsideAll();
    ASSERT_NE(duplicates.confirmation(), nullptr);
    grabScreens(*duplicates.confirmation(), "library-200-duplicates-confirmation");
    // Dismissed without agreeing, as the picture was all that was wanted from it.
    duplicates.confirmation()->reject();

    // Index 3 is not one of the videos, and it has a place (Paris) and the keyword "mountain" for
    // the inspector to show.
    AssetDetailView viewer(*services, "item-00003");
    viewer.show();
    ASSERT_TRUE(processUntil([&] { return viewer.loaded(); }));
    grabScreens(viewer, "library-200-viewer");
}

} // namespace
