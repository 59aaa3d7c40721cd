// A new user's Pictures folder backed up as the program really starts: the
// user's own settings folder, still empty; the folder library opened from the
// Pictures folder; the window's onboarding taken with its defaults; a first
// drive and the New Backup the sheet proposes. Then, while the program runs,
// two photos are edited and one added, and Back Up Now is pressed: the drive
// holds every current version, each photo's own sidecar and the titles,
// keywords and people those sidecars give.

#include "App/Model/AppLaunch.h"
#include "App/Views/Backup/NewBackup/NewBackupSheet.h"
#include "App/Views/Backup/Page/BackupPage.h"
#include "App/Views/Backup/Page/HowBackupWorksView.h"
#include "App/Views/Library/EmptyStateView.h"
#include "App/Views/Library/AssetDetailView.h"
#include "App/Views/Library/EventsView.h"
#include "App/Views/Library/LibraryView.h"
#include "App/Views/Library/PhotoGridCanvas.h"
#include "App/Views/Library/PhotoGridModel.h"
#include "App/Views/Library/PhotoGridView.h"
#include "App/Views/Library/PlacesView.h"
#include "App/Views/Onboarding/OnboardingView.h"
#include "App/Views/Setup/PhotosMetadataSetupView.h"
#include "App/Views/Shell/MainWindow.h"
#include "App/Views/Shell/RootView.h"
#include "App/Views/Shell/TrayMenuModel.h"
#include "ChildWidgets.h"
#include "MediaFixtures.h"
#include "Model/DriveContents.h"
#include "Model/LaunchTestSupport.h"
#include "ViewTestSupport.h"
#include "VisibleTexts.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QScrollArea>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QTest>

#include <algorithm>
#include <fstream>

namespace fs = std::filesystem;
using namespace pelorin;

namespace {

/// Chooses the section's row in the sidebar with the mouse.
void openSection(RootView& root, const QString& title) {
    QTreeWidget& sidebar = root.sidebar();
    QTreeWidgetItem* row = nullptr;
    for (QTreeWidgetItemIterator it(&sidebar); *it && !row; ++it)
        if ((*it)->text(0) == title && (*it)->data(0, Qt::UserRole).isValid()) row = *it;
    ASSERT_NE(row, nullptr) << title.toStdString();
    sidebar.scrollToItem(row);
    QTest::mouseClick(sidebar.viewport(), Qt::LeftButton, {}, sidebar.visualItemRect(row).center());
    test::drainEvents();
}

bool allComplete(const NativeStorageController& storage) {
    return !storage.isRunning() && !storage.plans().empty() &&
           std::all_of(storage.plans().begin(), storage.plans().end(),
                       [](const BackupPlan& plan) { return plan.state == BackupPlan::State::complete; });
}

class NewUserJourney : public test::LaunchTest {
protected:
    fs::path drive = dir.path() / "Photo Drive";
    test::ScriptedFolderPicker picker;
    test::RecordingFolderOpener opener;

    void SetUp() override {
        test::LaunchTest::SetUp();
        fs::create_directories(photos / "2024");
        fs::create_directories(drive);
    }
    SetupServices services() {
        return SetupServices{picker, opener, photos, PhotosMetadataSetupView::readOnlyProbe()};
    }

    /// A photo of the given size and, when given, the sidecar its tool wrote.
    std::string addPhoto(const std::string& name, int width, const std::optional<std::string>& sidecar) {
        EXPECT_TRUE(test::writeJpeg(photos / "2024" / (name + ".JPG"), width, width * 3 / 4));
        if (sidecar) std::ofstream(photos / "2024" / (name + ".xmp"), std::ios::binary) << *sidecar;
        return test::fileBytes(photos / "2024" / (name + ".JPG"));
    }

