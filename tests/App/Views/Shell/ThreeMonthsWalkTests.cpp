// A new user's first months, through the window as it is shown offscreen:
// a photo library of three months and a few undated items; the welcome and
// the access page naming its folder; a first drive; the Backup page; a New
// Backup of what the sheet proposes copying every item, the undated ones
// too; three photos taken later; Back Up Now copying exactly those; the
// tray's first line counting the library. Every screen is grabbed light and
// dark and shows no word of a Mac.

#include "App/Views/Backup/NewBackup/NewBackupSheet.h"
#include "App/Views/Backup/Page/BackupPage.h"
#include "App/Views/Backup/Page/HowBackupWorksView.h"
#include "App/Views/Onboarding/OnboardingView.h"
#include "App/Views/Shell/RootView.h"
#include "App/Views/Shell/TrayMenuModel.h"
#include "ChildWidgets.h"
#include "PelorinCatalog/Hub/StorageHub.h"
#include "ScreenGrab.h"
#include "Setup/SetupTestSupport.h"
#include "ViewTestSupport.h"
#include "VisibleTexts.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <string>

using namespace pelorin;
using photos::AuthorizationStatus;

namespace {

constexpr double kDay = 86'400;
/// 1 March 2025, 10:00 UTC.
constexpr double kMarch = 1'740'823'200;

class ThreeMonthsWalk : public ::testing::Test {
protected:
    test::ScreenTestApp screen;

    /// Checks what the window shows now and grabs it.
    void look(QWidget& widget, const QString& name) {
        QApplication::processEvents();
        EXPECT_EQ(test::visibleMacWords(), std::vector<std::string>{}) << name.toStdString();
        test::grabScreens(widget, QStringLiteral("three-months-") + name);
    }

