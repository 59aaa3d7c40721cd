/*
 * Opens the viewer for a single item on real files and checks what it ends up showing. The fixture
 * tests write pictures or movies beneath the library root, store matching records in the catalog,
 * then open a view by item id and wait until it has loaded. Reads go through services tied to a
 * shared log, which hands out the thumbnails and knows which thread each read ran on. Files,
 * records and thumbnail choices must be in place before a view is opened, since opening starts the
 * load. The last two tests call the text and file address helpers directly, without a window.
 */
#include "App/Views/Library/AssetDetailView.h"
#include "App/Views/Library/FileRevealer.h"
#include "App/Views/Library/ItemInspector.h"
#include "App/Views/Library/LibraryTexts.h"
#include "App/Views/Components/Fmt.h"
#include "App/Views/Library/VideoPane.h"
#include "LibraryTestSupport.h"
#include "PelorinMedia/Generated/GeneratedVideo.h"
#include "ViewTestSupport.h"
#include "VisibleTexts.h"

#include <QImage>
#include <QMediaPlayer>
#include <QToolButton>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

using namespace pelorin;
using namespace pelorin::test;

namespace {

// Stands in for the file manager: it notes the request and drops the callback without calling it,
// so no test using it depends on the desktop.
class RecordingRevealer final : public FileRevealer {
public:
    // In call order and with repeats kept, so comparing the whole list also catches a second,
    // unwanted request.
    std::vector<std::filesystem::path> revealed;
    void reveal(const std::filesystem::path& file, std::function<void()>) override { revealed.push_back(file); }
};

/// A 64×48 movie of our own, one second long unless said.
void writeMovie(const std::filesystem::path& file, double seconds = 1.0) {
    // The year folders beneath the library root need not exist yet.
    std::filesystem::create_directories(file.parent_path());
    GeneratedVideo::write(systemFiles(), systemIdentifiers(), 7, file, 64, 48, seconds, 10);
}

// Fills the picture with one colour so that a test can tell from a single pixel which file it came
// from. JPEG is lossy, so tests compare that pixel with thresholds and not with the exact colour.
// False means the file could not be written.
bool saveJpeg(const std::filesystem::path& file, int width, int height, QColor colour) {
    std::filesystem::create_directories(file.parent_path());
    QImage picture(width, height, QImage::Format_RGB32);
    picture.fill(colour);
    return picture.save(QString::fromStdString(file.string()), "JPEG");
}

// Member order matters here: the model is built from `views`, the services from the model and the
// log, and the paths from the model and `views`. Members are destroyed in the reverse order, so
// the services go before the model they refer to.
class AssetDetailTest : public ::testing::Test {
protected:
    ViewApp views;
    std::unique_ptr<AppModel> model = views.folderCopyModel();
    std::shared_ptr<ReadLog> log = std::make_shared<ReadLog>();
    std::unique_ptr<LibraryServices> services = recordedServices(*model, log);
    std::filesystem::path root = model->layout()->root();
    std::filesystem::path thumbnails = views.app.home / "thumbnails";
    // Ids that have a thumbnail. The log's callback looks here at the time of each request, so a
    // test fills it before opening the view.
    std::set<std::string> withThumbnail;

    AssetDetailTest() {
        // Makes the thumbnail on demand: a green 160 by 120 picture for a listed id, nothing for
        // others. Green keeps it apart from the blue originals. The callback holds `this`, so it
        // must not be called once the fixture is gone.
        log->thumbnail = [this](const std::string& id, ThumbnailSize) -> std::optional<std::filesystem::path> {
            if (!withThumbnail.count(id)) return std::nullopt;
            const std::filesystem::path file = thumbnails / (id + ".jpg");
            // A thumbnail that cannot be written counts as none, so the view is never handed a
            // path without a picture.
            if (!saveJpeg(file, 160, 120, Qt::green)) return std::nullopt;
            return file;
        };
    }
    // Runs before the members are destroyed, so the gate is already open when the services and the
    // model go away.
    void TearDown() override { log->gate.release(); }