    /// The window shown at `size` and active, then the onboarding finished
    /// with its defaults and the drive registered: where a new user stands
    /// right after Start.
    void startInWindow(RootView& root, AppModel& model, const QSize& size) {
        root.resize(size);
        root.show();
        root.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&root));
        ASSERT_NO_FATAL_FAILURE(finishOnboarding(root, model));
        ASSERT_TRUE(test::processUntil([&] { return model.storage()->statuses().size() == 1; }));
    }

    /// The onboarding taken with its defaults, the drive chosen as the destination.
    void finishOnboarding(RootView& root, AppModel& model) {
        ASSERT_TRUE(test::processUntil([&] { return root.showsOnboarding(); }));
        auto* onboarding = root.findChild<OnboardingView*>();
        ASSERT_NE(onboarding, nullptr);

        // Welcome and access, taken as they come.
        QTest::mouseClick(test::child<QPushButton>(*onboarding, "getStartedButton"), Qt::LeftButton);
        ASSERT_TRUE(test::processUntil([&] { return onboarding->step() == OnboardingView::kPhotosStep; }));
        QPushButton* allow = onboarding->findChild<QPushButton*>("allowAccessButton");
        if (allow && allow->isVisible()) QTest::mouseClick(allow, Qt::LeftButton);
        ASSERT_TRUE(test::processUntil([&] { return model.photosAuthorized(); }));
        QPushButton* next = test::child<QPushButton>(*onboarding, "continueButton");
        ASSERT_TRUE(test::processUntil(
            [&] { return onboarding->step() == OnboardingView::kDestinationStep || next->isVisible(); }));
        if (onboarding->step() == OnboardingView::kPhotosStep) QTest::mouseClick(next, Qt::LeftButton);

        // The destination page: the details card says where the details come
        // from, and the user leaves it alone.
        ASSERT_TRUE(test::processUntil([&] { return onboarding->step() == OnboardingView::kDestinationStep; }));
        auto* card = onboarding->findChild<PhotosMetadataSetupView*>();
        ASSERT_NE(card, nullptr);
        EXPECT_TRUE(test::child<QLabel>(*card, "setupExplanation")->text().contains(QString::fromStdString(photos.string())));
        EXPECT_EQ(test::visibleMacWords(), std::vector<std::string>{});
        picker.answers = {drive};
        QTest::mouseClick(test::child<QPushButton>(*onboarding, "chooseFolderButton"), Qt::LeftButton);
        QTest::mouseClick(test::child<QPushButton>(*onboarding, "useFolderButton"), Qt::LeftButton);
        ASSERT_TRUE(test::processUntil([&] { return !root.showsOnboarding(); }));
    }

    /// The window shown, the onboarding taken with its defaults and the New
    /// Backup the sheet proposes run to its end.
    void firstBackup(RootView& root, AppModel& model) {
        root.resize(1180, 800);
        root.show();
        test::drainEvents();
        ASSERT_NO_FATAL_FAILURE(finishOnboarding(root, model));
        ASSERT_NO_FATAL_FAILURE(backUpAsProposed(root, *model.storage()));
    }

    /// The New Backup the sheet proposes, started from the Backup page and
    /// run to its end.
    void backUpAsProposed(RootView& root, NativeStorageController& storage) {
        auto* page = qobject_cast<BackupPage*>(root.detailScreen());
        ASSERT_NE(page, nullptr);
        test::drainEvents();
        if (HowBackupWorksView* explanation = root.howBackupWorksDialog())
            QTest::mouseClick(explanation->doneButton(), Qt::LeftButton);
        ASSERT_TRUE(test::processUntil([&] { return storage.statuses().size() == 1; }));
        QTest::mouseClick(test::child<QPushButton>(*page, "newBackupButton"), Qt::LeftButton);
        ASSERT_TRUE(test::processUntil([&] { return page->newBackupSheet() != nullptr; }));
        QPointer<NewBackupSheet> sheet = page->newBackupSheet();
        ASSERT_TRUE(test::processUntil([&] { return !sheet->form().years.empty(); }));
        QTest::mouseClick(test::child<QPushButton>(*sheet, "checkSpaceButton"), Qt::LeftButton);
        ASSERT_TRUE(test::processUntil([&] { return sheet->form().preflight && !sheet->form().checking; }));
        auto* start = test::child<QPushButton>(*sheet, "startBackupButton");
        ASSERT_TRUE(start->isEnabled());
        QTest::mouseClick(start, Qt::LeftButton);
        ASSERT_TRUE(test::processUntil([&] { return allComplete(storage); }))
            << storage.progress().phase.text << storage.lastError().value_or(QString()).toStdString();
    }

    /// The drive's record of the photo holds the sidecar's details.
    void expectDetails(const std::string& name, const std::string& title, const std::vector<std::string>& keywords,
                       const std::vector<std::string>& people) {
        SCOPED_TRACE(name);
        const std::optional<nlohmann::json> record = test::driveRecord(drive, name + ".JPG");
        ASSERT_TRUE(record) << "no record on the drive";
        EXPECT_EQ(record->value("title", ""), title);
        EXPECT_EQ(test::sortedTexts((*record)["keywords"]), keywords);
        EXPECT_EQ(test::sortedTexts((*record)["people"]), people);
        EXPECT_TRUE(test::driveHolds(drive, test::fileBytes(photos / "2024" / (name + ".xmp"))))
            << "its sidecar as it is now";
    }
};