    static QString firstTrayLine(AppModel& model) { return TrayMenuModel(model).entries()[0].text; }
};

TEST_F(ThreeMonthsWalk, FromTheWelcomeToABackupOfTheWholeLibraryAndBackUpNowForThreeNewPhotos) {
    // March, April and May 2025, four photos a month, a video in April, and
    // two photos without a date; "now" is mid-June.
    int made = 0;
    const auto add = [&](std::optional<double> date, photos::MediaType type = photos::MediaType::image) {
        const int index = made++;
        test::addLibraryItem(screen.app.photos, "WALK-" + std::to_string(index), date, type, 1'500 + index);
    };
    for (int month = 0; month < 3; ++month)
        for (int i = 0; i < 4; ++i) add(kMarch + (month * 31 + i * 5) * kDay);
    add(kMarch + 40 * kDay, photos::MediaType::video);
    add(std::nullopt);
    add(std::nullopt);
    const int64_t firstItems = made;  // 15
    screen.app.wallClock.set(std::chrono::system_clock::from_time_t(1'749'981'600));  // 15 June 2025
    screen.app.photos.edit([](auto& state) {
        state.status = AuthorizationStatus::notDetermined;
        state.requestAnswer = AuthorizationStatus::authorized;
    });

    auto model = screen.app.launch();
    ASSERT_NE(model->storage(), nullptr);
    NativeStorageController& storage = *model->storage();
    RootView root(*model, screen.services());
    root.resize(1180, 800);
    root.show();
    test::drainEvents();
    ASSERT_TRUE(root.showsOnboarding());
    auto* onboarding = root.findChild<OnboardingView*>();
    ASSERT_NE(onboarding, nullptr);
    const QString folder = QString::fromStdString(screen.photoLibraryFolder.string());

    // Welcome, then access: both name the folder that is backed up.
    EXPECT_EQ(onboarding->step(), OnboardingView::kWelcomeStep);
    EXPECT_TRUE(test::child<QLabel>(*onboarding, "welcomeText")->text().contains(folder));
    look(root, "welcome");
    QTest::mouseClick(test::child<QPushButton>(*onboarding, "getStartedButton"), Qt::LeftButton);
    ASSERT_TRUE(test::processUntil([&] { return onboarding->step() == OnboardingView::kPhotosStep; }));
    EXPECT_TRUE(test::child<QLabel>(*onboarding, "photosText")->text().contains(folder));
    look(root, "access");
    QPushButton* allow = onboarding->findChild<QPushButton*>("allowAccessButton");
    if (allow && allow->isVisible()) QTest::mouseClick(allow, Qt::LeftButton);
    ASSERT_TRUE(test::processUntil([&] { return model->photosAuthorized(); }));
    // Granted access moves on by itself or through Continue.
    QPushButton* next = test::child<QPushButton>(*onboarding, "continueButton");
    ASSERT_TRUE(test::processUntil(
        [&] { return onboarding->step() == OnboardingView::kDestinationStep || next->isVisible(); }));
    if (onboarding->step() == OnboardingView::kPhotosStep) QTest::mouseClick(next, Qt::LeftButton);

    // The first drive.
    ASSERT_TRUE(test::processUntil([&] { return onboarding->step() == OnboardingView::kDestinationStep; }));
    screen.picker.answers = {screen.app.drive};
    QTest::mouseClick(test::child<QPushButton>(*onboarding, "chooseFolderButton"), Qt::LeftButton);
    look(root, "destination");
    QTest::mouseClick(test::child<QPushButton>(*onboarding, "useFolderButton"), Qt::LeftButton);
    ASSERT_TRUE(test::processUntil([&] { return !root.showsOnboarding(); }));

    // The Backup page, with the explanation on the first visit.
    auto* page = qobject_cast<BackupPage*>(root.detailScreen());
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(test::processUntil([&] { return root.howBackupWorksDialog() != nullptr; }));
    look(*root.howBackupWorksDialog(), "how-backup-works");
    QTest::mouseClick(root.howBackupWorksDialog()->doneButton(), Qt::LeftButton);
    ASSERT_TRUE(test::processUntil([&] { return storage.statuses().size() == 1; }));
    EXPECT_TRUE(test::child<QLabel>(*page, "backupSubtitle")->text().contains(folder));
    ASSERT_TRUE(test::processUntil([&] { return test::child<QLabel>(*page, "photosTotal")->text() == "14"; }));
    EXPECT_EQ(test::child<QLabel>(*page, "videosTotal")->text(), "1");
    EXPECT_EQ(firstTrayLine(*model), QStringLiteral("0 of 15 backed up"));
    look(root, "backup-page");

    // New Backup as proposed: every item, the undated ones included.
    QTest::mouseClick(test::child<QPushButton>(*page, "newBackupButton"), Qt::LeftButton);
    ASSERT_TRUE(test::processUntil([&] { return page->newBackupSheet() != nullptr; }));
    QPointer<NewBackupSheet> sheet = page->newBackupSheet();
    ASSERT_TRUE(test::processUntil([&] { return !sheet->form().years.empty(); }));
    EXPECT_TRUE(test::child<QCheckBox>(*sheet, "includeUndatedToggle")->isChecked());
    QTest::mouseClick(test::child<QPushButton>(*sheet, "checkSpaceButton"), Qt::LeftButton);
    ASSERT_TRUE(test::processUntil([&] { return sheet->form().preflight && !sheet->form().checking; }));
    EXPECT_EQ(sheet->form().preflight->capacity.assetCount(), firstItems);
    EXPECT_EQ(sheet->form().preflight->undatedCount, 2);
    look(*sheet, "new-backup");
    auto* start = test::child<QPushButton>(*sheet, "startBackupButton");
    ASSERT_TRUE(start->isEnabled());
    QTest::mouseClick(start, Qt::LeftButton);
    ASSERT_TRUE(test::processUntil([&] { return sheet.isNull() || !sheet->isVisible(); }));
    ASSERT_TRUE(test::processUntil([&] { return storage.plans().size() == 1 && !storage.isRunning() &&
                                                storage.progress().phase.kind == BackupProgress::Phase::Kind::complete; }));
    ASSERT_TRUE(test::processUntil([&] { return firstTrayLine(*model) == QStringLiteral("15 of 15 backed up"); }))
        << firstTrayLine(*model).toStdString();
    look(root, "backed-up");
    const UUID firstPlan = storage.plans().front().id();

    // Three photos taken in June.
    for (int i = 0; i < 3; ++i) add(kMarch + (95 + i) * kDay);

    // Back Up Now, from the tray: a plan of exactly those three.
    TrayMenuModel tray(*model);
    tray.trigger(TrayMenuModel::Action::backUpNow);
    // It takes the finished plan's place: one row for the user's one backup.
    ASSERT_TRUE(test::processUntil([&] {
        return storage.plans().size() == 1 && storage.plans().front().id() != firstPlan;
    }));
    ASSERT_TRUE(test::processUntil([&] { return !storage.isRunning() && storage.progress().phase.kind ==
                                                                          BackupProgress::Phase::Kind::complete; }));
    ASSERT_TRUE(test::processUntil([&] {
        return std::all_of(storage.plans().begin(), storage.plans().end(),
                           [](const BackupPlan& plan) { return plan.state == BackupPlan::State::complete; });
    }));
    int64_t planned = 0;
    for (const BackupPlan& plan : storage.plans()) {
        if (plan.id() == firstPlan) continue;
        for (const BackupPlan::Slot& slot : plan.slots) planned += slot.plannedAssetCount;
    }
    EXPECT_EQ(planned, 3) << "only what the drive lacks";
    ASSERT_TRUE(test::processUntil([&] { return firstTrayLine(*model) == QStringLiteral("18 of 18 backed up"); }))
        << firstTrayLine(*model).toStdString();
    EXPECT_EQ(test::child<QLabel>(*page, "photosTotal")->text(), "17");
    look(root, "back-up-now");

    // Nothing new: Back Up Now says so.
    tray.trigger(TrayMenuModel::Action::backUpNow);
    ASSERT_TRUE(test::processUntil([&] { return storage.notice().has_value(); }));
    EXPECT_EQ(firstTrayLine(*model), QStringLiteral("Everything is backed up."));
    EXPECT_EQ(storage.plans().size(), 1u) << "nothing new plans nothing";
}

} // namespace
