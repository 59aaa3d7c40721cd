/*
 * Builds the settings page over a test model and checks what it shows and what its controls
 * change. The model starts either with native storage or in folder-copy mode, and that choice
 * decides which sections appear. Folder changes go through a scripted picker: a test queues
 * answers, clicks, then reads the model, the labels and any alert. Pages hold on to the model they
 * are given, so a model has to outlive its views. The last test puts a backup page beside the
 * settings page on one model, to see a change made in one reach the other.
 */
#include "App/Views/Backup/Dashboard/BackupDashboardView.h"
#include "App/Views/Backup/Run/ProgressRing.h"
#include "App/Views/Settings/DestinationSettingsRow.h"
#include "App/Views/Settings/DestinationsSettingsSection.h"
#include "App/Views/Settings/SettingsView.h"
#include "App/Views/Setup/ElidedPathLabel.h"
#include "ChildWidgets.h"
#include "ScreenGrab.h"
#include "ScreenPalettes.h"
#include "TextContrast.h"
#include "Setup/SetupTestSupport.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;
using namespace pelorin;

namespace {

using pelorin::test::child;

// Shown in both modes, so it is kept apart from the automatic backup sentence, which only
// folder-copy mode puts in front of it.
const QString kPlaceNames = QStringLiteral(
    "Place names come from an offline list of places on this computer. Coordinates and photos are never sent "
    "anywhere.");
// The space at the end matters: the expected footer is this text joined directly to kPlaceNames.
const QString kAutoBackup =
    QStringLiteral("Automatic backup checks for new photos every hour while the app is open. ");

// GoogleTest builds a new fixture for each test, so switches, chosen folders and picker answers do
// not carry over from one test to the next. The helpers are static and take the widget, so they
// serve pages built over another app as well.
class SettingsViewTest : public ::testing::Test {
protected:
    test::ScreenTestApp screen;

