/*
 * Drives the photo grid, its month grouping, the item viewer opened from it and the library screen
 * as real widgets. The fixture puts a recording layer between these screens and the catalog, so a
 * test can count page reads, make one throw, supply its own thumbnails or hold the workers at a
 * gate, and then ask which thread did the work. Answers arrive asynchronously, so tests run the
 * event loop until a condition holds before they look at rows. The picture tests use thumbnails of
 * known solid colours and sample pixels of the grabbed viewport.
 */
#include "App/Views/Components/Fmt.h"
#include "App/Views/Library/AssetDetailView.h"
#include "App/Views/Library/LibraryView.h"
#include "App/Views/Library/MonthGroups.h"
#include "App/Views/Library/PhotoGridCanvas.h"
#include "App/Views/Library/PhotoGridModel.h"
#include "App/Views/Library/PhotoGridView.h"
#include "LibraryTestSupport.h"
#include "ScreenPalettes.h"
#include "TextContrast.h"
#include "ViewTestSupport.h"

#include <QImage>
#include <QLabel>
#include <QScrollBar>
#include <QSlider>
#include <QTest>

#include <random>

using namespace pelorin;
using namespace pelorin::test;

namespace {

// Member order matters: the model comes from the views, and the services keep a reference to the
// model and share the log. Being declared last, the services are destroyed first.
class PhotoGridTest : public ::testing::Test {
protected:
    ViewApp views;
    std::unique_ptr<AppModel> model = views.folderCopyModel();
    std::shared_ptr<ReadLog> log = std::make_shared<ReadLog>();
    std::unique_ptr<LibraryServices> services = recordedServices(*model, log);

    // Opens the gate before the members go. A test that stops at a failed assertion while the gate
    // is closed would otherwise leave worker calls waiting there.
    void TearDown() override { log->gate.release(); }

    // The source is either a catalog filter, read page by page, or a fixed list, shown without
    // page reads. The fixed window size settles the layout, and with it which cells are in view.
    std::unique_ptr<PhotoGridView> showGrid(PhotoGridView::Source source) {
        auto grid = std::make_unique<PhotoGridView>(*services, QStringLiteral("Library"), std::move(source));
        grid->resize(1000, 700);
        grid->show();
        return grid;
    }

    /// Scrolls to the bottom until the grid stops reading more.
    static void scrollToEnd(PhotoGridView& grid) {
        // Ten rounds exceed what the data here needs, since the largest catalog, 700 items, takes
        // three pages. A round first waits for the read under way, because its rows move the bar's
        // maximum, and then jumps to the new end.
        for (int round = 0; round < 10; ++round) {
            EXPECT_TRUE(processUntil([&] { return !grid.reading(); }));
            QScrollBar* bar = grid.canvas().verticalScrollBar();
            bar->setValue(bar->maximum());
            grid.canvas().viewport()->repaint();
        }
        // The last jump may itself have started a read, so its answer is awaited before the caller
        // counts rows.
        EXPECT_TRUE(processUntil([&] { return !grid.reading(); }));
    }
};

TEST_F(PhotoGridTest, ReadsPagesOfThreeHundredOneAtATimeUntilTheCatalogHasNoMore) {
    struct Case {
        int matching;
        int failingPage; ///< 0: none fails
        int expectedReads;
        int expectedShown;
    };
    const Case cases[] = {
        {0, 0, 1, 0},       // the empty state, after one read
        {300, 0, 1, 300},   // exactly one page: no empty extra read
        {301, 0, 2, 301},
        {600, 0, 2, 600},
        {650, 2, 2, 300},   // a failing next page keeps what is shown and ends paging
        {10, 1, 1, 0},      // a failing first page is the empty state
    };
    int stored = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.matching);
        // The catalog only grows from case to case; a case with fewer items than are stored relies
        // on its filter. A longer generated run starts with the same identifiers as a shorter one,
        // so storing it extends the catalog by the difference.
        if (c.matching > stored) {
            store(*model->catalog(), generatedItems(c.matching));
            stored = c.matching;
        }
        Catalog::Filter filter;
        // Items lie an hour apart, so the bound is the date of the oldest item wanted. For 10 it
        // is nine hours before the newest, which admits items 0 to 9; for 0 it is an hour after
        // the newest, so nothing matches.
        filter.from = Date(1'710'000'000 - 3600.0 * (c.matching - 1)); // the newest `matching` items
        // Page numbers restart at 1 for the case, which is what failingPage counts from; a
        // failingPage of 0 therefore matches no read.
        log->pages = 0;
        log->failPage = [c](int page) { return page == c.failingPage; };
        auto grid = showGrid(filter);
        // Both halves are needed: the count rises before the inner read has answered, and an idle
        // grid alone does not prove that a read took place.
        ASSERT_TRUE(processUntil([&] { return log->pages == 1 && !grid->reading(); }));
        EXPECT_EQ(grid->model().rowCount(), std::min(c.matching, c.failingPage == 1 ? 0 : 300));
        scrollToEnd(*grid);
        scrollToEnd(*grid); // at the end already: nothing more is read
        EXPECT_EQ(log->pages, c.expectedReads);
        EXPECT_EQ(grid->model().rowCount(), c.expectedShown);
        EXPECT_EQ(grid->subtitle(), PhotoGridView::countText(c.expectedShown));
        EXPECT_EQ(grid->showsEmptyState(), c.expectedShown == 0);
        EXPECT_FALSE(grid->nextCursor());
    }
}