    // Runs the event loop until the view reports that it has loaded. The check is an EXPECT
    // because ASSERT needs a function returning void; after a timeout the caller still gets the
    // view, just not a loaded one.
    std::unique_ptr<AssetDetailView> open(const std::string& id) {
        auto view = std::make_unique<AssetDetailView>(*services, id);
        view->show();
        EXPECT_TRUE(processUntil([&] { return view->loaded(); }));
        return view;
    }
};

// Builds every item first and stores them in one go, then opens each in turn. One table row fixes
// both the input (file and thumbnail) and the outcome (state, full picture, banner).
TEST_F(AssetDetailTest, EndsInOneOfItsStatesWhateverTheFileAndThumbnail) {
    enum class File { picture, corrupt, linkOutside, notStored, movie };
    struct Case {
        const char* id;
        File file;
        bool thumbnail;
        AssetDetailView::Shows shows;
        bool full;
        bool banner;
    };
    using Shows = AssetDetailView::Shows;
    // The columns are id, file, thumbnail present, expected state, full picture shown, offline
    // banner shown.
    const Case cases[] = {
        {"reachable", File::picture, true, Shows::picture, true, false},
        {"reachable-bare", File::picture, false, Shows::picture, true, false},
        {"corrupt", File::corrupt, true, Shows::picture, false, false},
        // Neither the file nor a thumbnail: the placeholder, never an endless spinner.
        {"corrupt-bare", File::corrupt, false, Shows::placeholderSymbol, false, false},
        // A link is not followed, even to a good picture.
        {"linked", File::linkOutside, false, Shows::placeholderSymbol, false, false},
        {"not-stored", File::notStored, true, Shows::picture, false, true},
        {"not-stored-bare", File::notStored, false, Shows::driveSymbol, false, true},
        // A reachable video gets the player, whatever its thumbnail.
        {"movie", File::movie, true, Shows::video, false, false},
    };
    // The link's target is a good picture, so the placeholder expected for "linked" comes from the
    // link itself and not from an unreadable image.
    ASSERT_TRUE(saveJpeg(views.app.home / "outside.jpg", 300, 200, Qt::red));
    std::vector<AssetRecord> items;
    for (const Case& c : cases) {
        // All items start from a generated record, so each needs an id of its own to stay apart in
        // the catalog.
        AssetRecord item = generatedItems(1)[0];
        item.id = c.id;
        ResourceFile original;
        original.role = ResourceRole::original;
        original.originalFilename = std::string(c.id) + ".jpg";
        const std::string relative = std::string("2024/") + c.id + ".jpg";
        // Only an item without a path counts as not backed up and gets the banner. The corrupt and
        // linked items do have a path, so they are expected to show none.
        if (c.file != File::notStored) original.relativePath = relative;
        item.resources.push_back(original);
        items.push_back(item);
        if (c.thumbnail) withThumbnail.insert(c.id);
        std::filesystem::create_directories(root / "2024");
        if (c.file == File::picture) {
            // Far larger than the 160 by 120 thumbnail and blue instead of green, so neither size
            // nor colour can be mistaken for it.
            ASSERT_TRUE(saveJpeg(root / relative, 3000, 2000, Qt::blue));
        }
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // any view reads it.
        if (c.file == File::corrupt) std::ofstream(root / relative) << "not a picture";
        if (c.file == File::linkOutside) std::filesystem::create_symlink(views.app.home / "outside.jpg", root / relative);
        if (c.file == File::movie) {
            // The record was copied into the list above, so the change has to be made to that
            // copy. The movie keeps its .jpg name; the kind is what marks it as a video.
            items.back().kind = MediaKind::video;
            writeMovie(root / relative);
        }
    }
    store(*model->catalog(), items);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        auto view = open(c.id);
        ASSERT_TRUE(view->record());
        EXPECT_EQ(view->shows(), c.shows);
        EXPECT_EQ(view->showsFullPicture(), c.full);
        if (c.full) {
            // Decoded no larger than the screen.
            EXPECT_LE(std::max(view->image().width(), view->image().height()), view->screenPixels());
            // Strong blue shows that the original has replaced the green thumbnail.
            EXPECT_EQ(view->image().pixelColor(10, 10).blue() > 200, true);
        }
        // Checked for every row, so a banner that appears for a merely damaged file fails as well.
        EXPECT_EQ(view->unavailable().has_value(), c.banner);
        if (c.banner) {
            EXPECT_EQ(*view->unavailable(), "No backed-up copy is available yet.");
        }
        EXPECT_EQ(view->findChild<QLabel*>("offlineBanner")->isVisible(), c.banner);
        EXPECT_EQ(view->video() != nullptr, c.shows == Shows::video);
    }

