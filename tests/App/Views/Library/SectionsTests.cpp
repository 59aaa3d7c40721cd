/*
 * Runs the library's sections (events, people, places, search and the main grid) against a catalog
 * filled with generated items. A test stores its items first, then opens a screen, lets the event
 * loop deliver the read, and compares lists, counts and labels. Choosing an entry must push a grid
 * that reads its own items in turn. The read log shared with the services counts catalog reads and
 * can hold them back at a gate, which makes the order of reads and closing screens testable.
 */
#include "App/Views/Library/EmptyStateView.h"
#include "App/Views/Library/EventsView.h"
#include "App/Views/Library/LibraryTexts.h"
#include "App/Views/Library/LibraryView.h"
#include "App/Views/Library/PeopleView.h"
#include "App/Views/Library/PhotoGridModel.h"
#include "App/Views/Library/PhotoGridView.h"
#include "App/Views/Library/PlacesView.h"
#include "App/Views/Library/SearchView.h"
#include "App/Views/Components/Fmt.h"
#include "LibraryTestSupport.h"
#include "ScreenGrab.h"
#include "ScreenPalettes.h"
#include "TextContrast.h"
#include "ViewTestSupport.h"

#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QToolButton>

using namespace pelorin;
using namespace pelorin::test;

namespace {

// Each member is built from those above it, so the declaration order matters: the services use the
// model and the log, and are destroyed before them.
class SectionsTest : public ::testing::Test {
protected:
    ViewApp views;
    std::unique_ptr<AppModel> model = views.folderCopyModel();
    std::shared_ptr<ReadLog> log = std::make_shared<ReadLog>();
    std::unique_ptr<LibraryServices> services = recordedServices(*model, log);

    // A failed ASSERT can leave a test while the gate is closed. Releasing it here, before the
    // members are destroyed, keeps the worker from staying blocked; a test that already released
    // it simply does so twice.
    void TearDown() override { log->gate.release(); }

