// The drive-full card over a real engine: a plan fills "Photo Drive" mid-run
// (its scripted volume has almost no room), the card offers the second drive
// and "Continue There" carries the rest of the plan to completion there;
// adding a drive from the card, with its sentence in red on failure; and a
// card closed while its work runs is never reached by it.

#include "App/Views/Backup/Run/DriveFullCard.h"

#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "ChildWidgets.h"
#include "ScreenGrab.h"
#include "Backup/StorageViewsFixture.h"

#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>

namespace fs = std::filesystem;

namespace pelorin {
namespace {

using test::child;

using PhaseKind = BackupProgress::Phase::Kind;

// Lets a run fill the first of two scripted destinations and puts the card over the result.
// fillTheDrive must come before a card is made: it creates the controller and replaces the empty
// plan with the one that ran out of room. The card's actions then go through the shared controller
// and picker, and their outcomes arrive later, so tests wait on the controller's or the card's
// state before checking. Changes made straight on the hub are followed by a refresh, so that the
// controller shows them.
class DriveFullCardTest : public test::StorageViewsTest {
protected:
    LocaleFormats formats{"en_US", "UTC"};
    // On another mount point than the full drive, because continuing onto the same volume is
    // refused.
    fs::path second = volumes.mountPoint("B") / "Second Drive";
    UUID secondID;
    BackupPlan plan = BackupPlan("", UUID(), UUID(), BackupSelection::all(), {}, false, 0, BackupOrder::oldestFirst,
                                 Date(0), test::systemIdentifiers());
    std::unique_ptr<NativeStorageController> controller;

    void SetUp() override {
        StorageViewsTest::SetUp();
        fs::create_directories(second);
        secondID = hub->addDestination(second, "Second Drive").root.identity.destinationID;
        // The space is scripted, so a run continued here does not depend on the room left on the
        // machine running the test.
        space->set(second, ScriptedVolumeSpace::Volume::free(test::kTestTerabyte));
    }