    // An id the catalog does not hold must still finish loading, with a state of its own and an
    // empty title.
    auto missing = open("no-such-item");
    EXPECT_EQ(missing->shows(), AssetDetailView::Shows::notFound);
    EXPECT_EQ(missing->title(), "");
    // The test runs on the interface thread, so zero calls here means that no logged read could
    // have blocked the window.
    EXPECT_EQ(log->callsOn(std::this_thread::get_id()), 0);
}

TEST_F(AssetDetailTest, AVideoIsOpenedBeneathTheRootWaitsForPlayAndPlaysWhenPressed) {
    AssetRecord item = generatedItems(1)[0];
    item.id = "clip";
    item.kind = MediaKind::video;
    ResourceFile original;
    original.role = ResourceRole::original;
    original.originalFilename = "clip.mov";
    original.relativePath = "2023/clip.mov";
    item.resources.push_back(original);
    writeMovie(root / "2023/clip.mov", 5.0); // still playing when first looked at
    store(*model->catalog(), {item});

    std::vector<QMediaPlayer::PlaybackState> states; // outlives the player
    auto view = open("clip");
    ASSERT_NE(view->video(), nullptr);
    QMediaPlayer& player = view->video()->player();
    // Connected only after loading, so a start before this point would not be in `states`; the
    // position check below covers that case.
    QObject::connect(&player, &QMediaPlayer::playbackStateChanged,
                     [&](QMediaPlayer::PlaybackState state) { states.push_back(state); });
    // Opened beneath the library root, by the descriptor's name.
    EXPECT_TRUE(player.source().toLocalFile().startsWith("/proc/self/fd/")) << player.source().toString().toStdString();
    // Opened and ready, it still waits for the button.
    ASSERT_TRUE(processUntil([&] { return player.duration() > 0; })) << player.errorString().toStdString();
    // Gives a player that starts by itself time to do so; checked at once, a late start would go
    // unnoticed.
    QTest::qWait(200);
    EXPECT_TRUE(states.empty());
    EXPECT_EQ(player.position(), 0);
    EXPECT_EQ(view->video()->playButton().toolTip(), "Play");

    view->video()->playButton().click();
    // A moving position proves that playback really runs, which a changed state alone would not.
    ASSERT_TRUE(processUntil([&] { return player.position() > 0; })) << player.errorString().toStdString();
    EXPECT_EQ(player.error(), QMediaPlayer::NoError);
    ASSERT_FALSE(states.empty());
    // The first change is checked, not the latest, because the clip may already have moved on to
    // another state.
    EXPECT_EQ(states.front(), QMediaPlayer::PlayingState);
    // The expected text follows the player's present state, so the check holds even if the clip
    // has ended by now.
    EXPECT_EQ(view->video()->playButton().toolTip(), player.playbackState() == QMediaPlayer::PlayingState ? "Pause" : "Play");
    // Closing the viewer stops the picture.
    view->doneButton().click();
    // Paused and stopped both pass; only playing on behind a closed viewer fails.
    EXPECT_NE(player.playbackState(), QMediaPlayer::PlayingState);
    EXPECT_EQ(log->callsOn(std::this_thread::get_id()), 0);
}