TEST_F(NewUserJourney, OnboardingDefaultsABackupThenEditsAndANewPhotoWithBackUpNow) {
    const std::string first = addPhoto(
        "IMG_0001", 64, test::toolSidecar("2024-05-01T10:00:00+02:00", "Harbour", {"harbour", "boats"}, {"Ann Lee"}));
    addPhoto("IMG_0002", 72, test::toolSidecar("2024-05-02T11:00:00+02:00", "Market", {"market"}, {"Bo Chen"}));
    const std::string third = addPhoto("IMG_0003", 80, std::nullopt);

    AppLaunch launch(options({"pelorin"}));
    AppModel& model = launch.model();
    ASSERT_NE(model.storage(), nullptr);
    NativeStorageController& storage = *model.storage();
    RootView root(model, services());
    ASSERT_NO_FATAL_FAILURE(firstBackup(root, model));

    expectDetails("IMG_0001", "Harbour", {"boats", "harbour"}, {"Ann Lee"});
    expectDetails("IMG_0002", "Market", {"market"}, {"Bo Chen"});
    EXPECT_TRUE(test::driveHolds(drive, first));
    EXPECT_TRUE(test::driveHolds(drive, third));

    // While the program runs: the first photo's pixels are edited in place,
    // the second one's details are edited in its sidecar, and a new photo
    // arrives with its own.
    const std::string edited = addPhoto("IMG_0001", 96, std::nullopt);
    std::ofstream(photos / "2024" / "IMG_0002.xmp", std::ios::binary)
        << test::toolSidecar("2024-05-02T11:00:00+02:00", "Night market", {"market", "night"}, {"Bo Chen", "Ann Lee"});
    const std::string added = addPhoto(
        "IMG_0004", 88, test::toolSidecar("2024-05-04T09:00:00+02:00", "Ferry", {"ferry"}, {"Cy Diaz"}));

    // Back Up Now, as the user presses it in the tray: a new plan takes the
    // finished one's place and runs to its end.
    ASSERT_EQ(storage.plans().size(), 1u);
    const UUID firstPlan = storage.plans()[0].id();
    TrayMenuModel(model).trigger(TrayMenuModel::Action::backUpNow);
    ASSERT_TRUE(test::processUntil(
        [&] { return storage.plans().size() == 1 && storage.plans()[0].id() != firstPlan && allComplete(storage); }))
        << storage.progress().phase.text << storage.lastError().value_or(QString()).toStdString() << " plans "
        << storage.plans().size() << " notice " << storage.notice().value_or(QString()).toStdString();
    EXPECT_TRUE(test::driveHolds(drive, edited)) << "the edited photo as it is now";
    EXPECT_TRUE(test::driveHolds(drive, added)) << "the new photo";
    expectDetails("IMG_0001", "Harbour", {"boats", "harbour"}, {"Ann Lee"});
    expectDetails("IMG_0002", "Night market", {"market", "night"}, {"Ann Lee", "Bo Chen"});
    expectDetails("IMG_0004", "Ferry", {"ferry"}, {"Cy Diaz"});
}