    static QString labelText(QWidget& view, const char* name) { return child<QLabel>(view, name)->text(); }
    // Asks isHidden rather than isVisible, because a child counts as visible only once its whole
    // window is shown. This way a page can be checked before show(). It tells only whether the
    // widget itself was hidden, not whether a parent was.
    static bool shown(QWidget& view, const char* name) { return !child(view, name)->isHidden(); }
    static void showAndSettle(QWidget& view) {
        // Qt sets WA_Resized once resize() has been called, so a test that picked its own size,
        // such as 760 by 2000, keeps it and the others get 760 by 900.
        if (!view.testAttribute(Qt::WA_Resized)) view.resize(760, 900);
        view.show();
        // Showing a widget queues layout and paint work; handling it here means positions and
        // sizes are settled before a test clicks or grabs the page.
        test::drainEvents();
    }
};

// Runs the same checks for both modes. Sections that belong to one mode are compared with the
// native flag, while texts are checked in both, so labels must exist and carry their words even
// when their section is hidden.
TEST_F(SettingsViewTest, EachStorageModeShowsItsOwnSections) {
    for (const bool native : {true, false}) {
        SCOPED_TRACE(native ? "native" : "folder-copy");
        // Each pass gets its own app, so nothing stored by the native pass can colour the
        // folder-copy pass.
        test::ScreenTestApp app;
        auto model = native ? app.app.launch() : app.app.makeModel();
        // Confirms that launch() gave a model with storage and makeModel() one without. If not,
        // every expectation below would be judged against the wrong mode, so the test stops here.
        ASSERT_EQ(model->storage() != nullptr, native);
        SettingsView view(*model, app.services());

        EXPECT_EQ(labelText(view, "settingsTitle"), QStringLiteral("Settings"));
        EXPECT_EQ(shown(view, "destinationsSettingsSection"), native);
        EXPECT_EQ(view.findChild<QWidget*>(QStringLiteral("destinationsPlaceholder")), nullptr);
        EXPECT_EQ(shown(view, "backupSection"), !native);
        EXPECT_EQ(shown(view, "metadataSection"), !native);
        EXPECT_EQ(shown(view, "autoBackupToggle"), !native);
        EXPECT_TRUE(shown(view, "lookUpPlacesToggle"));
        EXPECT_TRUE(shown(view, "serveToPhoneToggle"));
        // The footer follows the toggles: where the automatic backup toggle is hidden, its
        // sentence goes too and only the place names part is left.
        EXPECT_EQ(labelText(view, "behaviourSectionFooter"), native ? kPlaceNames : kAutoBackup + kPlaceNames);

        EXPECT_EQ(labelText(view, "backupSectionHeader"), QStringLiteral("Backup"));
        EXPECT_EQ(labelText(view, "backupSectionFooter"),
                  QStringLiteral("Your library lives in this folder. External drives, NAS shares and cloud-synced "
                                 "folders all work."));
        EXPECT_EQ(child<QLabel>(view, "locationLabel")->text(), QStringLiteral("Location"));
        // Compares fullText, since the text on screen may be shortened to fit the width.
        EXPECT_EQ(child<ElidedPathLabel>(view, "locationValue")->fullText(), QStringLiteral("Not set"));
        EXPECT_EQ(labelText(view, "metadataSectionHeader"), QStringLiteral("Metadata preservation"));
        EXPECT_NE(view.findChild<QWidget*>(QStringLiteral("photosMetadataSetup")), nullptr);
        EXPECT_EQ(labelText(view, "behaviourSectionHeader"), QStringLiteral("Behavior"));
        EXPECT_EQ(child<QCheckBox>(view, "autoBackupToggle")->text(), QStringLiteral("Back up automatically"));
        EXPECT_EQ(child<QCheckBox>(view, "lookUpPlacesToggle")->text(), QStringLiteral("Look up place names"));
        EXPECT_EQ(labelText(view, "phoneSectionHeader"), QStringLiteral("Phone"));
        EXPECT_EQ(child<QCheckBox>(view, "serveToPhoneToggle")->text(), QStringLiteral("Serve library to phone"));
        EXPECT_EQ(labelText(view, "phoneSectionFooter"),
                  QStringLiteral("Phones on the same Wi-Fi can browse and download the library after pairing. "
                                 "Everything between your phone and this computer is encrypted (TLS 1.3) and "
                                 "the phone only talks to this computer's own certificate. The phone shows the "
                                 "same security code."));
        EXPECT_EQ(labelText(view, "localAISectionHeader"), QStringLiteral("Local AI packs"));
        EXPECT_EQ(child<QPushButton>(view, "manageAIPacksButton")->text(), QStringLiteral("Manage local AI packs"));
        // The packs as the AI screen tells them: the program's own picture
        // heuristics over models already here, nothing downloaded.
        EXPECT_EQ(labelText(view, "aiPacksText"),
                  QStringLiteral("Default: picture descriptors and labels from the program's own picture heuristics, "
                                 "with the face and text models already on this computer. Quality: explanations "
                                 "written from stored labels and places, only when you ask."));
        EXPECT_EQ(labelText(view, "aiConsentText"),
                  QStringLiteral("No automatic captioning at ingest. Nothing is downloaded: setting up a pack checks "
                                 "the models already on this computer."));

        // The checks above need no visible window; the page is shown only now, for the screen
        // pictures.
        showAndSettle(view);
        test::grabScreens(view, native ? QStringLiteral("settings-native") : QStringLiteral("settings-folder-copy"));
    }
}

TEST_F(SettingsViewTest, NativeModeListsTheRegisteredDestinations) {
    // Uses an app of its own whose native model already has one destination, named Photo Drive,
    // instead of the fixture's app.
    test::ViewApp app;
    auto model = app.nativeModel();
    SettingsView view(*model, app.services);
    showAndSettle(view);
    auto* section = view.findChild<DestinationsSettingsSection*>();
    // Found by type, and null if there is none, so the test must stop before the pointer is used.
    ASSERT_NE(section, nullptr);
    EXPECT_TRUE(section->isVisible());
    // An ASSERT because rows().front() on an empty list would be undefined behaviour.
    ASSERT_EQ(section->rows().size(), 1u);
    EXPECT_EQ(section->rows().front()->findChild<QLineEdit*>(QStringLiteral("destinationName"))->text(),
              QStringLiteral("Photo Drive"));
}

// Follows each switch from a click into the model, from the model back to the box, and through the
// stored settings into a second model.
TEST_F(SettingsViewTest, ClickedSwitchesSurviveARestartAndFollowChangesMadeElsewhere) {
    auto model = screen.app.makeModel();
    // The starting values fix what one click must give: automatic backup goes from on to off, the
    // other two from off to on. With other defaults the expectations below would mean nothing.
    ASSERT_TRUE(model->autoBackup());
    ASSERT_FALSE(model->lookUpPlaces());
    ASSERT_FALSE(model->serveToPhone());
    {
        // The inner block ends this page's life before the model is reset, as the page works on a
        // reference to it.
        SettingsView view(*model, screen.services());
        // Tall enough that no switch is scrolled out of reach of a click.
        view.resize(760, 2000);
        showAndSettle(view);
        for (const char* name : {"autoBackupToggle", "lookUpPlacesToggle", "serveToPhoneToggle"}) {
            auto* toggle = child<QCheckBox>(view, name);
            // On the box itself: a check box takes clicks on its box and label only.
            QTest::mouseClick(toggle, Qt::LeftButton, {}, QPoint(8, toggle->height() / 2));
        }
        EXPECT_FALSE(model->autoBackup());
        EXPECT_TRUE(model->lookUpPlaces());
        EXPECT_TRUE(model->serveToPhone());

        // A change made elsewhere shows at once.
        model->setLookUpPlaces(false);
        // No events are handled between the setter and this check, so the box has to follow within
        // the call itself.
        EXPECT_FALSE(child<QCheckBox>(view, "lookUpPlacesToggle")->isChecked());
        // Puts the value back to what the click left, because the restarted model is expected to
        // have it on.
        model->setLookUpPlaces(true);
    }
    model.reset();

    // Made from the same app after the first model is gone, so these values can only have come
    // from what was stored.
    auto restarted = screen.app.makeModel();
    EXPECT_FALSE(restarted->autoBackup());
    EXPECT_TRUE(restarted->lookUpPlaces());
    EXPECT_TRUE(restarted->serveToPhone());
    SettingsView view(*restarted, screen.services());
    EXPECT_FALSE(child<QCheckBox>(view, "autoBackupToggle")->isChecked());
    EXPECT_TRUE(child<QCheckBox>(view, "lookUpPlacesToggle")->isChecked());
    EXPECT_TRUE(child<QCheckBox>(view, "serveToPhoneToggle")->isChecked());
}

// Takes the change button through its three outcomes in turn: cancelled, accepted and refused. The
// accepted folder then serves as the value that the refusals must leave alone.
TEST_F(SettingsViewTest, ChangingTheFolderOpensItOrExplainsTheRefusalInAnAlert) {
    auto model = screen.app.makeModel();
    const fs::path copy = screen.app.home / "Photo Copy";
    const fs::path file = screen.app.home / "a file";
    // The temporary stream closes at the end of this statement, leaving an ordinary file. A folder
    // cannot be made beneath a file, so "a file/Backup" is a choice that has to be refused.
    std::ofstream(file) << "x";
    SettingsView view(*model, screen.services());
    showAndSettle(view);
    auto* change = child<QPushButton>(view, "changeLocationButton");
    EXPECT_EQ(change->text(), QStringLiteral("Change…"));

    // Cancelled: nothing happens, no alert.
    QTest::mouseClick(change, Qt::LeftButton);
    // With no answer queued the picker acts as cancelled, yet it still records the request: first
    // the button's words, then the prompt.
    ASSERT_EQ(screen.picker.asked.size(), 1u);
    EXPECT_EQ(screen.picker.asked[0].first, QStringLiteral("Use Folder"));
    EXPECT_EQ(screen.picker.asked[0].second, QStringLiteral("Choose where Pelorin Photos keeps your backup."));
    EXPECT_EQ(view.alert(), nullptr);
    EXPECT_FALSE(model->destination());

    screen.picker.answers = {copy};
    QTest::mouseClick(change, Qt::LeftButton);
    EXPECT_EQ(model->destination(), copy);
    EXPECT_EQ(child<ElidedPathLabel>(view, "locationValue")->fullText(), QString::fromStdString(copy.string()));
    EXPECT_EQ(view.alert(), nullptr);

    // Refused twice: each refusal has its alert; OK clears it; the folder stays.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The second pass shows that dismissing an alert leaves the page able to raise a new one
        // for the same folder.
        SCOPED_TRACE(attempt);
        screen.picker.answers = {file / "Backup"};
        QTest::mouseClick(change, Qt::LeftButton);
        QMessageBox* alert = view.alert();
        ASSERT_NE(alert, nullptr);
        EXPECT_TRUE(alert->isVisible());
        EXPECT_EQ(alert->windowTitle(), QStringLiteral("Couldn't use that folder"));
        ASSERT_TRUE(view.errorMessage());
        EXPECT_FALSE(view.errorMessage()->isEmpty());
        // The alert and errorMessage() must tell the same reason. Its wording is not fixed here,
        // only that it is not empty.
        EXPECT_EQ(alert->text(), *view.errorMessage());
        ASSERT_NE(alert->button(QMessageBox::Ok), nullptr);
        QTest::mouseClick(alert->button(QMessageBox::Ok), Qt::LeftButton);
        // The alert is expected to be gone only after pending events have been handled, not
        // straight after the click.
        test::drainEvents();
        EXPECT_EQ(view.alert(), nullptr);
        EXPECT_FALSE(view.errorMessage());
        EXPECT_EQ(model->destination(), copy);
    }
}

