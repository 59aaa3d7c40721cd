// The whole job on the Backup page, offscreen, over a started model with a
// real hub on temporary folders and a photo library of generated items: add
// a drive, open New Backup, check the space of the whole library, start,
// watch the run card advance, pause, resume, and see the plan row end
// complete and the drive's card count what it holds.

#include <QComboBox>
#include <QLabel>
#include <QPushButton>

#include "App/Model/AppModel.h"
#include "App/Views/Backup/NewBackup/NewBackupSheet.h"
#include "App/Views/Backup/NewBackup/PreflightSummary.h"
#include "App/Views/Backup/Page/BackupPage.h"
#include "App/Views/Backup/Page/DestinationCard.h"
#include "App/Views/Backup/Page/PlanRow.h"
#include "App/Views/Backup/Run/RunCard.h"
#include "App/Views/Backup/Shared/StatusBadge.h"
#include "ScreenGrab.h"
#include "ViewTestSupport.h"

namespace pelorin::backup_journey_tests {
namespace {

using Kind = BackupProgress::Phase::Kind;

constexpr int kItems = 24;

/// `kItems` photos, two in each month of 2023, each with one small
/// original whose download takes a moment.
void fillLibrary(test::SlowPhotoLibrary& photos) {
    for (int i = 0; i < kItems; ++i) {
        photos::PhotoAsset item;
        item.localIdentifier = "JOURNEY-" + std::to_string(i) + "/L0/001";
        item.mediaType = photos::MediaType::image;
        // 2023-01-10 plus about half a month per item.
        item.creationDate = 1'673'308'800.0 + i * 15.0 * 86'400;
        photos::FakePhotoLibrary::Resource original;
        original.resource.type = 1;
        original.resource.originalFilename = "IMG_" + std::to_string(1000 + i) + ".JPG";
        original.bytes = std::string(2'000 + i, 'j');
        original.resource.fileSize = static_cast<int64_t>(original.bytes.size());
        photos.addItem(item, {original});
    }
    photos.delay = std::chrono::milliseconds(100);
}

TEST(BackupJourney, AddADriveCheckStartPauseResumeAndSeeItComplete) {
    test::ViewApp view;
    fillLibrary(view.app.photos);
    view.app.wallClock.set(std::chrono::system_clock::from_time_t(1'750'000'000));  // June 2025
    auto model = view.app.launch();
    ASSERT_NE(model->storage(), nullptr);
    model->setPhotosAuthorized(true);
    NativeStorageController& storage = *model->storage();
    ASSERT_TRUE(test::processUntil([&] { return storage.statusesKnown(); }));
    ASSERT_TRUE(storage.statuses().empty());

    BackupPage page(*model, view.picker, LocaleFormats("en_US", "UTC"));
    page.resize(1000, 1100);
    page.show();
    model->setShowingHowBackupWorks(false);

    // Add a drive.
    view.picker.answers.push_back(view.app.drive);
    page.findChild<QPushButton*>("addDestinationButton")->click();
    ASSERT_TRUE(test::processUntil([&] { return storage.statuses().size() == 1; }));
    const UUID drive = storage.statuses()[0].id();
    ASSERT_NE(page.destinationCard(drive), nullptr);

    // Open New Backup and check the space of everything.
    page.findChild<QPushButton*>("newBackupButton")->click();
    NewBackupSheet* sheet = page.newBackupSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->form().destinationID, drive);
    sheet->findChild<QWidget*>("scopePicker")->findChildren<QPushButton*>()[0]->click();
    sheet->findChild<QPushButton*>("checkSpaceButton")->click();
    ASSERT_TRUE(test::processUntil([&] { return !sheet->form().checking; }));
    ASSERT_TRUE(sheet->form().preflight) << sheet->form().error.value_or("");
    EXPECT_EQ(sheet->form().preflight->capacity.assetCount(), kItems);
    EXPECT_EQ(sheet->form().preflight->slots.size(), 12u);
    auto* summary = sheet->findChild<PreflightSummary*>("preflightSummary");
    EXPECT_FALSE(summary->isHidden());
    EXPECT_EQ(summary->rowValue("Items to copy")->text(), "24");
    test::grabScreens(*sheet, "journey-new-backup");

    // Start: the sheet closes and the run card follows the run.
    EXPECT_EQ(sheet->form().preflight->capacity.fit(), BackupCapacity::Fit::fitsKnownResources);
    ASSERT_TRUE(sheet->findChild<QPushButton*>("startBackupButton")->isEnabled());
    QPointer<NewBackupSheet> watch(sheet);
    sheet->findChild<QPushButton*>("startBackupButton")->click();
    ASSERT_TRUE(test::processUntil([&] { return watch.isNull(); }));
    ASSERT_TRUE(test::processUntil([&] { return storage.plans().size() == 1; }));
    const UUID planID = storage.plans()[0].id();
    RunCard* run = page.runCard();
    ASSERT_TRUE(test::processUntil([&] { return storage.isRunning() && run->content().finished >= 2; }));
    EXPECT_FALSE(run->isHidden());
    EXPECT_EQ(page.findChild<QLabel*>("backupHeadline")->text(), "Backing up");
    EXPECT_FALSE(page.findChild<QPushButton*>("newBackupButton")->isEnabled());
    const int64_t early = run->content().finished;

    // Pause, then resume.
    run->findChild<QPushButton*>("pauseBackupButton")->click();
    ASSERT_TRUE(test::processUntil([&] { return !storage.isRunning() && storage.progress().phase.kind == Kind::paused; }));
    EXPECT_EQ(run->content().badge.text, "Paused");
    test::grabScreens(page, "journey-paused");
    run->findChild<QPushButton*>("resumeBackupButton")->click();
    ASSERT_TRUE(test::processUntil([&] { return storage.progress().phase.kind == Kind::complete; }));
    ASSERT_TRUE(test::processUntil([&] { return !storage.isRunning(); }));

    // The plan row ends complete; the drive's card counts what it holds.
    QSignalSpy refreshed(&storage, &NativeStorageController::refreshed);
    model->refresh();
    ASSERT_TRUE(test::processUntil([&] { return refreshed.count() > 0; }));
    ASSERT_TRUE(test::processUntil([&] {
        auto* items = page.destinationCard(drive)->findChild<QLabel*>("destinationItems");
        return items && items->text().startsWith("24");
    }));
    ASSERT_TRUE(test::processUntil([&] { return run->content().finished == 12; }));
    EXPECT_GT(run->content().finished, early);
    PlanRow* row = page.planRow(planID);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->stateBadge()->text(), "Complete");
    EXPECT_EQ(page.findChild<QLabel*>("backupHeadline")->text(), "Selected dates are backed up");
    test::grabScreens(page, "journey-complete");
}

} // namespace
} // namespace pelorin::backup_journey_tests
