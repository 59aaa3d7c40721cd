// The New Backup sheet over a real hub and controller: a check of the
// generated library fills the summary and enables Start, which stores and
// starts the plan; a check whose question changed while it ran is dropped;
// a sheet closed and deleted while its check is blocked is never reached by
// it, while the controller still is; and the sheet grabbed in light and dark.

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

#include "App/Views/Backup/NewBackup/NewBackupSheet.h"
#include "App/Views/Backup/NewBackup/PreflightSummary.h"
#include "ChildWidgets.h"
#include "ScreenGrab.h"
#include "Backup/StorageViewsFixture.h"

#include <condition_variable>
#include <mutex>

namespace pelorin::new_backup_sheet_tests {
namespace {

using test::child;

/// The generated library, except that reading a month's records waits
/// until the test lets it go, so a space check can be held in the middle.
class HeldSource final : public NativeBackupSource {
public:
    explicit HeldSource(NativeBackupSource& inner) : inner_(inner) {}

    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        changed_.notify_all();
    }
    bool someoneWaits() {
        std::lock_guard lock(mutex_);
        return waiting_ > 0;
    }

    UUID sourceLibraryID() const override { return inner_.sourceLibraryID(); }
    void validate() override { inner_.validate(); }
    std::vector<AssetRecord> scan(const std::set<std::string>& ids) override { return inner_.scan(ids); }
    void download(const AssetRecord& asset, std::int64_t index, const std::filesystem::path& to,
                  std::stop_token stop) override {
        inner_.download(asset, index, to, stop);
    }
    std::string displayName() const override { return inner_.displayName(); }
    std::optional<ClosedDateRange> captureDateBounds() override { return inner_.captureDateBounds(); }
    std::vector<AssetRecord> records(Date from, Date until) override {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.wait(lock, [&] { return !held_; });
        --waiting_;
        lock.unlock();
        return inner_.records(from, until);
    }
    std::vector<AssetRecord> undatedRecords() override { return inner_.undatedRecords(); }

private:
    NativeBackupSource& inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    int waiting_ = 0;
};

class NewBackupSheetTest : public test::StorageViewsTest {
protected:
    LocaleFormats formats{"en_US", "UTC"};

