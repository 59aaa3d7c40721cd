/*
 * Checks the card that picks a photo library folder and tests whether its index can be read. A
 * check runs a probe on a worker thread and reports back through the event loop, so tests wait for
 * checkFinished or for isChecking to turn false. Most use a scripted probe that can be held,
 * released or told to fail, which makes overlapping checks repeatable; one uses the real read-only
 * probe. Separate tests cover where the database of each kind of library lies and how a long path
 * is shortened on its label.
 */
#include "App/Views/Setup/ElidedPathLabel.h"
#include "App/Views/Setup/PhotosMetadataSetupView.h"
#include "FolderPhotoLibrary/Library/FolderPhotoLibrary.h"
#include "ChildWidgets.h"
#include "ScreenGrab.h"
#include "Setup/SetupTestSupport.h"
#include "VisibleTexts.h"

#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;
using namespace pelorin;

namespace {

using pelorin::test::child;

// Only the beginning and end of the failure text are fixed. What stands between them depends on
// the cause, so tests compare the two ends.
const QString kFailureStart = QStringLiteral("Cannot read this library folder’s index: ");
const QString kFailureEnd = QStringLiteral("Nothing was changed in the library folder.");

// Each test has its own app, scripted probe and model. Anything the card should find at its start,
// such as a stored library path, has to be set before makeCard is called.
class PhotosMetadataSetupViewTest : public ::testing::Test {
protected:
    test::ScreenTestApp screen;
    // Must stay below screen: members are built in order, and this one is made from screen. It is
    // also destroyed first, while the app it came from still exists.
    std::unique_ptr<AppModel> model = screen.app.makeModel();

