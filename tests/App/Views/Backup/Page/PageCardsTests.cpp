// The Backup page's read-only cards as widgets: what each shows for real
// engine values, that an update fills the same child widgets rather than
// building new ones (the page refreshes every few seconds), and a picture of
// each in light and dark.

#include "App/Views/Backup/Page/DestinationCard.h"
#include "App/Views/Backup/Page/DestinationCardTexts.h"
#include "App/Views/Backup/Page/HowBackupWorksView.h"
#include "App/Views/Backup/Page/LegacyAdoptionCard.h"
#include "App/Views/Backup/Shared/StatusBadge.h"
#include "App/Views/Backup/Shared/SymbolView.h"
#include "App/Views/Backup/Shared/ToneLabel.h"
#include "App/Views/Backup/Shared/ToneProgressBar.h"
#include "Backup/BackupEngineSupport.h"
#include "Backup/BackupTextSupport.h"
#include "Backup/BackupWidgetSupport.h"
#include "ScreenGrab.h"

#include <QLabel>
#include <QProgressBar>
#include <QScrollArea>
#include <QTest>
#include <gtest/gtest.h>

namespace pelorin {
namespace {

using test::english;
using Tone = StatusTone;
using test::allChildren;
using test::child;
using test::grabAt;
using test::textOf;
using test::BackupEngine;

// ---- destination cards --------------------------------------------------------------

TEST(DestinationCardView, ShowsTheLiveStatusAndStoredTotalsOfARealDestination) {
    test::BackupEngine engine;
    auto controller = engine.makeController();
    // The preflight covers every photo in the engine's library, and the plan built from it is the
    // one that runs. The card is therefore fed by a real backup rather than by figures typed into
    // the test.
    const BackupPreflight preflight = engine.hub->preflight(engine.destination, BackupSelection::all(),
                                                            engine.library(), 0, Calendar::gregorianUTC(), "en_US", {});
    const BackupPlan plan = engine.hub->createPlan(preflight, "Everything", false, BackupOrder::newestFirst, false,
                                                   engine.wallClock);
    controller->start(plan.id());
    // The run finishes while events are pumped, so the test waits for the phase to read complete.
    // ASSERT stops the test if it never does, because the totals checked below would belong to an
    // unfinished backup.
    ASSERT_TRUE(test::processUntil(
        [&] { return controller->progress().phase.kind == BackupProgress::Phase::Kind::complete; }));
    test::BackupEngine::refresh(*controller);

    // A fatal check, because the next line indexes the list and an empty one would be undefined
    // behaviour.
    ASSERT_EQ(controller->statuses().size(), 1u);
    const DestinationStatus& status = controller->statuses()[0];
    const auto summaries = NativeStorageController::summaries(*engine.hub, engine.access);
    DestinationCard card(english());
    // The three arguments come from different places: the live status from the controller, the
    // stored totals from the hub's summaries, and the neighbours from comparing entry 0 with the
    // other statuses. There is only one destination here, so the neighbour list is empty and the
    // shares row stays hidden further down.
    card.setValues(status, summaryOf(status, summaries), destinationsSharingVolume(controller->statuses(), 0));
    // Taken once the card is filled and compared again after the second setValues. A child that
    // was deleted, added or replaced in between would make the two lists differ.
    const auto kids = allChildren(card);

    EXPECT_EQ(card.objectName(), "destination-Photo Drive");
    // The destination is called "Photo Drive" and its volume "Archive", so a card that swapped the
    // two labels would fail here.
    EXPECT_EQ(textOf(card, "destinationName"), "Photo Drive");
    EXPECT_EQ(textOf(card, "destinationVolume"), "Archive");
    EXPECT_EQ(card.pill()->text(), "Connected");
    EXPECT_EQ(card.pill()->tone(), Tone::green);
    EXPECT_EQ(card.volumeSymbol()->symbol(), "externaldrive.fill");
    EXPECT_FALSE(card.volumeSymbol()->tone()) << "drawn with the gradient";
    // isHidden() reports whether this widget itself was hidden. isVisible() would be no use, as it
    // is false for every child while the card is not on screen.
    EXPECT_FALSE(card.spaceBar()->isHidden());
    // Half a terabyte free of one terabyte is far above a tenth, hence indigo and not orange.
    EXPECT_EQ(card.spaceBar()->tone(), Tone::indigo);
    EXPECT_EQ(textOf(card, "destinationSpace"), english().bytes(BackupEngine::kTerabyte / 2) + " free of " +
                                                     english().bytes(BackupEngine::kTerabyte));
    EXPECT_TRUE(child(card, "destinationReconnect")->isHidden());
    EXPECT_EQ(textOf(card, "destinationItems"), "24 items");
    EXPECT_EQ(textOf(card, "destinationStored"), english().bytes(summaryOf(status, summaries)->storedBytes));
    // The line above takes its expected text from the same summary the card was given, so it would
    // also pass if both were zero. This one proves that the run really stored something.
    EXPECT_NE(textOf(card, "destinationStored"), "0 bytes");
    // The row around the label is what gets hidden, so the check has to ask the parent. The
    // label's own flag would not tell.
    EXPECT_TRUE(child(card, "destinationShares")->parentWidget()->isHidden());
    grabAt(card, "destination-card-online", 340);

    // Unplugged, and sharing its volume with another: the same widgets.
    const DestinationStatus offline = DestinationStatus::offline(status.location);
    // The neighbours are passed by hand because this engine has a single destination. The summary
    // is the same as before, which is why the item count below must not change.
    card.setValues(offline, summaryOf(status, summaries), {"Travel SSD", "NAS"});
    EXPECT_EQ(allChildren(card), kids);
    EXPECT_EQ(card.pill()->text(), "Offline");
    EXPECT_EQ(card.pill()->tone(), Tone::orange);
    EXPECT_EQ(card.pill()->symbol(), "bolt.horizontal.circle");
    EXPECT_EQ(card.volumeSymbol()->symbol(), "externaldrive.badge.xmark");
    EXPECT_EQ(card.volumeSymbol()->tone(), Tone::secondary);
    EXPECT_EQ(textOf(card, "destinationVolume"), "Not connected");
    EXPECT_TRUE(card.spaceBar()->isHidden());
    EXPECT_TRUE(child(card, "destinationSpace")->isHidden());
    EXPECT_FALSE(child(card, "destinationReconnect")->isHidden());
    EXPECT_EQ(textOf(card, "destinationItems"), "24 items") << "the totals come from the hub, not the drive";
    EXPECT_FALSE(child(card, "destinationShares")->parentWidget()->isHidden());
    EXPECT_EQ(textOf(card, "destinationShares"), "Shares free space with Travel SSD, NAS");
    grabAt(card, "destination-card-offline", 340);
}

// With a capacity of 1,000 the limit is 100 free. Exactly 100 is still indigo, with 900 used, and
// 99 is the first orange value, with 901 used.
TEST(DestinationCardView, TheSpaceBarTurnsOrangeUnderATenthFree) {
    DestinationCard card(english());
    auto status = test::destinationStatus("Archive", true);
    status.volumeName = "Archive";
    status.totalBytes = 1'000;
    for (const auto& [available, tone] : std::vector<std::pair<int64_t, Tone>>{{100, Tone::indigo}, {99, Tone::orange}}) {
        status.availableBytes = available;
        card.setValues(status, std::nullopt, {});
        EXPECT_EQ(card.spaceBar()->tone(), tone) << available;
        EXPECT_EQ(card.spaceBar()->value(), 1'000 - available);
        EXPECT_EQ(card.spaceBar()->maximum(), 1'000);
        EXPECT_EQ(card.spaceBar()->palette().color(QPalette::Highlight), toneColor(tone, card.palette()));
    }
    // Dark appearance: the bar and the toned labels take the dark colours.
    const QPalette before = QApplication::palette();
    // The palette is changed for the whole application and setValues is not called again, so the
    // card has to recolour itself. Orange is expected because the loop ended on 99 free.
    QApplication::setPalette(test::darkPalette());
    QApplication::processEvents();
    EXPECT_EQ(card.spaceBar()->palette().color(QPalette::Highlight), toneColor(Tone::orange, test::darkPalette()));
    EXPECT_EQ(child(card, "destinationSpace")->palette().color(QPalette::WindowText),
              toneColor(Tone::secondary, test::darkPalette()));
    // The application palette is shared by every test in the process. Without this, later tests
    // and their pictures would run in dark colours.
    QApplication::setPalette(before);
    QApplication::processEvents();
    EXPECT_EQ(card.spaceBar()->palette().color(QPalette::Highlight), toneColor(Tone::orange, before));

    // Volumes beyond the bar's int range are scaled, not wrapped.
    status.totalBytes = 8 * BackupEngine::kTerabyte;
    status.availableBytes = 2 * BackupEngine::kTerabyte;
    card.setValues(status, std::nullopt, {});
    EXPECT_GT(card.spaceBar()->maximum(), 0);
    // 6 of 8 TB are used, which is three quarters of whatever maximum the bar chose. Dividing
    // before multiplying keeps the sum within int, where three times a maximum near the int limit
    // would overflow.
    EXPECT_EQ(card.spaceBar()->value(), card.spaceBar()->maximum() / 4 * 3);
}

// ---- the adoption card ----------------------------------------------------------------

TEST(LegacyAdoptionCardView, FollowsAnAdoptionFromStartToFailureInTheSameWidgets) {
    using State = NativeStorageController::LegacyImportState;
    LegacyAdoptionCard card(english());
    // The fields are, in order, the folder's name, items checked, items in total, whether it is
    // running, the report and the error.
    card.setState(State{"Old Backup", 0, 0, true, std::nullopt, std::nullopt});
    const auto kids = allChildren(card);
    auto* bar = child<QProgressBar>(card, "legacyAdoptionBar");
    EXPECT_EQ(textOf(card, "legacyAdoptionTitle"), "Adopting your existing backup “Old Backup”");
    EXPECT_FALSE(bar->isHidden());
    EXPECT_EQ(bar->value(), 0);
    // The total is still 0, but a QProgressBar whose minimum and maximum are both 0 turns into a
    // busy indicator. A maximum of 1 keeps it an empty bar.
    EXPECT_EQ(bar->maximum(), 1);
    EXPECT_TRUE(child(card, "legacyAdoptionSkipped")->isHidden());

    card.setState(State{"Old Backup", 1'500, 3'000, true, std::nullopt, std::nullopt});
    EXPECT_EQ(bar->value(), 1'500);
    EXPECT_EQ(bar->maximum(), 3'000);
    EXPECT_TRUE(textOf(card, "legacyAdoptionBody").startsWith("Checking 1,500 of 3,000 items"));
    grabAt(card, "legacy-adoption-running", 520);

    LegacyImportReport report(test::uuidOf(1));
    // 2,990 adopted and 10 skipped make up the 3,000 checked. The device count is left alone,
    // which gives the "0 paired phones" below.
    report.importedAssets = 2'990;
    report.skippedMismatch = 10;
    // No longer running and carrying a report: this combination is what the card shows as success.
    card.setState(State{"Old Backup", 3'000, 3'000, false, report, std::nullopt});
    EXPECT_EQ(textOf(card, "legacyAdoptionTitle"), "Existing backup adopted");
    EXPECT_TRUE(bar->isHidden());
    EXPECT_EQ(textOf(card, "legacyAdoptionBody"),
              "2,990 items now in your library from this folder, in place. 0 paired phones kept.");
    EXPECT_FALSE(child(card, "legacyAdoptionSkipped")->isHidden());
    EXPECT_EQ(child<ToneLabel>(card, "legacyAdoptionSkipped")->tone(), Tone::orange);
    grabAt(card, "legacy-adoption-done", 520);

    // Not running, no report, but an error: the failed form. Coming straight after the success
    // state, it also shows that the skipped note is hidden again and not left over.
    card.setState(State{"Old Backup", 12, 3'000, false, std::nullopt, "The folder could not be read."});
    EXPECT_EQ(textOf(card, "legacyAdoptionTitle"), "Couldn't adopt your existing backup “Old Backup”");
    EXPECT_EQ(textOf(card, "legacyAdoptionBody"), "The folder could not be read.");
    EXPECT_EQ(child<ToneLabel>(card, "legacyAdoptionBody")->tone(), Tone::red);
    EXPECT_TRUE(bar->isHidden());
    EXPECT_TRUE(child(card, "legacyAdoptionSkipped")->isHidden());
    EXPECT_EQ(allChildren(card), kids);
    grabAt(card, "legacy-adoption-failed", 520);
}

// ---- how backups work --------------------------------------------------------------------

TEST(HowBackupWorksViewTest, AFixedDialogOfSevenPointsThatReturnCloses) {
    // 45 is the pause point in GB that the fifth point quotes, and true adds the cleanup tool to
    // the first point. Both are looked for below.
    HowBackupWorksView view(45, true);
    EXPECT_EQ(view.objectName(), "howBackupWorksSheet");
    EXPECT_EQ(view.size(), QSize(620, 640));
    // Equal minimum and maximum sizes are what keep the user from resizing the dialog.
    EXPECT_EQ(view.minimumSize(), view.maximumSize());
    const auto titles = view.findChildren<QLabel*>(QStringLiteral("pointTitle"));
    // Fatal, since front() and back() must not be called on an empty list.
    ASSERT_EQ(titles.size(), 7);
    EXPECT_EQ(titles.front()->text(), "Backing up never deletes anything");
    EXPECT_EQ(titles.back()->text(), "Quit any time and pick up where you left off");
    const auto details = view.findChildren<QLabel*>(QStringLiteral("pointDetail"));
    EXPECT_TRUE(details[4]->text().contains("drops below 45 GB,"));
    EXPECT_TRUE(details[0]->text().contains("Free Up iCloud Space"));
    EXPECT_EQ(view.doneButton()->objectName(), "howBackupWorksDone");
    EXPECT_EQ(view.doneButton()->text(), "Got It");
    test::grabScreens(view, "how-backup-works");

    // The points scroll between a header and a footer that stay put.
    EXPECT_LE(view.pointsArea()->height(), 640);
    // The content has to be taller than the viewport, otherwise there would be nothing to scroll
    // and the test would prove little.
    EXPECT_GT(view.pointsArea()->widget()->sizeHint().height(), view.pointsArea()->viewport()->height());

    // QDialog answers Return by clicking its default button, and only if that button is visible,
    // so the dialog must be on screen first. show() returns at once, where exec() would block the
    // test.
    view.show();
    QApplication::processEvents();
    // The key goes to the dialog itself and not to the button, so this covers the default button
    // handling as well as the click.
    QTest::keyClick(&view, Qt::Key_Return);
    EXPECT_EQ(view.result(), QDialog::Accepted);
    EXPECT_TRUE(view.isHidden());
}

} // namespace
} // namespace pelorin