TEST_F(AssetDetailTest, AVideoWaitingForPlayShowsItsPosterFrameAndAPlayButtonThatStandsOut) {
    // Brightness in whole numbers from 0 to 255, with weights that add up to 1000. Pure green
    // gives 587 * 255 / 1000 = 149, white gives 255.
    const auto luminance = [](QRgb pixel) { return (299 * qRed(pixel) + 587 * qGreen(pixel) + 114 * qBlue(pixel)) / 1000; };
    std::vector<AssetRecord> items;
    // One video has a thumbnail for its poster; the other has to take the picture from the movie
    // itself.
    for (const char* id : {"thumbnailed", "bare"}) {
        AssetRecord item = generatedItems(1)[0];
        item.id = id;
        item.kind = MediaKind::video;
        ResourceFile original;
        original.role = ResourceRole::original;
        original.originalFilename = std::string(id) + ".mov";
        original.relativePath = "2023/" + original.originalFilename;
        item.resources.push_back(original);
        writeMovie(root / *original.relativePath);
        items.push_back(item);
    }
    store(*model->catalog(), items);
    withThumbnail.insert("thumbnailed"); // green

    for (const AssetRecord& item : items) {
        SCOPED_TRACE(item.id);
        auto view = open(item.id);
        ASSERT_NE(view->video(), nullptr);
        // Lets pending layout and painting finish, so the grab shows the final picture.
        drainEvents();
        // The window as the user sees it: the pane lies over the viewer's black.
        const QImage pane = view->grab().toImage();
        const QToolButton& play = view->video()->playButton();
        // Both rectangles are mapped into the view's coordinates, because the grab is of the whole
        // view. Using them as pixel positions relies on a device pixel ratio of 1.
        const QRect button(play.mapTo(view.get(), QPoint(0, 0)), play.size());
        const QRect picture(view->video()->mapTo(view.get(), QPoint(0, 0)), view->video()->size());
        // The middle of the picture above the controls: the poster frame, not black.
        const QColor middle = pane.pixelColor(picture.center().x(), (picture.top() + button.top()) / 2);
        if (item.id == "thumbnailed") {
            EXPECT_TRUE(middle.green() > 150 && middle.red() < 100 && middle.blue() < 100) << middle.name().toStdString();
        } else {
            // Black would give 0; the margin keeps a nearly black pane from passing as a frame.
            EXPECT_GT(luminance(middle.rgb()), 40) << "the first frame of the file, read here";
        }
        // The play button: a light backdrop under a dark symbol, on the black.
        int light = 0, dark = 0, all = 0;
        // bottom() and right() are the last row and column inside the rectangle, hence `<=`. `all`
        // grows with every pixel visited.
        for (int y = button.top(); y <= button.bottom(); ++y)
            for (int x = button.left(); x <= button.right(); ++x, ++all) {
                // Values from 90 to 170 count as neither light nor dark, so blurred edges do not
                // help either check.
                const int l = luminance(pane.pixel(x, y));
                light += l > 170;
                dark += l < 90;
            }
        // More than a third of the button must be light: of 1600 pixels at least 534, since 533 *
        // 3 is only 1599.
        EXPECT_GT(light * 3, all) << "the button shows before any hover";
        EXPECT_GT(dark, 10) << "and its symbol shows on it";
    }
}