    // Returns as soon as the screen is shown, without waiting for its read, so callers wait with
    // `answered` or `processUntil`. The size is set before showing, so the first layout is already
    // the final one.
    template <class Screen>
    std::unique_ptr<Screen> show() {
        auto screen = std::make_unique<Screen>(*services);
        screen->resize(1000, 700);
        screen->show();
        return screen;
    }
};

TEST_F(SectionsTest, EventsListNewestFirstAndOpenTheirItems) {
    std::vector<AssetRecord> items = generatedItems(4);
    store(*model->catalog(), items);
    // Item 3 is older than item 2, so it gives the start and item 2 the end.
    PhotoEvent trip{"e1", "Trip", items[3].creationDate.value(), items[2].creationDate.value(), {"item-00002", "item-00003"},
                    std::nullopt};
    PhotoEvent lone{"e2", std::nullopt, items[0].creationDate.value(), items[0].creationDate.value(), {"item-00000"},
                    std::nullopt};
    // The older event is passed first, so finding "e2" on top shows that the screen's order comes
    // from the dates and not from the order of storing.
    model->catalog()->replaceEvents({trip, lone});

    auto events = show<EventsView>();
    ASSERT_TRUE(answered(*events));
    ASSERT_EQ(events->events().size(), 2u);
    EXPECT_EQ(events->events()[0].id, "e2"); // the later start first
    EXPECT_EQ(events->subtitle(), LibraryTexts::counted(2, "event", "events"));
    // Without a title the card falls back to its date range. Start and end are both the date of
    // item 0, so the range is a single moment.
    EXPECT_EQ(EventsView::cardTitle(lone), Fmt::dateRange(Fmt::TimePoint(std::chrono::seconds(1'710'000'000)),
                                                      Fmt::TimePoint(std::chrono::seconds(1'710'000'000))));
    EXPECT_EQ(EventsView::cardSubtitle(lone), Fmt::count(1) + " photo");
    // Only the end is compared, which leaves the text before the dot, and its formatting, out of
    // this check.
    EXPECT_TRUE(EventsView::cardSubtitle(trip).endsWith(QStringLiteral(" \u00b7 ") + Fmt::count(2) + " photos"));
    EXPECT_EQ(events->findChildren<QWidget*>("eventCard").size(), 2);
    grabScreens(*events, "library-events");

    events->choose(trip);
    ASSERT_NE(events->pushedGrid(), nullptr);
    EXPECT_EQ(events->pushedGrid()->title(), "Trip");
    // The pushed grid exists at once, but its rows arrive with a later read.
    ASSERT_TRUE(processUntil([&] { return events->pushedGrid()->model().rowCount() == 2; }));
    events->goBack();
    EXPECT_EQ(events->pushedGrid(), nullptr);

    // New statistics read the list again.
    model->catalog()->replaceEvents({trip});
    model->setStats(LibraryStats{.photos = 4});
    // No events are processed in between, so `setStats` itself has to start the new read. The wait
    // below would otherwise accept the old answer.
    EXPECT_TRUE(events->reading());
    ASSERT_TRUE(answered(*events));
    EXPECT_EQ(events->subtitle(), LibraryTexts::counted(1, "event", "events"));
}

// Passing means that nothing touches the destroyed screen: its queued read outlives it, and
// whatever that read delivers must find no receiver.
TEST_F(SectionsTest, AScreenClosedBeforeItsReadStartsIsNeverCalledByIt) {
    // The one catalog worker is held by a first screen's read, so the
    // second screen's read waits in the queue while that screen closes.
    log->gate.close();
    auto first = show<PeopleView>();
    // One counted call shows that the first read has reached the worker and is held there. Opening
    // the second screen earlier could let its read go first.
    ASSERT_TRUE(processUntil([&] { return log->calls() >= 1; }));
    {
        // The inner block destroys the screen at its closing brace while the gate is still closed,
        // so its read cannot have finished.
        auto closed = show<PlacesView>();
        drainEvents(); // its read is queued
    }
    log->gate.release();
    // The second count shows that the closed screen's read did run. Draining events afterwards
    // gives a late answer its chance to arrive before the test ends.
    ASSERT_TRUE(processUntil([&] { return log->calls() >= 2; }));
    drainEvents();
    // Nothing was stored, so the surviving screen ends in its empty state, which also shows that
    // its own answer came through.
    EXPECT_TRUE(first->showsEmptyState());
}

// The catalog stays empty here. Zero takes the plural in the subtitles: "0 events", not "0 event".
TEST_F(SectionsTest, SectionsWithNothingToShowSayWhy) {
    auto events = show<EventsView>();
    auto people = show<PeopleView>();
    auto places = show<PlacesView>();
    ASSERT_TRUE(answered(*events));
    ASSERT_TRUE(answered(*people));
    ASSERT_TRUE(answered(*places));
    EXPECT_TRUE(events->showsEmptyState());
    EXPECT_EQ(events->subtitle(), Fmt::count(0) + " events");
    EXPECT_TRUE(people->showsEmptyState());
    EXPECT_EQ(people->subtitle(), Fmt::count(0) + " people");
    EXPECT_TRUE(places->showsEmptyState());
    EXPECT_EQ(places->subtitle(), Fmt::count(0) + " places");
    // The photo library is named as the folder it is on Linux.
    const QString description = people->findChild<QLabel*>("emptyStateDescription")->text();
    EXPECT_TRUE(description.contains("Pictures")) << description.toStdString();
    EXPECT_FALSE(description.contains("in Photos"));
}

TEST_F(SectionsTest, PeopleCardsStayReadableAfterTheDesktopSwitchesBetweenLightAndDark) {
    std::vector<AssetRecord> items = generatedItems(3);
    items[0].people = {"Ada"};
    items[1].people = {"Ada", "Grace"};
    store(*model->catalog(), items);
    // The palette belongs to the whole application, so it is saved here and put back at the end
    // for the tests that follow.
    const QPalette before = QApplication::palette();
    QApplication::setPalette(lightPalette());
    auto people = show<PeopleView>();
    ASSERT_TRUE(answered(*people));
    drainEvents();
    EXPECT_EQ(faintTexts(*people), std::vector<std::string>{}) << "light, as opened";

    // The same open screen goes dark and then light again, so colours fixed when the cards were
    // built would show up as faint text in one of the two looks.
    for (const auto& [look, palette] : {std::pair{"dark", darkPalette()}, std::pair{"light", lightPalette()}}) {
        SCOPED_TRACE(look);
        QApplication::setPalette(palette);
        // Lets the cards handle the palette change before they are painted into the image.
        drainEvents();
        std::vector<std::string> names;
        for (const LabelContrast& text : greyTextContrasts(*people, people->grab().toImage()))
            if (text.text == "Ada" || text.text == "Grace") names.push_back(text.text);
        // Guards the check below: an empty list of faint texts would also come from a picture in
        // which no names were found.
        EXPECT_EQ(names.size(), 2u) << "both names were read";
        EXPECT_EQ(faintTexts(*people), std::vector<std::string>{});
    }
    QApplication::setPalette(before);
}

TEST_F(SectionsTest, PeopleAndPlacesListTheirTagsAndOpenTheirItems) {
    std::vector<AssetRecord> items = generatedItems(3);
    // Ada is on two items and Grace on one, so opening Ada must give two rows. Only item 0 has a
    // place, which tests the singular "1 place" and "1 photo".
    items[0].people = {"Ada"};
    items[1].people = {"Ada", "Grace"};
    items[0].placeName = "Paris";
    items[0].location = GeoLocation{48.85, 2.29, std::nullopt};
    store(*model->catalog(), items);

    auto people = show<PeopleView>();
    auto places = show<PlacesView>();
    ASSERT_TRUE(answered(*people));
    ASSERT_TRUE(answered(*places));
    ASSERT_EQ(people->people().size(), 2u);
    EXPECT_EQ(people->people()[0].name, "Ada");
    EXPECT_EQ(people->subtitle(), Fmt::count(2) + " people");
    const auto counts = people->findChildren<QLabel*>("personCount");
    ASSERT_EQ(counts.size(), 2);
    EXPECT_EQ(places->subtitle(), Fmt::count(1) + " place");
    EXPECT_EQ(places->findChild<QLabel*>("placeCount")->text(), Fmt::count(1) + " photo");
    grabScreens(*people, "library-people");
    grabScreens(*places, "library-places");

    people->choose(people->people()[0]);
    // The pointer is tested first because the condition may run before a grid has been pushed.
    ASSERT_TRUE(processUntil([&] { return people->pushedGrid() && people->pushedGrid()->model().rowCount() == 2; }));
    places->choose(places->places()[0]);
    ASSERT_TRUE(processUntil([&] { return places->pushedGrid() && places->pushedGrid()->model().rowCount() == 1; }));
    EXPECT_EQ(places->pushedGrid()->title(), "Paris");
}

TEST_F(SectionsTest, SearchWaitsForTypingToPauseAndShowsWhatTheCatalogFinds) {
    // One item is titled "mountain" and the other 519 "beach day", so "beach" matches more than
    // the 500 results shown.
    std::vector<AssetRecord> items = generatedItems(520);
    for (AssetRecord& item : items) item.title = "beach day";
    items[0].title = "mountain";
    store(*model->catalog(), items);

    auto search = show<SearchView>();
    search->debounce().setInterval(150);
    EXPECT_EQ(search->shows(), SearchView::Shows::prompt);
    // The blank field's search has to be counted before typing begins; otherwise the total of 2
    // below would not prove that the two texts led to one search.
    ASSERT_TRUE(processUntil([&] { return search->searches() == 1; })); // the blank field's search
    // A word and one more letter within the pause: one search, for the longer text.
    search->field().setText("mounta");
    // Follows well within the 150 ms pause and so replaces "mounta". The spaces around the word
    // must not reach the title, which is checked below.
    search->field().setText("  mountain ");
    ASSERT_TRUE(processUntil([&] { return search->results().size() == 1; }));
    EXPECT_EQ(search->searches(), 2);
    ASSERT_EQ(search->shows(), SearchView::Shows::results);
    EXPECT_EQ(search->grid()->title(), "Results for \u201cmountain\u201d");

    struct Case {
        QString text;
        SearchView::Shows shows;
        std::size_t found;
    };
    // The word alone finds 500 items, so getting none for 33 of them comes from the length of the
    // query and not from a lack of matches.
    QString thirtyThree;
    for (int i = 0; i < 33; ++i) thirtyThree += QStringLiteral("beach ");
    const Case cases[] = {
        {"beach", SearchView::Shows::results, 500},     // the 500 newest of 519
        {"zebra", SearchView::Shows::noResults, 0},
        {thirtyThree, SearchView::Shows::noResults, 0}, // refused by the catalog
        {"?!", SearchView::Shows::noResults, 0},        // no word at all
        {" \n ", SearchView::Shows::prompt, 0},
    };
    search->debounce().setInterval(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const int before = search->searches();
        search->field().setText(c.text);
        // Waiting for a new search comes first because several neighbouring cases find 0 items.
        // Going from "zebra" to the next one, the result size alone would match the old answer at
        // once.
        ASSERT_TRUE(processUntil([&] { return search->searches() > before; }));
        ASSERT_TRUE(processUntil([&] { return search->results().size() == c.found; }));
        drainEvents();
        EXPECT_EQ(search->shows(), c.shows);
    }
    // The last case left the prompt showing, so the text is typed again to bring the no-results
    // view back.
    search->field().setText("zebra");
    ASSERT_TRUE(processUntil([&] { return search->shows() == SearchView::Shows::noResults; }));
    EXPECT_EQ(search->noResultsView().title(), "No Results for \u201czebra\u201d");
    grabScreens(*search, "library-search");
}

TEST_F(SectionsTest, TheLibraryScopeAndYearNarrowTheGridWithUTCYearBoundaries) {
    std::vector<AssetRecord> items = generatedItems(3);
    items[0].creationDate = Date(1'704'067'200);     // 2024-01-01 00:00:00 UTC
    // One second before the boundary, so the item falls in 2023 only if years are cut in UTC; in
    // local time east or west of it, one of the two items would change year.
    items[1].creationDate = Date(1'704'067'200 - 1); // the last second of 2023
    items[1].isFavorite = true;
    items[2].kind = MediaKind::video;
    items[2].duration = 75;
    // An item without a date belongs to no year, which is why two year counts are expected for
    // three items.
    items[2].creationDate.reset();
    store(*model->catalog(), items);
    model->refresh();
    // The years must be known before the screen is asked for one: a year not in the list, such as
    // 1999 below, shows the whole library.
    ASSERT_TRUE(processUntil([&] { return model->yearCounts().size() == 2; }));

    auto library = show<LibraryView>();
    struct Case {
        LibraryView::Scope scope;
        std::optional<std::int64_t> year;
        QString title;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {LibraryView::Scope::all, std::nullopt, "Library", {"item-00000", "item-00001", "item-00002"}},
        {LibraryView::Scope::all, 2024, "2024", {"item-00000"}},
        {LibraryView::Scope::all, 2023, "2023", {"item-00001"}},
        {LibraryView::Scope::favorites, 2023, "2023", {"item-00001"}},
        {LibraryView::Scope::favorites, 2024, "2024", {}},
        {LibraryView::Scope::videos, std::nullopt, "Library", {"item-00002"}},
        {LibraryView::Scope::all, 1999, "Library", {"item-00000", "item-00001", "item-00002"}}, // not in the list
    };
    // One screen goes through the cases in turn, so each starts from the scope and year of the one
    // before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title.toStdString());
        library->setScope(c.scope);
        library->setYear(c.year);
        EXPECT_EQ(library->grid().title(), c.title);
        ASSERT_TRUE(processUntil([&] {
            // Two neighbouring cases both expect just "item-00001". Skipping the comparison while
            // a read is running keeps the old rows from passing for the new ones.
            if (library->grid().reading()) return false;
            std::vector<std::string> shown;
            for (const AssetSummary& item : library->grid().model().items()) shown.push_back(item.id);
            return shown == c.ids;
        }));
        // The menu names the year only when it took effect. For 1999 the title stays "Library", so
        // "All years" is expected although a year was set.
        EXPECT_EQ(library->yearMenu().text(), c.year && c.title != "Library" ? c.title : QString("All years"));
    }
    // Raw values are matched with their case: "Videos" is a scope and "videos" is none.
    EXPECT_EQ(LibraryView::scopeFromRawValue("Videos"), LibraryView::Scope::videos);
    EXPECT_EQ(LibraryView::scopeFromRawValue("videos"), std::nullopt);
    library->setYear(std::nullopt);
    library->setScope(LibraryView::Scope::all);
    grabScreens(*library, "library-grid");
}

} // namespace