TEST_F(NewUserJourney, AfterStartHowBackupWorksShowsUntilDismissedAndAnUpKeyChangesNoSetting) {
    addPhoto("IMG_0001", 64, std::nullopt);
    AppLaunch launch(options({"pelorin"}));
    AppModel& model = launch.model();
    ASSERT_NE(model.storage(), nullptr);
    NativeStorageController& storage = *model.storage();
    RootView root(model, services());
    ASSERT_NO_FATAL_FAILURE(startInWindow(root, model, QSize(1180, 800)));
    ASSERT_NE(qobject_cast<BackupPage*>(root.detailScreen()), nullptr);
    const int64_t floorBefore = storage.macFloorGB();
    const auto pressUp = [&] {
        QWidget* focused = QApplication::focusWidget();
        QTest::keyClick(focused ? focused : static_cast<QWidget*>(&root), Qt::Key_Up);
        test::drainEvents();
    };

    // The first start: the explanation is on screen a while later, and not
    // yet counted as seen while it is.
    QTest::qWait(3500);
    HowBackupWorksView* explanation = root.howBackupWorksDialog();
    ASSERT_NE(explanation, nullptr) << "How backup works never came";
    EXPECT_TRUE(explanation->isVisible());
    EXPECT_FALSE(model.hasSeenHowBackupWorks()) << "marked seen before the user saw it through";
    pressUp();
    EXPECT_EQ(storage.macFloorGB(), floorBefore);

    QTest::mouseClick(explanation->doneButton(), Qt::LeftButton);
    ASSERT_TRUE(test::processUntil([&] { return root.howBackupWorksDialog() == nullptr; }));
    EXPECT_TRUE(model.hasSeenHowBackupWorks());
    pressUp();
    EXPECT_EQ(storage.macFloorGB(), floorBefore) << "an Up key with the focus in the free-space floor";
}

TEST_F(NewUserJourney, PhotosWithALocationAreInEventsAndOnTheMapOnceThePlaceLookUpIsTurnedOn) {
    for (const char* name : {"IMG_0101", "IMG_0102", "IMG_0103"}) {
        addPhoto(name, 64, std::nullopt);
        ASSERT_TRUE(test::addPhotoTags(photos / "2024" / (std::string(name) + ".JPG")));
    }
    AppLaunch::Options launchOptions = options({"pelorin"});
    launchOptions.services.makeIntelligence = AppServices::system().makeIntelligence;
    AppLaunch launch(std::move(launchOptions));
    AppModel& model = launch.model();
    ASSERT_NE(model.storage(), nullptr);
    RootView root(model, services());
    ASSERT_NO_FATAL_FAILURE(firstBackup(root, model));

    // Three photos taken together, in one place: one event.
    ASSERT_NO_FATAL_FAILURE(openSection(root, QStringLiteral("Events")));
    auto* events = qobject_cast<EventsView*>(root.detailScreen());
    ASSERT_NE(events, nullptr);
    ASSERT_TRUE(test::processUntil([&] { return events->events().size() == 1; }))
        << "events shown: " << events->events().size();
    EXPECT_EQ(events->events()[0].assetIDs.size(), 3u);

    // Place names are not looked up by default: the empty map says so and
    // its button leads to the setting.
    ASSERT_NO_FATAL_FAILURE(openSection(root, QStringLiteral("Places")));
    auto* places = qobject_cast<PlacesView*>(root.detailScreen());
    ASSERT_NE(places, nullptr);
    ASSERT_TRUE(test::processUntil([&] { return !places->reading(); }));
    ASSERT_TRUE(places->showsMapOverlay());
    auto* overlay = test::child<EmptyStateView>(*places, "noPlacesOverlay");
    EXPECT_TRUE(overlay->description().contains(QStringLiteral("Look up place names")));
    auto* goToSettings = test::child<QPushButton>(*overlay, "emptyStateAction");
    ASSERT_TRUE(goToSettings->isVisible());
    QTest::mouseClick(goToSettings, Qt::LeftButton);
    test::drainEvents();
    ASSERT_EQ(model.section(), AppModel::Section::settings);

    auto* lookUp = root.detailScreen()->findChild<QCheckBox*>(QStringLiteral("lookUpPlacesToggle"));
    ASSERT_NE(lookUp, nullptr);
    if (auto* scroll = root.detailScreen()->findChild<QScrollArea*>())
        scroll->ensureWidgetVisible(lookUp);
    lookUp->setFocus();
    QTest::keyClick(lookUp, Qt::Key_Space);
    ASSERT_TRUE(model.lookUpPlaces());

    // The photos already backed up are named now, and are on the map.
    ASSERT_NO_FATAL_FAILURE(openSection(root, QStringLiteral("Places")));
    places = qobject_cast<PlacesView*>(root.detailScreen());
    ASSERT_NE(places, nullptr);
    ASSERT_TRUE(test::processUntil([&] { return places->places().size() == 1; }))
        << "places shown: " << places->places().size();
    EXPECT_EQ(places->places()[0].count, 3);
    EXPECT_FALSE(places->places()[0].name.empty());
    EXPECT_FALSE(places->showsMapOverlay());
}