// Separates the folder this run works with from the one stored for the next start. The value label
// keeps naming the first, and the note appears only while the two differ.
TEST_F(SettingsViewTest, ThePhotoLibraryFolderIsNamedInBothModesAndAChoiceIsKeptForTheNextStart) {
    for (const bool native : {true, false}) {
        SCOPED_TRACE(native ? "native" : "folder-copy");
        test::ScreenTestApp app;
        auto model = native ? app.app.launch() : app.app.makeModel();
        SettingsView view(*model, app.services());
        showAndSettle(view);
        const QString pictures = QString::fromStdString((app.app.home / "Pictures").string());
        EXPECT_TRUE(shown(view, "photoLibrarySection"));
        EXPECT_EQ(child<ElidedPathLabel>(view, "photoLibraryValue")->fullText(), pictures);
        EXPECT_TRUE(child(view, "photoLibraryNote")->isHidden());
        auto* change = child<QPushButton>(view, "changePhotoLibraryButton");

        // Cancelled: nothing stored, nothing said.
        QTest::mouseClick(change, Qt::LeftButton);
        ASSERT_EQ(app.picker.asked.size(), 1u);
        EXPECT_EQ(app.picker.asked[0].first, QStringLiteral("Use Folder"));
        // The key must be absent altogether, not merely empty, since cancelling may not write
        // anything.
        EXPECT_FALSE(model->settings().contains("photoLibraryPath"));
        EXPECT_TRUE(child(view, "photoLibraryNote")->isHidden());

        // Another folder: stored where the next start reads it, and named.
        const fs::path other = app.app.home / "Camera Roll";
        fs::create_directories(other);
        app.picker.answers = {other};
        QTest::mouseClick(change, Qt::LeftButton);
        EXPECT_EQ(model->settings().text("photoLibraryPath"), other.string());
        EXPECT_FALSE(child(view, "photoLibraryNote")->isHidden());
        EXPECT_EQ(labelText(view, "photoLibraryNote"),
                  QStringLiteral("Pelorin Photos backs up %1 from its next start.").arg(QString::fromStdString(other.string())));
        EXPECT_EQ(child<ElidedPathLabel>(view, "photoLibraryValue")->fullText(), pictures) << "this run keeps its library";
        if (native) test::grabScreens(view, "settings-photo-library");

        // Choosing the folder in use again takes the note back.
        app.picker.answers = {app.app.home / "Pictures"};
        QTest::mouseClick(change, Qt::LeftButton);
        EXPECT_TRUE(child(view, "photoLibraryNote")->isHidden());
    }
}