    // The card is sized but not shown; tests that look at visible text call show() themselves.
    std::unique_ptr<PhotosMetadataSetupView> makeCard() {
        auto card = std::make_unique<PhotosMetadataSetupView>(*model, screen.services());
        card->resize(560, card->sizeHint().height());
        return card;
    }
    // Tells whether the widget itself was hidden, which also works for a card that was never
    // shown.
    static bool shown(QWidget& card, const char* name) { return !child<QWidget>(card, name)->isHidden(); }
    /// Clicks and lets the check's result come back.
    static void clickAndAwaitCheck(PhotosMetadataSetupView& card, const char* button) {
        // Starts listening before the click, so the signal is counted however soon the check ends.
        QSignalSpy finished(&card, &PhotosMetadataSetupView::checkFinished);
        QTest::mouseClick(child<QPushButton>(card, button), Qt::LeftButton);
        // An ASSERT needs a function returning void, and it leaves only this helper. The test goes
        // on after a timeout, so its own checks still run.
        ASSERT_TRUE(test::processUntil([&] { return finished.count() > 0; }));
    }
    // Makes the folder for real, below the test's home. A folder that already exists is no error.
    fs::path library(const std::string& name) {
        const fs::path folder = screen.app.home / name;
        fs::create_directories(folder);
        return folder;
    }
};

TEST_F(PhotosMetadataSetupViewTest, CheckingWithoutAnyKnownLibraryAsksForOneAndProbesNothing) {
    // Has to come before makeCard, so that the card starts with neither a chosen library nor a
    // known one to fall back on.
    screen.photoLibraryFolder.clear();
    auto card = makeCard();
    EXPECT_EQ(child<QPushButton>(*card, "chooseLibraryButton")->text(), QStringLiteral("Choose the folder to read details from…"));
    EXPECT_FALSE(shown(*card, "libraryPath"));
    EXPECT_FALSE(child<QPushButton>(*card, "openLibraryFolderButton")->isEnabled());

    // A plain click without waiting for checkFinished: no probe is started, and the request to
    // choose a folder must be there as soon as the click returns.
    QTest::mouseClick(child<QPushButton>(*card, "checkAccessButton"), Qt::LeftButton);
    EXPECT_EQ(child<QLabel>(*card, "issueLabel")->text(), QStringLiteral("Choose your photo library folder first."));
    EXPECT_TRUE(shown(*card, "issueLabel"));
    EXPECT_FALSE(shown(*card, "readableRow"));
    EXPECT_EQ(screen.probe.calls(), 0u);
}

// The known photo library folder stands in while nothing is chosen. It is used for the path, the
// open button and the probe, but is not written to the model as if the user had picked it.
TEST_F(PhotosMetadataSetupViewTest, WithNoneChosenItChecksThePhotoLibraryTheProgramBacksUp) {
    auto card = makeCard();
    const QString known = QString::fromStdString(screen.photoLibraryFolder.string());
    EXPECT_EQ(child<QPushButton>(*card, "chooseLibraryButton")->text(), QStringLiteral("Read details from another folder…"));
    EXPECT_EQ(child<ElidedPathLabel>(*card, "libraryPath")->fullText(), known);
    EXPECT_TRUE(child<QPushButton>(*card, "openLibraryFolderButton")->isEnabled());

    clickAndAwaitCheck(*card, "checkAccessButton");
    // The streamed text is evaluated only when the check fails, which is exactly when there is an
    // issue to read.
    EXPECT_FALSE(card->issue()) << card->issue()->toStdString();
    EXPECT_TRUE(card->isAccessible());
    ASSERT_EQ(screen.probe.calls(), 1u);
    // The probe is handed the database file inside the folder, not the folder itself.
    EXPECT_EQ(screen.probe.state->files[0], PhotosMetadataSetupView::databaseOf(screen.photoLibraryFolder));
    EXPECT_FALSE(model->sourcePhotosLibraryPath()) << "nothing is stored for the user";
}

TEST_F(PhotosMetadataSetupViewTest, TheCardSaysTheDetailsComeFromTheLibraryFolderInItsOwnWords) {
    auto card = makeCard();
    // Needed because visibleTexts takes no card and gathers what is on screen; with the card
    // unshown the loop would have nothing of it to check.
    card->show();
    clickAndAwaitCheck(*card, "checkAccessButton");
    const QString explanation = child<QLabel>(*card, "setupExplanation")->text();
    EXPECT_TRUE(explanation.contains(QString::fromStdString(screen.photoLibraryFolder.string()))) << "names the folder";
    EXPECT_TRUE(explanation.contains(QStringLiteral(".xmp sidecars")));
    EXPECT_TRUE(explanation.contains(QStringLiteral("every backup")));
    // Nothing on the card speaks of a Photos app or its database.
    for (const QString& text : test::visibleTexts()) {
        SCOPED_TRACE(text.toStdString());
        EXPECT_FALSE(text.contains(QStringLiteral("Photos library")));
        EXPECT_FALSE(text.contains(QStringLiteral("Photos database")));
        EXPECT_FALSE(text.contains(QStringLiteral("Photos-only")));
        // The word boundaries keep the match to whole words: "in Photos" is caught, while "within
        // Photos" is not.
        EXPECT_FALSE(text.contains(QRegularExpression(QStringLiteral("\\bin Photos\\b"))));
    }
}

TEST_F(PhotosMetadataSetupViewTest, ChoosingALibraryStoresItAndProbesOnAWorkerWithTheResultOnTheMainThread) {
    const fs::path chosen = library("Pictures");
    // Queued before the click, which takes it as the user's answer.
    screen.picker.answers.push_back(chosen);
    auto card = makeCard();
    // Stays empty until the signal arrives, so the comparison with true also fails if the lambda
    // never ran.
    std::optional<bool> resultOnMainThread;
    QObject::connect(card.get(), &PhotosMetadataSetupView::checkFinished, card.get(),
                     [&] { resultOnMainThread = QThread::currentThread() == qApp->thread(); });

    clickAndAwaitCheck(*card, "chooseLibraryButton");

    ASSERT_EQ(screen.picker.asked.size(), 1u);
    EXPECT_EQ(screen.picker.asked[0].first, QStringLiteral("Use this folder"));
    EXPECT_EQ(screen.picker.asked[0].second, QStringLiteral("Choose the photo library folder to read details from"));
    // The choice must reach both the model in use and the stored setting, or it would be lost at
    // the next start.
    EXPECT_EQ(model->sourcePhotosLibraryPath(), QString::fromStdString(chosen.string()));
    EXPECT_EQ(model->settings().text(SettingKeys::sourcePhotosLibraryPath), chosen.string());
    EXPECT_EQ(child<QPushButton>(*card, "chooseLibraryButton")->text(), QStringLiteral("Read details from another folder…"));
    EXPECT_EQ(child<ElidedPathLabel>(*card, "libraryPath")->fullText(), QString::fromStdString(chosen.string()));

    ASSERT_EQ(screen.probe.state->threads.size(), 1u);
    // The test itself runs on the main thread, so a different id means the probe ran elsewhere.
    EXPECT_NE(screen.probe.state->threads[0], std::this_thread::get_id()) << "the probe must not hold the window";
    EXPECT_EQ(resultOnMainThread, true);
    EXPECT_TRUE(card->isAccessible());
    EXPECT_TRUE(shown(*card, "readableRow"));
    EXPECT_EQ(child<QLabel>(*card, "readableLabel")->text(), QStringLiteral("The library folder's index is readable"));
    EXPECT_FALSE(shown(*card, "issueLabel"));

    QTest::mouseClick(child<QPushButton>(*card, "openLibraryFolderButton"), Qt::LeftButton);
    // Comparing the whole list also shows that the folder was opened once and nothing else was.
    EXPECT_EQ(screen.opener.opened, std::vector<fs::path>{chosen});
}

TEST_F(PhotosMetadataSetupViewTest, TheRealProbeReadsAFolderLibrarysIndexAndExplainsAMissingDatabase) {
    const fs::path folderLibrary = library("Folder Library");
    { FolderPhotoLibrary made(test::systemFiles(), folderLibrary, screen.app.wallClock, test::systemIdentifiers()); }
    const fs::path notALibrary = library("Empty");
    // The picker hands these out in order, one for each choice: a readable library, an empty
    // folder, then the first library again.
    screen.picker.answers = {folderLibrary, notALibrary, folderLibrary};
    SetupServices services = screen.services();
    // Replaces only the scripted probe; picker and other services stay scripted. The card is built
    // by hand below because makeCard takes the services unchanged.
    services.probeDatabase = PhotosMetadataSetupView::readOnlyProbe();
    PhotosMetadataSetupView card(*model, services);

    clickAndAwaitCheck(card, "chooseLibraryButton");
    EXPECT_TRUE(card.isAccessible()) << card.issue().value_or(QString()).toStdString();

    // A second library clears the mark of the first before its own check.
    QSignalSpy finished(&card, &PhotosMetadataSetupView::checkFinished);
    // Called directly instead of through clickAndAwaitCheck, to look at the card between the start
    // of the check and its result. No events are handled before the next three checks, so the
    // result cannot have been delivered yet.
    card.chooseLibrary();
    EXPECT_FALSE(card.isAccessible());
    EXPECT_TRUE(child<QWidget>(card, "readableRow")->isHidden());
    EXPECT_FALSE(child<QPushButton>(card, "checkAccessButton")->isEnabled()) << "no second check while one runs";
    ASSERT_TRUE(test::processUntil([&] { return finished.count() > 0; }));
    // Stops here if there is no issue, since the lines below read the optional's value.
    ASSERT_TRUE(card.issue());
    EXPECT_TRUE(card.issue()->startsWith(kFailureStart)) << card.issue()->toStdString();
    EXPECT_TRUE(card.issue()->endsWith(kFailureEnd)) << card.issue()->toStdString();
    EXPECT_EQ(child<QLabel>(card, "issueLabel")->text(), *card.issue());
    EXPECT_FALSE(card.isAccessible());
    EXPECT_EQ(model->sourcePhotosLibraryPath(), QString::fromStdString(notALibrary.string()))
        << "an unreadable library stays chosen";

    // A readable library chosen again replaces the text by the mark.
    clickAndAwaitCheck(card, "chooseLibraryButton");
    EXPECT_TRUE(card.isAccessible());
    EXPECT_FALSE(card.issue());
}

TEST_F(PhotosMetadataSetupViewTest, ACancelledPickerChangesNothing) {
    // The path need not exist, because the scripted probe answers without a real library.
    model->setSourcePhotosLibraryPath(QStringLiteral("/photos/Earlier.photoslibrary"));
    auto card = makeCard();
    card->checkAccess();
    screen.probe.awaitFinished(1);
    // The worker being done is not enough: its report still has to pass through the event loop
    // before the card leaves the checking state.
    ASSERT_TRUE(test::processUntil([&] { return !card->isChecking(); }));

    QTest::mouseClick(child<QPushButton>(*card, "chooseLibraryButton"), Qt::LeftButton);
    EXPECT_EQ(screen.picker.asked.size(), 1u);
    EXPECT_EQ(model->sourcePhotosLibraryPath(), QStringLiteral("/photos/Earlier.photoslibrary"));
    // The mark from the earlier check must survive the cancelled choice, and the call count of 1
    // below shows it was not won back by a new check.
    EXPECT_TRUE(card->isAccessible());
    EXPECT_EQ(screen.probe.calls(), 1u);
}

TEST_F(PhotosMetadataSetupViewTest, ANewCardForAStoredLibraryShowsItUncheckedAndChecksNothingByItself) {
    model->setSourcePhotosLibraryPath(QStringLiteral("/photos/Stored.photoslibrary"));
    auto card = makeCard();
    card->show();
    // Gives a check that the card might have queued on being shown the chance to start, so the
    // zero calls below mean something.
    test::drainEvents();
    EXPECT_EQ(child<ElidedPathLabel>(*card, "libraryPath")->fullText(), QStringLiteral("/photos/Stored.photoslibrary"));
    EXPECT_EQ(child<QPushButton>(*card, "chooseLibraryButton")->text(), QStringLiteral("Read details from another folder…"));
    EXPECT_FALSE(shown(*card, "readableRow"));
    EXPECT_FALSE(shown(*card, "issueLabel"));
    EXPECT_EQ(screen.probe.calls(), 0u);
}

// Two checks overlap, the older one failing and the newer one succeeding. Whichever worker reports
// first, the card may show only the newer result.
TEST_F(PhotosMetadataSetupViewTest, OnlyTheNewestChecksResultIsShown) {
    model->setSourcePhotosLibraryPath(QStringLiteral("/photos/A.photoslibrary"));
    auto card = makeCard();
    // Held probes wait until release(), so the first check is certain to be still running when the
    // second begins.
    screen.probe.hold();
    screen.probe.failWith("the first check's failure");
    card->checkAccess();
    // Waits until the first probe has been called before the script changes, so that the failure
    // belongs to the first check and the success to the second.
    screen.probe.awaitCalls(1);
    // A second check (as after a change of library elsewhere) overtakes it.
    screen.probe.failWith(std::nullopt);
    // Listening may begin this late because the first check is still held and cannot have
    // finished.
    QSignalSpy finished(card.get(), &PhotosMetadataSetupView::checkFinished);
    card->checkAccess();
    screen.probe.awaitCalls(2);
    screen.probe.release();
    screen.probe.awaitFinished(2);
    ASSERT_TRUE(test::processUntil([&] { return finished.count() > 0; }));
    // Room for the older, failing report to arrive too: it must change nothing.
    QTest::qWait(100);
    // Exactly one signal: the overtaken check is dropped silently and does not announce itself as
    // finished either.
    EXPECT_EQ(finished.count(), 1);
    EXPECT_TRUE(card->isAccessible());
    EXPECT_FALSE(card->issue());
}

TEST_F(PhotosMetadataSetupViewTest, AResultArrivingAfterTheCardIsGoneIsDropped) {
    model->setSourcePhotosLibraryPath(QStringLiteral("/photos/Slow.photoslibrary"));
    auto card = makeCard();
    screen.probe.hold();
    card->checkAccess();
    screen.probe.awaitCalls(1);
    // Destroys the card while its worker is still held inside the probe, so the report is bound to
    // come after the card is gone.
    card.reset();
    screen.probe.release();
    screen.probe.awaitFinished(1);
    // The worker's report must find no card (AddressSanitizer would see it).
    test::drainEvents();
    EXPECT_EQ(model->sourcePhotosLibraryPath(), QStringLiteral("/photos/Slow.photoslibrary"));
}

// databaseOf picks between two layouts. A folder holding .pelorin-photo-library keeps
// Photos.sqlite in there; any other path is given database/Photos.sqlite, whether it ends in
// .photoslibrary or not.
TEST(PhotoDatabaseLocationTest, TheDatabaseFollowsTheKindOfLibrary) {
    test::TempDir dir;
    const fs::path folderLibrary = dir.path() / "Pictures";
    fs::create_directories(folderLibrary / ".pelorin-photo-library");
    // An empty file will do, as only the path is asked for and the database is not opened.
    std::ofstream(folderLibrary / ".pelorin-photo-library" / "Photos.sqlite") << "";
    // Neither this package nor the plain folder is created on disk, so the path must be worked out
    // without them existing.
    const fs::path package = dir.path() / "Photos Library.photoslibrary";
    const fs::path plainFolder = dir.path() / "Elsewhere";
    const struct {
        fs::path library;
        fs::path database;
    } cases[] = {
        {folderLibrary, folderLibrary / ".pelorin-photo-library" / "Photos.sqlite"},
        {package, package / "database" / "Photos.sqlite"},
        // Not yet a folder library: the package layout is what the backup looks for too.
        {plainFolder, plainFolder / "database" / "Photos.sqlite"},
    };
    // The library path is streamed so that a failure names the case it came from.
    for (const auto& c : cases) EXPECT_EQ(PhotosMetadataSetupView::databaseOf(c.library), c.database) << c.library;
}

TEST(ElidedPathLabelTest, ALongPathKeepsBothEndsOnOneLineAndCopiesWhole) {
    // Comes to 247 characters: 28 in front, 12 times 17 in the middle and 15 at the end. That
    // cannot fit into 300 pixels on one line, so shortening is certain.
    const QString path = QStringLiteral("/media/someone/Backup Drive/") + QString(QStringLiteral("very long folder/")).repeated(12) +
                         QStringLiteral("The Last Folder");
    QWidget window;
    // The window owns the label as its parent and deletes it, so the test does not.
    auto* label = new ElidedPathLabel(&window);
    label->setFullText(path);
    label->setGeometry(0, 0, 300, label->sizeHint().height());
    window.resize(300, 40);
    window.show();
    test::drainEvents();

    // 0x2026 is the single ellipsis character that takes the place of the cut middle.
    EXPECT_TRUE(label->text().contains(QChar(0x2026))) << label->text().toStdString();
    EXPECT_TRUE(label->text().startsWith(QStringLiteral("/media"))) << label->text().toStdString();
    EXPECT_TRUE(label->text().endsWith(QStringLiteral("Folder"))) << label->text().toStdString();
    // Measured with the label's own font, so the limit holds whatever font the machine uses.
    EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), 300);
    EXPECT_EQ(label->fullText(), path);

    // A widget gets keyboard focus only in an active window, so the window is activated first and
    // events are handled before focus is tested.
    window.activateWindow();
    label->setFocus(Qt::MouseFocusReason);
    test::drainEvents();
    // The full path can be selected only while the label has focus; without it the selection check
    // would fail for the wrong reason.
    ASSERT_TRUE(label->hasFocus());
    label->selectAll();
    EXPECT_EQ(label->selectedText(), path) << "selecting copies the real path";
    label->clearFocus();
    EXPECT_TRUE(label->text().contains(QChar(0x2026))) << "shortened again once left";
}

TEST_F(PhotosMetadataSetupViewTest, Screens) {
    model->setSourcePhotosLibraryPath(QString::fromStdString((screen.app.home / "Pictures").string()));
    auto card = makeCard();
    card->checkAccess();
    ASSERT_TRUE(test::processUntil([&] { return !card->isChecking(); }));
    // The card's size hint can change once the result is showing, so the height is taken again
    // before the picture.
    card->resize(560, card->sizeHint().height());
    test::grabScreens(*card, QStringLiteral("photos-metadata-setup"));
}

} // namespace