TEST_F(NewUserJourney, WithTheDriveUnpluggedTheViewerShowsTheOriginalFromThePhotoLibraryFolder) {
    addPhoto("IMG_0201", 320, test::toolSidecar("2024-05-01T10:00:00+02:00", "Harbour", {"harbour"}, {}));
    AppLaunch launch(options({"pelorin"}));
    AppModel& model = launch.model();
    ASSERT_NE(model.storage(), nullptr);
    NativeStorageController& storage = *model.storage();
    RootView root(model, services());
    ASSERT_NO_FATAL_FAILURE(firstBackup(root, model));

    // The drive goes away; the photo is still in the library folder.
    fs::rename(drive, drive.string() + " unplugged");
    ASSERT_TRUE(test::processUntil([&] { return storage.statuses().size() == 1 && !storage.statuses()[0].isOnline; }));

    ASSERT_NO_FATAL_FAILURE(openSection(root, QStringLiteral("Library")));
    auto* library = qobject_cast<LibraryView*>(root.detailScreen());
    ASSERT_NE(library, nullptr);
    PhotoGridView& grid = library->grid();
    ASSERT_TRUE(test::processUntil([&] { return grid.model().rowCount() == 1; }));
    PhotoGridCanvas& canvas = grid.canvas();
    QTest::mouseDClick(canvas.viewport(), Qt::LeftButton, {}, canvas.visualRect(grid.model().index(0)).center());
    ASSERT_TRUE(test::processUntil([&] { return grid.viewer() != nullptr; }));
    AssetDetailView* viewer = grid.viewer();
    ASSERT_TRUE(test::processUntil([&] { return viewer->loaded(); }));
    EXPECT_EQ(viewer->unavailable(), std::nullopt) << viewer->unavailable().value_or(QString()).toStdString();
    EXPECT_FALSE(viewer->findChild<QLabel*>(QStringLiteral("offlineBanner"))->isVisible());
    ASSERT_TRUE(test::processUntil([&] { return viewer->showsFullPicture(); })) << "the full-size original";
    EXPECT_EQ(viewer->shows(), AssetDetailView::Shows::picture);
    EXPECT_EQ(std::max(viewer->image().width(), viewer->image().height()), 320);
}

TEST_F(NewUserJourney, InTheSmallestWindowNoKeyAfterStartLandsInTheFreeSpaceFloor) {
    addPhoto("IMG_0001", 64, std::nullopt);
    AppLaunch launch(options({"pelorin"}));
    AppModel& model = launch.model();
    ASSERT_NE(model.storage(), nullptr);
    NativeStorageController& storage = *model.storage();
    RootView root(model, services());
    ASSERT_NO_FATAL_FAILURE(startInWindow(root, model, MainWindow::kMinimumSize));
    ASSERT_TRUE(test::processUntil([&] { return root.howBackupWorksDialog() != nullptr; }));
    const int64_t floorBefore = storage.macFloorGB();

    // The explanation closed with Escape, then the keys a user tries first.
    QTest::keyClick(root.howBackupWorksDialog(), Qt::Key_Escape);
    ASSERT_TRUE(test::processUntil([&] { return root.howBackupWorksDialog() == nullptr; }));
    for (const Qt::Key key : {Qt::Key_Up, Qt::Key_Up, Qt::Key_Down, Qt::Key_PageUp}) {
        QWidget* focused = QApplication::focusWidget();
        EXPECT_EQ(qobject_cast<QAbstractSpinBox*>(focused), nullptr) << "the focus is in a value box";
        QTest::keyClick(focused ? focused : static_cast<QWidget*>(&root), key);
        test::drainEvents();
        EXPECT_EQ(storage.macFloorGB(), floorBefore) << key;
    }
}

} // namespace