// Guards against colours worked out once and kept: a grey chosen for a light page can vanish on a
// dark one after the palette changes under an open page.
TEST_F(SettingsViewTest, ThePathsAndNotesStayReadableAfterTheDesktopSwitchesBetweenLightAndDark) {
    // The palette belongs to the whole application and outlives this test, so it is remembered
    // here and put back at the end.
    const QPalette before = QApplication::palette();
    QApplication::setPalette(test::lightPalette());
    auto model = screen.app.launch();
    SettingsView view(*model, screen.services());
    view.resize(760, 2000);
    showAndSettle(view);
    EXPECT_EQ(test::faintTexts(view), std::vector<std::string>{}) << "light, as opened";

    // Goes to dark and then back to light, so colours left over from the dark look are caught as
    // well.
    for (const auto& [look, palette] : {std::pair{"dark", test::darkPalette()}, std::pair{"light", test::lightPalette()}}) {
        SCOPED_TRACE(look);
        QApplication::setPalette(palette);
        test::drainEvents();
        // Takes the text as displayed, not fullText, because it is matched against the labels
        // measured in the grabbed picture.
        const QString pictures = child<ElidedPathLabel>(view, "photoLibraryValue")->text();
        // An empty list of faint texts would also result if the path had not been measured at all;
        // this flag rules that out.
        bool pathRead = false;
        for (const test::LabelContrast& text : test::greyTextContrasts(view, view.grab().toImage()))
            pathRead = pathRead || text.text == pictures.toStdString();
        EXPECT_TRUE(pathRead) << "the photo library's path was read";
        EXPECT_EQ(test::faintTexts(view), std::vector<std::string>{});
    }
    // Only EXPECT checks stand above. A failing ASSERT would return early and leave the changed
    // palette to later tests.
    QApplication::setPalette(before);
}