// The record carries one of each thing the inspector can list, with values at the edge: an empty
// text, a size of zero and files that are not stored.
TEST_F(AssetDetailTest, TheInspectorShowsTheSectionsTheItemHasAndRevealsReachableFiles) {
    RecordingRevealer revealer;
    services->setRevealer(&revealer);
    AssetRecord item = generatedItems(1)[0];
    item.location = GeoLocation{48.85837, 2.29448, std::nullopt};
    item.people = {"Ada"};
    // Set but empty, which differs from not set: the "Text in photo" section is still expected.
    item.ocrText = "";
    item.isFavorite = true;
    ResourceFile original;
    original.role = ResourceRole::original;
    original.originalFilename = "IMG_1.JPG";
    original.relativePath = "2024/IMG_1.JPG";
    original.byteSize = 0;
    ResourceFile edited;
    edited.role = ResourceRole::adjustmentData;
    // This file and the paired video get no relative path, which is why only one "showFile" button
    // is expected below.
    edited.originalFilename = "IMG_1.AAE";
    ResourceFile motion;
    motion.role = ResourceRole::pairedVideo;
    motion.originalFilename = "IMG_1.MOV";
    item.resources = {original, edited, motion};
    store(*model->catalog(), {item});
    ASSERT_TRUE(saveJpeg(root / "2024/IMG_1.JPG", 40, 30, Qt::blue));

    auto view = open(item.id);
    EXPECT_EQ(view->inspector().sectionTitles(),
              (QStringList{"When", "Place", "People", "Text in photo", "Details", "Files"}));
    std::vector<QString> texts;
    for (const QLabel* label : view->inspector().findChildren<QLabel*>()) texts.push_back(label->text());
    const auto has = [&](const QString& text) { return std::find(texts.begin(), texts.end(), text) != texts.end(); };
    // Rounded to four decimals: 48.85837 becomes 48.8584 and 2.29448 becomes 2.2945.
    EXPECT_TRUE(has("48.8584, 2.2945"));
    // The size comes from the catalog record; the file on disk is only 40 by 30.
    EXPECT_TRUE(has("4032 \u00d7 3024"));
    EXPECT_TRUE(has("Favorite"));
    EXPECT_TRUE(has("Edit recipe"));
    // Files of the library folder are never downloaded: one without a size
    // is one nobody measured, and a photo's movie is a live photo's video.
    EXPECT_TRUE(has("Size unknown"));
    EXPECT_TRUE(has("Live photo video"));
    EXPECT_EQ(test::macWordsIn(texts), std::vector<std::string>{});
    // Only the stored file has the button; it names the file manager.
    const auto buttons = view->inspector().findChildren<QPushButton*>("showFile");
    // Stops the test here on a mismatch, because front() on an empty list is undefined.
    ASSERT_EQ(buttons.size(), 1);
    EXPECT_EQ(buttons.front()->text(), "Show in File Manager");
    buttons.front()->click();
    EXPECT_EQ(revealer.revealed, std::vector<std::filesystem::path>{root / "2024/IMG_1.JPG"});

    // "Details" hides and shows the column without reading the item again.
    const int calls = log->calls();
    view->detailsButton().click();
    EXPECT_FALSE(view->inspector().isVisible());
    view->detailsButton().click();
    EXPECT_TRUE(view->inspector().isVisible());
    // A read queued by the two clicks gets its chance to run before the counts are compared.
    drainEvents();
    EXPECT_EQ(log->calls(), calls);
    // The revealer is a local and dies before the fixture's services, so they must not keep its
    // address.
    services->setRevealer(nullptr);
}

/// Whatever of the inspector's column reaches past its visible width.
std::vector<std::string> cutOff(ItemInspector& inspector) {
    std::vector<std::string> beyond;
    QWidget* viewport = inspector.viewport();
    if (inspector.horizontalScrollBar()->isVisible()) beyond.emplace_back("a sideways scroll bar");
    for (QWidget* widget : inspector.widget()->findChildren<QWidget*>()) {
        if (!widget->isVisible()) continue;
        // Mapped into the viewport, so nested widgets are all measured against the same visible
        // edge.
        const QRect shown(widget->mapTo(viewport, QPoint(0, 0)), widget->size());
        const auto* label = qobject_cast<QLabel*>(widget);
        const QString text = label ? label->text() : widget->metaObject()->className();
        // right() is the last column inside the widget: 300 wide at x 0 ends at 299 and fits a
        // viewport of 300, while one pixel more is reported.
        if (shown.right() >= viewport->width()) beyond.push_back(text.toStdString() + " reaches past the edge");
        // A one-line label must hold its whole text.
        if (label && !label->wordWrap() && !text.isEmpty() && label->pixmap().isNull() &&
            label->fontMetrics().horizontalAdvance(text) > label->contentsRect().width())
            beyond.push_back(text.toStdString() + " is cut");
    }
    return beyond;
}