TEST_F(PhotoGridTest, CountsAreSingularOnlyForOne) {
    // Both sides format the number the same way, so only the choice of word is tested, whatever
    // digit grouping 1234 gets.
    EXPECT_EQ(PhotoGridView::countText(0), Fmt::count(0) + " items");
    EXPECT_EQ(PhotoGridView::countText(1), Fmt::count(1) + " item");
    EXPECT_EQ(PhotoGridView::countText(1234), Fmt::count(1234) + " items");
}

TEST_F(PhotoGridTest, MonthSectionsFollowTheCatalogWithUndatedLast) {
    // The first two items keep their generated dates, 19:33 and 18:33 UTC on 1 April. These and
    // the March date lie far enough inside their months that the local time zone cannot move them
    // out, so April, March and undated give three groups anywhere.
    std::vector<AssetRecord> items = generatedItems(3, 1'712'000'000); // 1 April 2024, 19:33 UTC
    items[2].creationDate = Date(1'709'300'000);                       // 1 March 2024
    AssetRecord undated = generatedItems(1)[0];
    undated.id = "item-undated";
    undated.creationDate.reset();
    items.push_back(undated);
    store(*model->catalog(), items);

    auto grid = showGrid(Catalog::Filter{});
    ASSERT_TRUE(processUntil([&] { return grid->model().rowCount() == 4; }));
    const auto& groups = grid->model().groups().groups();
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups.back().title, "Undated");
    EXPECT_EQ(groups.back().rows, std::vector<int>{3});
    EXPECT_EQ(grid->canvas().pinnedTitle(), groups.front().title);
}

TEST(MonthGroups, GatherAFixedListsMonthsAtTheirFirstItem) {
    // The fixed zone and locale allow the titles to be compared with literal text.
    MonthGroups groups(*TimeZone::named("UTC"), "en_US");
    const auto item = [](const char* id, std::optional<double> date) {
        AssetSummary summary;
        summary.id = id;
        if (date) summary.creationDate = Date(*date);
        return summary;
    };
    std::vector<AssetSummary> list{item("a", 1'709'300'000), item("b", 1'712'000'000)};
    // The second argument is the row where the new items start. The next call passes the whole
    // list again with 2, so rows 0 and 1 are not grouped twice.
    groups.append(list, 0);
    // A later page continues a month shown earlier and starts the undated.
    list.push_back(item("c", 1'709'400'000));
    list.push_back(item("d", std::nullopt));
    groups.append(list, 2);
    ASSERT_EQ(groups.groups().size(), 3u);
    EXPECT_EQ(groups.groups()[0].title, "March 2024");
    EXPECT_EQ(groups.groups()[0].rows, (std::vector<int>{0, 2}));
    EXPECT_EQ(groups.groups()[1].title, "April 2024");
    EXPECT_EQ(groups.groups()[2].title, "Undated");
    // Row 2 is "c", dated 2 March. It joins the group that row 0 opened, as its second entry,
    // hence group 0 and index 1, although April was opened in between.
    EXPECT_EQ(groups.position(2).group, 0);
    EXPECT_EQ(groups.position(2).index, 1);
}

TEST_F(PhotoGridTest, AFixedListIsNeverReadFromTheCatalog) {
    std::vector<AssetSummary> list;
    for (const AssetRecord& record : generatedItems(40)) list.emplace_back(record);
    auto grid = showGrid(list);
    scrollToEnd(*grid);
    EXPECT_EQ(log->pages, 0);
    EXPECT_EQ(grid->model().rowCount(), 40);
}

TEST_F(PhotoGridTest, LeftAndRightInTheViewerMoveToThePreviousAndNextItemOfTheGrid) {
    const std::vector<AssetRecord> records = generatedItems(3);
    // The grid takes its rows from the list alone; the catalog gets the same items so that the
    // viewer can find their full records.
    store(*model->catalog(), records);
    std::vector<AssetSummary> list;
    for (const AssetRecord& record : records) list.emplace_back(record);
    auto grid = showGrid(list);
    ASSERT_TRUE(processUntil([&] { return grid->model().rowCount() == 3; }));

    PhotoGridCanvas& canvas = grid->canvas();
    QTest::mouseDClick(canvas.viewport(), Qt::LeftButton, {},
                       canvas.visualRect(grid->model().index(0)).center());
    ASSERT_TRUE(processUntil([&] { return grid->viewer() != nullptr; }));
    AssetDetailView* viewer = grid->viewer();
    viewer->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(viewer));
    ASSERT_TRUE(processUntil([&] { return viewer->loaded(); }));
    // The keys work wherever the focus is, also on a button of the viewer.
    viewer->doneButton().setFocus();

    // The identifier must change as soon as the key is handled, while the record arrives later
    // from a read. Comparing both catches a viewer that names one item and still shows another.
    const auto press = [&](Qt::Key key, const std::string& expected) {
        QTest::keyClick(viewer, key);
        EXPECT_EQ(viewer->assetID(), expected);
        EXPECT_TRUE(processUntil([&] { return viewer->loaded() && viewer->record(); }));
        ASSERT_TRUE(viewer->record());
        EXPECT_EQ(viewer->record()->id, expected) << "the viewer shows the item it names";
        EXPECT_EQ(grid->viewer(), viewer) << "the same window";
    };
    press(Qt::Key_Right, records[1].id);
    press(Qt::Key_Right, records[2].id);
    press(Qt::Key_Right, records[2].id); // the last stays
    press(Qt::Key_Left, records[1].id);
    press(Qt::Key_Left, records[0].id);
    press(Qt::Key_Left, records[0].id); // and so does the first
    viewer->close();
}

/// A solid colour per identifier, far from any grey.
QColor colourOf(const std::string& id) {
    // Full saturation at value 230 puts the strongest channel at about 230 and the weakest at 0, a
    // spread well above the 50 below which the cell check calls a pixel grey.
    return QColor::fromHsv(static_cast<int>(std::hash<std::string>{}(id) % 360), 255, 230);
}

/// A small JPEG thumbnail of one colour at `file`, or nothing when it cannot be written.
std::optional<std::filesystem::path> solidPicture(const std::filesystem::path& file, QColor colour) {
    QImage picture(64, 48, QImage::Format_RGB32);
    picture.fill(colour);
    if (!picture.save(QString::fromStdString(file.string()), "JPEG")) return std::nullopt;
    return file;
}

// The tolerance of 40 per channel absorbs the small colour shifts of JPEG compression.
bool near(QColor a, QColor b) {
    return std::abs(a.red() - b.red()) < 40 && std::abs(a.green() - b.green()) < 40 &&
           std::abs(a.blue() - b.blue()) < 40;
}

TEST_F(PhotoGridTest, FastScrollingNeverShowsAnotherItemsPicture) {
    // Thumbnails arrive late and out of order.
    const std::filesystem::path folder = views.app.home / "thumbs";
    std::filesystem::create_directories(folder);
    log->thumbnail = [folder](const std::string& id, ThumbnailSize) -> std::optional<std::filesystem::path> {
        thread_local std::mt19937 random(std::random_device{}());
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution(0, 12)(random)));
        return solidPicture(folder / (id + ".jpg"), colourOf(id));
    };
    std::vector<AssetSummary> list;
    for (const AssetRecord& record : generatedItems(3000)) list.emplace_back(record);
    auto grid = showGrid(list);
    PhotoGridCanvas& canvas = grid->canvas();
    // The fixed seed repeats the same sequence of random draws for the scroll positions from run
    // to run; the thumbnail delays still vary.
    std::mt19937 random(7);
    int checkedPictures = 0;
    const auto checkCells = [&](bool allLoaded) {
        const QImage shot = canvas.viewport()->grab().toImage();
        // Cell rectangles are in logical pixels and the grabbed image in device pixels, so sample
        // positions are multiplied by this ratio.
        const qreal scale = shot.devicePixelRatio();
        for (int row = 0; row < grid->model().rowCount(); ++row) {
            const QRect cell = canvas.visualRect(grid->model().index(row));
            if (!cell.intersects(canvas.viewport()->rect().adjusted(0, 80, 0, -10))) continue;
            const QPoint centre = cell.center();
            // A cell can reach into the checked area while its centre lies outside it, under the
            // pinned header or beyond the viewport, where the sample would not be its picture.
            if (centre.y() < 80 || centre.y() >= canvas.viewport()->height() - 10) continue;
            const QColor seen = shot.pixelColor(int(centre.x() * scale), int(centre.y() * scale));
            const bool grey = std::max({seen.red(), seen.green(), seen.blue()}) -
                                  std::min({seen.red(), seen.green(), seen.blue()}) < 50;
            const std::string& id = grid->model().item(row).id;
            // Once everything is loaded, grey is no longer excused: it falls through to the colour
            // comparison and fails, since a pixel of spread below 50 cannot be near both 230 and
            // 0.
            if (grey && !allLoaded) continue; // still the placeholder
            ASSERT_TRUE(near(seen, colourOf(id))) << id << " shows " << seen.name().toStdString();
            ++checkedPictures;
        }
    };
    for (int step = 0; step < 150; ++step) {
        QScrollBar* bar = canvas.verticalScrollBar();
        bar->setValue(std::uniform_int_distribution(0, bar->maximum())(random));
        // At most about 3 ms of events between jumps is less than many thumbnail delays, so
        // answers for earlier positions arrive when other items occupy the cells.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 3);
        checkCells(false);
        // A fatal assertion inside the lambda only leaves the lambda, so the test has to stop
        // itself here.
        if (HasFatalFailure()) return;
    }
    // Held still, every cell in view gets its own picture.
    ASSERT_TRUE(processUntil([&] {
        QCoreApplication::processEvents();
        for (const std::string& id : canvas.visibleIDs())
            if (!services->thumbnail(id, ThumbnailSize::small)) return false;
        return true;
    }));
    checkCells(true);
    // Skipped placeholders count for nothing, so this keeps the test from passing without having
    // compared a single picture.
    EXPECT_GT(checkedPictures, 0);
}

