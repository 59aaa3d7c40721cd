// The destination settings over a real hub: rows per destination kept across
// refreshes, adding (with the alert on a refusal), renaming (trimmed; an
// empty name becomes the controller's error), the chunk list, forgetting,
// an unplugged drive's last place, and light and dark grabs.

#include "App/Views/Settings/DestinationsSettingsSection.h"

#include "App/Views/Settings/DestinationSettingsRow.h"
#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "ScreenGrab.h"
#include "Backup/StorageViewsFixture.h"
#include "ViewTestSupport.h"

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

namespace fs = std::filesystem;

namespace pelorin {
namespace {

using PhaseKind = BackupProgress::Phase::Kind;

class DestinationsSettingsSectionTest : public test::StorageViewsTest {
protected:
    // A fixed locale and time zone, so that texts are the same on any machine.
    LocaleFormats formats{"en_US", "UTC"};

    // Reads the text the row really displays, through the object name "detail-" plus the label. A
    // renamed or absent label gives "<missing>", which fails the comparison instead of crashing on
    // a null pointer.
    static QString detail(DestinationSettingsRow& row, const char* label) {
        auto* value = row.findChild<QLabel*>(QString("detail-") + label);
        return value ? value->text() : "<missing>";
    }
};

TEST_F(DestinationsSettingsSectionTest, WithoutAControllerTheSectionIsEmpty) {
    DestinationsSettingsSection section(static_cast<NativeStorageController*>(nullptr), picker, formats);
    EXPECT_TRUE(section.rows().empty());
    section.add();
    // An empty record shows that adding gave up before the picker was opened, not that the user
    // cancelled: the scripted picker records cancelled calls too.
    EXPECT_TRUE(picker.asked.empty()) << "nothing to add to";
}

TEST(DestinationsSettingsSectionOnAModel, ItListsTheModelsDestinationsInNativeModeAndNothingInFolderCopyMode) {
    LocaleFormats formats{"en_US", "UTC"};
    test::ScriptedFolderPicker picker;
    {
        // The order of declaration matters: locals are destroyed in reverse, so the section goes
        // before the model it was built on, and the model before its app. Each block ends one
        // setup before the next begins.
        test::ViewApp native;
        auto model = native.nativeModel();
        DestinationsSettingsSection section(*model, picker, formats);
        ASSERT_EQ(section.rows().size(), 1u);
        EXPECT_EQ(section.rows()[0]->status().location.name, "Photo Drive");
    }
    {
        test::ViewApp folderCopy;
        auto model = folderCopy.folderCopyModel();
        DestinationsSettingsSection section(*model, picker, formats);
        EXPECT_TRUE(section.rows().empty());
        section.add();
        EXPECT_TRUE(picker.asked.empty());
    }
}

TEST_F(DestinationsSettingsSectionTest, AddingListsTheNewDestinationAndARefusalShowsTheAlert) {
    auto controller = makeController();
    DestinationsSettingsSection section(controller.get(), picker, formats);
    ASSERT_EQ(section.rows().size(), 1u);
    // Kept to check by identity, further down, that adding a destination doesn't rebuild the rows
    // already there.
    DestinationSettingsRow* first = section.rows()[0];

    section.add();  // cancelled
    // Gives a wrongly queued error the chance to appear before its absence is checked below.
    QCoreApplication::processEvents();
    EXPECT_EQ(picker.asked.at(0), (std::pair<QString, QString>("Add Destination",
                                                              "Choose a folder for Pelorin Photos backups.")));
    EXPECT_FALSE(section.addError());

    // A folder inside the existing destination's own folder, which the controller refuses. The
    // refusal arrives later through the event loop, hence the wait for the error.
    const fs::path nested = drive / "Inside";
    fs::create_directories(nested);
    picker.answers = {nested};
    section.add();
    ASSERT_TRUE(test::processUntil([&] { return section.addError().has_value(); }));
    auto* alert = section.findChild<QMessageBox*>("addDestinationErrorAlert");
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->windowTitle(), "Couldn't add that destination");
    EXPECT_EQ(alert->text(), *section.addError());
    // Dismissing the alert also clears the stored error, so the section is ready for the next
    // attempt.
    alert->button(QMessageBox::Ok)->click();
    EXPECT_FALSE(section.addError());