    void SetUp() override {
        test::StorageViewsTest::SetUp();
        // The generated photos fall in 2021 to 2024; "now" is June 2025.
        wallClock.set(std::chrono::system_clock::from_time_t(1'750'000'000));
    }

    /// Everything: the whole library in whatever the check finds.
    static void chooseAllDates(NewBackupSheet& sheet) {
        auto* scope = child<QWidget>(sheet, "scopePicker");
        scope->findChildren<QPushButton*>()[0]->click();
        ASSERT_EQ(sheet.form().scope, NewBackupForm::Scope::all);
    }
};

TEST_F(NewBackupSheetTest, ACheckOfTheLibraryEnablesStartWhichStoresAndStartsThePlanUnderTheProposedName) {
    auto controller = makeController();
    NewBackupSheet sheet(controller.get(), wallClock, formats);
    auto* picker = child<QComboBox>(sheet, "destinationPicker");
    auto* checkSpace = child<QPushButton>(sheet, "checkSpaceButton");
    auto* start = child<QPushButton>(sheet, "startBackupButton");

    // The one online destination is chosen; the quick pick offers the
    // library's years once they are read.
    EXPECT_EQ(sheet.form().destinationID, destination);
    EXPECT_TRUE(picker->currentText().startsWith("Photo Drive  \u00b7  ")) << picker->currentText().toStdString();
    EXPECT_TRUE(picker->currentText().endsWith(" free"));
    ASSERT_TRUE(test::processUntil([&] { return !sheet.form().years.empty(); }));
    EXPECT_EQ(sheet.form().years, (std::vector<int>{2024, 2023, 2022, 2021}));
    EXPECT_EQ(child<QComboBox>(sheet, "quickYearPicker")->count(), 5);

    chooseAllDates(sheet);
    EXPECT_TRUE(checkSpace->isEnabled());
    EXPECT_FALSE(start->isEnabled());
    checkSpace->click();
    EXPECT_TRUE(sheet.form().checking);
    EXPECT_FALSE(checkSpace->isEnabled()) << "one check at a time";
    ASSERT_TRUE(test::processUntil([&] { return !sheet.form().checking; }));
    ASSERT_TRUE(sheet.form().preflight);
    EXPECT_EQ(sheet.form().preflight->capacity.assetCount(), 24);
    EXPECT_FALSE(child<PreflightSummary>(sheet, "preflightSummary")->isHidden());
    EXPECT_TRUE(child<QWidget>(sheet, "spaceCheckPlaceholder")->isHidden());
    EXPECT_FALSE(child<QWidget>(sheet, "macSafetySection")->isHidden());
    EXPECT_TRUE(start->isEnabled()) << "a fitting result needs nothing more";

    // Changing the name keeps the result; a blank name takes the proposal.
    auto* name = child<QLineEdit>(sheet, "planNameField");
    EXPECT_EQ(name->placeholderText(), "Everything \u2192 Photo Drive");
    name->setFocus();
    QTest::keyClicks(name, "   ");
    EXPECT_TRUE(sheet.form().preflight && start->isEnabled());

    // The plan is stored on the storage worker; the sheet closes after it.
    start->click();
    EXPECT_FALSE(start->isEnabled()) << "one plan per click";
    ASSERT_TRUE(test::processUntil([&] { return sheet.result() == QDialog::Accepted; }));
    const std::vector<BackupPlan> plans = hub->catalog().backupPlans();
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_EQ(plans[0].name, "Everything \u2192 Photo Drive");
    EXPECT_EQ(plans[0].destinationID(), destination);
    ASSERT_TRUE(test::processUntil([&] { return controller->isRunning(); }));
    controller->pause();
    ASSERT_TRUE(test::processUntil([&] { return !controller->isRunning(); }));
}

TEST_F(NewBackupSheetTest, TheDestinationListHoldsDestinationsOnlySoNoKeyOrPickBlanksTheChoice) {
    auto controller = makeController();
    NewBackupSheet sheet(controller.get(), wallClock, formats);
    sheet.show();
    auto* picker = child<QComboBox>(sheet, "destinationPicker");
    ASSERT_EQ(sheet.form().destinationID, destination);

    // Every entry of the list is a destination; none only looks like a
    // folder chooser.
    for (int i = 0; i < picker->count(); ++i) {
        SCOPED_TRACE(picker->itemText(i).toStdString());
        EXPECT_TRUE(picker->itemText(i).startsWith("Photo Drive"));
        EXPECT_FALSE(picker->itemData(i).toString().isEmpty());
    }
    // Up and Home from the chosen drive leave it chosen.
    picker->setFocus();
    for (const Qt::Key key : {Qt::Key_Up, Qt::Key_Home, Qt::Key_PageUp}) {
        QTest::keyClick(picker, key);
        EXPECT_EQ(sheet.form().destinationID, destination) << key;
        EXPECT_TRUE(child<QPushButton>(sheet, "checkSpaceButton")->isEnabled());
    }
    sheet.close();
}

TEST_F(NewBackupSheetTest, AResultForInputsTheUserChangedWhileItRanIsDroppedAndLeavesStartDisabled) {
    HeldSource held(*library_);
    auto controller = makeController(held);
    NewBackupSheet sheet(controller.get(), wallClock, formats);
    chooseAllDates(sheet);
    held.hold();
    child<QPushButton>(sheet, "checkSpaceButton")->click();
    ASSERT_TRUE(test::processUntil([&] { return held.someoneWaits(); }));

    // The form stays editable during a check.
    auto* reserve = child<QSpinBox>(sheet, "reserveStepper");
    reserve->setValue(6);
    EXPECT_EQ(sheet.form().reserveGB, 6);
    held.release();
    ASSERT_TRUE(test::processUntil([&] { return !sheet.form().checking; }));
    EXPECT_FALSE(sheet.form().preflight) << "a check of the 5 GB reserve says nothing about 6 GB";
    EXPECT_FALSE(child<QPushButton>(sheet, "startBackupButton")->isEnabled());
    EXPECT_TRUE(child<PreflightSummary>(sheet, "preflightSummary")->isHidden());
    EXPECT_TRUE(child<QPushButton>(sheet, "checkSpaceButton")->isEnabled());

    // Asked again for the inputs as they are now, the answer is kept.
    child<QPushButton>(sheet, "checkSpaceButton")->click();
    ASSERT_TRUE(test::processUntil([&] { return !sheet.form().checking; }));
    ASSERT_TRUE(sheet.form().preflight);
    EXPECT_EQ(sheet.form().preflight->capacity.reserveBytes(), 6'000'000'000);
    EXPECT_TRUE(child<QPushButton>(sheet, "startBackupButton")->isEnabled());
}

TEST_F(NewBackupSheetTest, ASheetClosedAndDeletedWhileItsCheckIsHeldIsNeverReachedButTheControllerIs) {
    HeldSource held(*library_);
    auto controller = makeController(held);
    auto* sheet = new NewBackupSheet(controller.get(), wallClock, formats);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->show();
    chooseAllDates(*sheet);
    held.hold();
    child<QPushButton>(*sheet, "checkSpaceButton")->click();
    ASSERT_TRUE(test::processUntil([&] { return held.someoneWaits(); }));

    QPointer<NewBackupSheet> watch(sheet);
    child<QPushButton>(*sheet, "cancelButton")->click();
    ASSERT_TRUE(test::processUntil([&] { return watch.isNull(); })) << "closing neither waits nor is refused";

    // The check finishes now: it re-reads this computer's disks through the
    // controller and must not touch the deleted sheet (the sanitizers fail
    // the test if it does).
    QSignalSpy refreshed(controller.get(), &NativeStorageController::refreshed);
    held.release();
    ASSERT_TRUE(test::processUntil([&] { return refreshed.count() > 0; }));
    EXPECT_TRUE(hub->catalog().backupPlans().empty()) << "closing created nothing";
}

TEST_F(NewBackupSheetTest, TheSheetWithItsCheckedResultIsGrabbedInLightAndDark) {
    auto controller = makeController();
    NewBackupSheet sheet(controller.get(), wallClock, formats);
    ASSERT_TRUE(test::processUntil([&] { return !sheet.form().years.empty(); }));
    child<QComboBox>(sheet, "quickYearPicker")->setCurrentIndex(2);
    EXPECT_EQ(sheet.form().quickYear, 2023);
    child<QPushButton>(sheet, "checkSpaceButton")->click();
    ASSERT_TRUE(test::processUntil([&] { return !sheet.form().checking; }));
    ASSERT_TRUE(sheet.form().preflight);
    EXPECT_EQ(sheet.size(), QSize(NewBackupSheet::kWidth, NewBackupSheet::kHeight));
    test::grabScreens(sheet, "new-backup-sheet");

    // Without a controller the sheet is empty and its buttons do nothing.
    NewBackupSheet empty(nullptr, wallClock, formats);
    EXPECT_EQ(child<QComboBox>(empty, "destinationPicker")->count(), 0);
    EXPECT_EQ(child<QComboBox>(empty, "destinationPicker")->currentText(), "");
    EXPECT_EQ(child<QComboBox>(empty, "destinationPicker")->placeholderText(), "Select a destination");
    EXPECT_FALSE(child<QPushButton>(empty, "checkSpaceButton")->isEnabled());
    empty.check();
    empty.startBackup();
    EXPECT_FALSE(empty.form().checking || empty.form().preflight);
    test::grabScreens(empty, "new-backup-sheet-empty");
}

} // namespace
} // namespace pelorin::new_backup_sheet_tests