TEST_F(PhotoGridTest, ThePinnedMonthHeaderHidesTheCellsScrolledBeneathIt) {
    // Bright pictures, so anything of them under the header shows.
    const std::filesystem::path folder = views.app.home / "thumbs";
    std::filesystem::create_directories(folder);
    log->thumbnail = [folder](const std::string& id, ThumbnailSize) -> std::optional<std::filesystem::path> {
        return solidPicture(folder / (id + ".jpg"), QColor(255, 0, 0));
    };
    std::vector<AssetSummary> list;
    for (const AssetRecord& record : generatedItems(120)) list.emplace_back(record);
    auto grid = showGrid(list);
    PhotoGridCanvas& canvas = grid->canvas();
    ASSERT_TRUE(processUntil([&] { return grid->model().rowCount() == 120; }));
    ASSERT_TRUE(processUntil([&] {
        QCoreApplication::processEvents();
        for (const std::string& id : canvas.visibleIDs())
            if (!services->thumbnail(id, ThumbnailSize::small)) return false;
        // With no items in view the loop above would succeed at once, so an empty view counts as
        // not ready.
        return !canvas.visibleIDs().empty();
    }));

    // Scrolled by half a picture: the first pictures pass under the month's
    // header, which starts the first section, just above the first picture.
    const QRect first = canvas.visualRect(grid->model().index(0));
    // Unscrolled, the first picture starts right below the header, so its top gives the height of
    // the band to inspect.
    const int header = first.top();
    ASSERT_GT(header, 10);
    QScrollBar* bar = canvas.verticalScrollBar();
    // With a top of 40 and a height of 160, for example, the bar goes to 120 and the picture then
    // runs from -80 to about 80, behind the whole band.
    bar->setValue(first.top() + first.height() / 2);
    // Scrolling can bring new rows into view, so their thumbnails are awaited as well before the
    // grab.
    ASSERT_TRUE(processUntil([&] {
        QCoreApplication::processEvents();
        for (const std::string& id : canvas.visibleIDs())
            if (!services->thumbnail(id, ThumbnailSize::small)) return false;
        return true;
    }));
    const QRect under = canvas.visualRect(grid->model().index(0));
    ASSERT_LT(under.top(), 0);
    ASSERT_GT(under.bottom(), 0) << "a picture lies under the header";

    const QImage shot = canvas.viewport()->grab().toImage();
    const qreal scale = shot.devicePixelRatio();
    // The header band across the first picture's column. The band and its
    // title are grey; any red in it comes from a picture beneath.
    int shownThrough = 0;
    for (int x = under.left() + 2; x < under.right() - 2; x += 3)
        for (int y = 1; y < header - 1; y += 2) {
            const QColor seen = shot.pixelColor(int(x * scale), int(y * scale));
            // Grey has equal channels, and the margin of 2 allows for rounding. Pure red showing
            // through at only 2 percent would already lift red about 5 above green.
            if (seen.red() - seen.green() > 2) ++shownThrough;
        }
    EXPECT_EQ(shownThrough, 0) << "the pictures show through the month header";
}