// Fills the record with long names and words that have no space to wrap at, then measures the
// column at both window sizes, first as loaded and then with drive facts put in by hand.
TEST_F(AssetDetailTest, TheInspectorFitsItsColumnAtTheSmallestAndALargeWindow) {
    AssetRecord item = generatedItems(1)[0];
    item.location = GeoLocation{-34.92866, 138.59863, std::nullopt};
    item.placeName = "Adelaide Botanic Garden and the Long Walk Beside the River Torrens, South Australia";
    item.timeZoneIdentifier = "America/Argentina/ComodRivadavia";
    item.people = {"Alexandrina Featherstonehaugh-Wetherington", "Bo"};
    item.labels = {"photosynthesisexperiments", "sky"};
    item.aiCaption = "A long garden path between tall trees, with benches on either side and people walking.";
    item.isFavorite = true;
    ResourceFile original;
    original.role = ResourceRole::original;
    original.originalFilename = "IMG_20240517_183455_HDR_STABILIZED_FINAL_EXPORT_COPY_2.JPG";
    original.relativePath = "2024/long.jpg";
    original.byteSize = 123'456'789'012;
    ResourceFile paired;
    paired.role = ResourceRole::pairedVideo;
    paired.originalFilename = "A_PAIRED_VIDEO_WITH_A_VERY_LONG_NAME_FROM_ANOTHER_CAMERA.MOV";
    item.resources = {original, paired};
    store(*model->catalog(), {item});
    ASSERT_TRUE(saveJpeg(root / "2024/long.jpg", 40, 30, Qt::blue));

    for (const QSize size : {QSize(960, 640), QSize(1560, 1000)}) {
        SCOPED_TRACE(size.width());
        auto view = open(item.id);
        view->resize(size);
        drainEvents();
        // resize() does not go below a widget's minimum size, so an equal size proves that the
        // viewer's minimum is no larger than asked.
        ASSERT_EQ(view->size(), size) << "the viewer fits the smallest supported window";
        ItemInspector& inspector = view->inspector();
        ASSERT_TRUE(inspector.isVisible());
        EXPECT_EQ(cutOff(inspector), std::vector<std::string>{});

        // The same column in drive-backup mode, with drives of long names.
        ItemInspector::Facts facts;
        facts.item = item;
        facts.native = true;
        AssetStorageLocation location;
        location.destinationID = "A";
        location.name = "Photo Backup Drive for the Whole Family";
        location.isOnline = true;
        location.chunkName = "Everything \u2192 Photo Backup Drive for the Whole Family \u00b7 2024";
        location.backedUpAt = Date(1'710'000'000);
        location.resourceCount = 2;
        location.bytes = 123'456'789'012;
        location.verifiedAtBackup = true;
        location.isCurrentVersion = false;
        // Differs from the first location only in being offline, so both forms of the row are
        // measured with the same long texts.
        AssetStorageLocation offline = location;
        offline.isOnline = false;
        facts.locations = {location, offline};
        // Two entries for the item's two files: the original has a path, the paired video has
        // none.
        facts.files = {root / "2024/long.jpg", std::nullopt};
        // Replaces what the view loaded, so no drive backup has to be set up for this layout.
        inspector.show(facts);
        drainEvents();
        EXPECT_EQ(cutOff(inspector), std::vector<std::string>{});
        view->close();
    }
}

TEST_F(AssetDetailTest, ShowInFileManagerSaysSoWhenNothingCanShowTheFile) {
    // A desktop without a file manager: no one answers on the session bus
    // (or there is no bus) and no program opens folders.
    RecordingFolderOpener nothing;
    // Makes the last resort, opening the folder, fail too, so the inspector has to put the failure
    // into words.
    nothing.fails = true;
    DesktopFileRevealer revealer(nothing);
    services->setRevealer(&revealer);
    AssetRecord item = generatedItems(1)[0];
    ResourceFile original;
    original.role = ResourceRole::original;
    original.originalFilename = "IMG_2.JPG";
    original.relativePath = "2024/IMG_2.JPG";
    original.byteSize = 10;
    item.resources = {original};
    store(*model->catalog(), {item});
    ASSERT_TRUE(saveJpeg(root / "2024/IMG_2.JPG", 40, 30, Qt::blue));

    auto view = open(item.id);
    const auto buttons = view->inspector().findChildren<QPushButton*>("showFile");
    ASSERT_EQ(buttons.size(), 1);
    // Searches anew on each call and accepts only a visible label, so one that exists but is
    // hidden does not count as a message.
    const auto message = [&]() -> QLabel* {
        for (QLabel* label : view->inspector().findChildren<QLabel*>("revealFailed"))
            if (label->isVisible()) return label;
        return nullptr;
    };
    EXPECT_EQ(message(), nullptr);
    QTest::mouseClick(buttons.front(), Qt::LeftButton);
    // The message need not be there when the click returns, so the event loop runs until it
    // appears.
    ASSERT_TRUE(processUntil([&] { return message() != nullptr; })) << "the click did nothing visible";
    EXPECT_EQ(message()->text().toStdString(),
              "No file manager could show this file. It is in " + (root / "2024").string() + ".");
    // The opener is given the containing folder, not the file, and only once.
    EXPECT_EQ(nothing.opened, std::vector<std::filesystem::path>{root / "2024"}) << "the folder was tried first";
    services->setRevealer(nullptr);
}

// The title falls back in steps: the item's own title, then its date, then "Photo".
TEST(LibraryTexts, TheViewerTitleAndTheOfflineSentence) {
    AssetRecord item;
    EXPECT_EQ(LibraryTexts::viewerTitle(item), "Photo");
    item.creationDate = Date(1'700'000'000);
    EXPECT_EQ(LibraryTexts::viewerTitle(item),
              LibraryTexts::dateTime(*item.creationDate, LibraryTexts::DateStyle::abbreviated));
    // A title that is set but empty still wins over the date; only a missing one falls back.
    item.title = "";
    EXPECT_EQ(LibraryTexts::viewerTitle(item), "");

    const auto at = [](const char* name, bool online) {
        AssetStorageLocation location;
        location.name = name;
        location.isOnline = online;
        return location;
    };
    struct Case {
        std::vector<AssetStorageLocation> locations;
        QString sentence;
    };
    // Only disconnected places are named, joined by "or". With none of them, whether the list is
    // empty or all are online, the sentence is the one for a missing copy.
    const Case cases[] = {
        {{at("Travel SSD", false), at("Photo Drive", false)},
         "Full-size original is on Travel SSD or Photo Drive, which is disconnected. Reconnect it to view or export "
         "the original."},
        {{at("Travel SSD", true), at("Unregistered destination", false)},
         "Full-size original is on Unregistered destination, which is disconnected. Reconnect it to view or export "
         "the original."},
        {{at("Travel SSD", true)}, "No backed-up copy is available yet."},
        {{}, "No backed-up copy is available yet."},
    };
    for (const Case& c : cases) EXPECT_EQ(LibraryTexts::unavailableSentence(c.locations), c.sentence);
    // Only 1 takes the singular; 0 takes the plural. The number goes through Fmt::count because
    // its form follows the user's locale.
    EXPECT_EQ(LibraryTexts::counted(1, "file", "files"), Fmt::count(1) + " file");
    EXPECT_EQ(LibraryTexts::counted(0, "file", "files"), Fmt::count(0) + " files");
    EXPECT_EQ(LibraryTexts::coordinates({-33.86786, 151.20732, std::nullopt}), "-33.8679, 151.2073");
}

// Slashes stay, while a space, "#" and "?" are encoded, so the last two cannot begin a fragment or
// a query. "ü" becomes its two UTF-8 bytes, %C3%BC.
TEST(FileRevealer, TheFileManagerIsGivenAPercentEncodedFileURI) {
    EXPECT_EQ(DesktopFileRevealer::fileURI("/home/a b/#1 ü.jpg"), "file:///home/a%20b/%231%20%C3%BC.jpg");
    // A percent sign in a name is encoded too: "%41" becomes "%2541", which decodes back to "%41"
    // and not to "A".
    EXPECT_EQ(DesktopFileRevealer::fileURI("/x/%41?.jpg"), "file:///x/%2541%3F.jpg");
}

} // namespace