TEST_F(SettingsViewTest, ManagingLocalAIPacksSwitchesToTheAISection) {
    auto model = screen.app.makeModel();
    SettingsView view(*model, screen.services());
    // The click is sent straight to the button, so the page need not be shown. The effect is read
    // from the model's current section.
    QTest::mouseClick(child<QPushButton>(view, "manageAIPacksButton"), Qt::LeftButton);
    EXPECT_EQ(model->section(), AppModel::Section::ai);
}

} // namespace

namespace {

// A finished report for the old folder must not be carried over to a new, empty one. The settings
// page makes the change and the backup page, sharing only the model, has to notice it.
TEST_F(SettingsViewTest, AfterTheLocationMovesToAnEmptyFolderTheBackupPageNoLongerCallsItBackedUp) {
    auto model = screen.app.makeModel();
    model->openLibrary(screen.app.home / "Photo Copy");
    ExportEngine::Status done;
    done.phase = ExportEngine::Status::Phase::finished;
    done.progress.total = 38;
    done.progress.verified = 38;
    // Reports through the newest engine, the one in use after openLibrary: 38 of 38 verified and
    // finished, which the page should call fully backed up.
    screen.app.made.engines.back()->report(done);
    test::drainEvents();
    // A fixed clock, 100,000 seconds after the epoch or 03:46:40 UTC on 2 January 1970, keeps the
    // page independent of the real time.
    const ScriptedWallClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(100'000))};
    BackupDashboardView page(*model, LocaleFormats("en_US", "UTC"), clock);
    page.resize(1000, 1400);
    page.show();
    test::drainEvents();
    // These are the starting conditions. Unless the page first claims a full backup, the later
    // checks could pass without anything having changed.
    ASSERT_EQ(labelText(page, "dashboardTitle"), QStringLiteral("Everything is backed up"));
    ASSERT_TRUE(child(page, "dashboardReassurance")->isVisible());

    const fs::path empty = screen.app.home / "Empty Folder";
    fs::create_directories(empty);
    SettingsView view(*model, screen.services());
    showAndSettle(view);
    screen.picker.answers = {empty};
    QTest::mouseClick(child<QPushButton>(view, "changeLocationButton"), Qt::LeftButton);
    test::drainEvents();
    ASSERT_EQ(model->destination(), empty);

    EXPECT_EQ(labelText(page, "dashboardTitle"), QStringLiteral("Backing up your library"));
    // Nothing has been reported for the new folder, so the counts start at 0 of 0 rather than
    // keeping the earlier 38.
    EXPECT_EQ(labelText(page, "dashboardCounts"), QStringLiteral("0 of 0"));
    EXPECT_EQ(child<ProgressRing>(page, "dashboardRing")->centreText(), QStringLiteral("0%"));
    EXPECT_EQ(labelText(page, "dashboardEta"), QStringLiteral("Not started"));
    EXPECT_FALSE(child(page, "dashboardReassurance")->isVisible());
}

} // namespace