TEST_F(PhotoGridTest, TheWindowNeverWaitsForTheCatalogOrThePictures) {
    store(*model->catalog(), generatedItems(700));
    const std::thread::id gui = std::this_thread::get_id();
    {
        // Every worker call held: the screen shows its empty state, paints,
        // changes its scope and goes away without waiting.
        log->gate.close();
        auto library = std::make_unique<LibraryView>(*services);
        library->resize(1000, 700);
        library->show();
        // A call is logged before it waits at the gate, so the count reaches 1 while that read is
        // still held and unanswered.
        ASSERT_TRUE(processUntil([&] { return log->calls() >= 1; }));
        EXPECT_TRUE(library->grid().showsEmptyState());
        EXPECT_FALSE(library->grab().isNull());
        library->setScope(LibraryView::Scope::favorites);
        library->setYear(2024);
        // The screen is destroyed while the gate is still closed. A destructor that waited for its
        // reads would hang here, because the release comes only afterwards.
        library.reset();
        log->gate.release();
    }
    auto library = std::make_unique<LibraryView>(*services);
    library->resize(1000, 700);
    library->show();
    ASSERT_TRUE(processUntil([&] { return library->grid().model().rowCount() == 300; }));
    scrollToEnd(library->grid());
    // Pages of 300, 300 and 100 make up the 700.
    EXPECT_EQ(library->grid().model().rowCount(), 700);
    ASSERT_TRUE(processUntil([&] { return log->thumbnails > 0; }));
    EXPECT_GT(log->calls(), 3);
    // The log covers the whole test, so this also speaks for the screen that was opened and
    // destroyed behind the closed gate.
    EXPECT_EQ(log->callsOn(gui), 0);
}