    /// Fills "Photo Drive" during a run of a two-month plan.
    void fillTheDrive() {
        space->set(drive, ScriptedVolumeSpace::Volume::free(2'000));
        plan = storePlan(destination);
        controller = makeController();
        controller->start(plan.id());
        // The drive-full plan can be known while the run is still winding down, so the end of the
        // run is awaited separately before the plans are reread.
        ASSERT_TRUE(test::processUntil([&] { return controller->driveFullPlan().has_value(); }));
        ASSERT_TRUE(test::processUntil([&] { return !controller->isRunning(); }));
        refresh(*controller);
        plan = *controller->driveFullPlan();
    }
};

TEST_F(DriveFullCardTest, TheCardOffersTheSecondDriveAndContinuingThereCompletesThePlan) {
    fillTheDrive();
    DriveFullCard card(*controller, plan, picker, formats);
    card.resize(760, 260);
    auto* drives = child<QComboBox>(card, "continueDrivePicker");
    auto* continueButton = child<QPushButton>(card, "continueOnDriveButton");

    // The first entry is the prompt and the other is Second Drive; the full drive itself is not
    // offered.
    ASSERT_EQ(drives->count(), 2);
    EXPECT_EQ(drives->itemText(0), "Choose a drive…");
    EXPECT_TRUE(drives->itemText(1).startsWith("Second Drive · ")) << drives->itemText(1).toStdString();
    EXPECT_EQ(card.target(), secondID) << "the only online drive is chosen on appearing";
    EXPECT_EQ(drives->currentIndex(), 1);
    EXPECT_TRUE(continueButton->isEnabled());
    EXPECT_TRUE(child<QLabel>(card, "driveFullExplanation")->text().startsWith("“Photo Drive” reached the space"));
    test::grabScreens(card, "drive-full-card");

    continueButton->click();
    // Continuing makes a new plan for the rest. Its id is not known here, so the wait accepts a
    // completed run under an id other than the old plan's.
    ASSERT_TRUE(test::processUntil([&] {
        return controller->progress().phase.kind == PhaseKind::complete && controller->progress().planID != plan.id();
    }));
    refresh(*controller);
    EXPECT_FALSE(controller->lastError());
    const auto old = std::find_if(controller->plans().begin(), controller->plans().end(),
                                  [&](const BackupPlan& p) { return p.id() == plan.id(); });
    ASSERT_NE(old, controller->plans().end());
    EXPECT_EQ(old->state, BackupPlan::State::continued);
    const auto continued = std::find_if(controller->plans().begin(), controller->plans().end(),
                                        [&](const BackupPlan& p) { return p.destinationID() == secondID; });
    ASSERT_NE(continued, controller->plans().end());
    EXPECT_EQ(continued->state, BackupPlan::State::complete);
    EXPECT_FALSE(controller->driveFullPlan());
}

TEST_F(DriveFullCardTest, ARefusedContinueIsTheControllersErrorAndTheCardStays) {
    fillTheDrive();
    // A folder on the full drive's own volume.
    const fs::path sameVolume = volumes.mountPoint("A") / "Elsewhere";
    fs::create_directories(sameVolume);
    const UUID sameID = hub->addDestination(sameVolume, "Elsewhere").root.identity.destinationID;
    // The full drive's path as third argument puts this folder on the same scripted volume. It has
    // a terabyte free, so the refusal cannot come from lack of room.
    space->set(sameVolume, ScriptedVolumeSpace::Volume::free(test::kTestTerabyte), drive.string());
    refresh(*controller);

    DriveFullCard card(*controller, plan, picker, formats);
    auto* drives = child<QComboBox>(card, "continueDrivePicker");
    // Entries carry the destination's id as text. findData gives -1 when it is absent and 0 is the
    // prompt, hence at least 1.
    const int index = drives->findData(QString::fromStdString(sameID.uuidString()));
    ASSERT_GE(index, 1);
    drives->setCurrentIndex(index);
    // setCurrentIndex does not emit activated, which QComboBox keeps for a choice made by the
    // user, so it is emitted by hand.
    Q_EMIT drives->activated(index);
    ASSERT_EQ(card.target(), sameID);

    // A leftover error makes the clearing visible. It is gone before the wait begins, so the wait
    // cannot end on it by mistake.
    controller->setLastError(QString("earlier"));
    card.continueThere();
    EXPECT_FALSE(controller->lastError()) << "cleared when continuing starts";
    ASSERT_TRUE(test::processUntil([&] { return controller->lastError().has_value(); }));
    EXPECT_TRUE(controller->lastError()->contains("is on the same drive that filled up"))
        << controller->lastError()->toStdString();
    refresh(*controller);
    EXPECT_EQ(controller->driveFullPlan()->id(), plan.id()) << "nothing was created or started";
}

TEST_F(DriveFullCardTest, AddingADriveShowsItsSentenceInRedOrChoosesIt) {
    fillTheDrive();
    hub->forgetDestination(secondID);
    refresh(*controller);
    DriveFullCard card(*controller, plan, picker, formats);
    auto* error = child<QLabel>(card, "driveFullAddError");
    auto* continueButton = child<QPushButton>(card, "continueOnDriveButton");
    EXPECT_FALSE(card.target()) << "no other drive: nothing chosen";
    EXPECT_FALSE(continueButton->isEnabled());

    // A folder inside the full destination is refused.
    const fs::path nested = drive / "Inside";
    fs::create_directories(nested);
    picker.answers = {nested};
    card.addDrive();
    ASSERT_TRUE(test::processUntil([&] { return card.addError().has_value(); }));
    EXPECT_FALSE(error->isHidden());
    EXPECT_EQ(picker.asked.at(0).first, "Add Destination");

    // A cancelled choice keeps the red line.
    card.addDrive();
    // No new answer was supplied for this call, which stands for cancelling. No change is
    // expected, so there is no condition to wait for; one pass of events gives a wrongly cleared
    // error the chance to show.
    QCoreApplication::processEvents();
    EXPECT_TRUE(card.addError());

    // Set before the drive is registered, since the volume's name becomes the first half of the
    // destination's name, Travel Disk · Second Drive.
    volumeInfo->set(volumes.mountPoint("B"),
                    VolumeFacts{.name = "Travel Disk", .totalBytes = test::kTestTerabyte, .isInternal = false});
    picker.answers = {second};
    card.addDrive();
    ASSERT_TRUE(test::processUntil([&] { return !card.addError().has_value(); }));
    // The error can go before the controller lists the new drive, so both are awaited. Two means
    // the full drive and the one just added.
    ASSERT_TRUE(test::processUntil([&] { return controller->statuses().size() == 2; }));
    EXPECT_TRUE(error->isHidden());
    ASSERT_TRUE(card.target());
    EXPECT_EQ(controller->status(*card.target())->location.name, "Travel Disk · Second Drive");
    EXPECT_TRUE(continueButton->isEnabled());
}

TEST_F(DriveFullCardTest, ACardClosedWhileItsWorkRunsIsNotReachedButTheControllerIs) {
    fillTheDrive();
    {
        // Closed before the registration answers: the answer only refreshes
        // the controller.
        auto* card = new DriveFullCard(*controller, plan, picker, formats);
        const fs::path third = volumes.mountPoint("B") / "Third";
        fs::create_directories(third);
        picker.answers = {third};
        card->addDrive();
        // The test processes no events between addDrive and this, so the answer finds the card
        // gone. The 3 awaited next are the two drives from set-up plus this one.
        delete card;
        ASSERT_TRUE(test::processUntil([&] { return controller->statuses().size() == 3; }));
    }
    {
        auto* card = new DriveFullCard(*controller, plan, picker, formats);
        card->continueThere();
        // The controller outlives the card and carries the continuation to its end, so the outcome
        // is read from its progress.
        delete card;
        ASSERT_TRUE(test::processUntil([&] {
            return controller->progress().phase.kind == PhaseKind::complete && controller->progress().planID != plan.id();
        }));
    }
}

TEST_F(DriveFullCardTest, TheChoiceAndAnOpenListSurviveARefreshAndAnOfflineChoiceDisablesContinue) {
    fillTheDrive();
    DriveFullCard card(*controller, plan, picker, formats);
    auto* drives = child<QComboBox>(card, "continueDrivePicker");
    auto* continueButton = child<QPushButton>(card, "continueOnDriveButton");
    ASSERT_EQ(card.target(), secondID);

    // The second drive goes away: still chosen, but Continue is off.
    volumes.unmount("B");
    refresh(*controller);
    // An offline target is neither cleared nor swapped for another: its entry stays at index 1
    // with a changed text, and the button alone is turned off.
    EXPECT_EQ(card.target(), secondID);
    EXPECT_EQ(drives->currentIndex(), 1);
    EXPECT_TRUE(drives->itemText(1).endsWith(" · offline")) << drives->itemText(1).toStdString();
    EXPECT_FALSE(continueButton->isEnabled());
    EXPECT_EQ(card.findChild<QComboBox*>("continueDrivePicker"), drives) << "updated in place";
}

} // namespace
} // namespace pelorin