    // A folder on another mounted volume doesn't overlap the existing destination, so this one is
    // accepted.
    const fs::path backups = volumes.mountPoint("B") / "Backups";
    fs::create_directories(backups);
    picker.answers = {backups};
    section.add();
    ASSERT_TRUE(test::processUntil([&] { return section.rows().size() == 2; }));
    // Searches for the old row instead of expecting it at an index, as the order of the rows is
    // not what is tested here.
    EXPECT_TRUE(std::find(section.rows().begin(), section.rows().end(), first) != section.rows().end())
        << "the existing row is kept";
}

TEST_F(DestinationsSettingsSectionTest, ASectionClosedWhileItsWorkRunsIsNotReachedButTheControllerIs) {
    auto controller = makeController();
    const fs::path backups = volumes.mountPoint("B") / "Backups";
    fs::create_directories(backups);
    const fs::path nested = drive / "Inside";
    fs::create_directories(nested);

    // A registration, a refused one and a chunk listing all answer after
    // their section and row are gone.
    auto* section = new DestinationsSettingsSection(controller.get(), picker, formats);
    // The two calls below take these in order: the first folder is accepted, the nested one
    // refused. That is why the controller ends with two destinations, the original and the new
    // one, and not three.
    picker.answers = {backups, nested};
    section->add();
    section->add();
    section->rows().at(0)->toggleChunks();
    // The test runs no events between the requests and this deletion, so answers that come through
    // the event loop find the section and its row gone.
    delete section;
    ASSERT_TRUE(test::processUntil([&] { return controller->statuses().size() == 2; }));
    refresh(*controller);
}

TEST_F(DestinationsSettingsSectionTest, RenamingTrimsAnEmptyNameIsTheControllersErrorAndTypingSurvivesRefreshes) {
    auto controller = makeController();
    DestinationsSettingsSection section(controller.get(), picker, formats);
    DestinationSettingsRow* row = section.rows().at(0);
    auto* name = row->findChild<QLineEdit*>("destinationName");
    auto* rename = row->findChild<QPushButton*>("renameButton");
    EXPECT_TRUE(rename->isHidden());

    name->setText("Photo Drive ");
    // QLineEdit::setText doesn't emit textEdited, which only typing does, so the signal is sent by
    // hand to make the row treat the text as the user's.
    Q_EMIT name->textEdited(name->text());
    EXPECT_FALSE(rename->isHidden()) << "a trailing space is a difference";
    refresh(*controller);
    EXPECT_EQ(section.rows().at(0), row);
    // The stored name is still "Photo Drive", so a refresh that copied it into the field would
    // lose the trailing space.
    EXPECT_EQ(name->text(), "Photo Drive ") << "a refresh keeps the typing";

    name->setText("  Travel  ");
    QTest::keyClick(name, Qt::Key_Return);
    // Renaming is finished only when the controller reports the new name, so the field and the
    // button are checked after this wait.
    ASSERT_TRUE(test::processUntil([&] { return controller->status(destination)->location.name == "Travel"; }));
    EXPECT_EQ(name->text(), "Travel");
    EXPECT_TRUE(rename->isHidden());
    // The button's object name contains the destination's name, so finding it under the new one
    // shows that the row was updated as well.
    EXPECT_TRUE(row->findChild<QPushButton*>("forget-Travel"));

    name->clear();
    QTest::keyClick(name, Qt::Key_Return);
    ASSERT_TRUE(test::processUntil([&] { return controller->lastError().has_value(); }));
    EXPECT_EQ(*controller->lastError(), QString::fromStdString(NativeStorageError::describe(
                                            NativeStorageError(NativeStorageError::Code::invalidName))));
    // The refused rename leaves the stored name alone, while the field stays empty.
    EXPECT_EQ(controller->status(destination)->location.name, "Travel");
    EXPECT_EQ(name->text(), "") << "the field keeps what was typed";
}

TEST_F(DestinationsSettingsSectionTest, TheChunkListAndTotalsFollowTheDriveAndForgettingRemovesTheRow) {
    const BackupPlan plan = storePlan(destination);
    // A whole backup runs before the section exists, so that the row has verified chunks and
    // stored totals to show from the start.
    auto controller = makeController();
    controller->start(plan.id());
    ASSERT_TRUE(test::processUntil([&] { return controller->progress().phase.kind == PhaseKind::complete; }));
    refresh(*controller);

    DestinationsSettingsSection section(controller.get(), picker, formats);
    section.resize(640, 420);
    DestinationSettingsRow* row = section.rows().at(0);
    // The totals reach the row some time after it is created, so the first check has to wait; the
    // details after it can be read at once.
    ASSERT_TRUE(test::processUntil([&] { return detail(*row, "Verified chunks") == "2 complete"; }));
    EXPECT_TRUE(detail(*row, "Stored here").startsWith("24 items, ")) << detail(*row, "Stored here").toStdString();
    EXPECT_EQ(detail(*row, "Volume"), "Archive");

    auto* chunks = row->findChild<QPushButton*>("chunks-Photo Drive");
    ASSERT_TRUE(chunks);
    chunks->click();
    EXPECT_EQ(chunks->text(), "Hide date chunks");
    auto* list = row->findChild<QWidget*>("chunkList");
    // The list is filled after the click returns. The match is on the exact label "Complete", so
    // the "2 complete" of the totals could not satisfy it.
    ASSERT_TRUE(test::processUntil([&] {
        const auto labels = list->findChildren<QLabel*>();
        return std::any_of(labels.begin(), labels.end(), [](QLabel* l) { return l->text() == "Complete"; });
    }));
    refresh(*controller);
    EXPECT_FALSE(list->isHidden()) << "an open list stays open across a refresh";
    test::grabScreens(section, "destination-settings");

    // Forgetting while the backup runs is refused; afterwards the row goes.
    // The controller knows the plan and which one runs before the ask, so
    // the refusal cannot depend on the short second run still going when
    // the ask reaches the worker.
    const BackupPlan again = storePlan(destination, "Again");
    refresh(*controller);
    controller->start(again.id());
    ASSERT_TRUE(test::processUntil([&] { return controller->isRunning() && controller->progress().planID; }));
    // Asks directly, without the confirmation, because only the controller's refusal matters here.
    // The path through the button and its message box is tested at the end.
    row->forget();
    const QString inUse = QString::fromStdString(
        NativeStorageError::describe(NativeStorageError(NativeStorageError::Code::destinationInUse)));
    ASSERT_TRUE(test::processUntil([&] { return controller->lastError() == inUse; }));
    EXPECT_EQ(controller->statuses().size(), 1u);
    // The destination counts as in use while the backup runs, so forgetting it can succeed only
    // once the run has stopped.
    controller->pause();
    ASSERT_TRUE(test::processUntil([&] { return !controller->isRunning(); }));

    // The row pointer from before the second backup is still valid, because rows are kept for as
    // long as their destination is listed.
    row->findChild<QPushButton*>("forget-Photo Drive")->click();
    auto* confirmation = row->findChild<QMessageBox*>("forgetConfirmation");
    ASSERT_TRUE(confirmation);
    EXPECT_EQ(confirmation->text(), "Forget “Photo Drive”?");
    // The click that opened the confirmation has already returned, so the test can press the
    // button in it. The row disappears only after the controller has dropped the destination,
    // hence the wait.
    confirmation->findChild<QPushButton*>("forgetDestinationButton")->click();
    ASSERT_TRUE(test::processUntil([&] { return section.rows().empty(); }));
}

TEST_F(DestinationsSettingsSectionTest, AnOfflineDestinationShowsItsStoredChunkNamesAndNoRename) {
    const BackupPlan plan = storePlan(destination);
    auto controller = makeController();
    controller->start(plan.id());
    ASSERT_TRUE(test::processUntil([&] { return controller->progress().phase.kind == PhaseKind::complete; }));
    // Moving the folder away stands in for unplugging the drive: nothing is left at the known
    // path, and the refresh then finds the destination offline.
    fs::rename(drive, drive.string() + " unplugged");
    refresh(*controller);
    ASSERT_FALSE(controller->status(destination)->isOnline);

    DestinationsSettingsSection section(controller.get(), picker, formats);
    section.resize(640, 360);
    DestinationSettingsRow* row = section.rows().at(0);
    EXPECT_FALSE(row->findChild<QLineEdit*>("destinationName")->isEnabled());
    EXPECT_EQ(detail(*row, "Folder"), "Not connected — last at " + QString::fromStdString(drive.string()))
        << "the place it was plugged in at";
    EXPECT_EQ(detail(*row, "Writable"), "—");
    EXPECT_EQ(detail(*row, "Capacity"), "Unknown");
    // The totals don't need the drive: the two chunks completed before it went away are still
    // counted.
    ASSERT_TRUE(test::processUntil([&] { return detail(*row, "Verified chunks") == "2 complete"; }));

    row->toggleChunks();
    // Collects the texts afresh on each call, since the labels appear only once the chunk listing
    // has answered.
    const auto texts = [&] {
        QStringList all;
        for (QLabel* label : row->findChild<QWidget*>("chunkList")->findChildren<QLabel*>()) all << label->text();
        return all;
    };
    // Three labels are expected: one for each of the two completed chunks, then the notice that
    // the rest can't be seen without the drive.
    ASSERT_TRUE(test::processUntil([&] { return texts().size() == 3; })) << texts().join(" | ").toStdString();
    EXPECT_EQ(texts().last(), "Connect the drive to see pending or failed chunks.");
    // Unlike renaming, forgetting stays possible while the drive is away.
    EXPECT_TRUE(row->findChild<QPushButton*>("forget-Photo Drive")->isEnabled());
    test::grabScreens(section, "destination-settings-offline");
}

} // namespace
} // namespace pelorin
