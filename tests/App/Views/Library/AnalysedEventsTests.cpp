// The Events screen after "Analyze now": the program's own analysis groups
// a scripted table of capture times and places into events, and the screen
// shows exactly those, newest first.

#include "App/Services/AppServices.h"
#include "App/Views/Library/EventsView.h"
#include "App/Views/Library/LibraryServices.h"
#include "App/Views/Library/LibraryTexts.h"
#include "EventTableSupport.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "ViewTestSupport.h"

#include <QWidget>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace pelorin;
using namespace pelorin::test;

namespace {

TEST(AnalysedEvents, ATableOfTimesAndPlacesGivesExactlyItsEventsOnTheEventsScreen) {
    ViewApp views;
    views.app.makeIntelligence = AppServices::system().makeIntelligence;
    auto model = views.folderCopyModel();

    // Paris, then Versailles (18 km on: the same outing); Lyon straight
    // after (a new event); two photos hours later (too few); a day later
    // three photos without a place.
    const std::vector<EventTableRow> table = {
        {"p1", 0, paris},          {"p2", 20, paris},         {"p3", 40, versailles},    {"l1", 60, lyon},
        {"l2", 70, std::nullopt},  {"l3", 80, lyon},          {"x1", 400, lyon},         {"x2", 410, lyon},
        {"d1", 1900, std::nullopt}, {"d2", 1910, std::nullopt}, {"d3", 1920, std::nullopt},
    };
    std::vector<AssetRecord> records;
    for (const EventTableRow& row : table) {
        AssetRecord record;
        record.id = row.id;
        record.kind = MediaKind::photo;
        record.creationDate = Date(1'720'000'000 + row.minutes * 60);
        if (row.where) record.location = GeoLocation{row.where->first, row.where->second, std::nullopt};
        records.push_back(record);
    }
    model->catalog()->upsert(records);

    // Nothing is copied yet, so nothing is looked at; the run still groups
    // the whole library.
    model->analyzeNow();
    ASSERT_TRUE(processUntil([&] { return !model->catalog()->events().empty() && !model->aiStatus().running; }));
    EXPECT_EQ(model->aiStatus().total, 0);
    EXPECT_EQ(model->aiStatus().lastError, std::nullopt);

    LibraryServices services(*model);
    EventsView screen(services);
    screen.resize(1000, 700);
    screen.show();
    ASSERT_TRUE(processUntil([&] { return !screen.events().empty(); }));
    std::vector<std::vector<std::string>> shown;
    for (const PhotoEvent& event : screen.events()) shown.push_back(event.assetIDs);
    EXPECT_EQ(shown, (std::vector<std::vector<std::string>>{{"d1", "d2", "d3"}, {"l1", "l2", "l3"}, {"p1", "p2", "p3"}}));
    EXPECT_EQ(screen.findChildren<QWidget*>("eventCard").size(), 3);
    EXPECT_EQ(screen.subtitle(), LibraryTexts::counted(3, "event", "events"));
    for (const PhotoEvent& event : screen.events())
        EXPECT_EQ(EventsView::cardSubtitle(event), LibraryTexts::counted(3, "photo", "photos"));
}

} // namespace