TEST_F(PhotoGridTest, TheCellSizeIsKeptInTheLaunchsSettingsStore) {
    EXPECT_EQ(services->cellMinimum(), 160);
    auto grid = showGrid(std::vector<AssetSummary>{});
    grid->cellSlider().setValue(250);
    EXPECT_EQ(model->settings().number("gridCellMinimum"), 250);
    EXPECT_EQ(grid->canvas().cellMinimum(), 250);
    grid->cellSlider().setValue(400); // the slider stops at 320
    EXPECT_EQ(model->settings().number("gridCellMinimum"), 320);
    // A later grid starts from the stored value.
    auto next = showGrid(std::vector<AssetSummary>{});
    EXPECT_EQ(next->cellSlider().value(), 320);
}

TEST_F(PhotoGridTest, TheSizeSlidersSymbolsStandOutAfterTheDesktopSwitchesBetweenLightAndDark) {
    // The palette belongs to the application and outlives this test, so it is saved here and put
    // back at the end. The checks in between are non-fatal, so a failed one does not skip the
    // restore.
    const QPalette before = QApplication::palette();
    QApplication::setPalette(lightPalette());
    auto grid = showGrid(std::vector<AssetSummary>{});
    drainEvents();
    // The small and large grid symbols at the slider's ends, as drawn: 3:1
    // is the least for a symbol that carries meaning.
    const auto faintEnds = [&] {
        // Lets the widgets handle the palette change before they are grabbed; otherwise the
        // picture could still show the previous look.
        drainEvents();
        const QImage shot = grid->grab().toImage();
        int ends = 0;
        std::vector<double> faint;
        // Only direct children of the slider's parent are considered, and labels without a pixmap
        // are passed over. The count of 2 below ensures that an empty result means both symbols
        // were measured.
        for (QLabel* symbol : grid->cellSlider().parentWidget()->findChildren<QLabel*>(Qt::FindDirectChildrenOnly)) {
            if (symbol->pixmap().isNull()) continue;
            ++ends;
            const double ratio = textContrast(*grid, shot, *symbol);
            if (ratio < 3.0) faint.push_back(ratio);
        }
        EXPECT_EQ(ends, 2);
        return faint;
    };
    EXPECT_EQ(faintEnds(), std::vector<double>{}) << "light, as opened";
    // Going to dark and back to light tests both directions: symbols that kept their first colours
    // could fail in the dark, and symbols stuck with the dark colours on the return.
    for (const auto& [look, palette] : {std::pair{"dark", darkPalette()}, std::pair{"light", lightPalette()}}) {
        SCOPED_TRACE(look);
        QApplication::setPalette(palette);
        EXPECT_EQ(faintEnds(), std::vector<double>{});
    }
    QApplication::setPalette(before);
}

} // namespace
