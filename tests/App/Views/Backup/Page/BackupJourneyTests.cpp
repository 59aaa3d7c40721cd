// The whole job on the Backup page, offscreen, over a started model with a
// real hub on temporary folders and a photo library of generated items: add
// a drive, open New Backup, check the space of the whole library, start,
// watch the run card advance, pause, resume, and see the plan row end
// complete and the drive's card count what it holds; and a drive that fills
// up, the plan going on on another drive, and both cards counting what their
// drive holds.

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
#include "PelorinCatalog/Execution/ChunkResourceCoordinator.h"
#include "PelorinCore/Foundation/Calendar.h"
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

TEST(BackupJourney, ADriveThatFillsUpKeepsCountingTheCopiesItHoldsWhenThePlanGoesOnOnAnother) {
    test::ViewApp view;
    // Five photos in each of January and February 2023. February's third
    // download finds the drive filling up: it still arrives, the next does not.
    for (int i = 0; i < 10; ++i) {
        const double day = i < 5 ? i : 31 + i;  // from 2 January 2023
        test::addLibraryItem(view.app.photos, "FULL-" + std::to_string(i), 1'672'617'600.0 + day * 86'400,
                             photos::MediaType::image, 3'000 + i);
    }
    view.app.photos.beforeRequest = [&view](const photos::PhotoAssetResource& resource,
                                            const photos::ResourceRequestOptions& options) {
        // Only the backup's download, not a probe of whether the file is here.
        if (options.networkAccessAllowed && resource.originalFilename == "FULL-7.JPG")
            view.app.space->set(view.app.drive, ScriptedVolumeSpace::Volume::free(0));
    };
    view.app.wallClock.set(std::chrono::system_clock::from_time_t(1'750'000'000));  // June 2025
    auto model = view.nativeModel();
    NativeStorageController& storage = *model->storage();
    StorageHub& hub = storage.hub();
    const UUID full = storage.statuses()[0].id();
    // The drive fills at a known download only when downloads go one at a
    // time: staged ahead, later downloads would pass the space check first.
    ChunkResourceCoordinator::Lookahead oneAtATime;
    oneAtATime.resources = 1;
    oneAtATime.provers = 1;
    storage.runner().setLookahead(oneAtATime);

    BackupPage page(*model, view.picker, LocaleFormats("en_US", "UTC"));
    page.resize(1000, 1100);
    page.show();
    model->setShowingHowBackupWorks(false);

    const BackupPreflight preflight =
        hub.preflight(full, BackupSelection::all(), storage.source(), 0, Calendar::gregorianUTC(), "en_US", {});
    const BackupPlan plan =
        hub.createPlan(preflight, "Everything", false, BackupOrder::oldestFirst, true, view.app.wallClock);
    ASSERT_EQ(plan.slots.size(), 2u);
    storage.start(plan.id());
    ASSERT_TRUE(test::processUntil([&] { return storage.progress().phase.kind == Kind::driveFull; }))
        << "phase " << static_cast<int>(storage.progress().phase.kind);
    ASSERT_TRUE(test::processUntil([&] { return storage.driveFullPlan().has_value(); }));
    const BackupPlan filled = *storage.driveFullPlan();
    ASSERT_TRUE(filled.slots[1].chunkID);
    const size_t proven = hub.openArchive(full).catalog->chunk(*filled.slots[1].chunkID)->receipts().size();
    ASSERT_GE(proven, 1u);
    ASSERT_LT(proven, 5u);

    // Another drive takes the unfinished month to the end.
    const std::filesystem::path other = view.app.volumes.mountPoint("B") / "Travel Drive";
    std::filesystem::create_directories(other);
    view.app.volumeInfo->set(view.app.volumes.mountPoint("B"),
                             VolumeFacts{.name = "Travel", .totalBytes = int64_t(1) << 40,
                                         .availableBytes = int64_t(1) << 39, .isInternal = false});
    view.app.space->set(other, ScriptedVolumeSpace::Volume::free(int64_t(1) << 40));
    const UUID travel = hub.addDestination(other, "Travel Drive").root.identity.destinationID;
    const BackupPlan next = hub.continuePlan(plan.id(), travel, *view.app.space, view.app.wallClock);
    storage.start(next.id());
    ASSERT_TRUE(test::processUntil([&] { return storage.progress().phase.kind == Kind::complete; }));
    ASSERT_TRUE(test::processUntil([&] { return !storage.isRunning(); }));

    // The full drive's card counts January and February's proven copies,
    // the other drive's card February.
    model->refresh();
    const auto itemsOn = [&](const UUID& destination) {
        DestinationCard* card = page.destinationCard(destination);
        auto* items = card ? card->findChild<QLabel*>("destinationItems") : nullptr;
        return items ? items->text() : QString();
    };
    const QString heldOnFull = QString::number(5 + proven) + " items";
    ASSERT_TRUE(test::processUntil([&] { return itemsOn(full) == heldOnFull && itemsOn(travel) == "5 items"; }))
        << itemsOn(full).toStdString() << " / " << itemsOn(travel).toStdString();
    test::grabScreens(page, "backup-page-drive-filled");
}

} // namespace
} // namespace pelorin::backup_journey_tests
