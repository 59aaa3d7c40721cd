/*
 * Walks the first-run screen through its welcome, Photos and destination pages by pressing its own
 * buttons, then reads back the step, the labels and which controls are showing. A test sets up the
 * fake photo library and the folder chooser's answers, makes a model, and builds the view over
 * both, in that order. The model comes in two kinds: makeModel gives folder-copy mode, which has
 * no storage controller, and launch gives the native mode, which has one. Permission requests,
 * native registration and the copy itself finish through the event loop, so those tests wait with
 * processUntil before they check the outcome.
 */
#include "App/Controllers/NativeStorageController.h"
#include "App/Views/Backup/Shared/StorageTasks.h"
#include "App/Views/Onboarding/OnboardingView.h"
#include "PelorinCatalog/Hub/StorageHub.h"
#include "App/Views/Onboarding/StepDots.h"
#include "FolderPhotoLibrary/Library/FolderPhotoLibrary.h"
#include "MediaFixtures.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCore/Foundation/SQLiteDatabase.h"
#include "App/Views/Setup/ElidedPathLabel.h"
#include "ChildWidgets.h"
#include "ScreenGrab.h"
#include "ScreenPalettes.h"
#include "TextContrast.h"
#include "Setup/SetupTestSupport.h"

#include <QGuiApplication>
#include <QLabel>
#include <QScrollArea>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>

namespace fs = std::filesystem;
using namespace pelorin;
using photos::AuthorizationStatus;
using Action = OnboardingView::PhotosAction;

namespace {

using pelorin::test::child;

// Shown after an answer of denied or limited, and also when the request ends with the status still
// not determined. The tests compare the whole sentence, so a change of wording in the view has to
// be made here too.
const QString kAccessOff = QStringLiteral("Access to the photo library is off. Open the folder below to enable "
                                          "it.");
// A restricted computer gets its own sentence, because its page has no folder button for the other
// text to point to.
const QString kRestrictedRefusal = QStringLiteral("This computer restricts access to the photo library.");

/// Everything on the Photos page that the access matrix shows or hides.
const char* const kPhotosControls[] = {"continueButton", "openPhotosFolderButton", "checkAgainButton",
                                       "permissionsText", "restrictedText", "allowAccessButton"};

// GoogleTest builds a new fixture for every test, so library status, chooser answers and the list
// of opened folders never carry over between tests. Loops inside one test do share them, which is
// why the loops set the status again or keep to one.
class OnboardingViewTest : public ::testing::Test {
protected:
    // Models and views are locals of the test bodies and refer to what this holds. As a fixture
    // member it outlives them all.
    test::ScreenTestApp screen;

    // Sets both what the library reports now and what it will answer if asked. The second value
    // matters only to tests that press the allow button, so the others leave it at its default.
    void setStatus(AuthorizationStatus status, AuthorizationStatus answer = AuthorizationStatus::authorized) {
        screen.app.photos.edit([&](auto& state) {
            state.status = status;
            state.requestAnswer = answer;
        });
    }
    // Labels and buttons share no text() in QWidget, so the widget is first tried as a label and
    // otherwise looked up again as a button.
    static QString textOf(QWidget& view, const char* name) {
        if (auto* label = qobject_cast<QLabel*>(child(view, name))) return label->text();
        return child<QPushButton>(view, name)->text();
    }
    /// Which of the Photos page's controls are switched on (whether or not
    /// the screen is on screen).
    static std::vector<std::string> photosControls(QWidget& view) {
        // The result follows the order of kPhotosControls, and vectors compare element by element.
        // Expected lists must keep that order: continueButton first, allowAccessButton last.
        std::vector<std::string> shown;
        for (const char* name : kPhotosControls) {
            // isVisible() would be false for every control of a view that was never shown, and
            // some tests never show it. isHidden() tells only whether the control itself was
            // switched off.
            if (!child(view, name)->isHidden()) shown.emplace_back(name);
        }
        return shown;
    }
    static void showAndSettle(OnboardingView& view) {
        view.resize(900, 760);
        view.show();
        // Showing and resizing leave events in the queue. Running them here gives the widgets
        // their final geometry before a test clicks or takes a picture.
        test::drainEvents();
    }
    /// Lets a page transition run out, so a picture shows the page alone.
    static void settleTransition() { QTest::qWait(600); }
};

// Checks each case twice: once through the static photosActionFor, and once through the controls
// that the built page really shows, so the rule and the page cannot drift apart.
TEST_F(OnboardingViewTest, ThePhotosPageFollowsTheAccessMatrix) {
    const struct {
        // The model's flag outweighs the library's status. With the flag set, even a denied status
        // gives continueOn, while the same status without the flag gives openFolder.
        bool modelAuthorized;
        AuthorizationStatus status;
        Action action;
        std::vector<std::string> shown;
    } cases[] = {
        {true, AuthorizationStatus::authorized, Action::continueOn, {"continueButton"}},
        {true, AuthorizationStatus::denied, Action::continueOn, {"continueButton"}},
        {false, AuthorizationStatus::denied, Action::openFolder,
         {"openPhotosFolderButton", "checkAgainButton", "permissionsText"}},
        // Limited access counts as none.
        {false, AuthorizationStatus::limited, Action::openFolder,
         {"openPhotosFolderButton", "checkAgainButton", "permissionsText"}},
        {false, AuthorizationStatus::restricted, Action::restricted, {"restrictedText"}},
        {false, AuthorizationStatus::notDetermined, Action::request, {"allowAccessButton"}},
    };
    for (const auto& c : cases) {
        // The trace carries only the status number. The two denied rows therefore print the same
        // trace, and the expected action in the failure text tells them apart.
        SCOPED_TRACE(static_cast<int>(c.status));
        EXPECT_EQ(OnboardingView::photosActionFor(c.modelAuthorized, c.status), c.action);
        setStatus(c.status);
        auto model = screen.app.makeModel();
        // Set after the model is made and before the view is built, so the page starts from the
        // flag of this row whatever the model held before.
        model->setPhotosAuthorized(c.modelAuthorized);
        OnboardingView view(*model, screen.services());
        child<QPushButton>(view, "getStartedButton")->click();
        // The controls are worth comparing only on the Photos page. A failure here leaves the
        // whole test, so the rows after it are not run.
        ASSERT_EQ(view.step(), OnboardingView::kPhotosStep);
        EXPECT_EQ(photosControls(view), c.shown);
    }
}

// Covers the way out for someone whose access is off: open the folder, change something there, and
// come back to check again.
TEST_F(OnboardingViewTest, FileAccessHelpOpensTheLibraryFolderAndARecheckMovesOn) {
    setStatus(AuthorizationStatus::denied);
    auto model = screen.app.makeModel();
    OnboardingView view(*model, screen.services());
    showAndSettle(view);
    ASSERT_EQ(view.step(), OnboardingView::kWelcomeStep);
    child<QPushButton>(view, "getStartedButton")->click();

    EXPECT_EQ(textOf(view, "openPhotosFolderButton"), QStringLiteral("Open folder"));
    EXPECT_EQ(textOf(view, "checkAgainButton"), QStringLiteral("Check access again"));
    child<QPushButton>(view, "openPhotosFolderButton")->click();
    // The opener lists each path it was handed. Comparing the whole list also catches a click that
    // opens the folder twice.
    EXPECT_EQ(screen.opener.opened, std::vector<fs::path>{screen.photoLibraryFolder});

    // The first recheck finds the status unchanged and must stay on the page. Without it, a button
    // that simply moved on would pass the second check as well.
    child<QPushButton>(view, "checkAgainButton")->click();
    EXPECT_EQ(view.step(), OnboardingView::kPhotosStep) << "still off";
    // The library changes while the view stands on the page, so the next click passes only if it
    // reads the status afresh rather than using what the page was built with.
    setStatus(AuthorizationStatus::authorized);
    child<QPushButton>(view, "checkAgainButton")->click();
    EXPECT_EQ(view.step(), OnboardingView::kDestinationStep);
    // Moving on is not enough: the model has to learn of the access too, since photosActionFor
    // goes by its flag first.
    EXPECT_TRUE(model->photosAuthorized());
}

// The page must do two things after a refusal: give the reason, and swap the allow button for the
// controls that suit the answer.
TEST_F(OnboardingViewTest, ARefusedRequestShowsWhyAndTheControlsOfTheNewStatus) {
    const struct {
        AuthorizationStatus answer;
        QString message;
        std::vector<std::string> shown;
    } cases[] = {
        {AuthorizationStatus::denied, kAccessOff, {"openPhotosFolderButton", "checkAgainButton", "permissionsText"}},
        {AuthorizationStatus::limited, kAccessOff, {"openPhotosFolderButton", "checkAgainButton", "permissionsText"}},
        {AuthorizationStatus::restricted, kRestrictedRefusal, {"restrictedText"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.answer));
        // The first value puts the allow button on the page, and the second is what pressing it
        // brings. For limited, that means the same text and controls as for denied.
        setStatus(AuthorizationStatus::notDetermined, c.answer);
        auto model = screen.app.makeModel();
        OnboardingView view(*model, screen.services());
        child<QPushButton>(view, "getStartedButton")->click();
        // The spy is attached before the click, so the signal is counted however soon it comes.
        QSignalSpy finished(&view, &OnboardingView::accessRequestFinished);
        child<QPushButton>(view, "allowAccessButton")->click();
        ASSERT_TRUE(test::processUntil([&] { return finished.count() == 1; }));

        EXPECT_EQ(view.step(), OnboardingView::kPhotosStep);
        EXPECT_FALSE(model->photosAuthorized());
        // The request has to be over after a refusal as well, or the page would go on waiting for
        // an answer it already has.
        EXPECT_FALSE(view.isRequestingAccess());
        EXPECT_EQ(textOf(view, "photosMessage"), c.message);
        EXPECT_FALSE(child(view, "photosMessage")->isHidden());
        EXPECT_EQ(photosControls(view), c.shown);
    }
}

// Follows one button through its three states: ready, waiting and disabled, then ready again.
TEST_F(OnboardingViewTest, WhileTheRequestWaitsItsButtonSaysSoAndCannotAskAgain) {
    // The answer equals the starting status, so the allow button has to come back afterwards and
    // the same widget can be checked before, during and after the request.
    setStatus(AuthorizationStatus::notDetermined, AuthorizationStatus::notDetermined);
    auto model = screen.app.makeModel();
    OnboardingView view(*model, screen.services());
    child<QPushButton>(view, "getStartedButton")->click();
    auto* allow = child<QPushButton>(view, "allowAccessButton");
    EXPECT_EQ(allow->text(), QStringLiteral("Allow access to your photos"));

    QSignalSpy finished(&view, &OnboardingView::accessRequestFinished);
    allow->click();
    // The answer reaches the screen only through the event loop.
    EXPECT_TRUE(view.isRequestingAccess());
    EXPECT_EQ(allow->text(), QStringLiteral("Waiting for permission…"));
    EXPECT_FALSE(allow->isEnabled());
    // Qt ignores click() on a disabled button, so this second press must leave no trace in the
    // count below.
    allow->click();
    // Waits for at least one signal and then drains the queue, so that a second request would have
    // its chance to report before the count is compared with 1.
    ASSERT_TRUE(test::processUntil([&] { return finished.count() >= 1; }));
    test::drainEvents();
    EXPECT_EQ(finished.count(), 1) << "a disabled button starts no second request";
    // Still not determined: the request button is back, enabled.
    EXPECT_EQ(allow->text(), QStringLiteral("Allow access to your photos"));
    EXPECT_TRUE(allow->isEnabled());
    EXPECT_EQ(textOf(view, "photosMessage"), kAccessOff);
}

// The user may grant access outside the program and return to it. The page has to notice without a
// press of checkAgainButton.
TEST_F(OnboardingViewTest, AccessGrantedElsewhereMovesOnWhenTheAppIsActiveAgain) {
    setStatus(AuthorizationStatus::denied);
    auto model = screen.app.makeModel();
    OnboardingView view(*model, screen.services());
    showAndSettle(view);
    child<QPushButton>(view, "getStartedButton")->click();
    ASSERT_EQ(view.step(), OnboardingView::kPhotosStep);

    setStatus(AuthorizationStatus::authorized);
    // Emitted by hand, so the test does not depend on a window system that really activates the
    // program. The next line expects the new step with no event loop in between, so the view must
    // react within the signal itself. The cast names the class that declares the signal.
    Q_EMIT static_cast<QGuiApplication*>(qApp)->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_EQ(view.step(), OnboardingView::kDestinationStep);
    EXPECT_TRUE(model->photosAuthorized());
    // Access found this way was never refused, so no message may be left standing on the next
    // page.
    EXPECT_FALSE(view.message());
}

// A model that already has a library open skips the first pages when access is granted, and starts
// at the welcome page when it is not.
TEST_F(OnboardingViewTest, ShownWithAccessGrantedItStartsOnTheDestinationPageWithTheOpenFolder) {
    const fs::path copy = screen.app.home / "Photo Copy";
    for (const AuthorizationStatus status : {AuthorizationStatus::authorized, AuthorizationStatus::denied}) {
        SCOPED_TRACE(static_cast<int>(status));
        setStatus(status);
        auto model = screen.app.makeModel();
        // Opened before the view is built, because the view takes its starting folder from the
        // model.
        model->openLibrary(copy);
        OnboardingView view(*model, screen.services());
        showAndSettle(view);
        const bool granted = status == AuthorizationStatus::authorized;
        EXPECT_EQ(view.step(), granted ? OnboardingView::kDestinationStep : OnboardingView::kWelcomeStep);
        // The dots are a widget of their own, so a jump past two pages could leave them behind the
        // step.
        EXPECT_EQ(child<StepDots>(view, "stepDots")->current(), view.step());
        // The folder is filled in either way, ready once the page is reached.
        EXPECT_EQ(view.folder(), copy);
        // fullText() is compared because the label may draw a shortened path when room is tight.
        EXPECT_EQ(child<ElidedPathLabel>(view, "folderPath")->fullText(), QString::fromStdString(copy.string()));
        // This is the folder-copy wording. In native mode the same button says "Use This
        // Destination".
        EXPECT_EQ(textOf(view, "useFolderButton"), QStringLiteral("Start Backup"));
    }
}

TEST_F(OnboardingViewTest, AFirstStartWelcomesAndNamesTheLibraryFolderThoughItReadsAsAuthorized) {
    // The folder library reads as authorized before anyone was asked: that
    // is no reason to skip the welcome on a first start.
    setStatus(AuthorizationStatus::authorized);
    // Both storage modes have to show the welcome page, so the same walk runs over a model from
    // makeModel and one from launch.
    for (const bool native : {false, true}) {
        SCOPED_TRACE(native);
        auto model = native ? screen.app.launch() : screen.app.makeModel();
        // An open library would be a good reason to skip the welcome page, as the test above
        // shows, so the model must have none here.
        ASSERT_FALSE(model->isOnboarded());
        OnboardingView view(*model, screen.services());
        showAndSettle(view);
        EXPECT_EQ(view.step(), OnboardingView::kWelcomeStep);
        const QString folder = QString::fromStdString(screen.photoLibraryFolder.string());
        EXPECT_TRUE(textOf(view, "welcomeText").contains(folder));

        // mouseClick sends press and release events to the widget, where click() calls it
        // directly. This walk therefore also needs the button to be shown and enabled, as a user
        // would.
        QTest::mouseClick(child<QPushButton>(view, "getStartedButton"), Qt::LeftButton);
        ASSERT_EQ(view.step(), OnboardingView::kPhotosStep);
        EXPECT_TRUE(textOf(view, "photosText").contains(folder));
        // With access already reading as authorized there is nothing to ask for, so the page
        // offers only the way on.
        EXPECT_EQ(photosControls(view), std::vector<std::string>{"continueButton"});
        QTest::mouseClick(child<QPushButton>(view, "continueButton"), Qt::LeftButton);
        EXPECT_EQ(view.step(), OnboardingView::kDestinationStep);
    }
}

/// True when `button` can be seen whole inside `view` as things stand,
/// without anyone scrolling.
bool inSight(QWidget& view, QPushButton& button) {
    // Climbs through every parent, because a button inside nested scroll areas is in sight only if
    // each viewport shows it.
    for (QWidget* parent = button.parentWidget(); parent; parent = parent->parentWidget()) {
        if (auto* scroll = qobject_cast<QScrollArea*>(parent)) {
            // Scrolling moves the content inside the viewport, so the mapped position already
            // includes the scroll offset. In a viewport 600 high, a button 40 high at y 580
            // reaches down to row 619, past the last row 599, and counts as cut off.
            const QRect inViewport(button.mapTo(scroll->viewport(), QPoint(0, 0)), button.size());
            if (!scroll->viewport()->rect().contains(inViewport)) return false;
        }
    }
    // Checked for the window as well, since a button outside any scroll area can still lie beyond
    // the edge. isVisible() then rules out a button that is hidden or stands on a page that is not
    // showing.
    const QRect inView(button.mapTo(&view, QPoint(0, 0)), button.size());
    return view.rect().contains(inView) && button.isVisible();
}

/// True when `button` can be seen whole inside `view`, once any scroll area
/// holding it has scrolled to it.
bool reachable(QWidget& view, QPushButton& button) {
    // Zero margins scroll just far enough to bring the button in. The page stays scrolled
    // afterwards, so a check with inSight has to come before this function to say anything about
    // the page as it opened.
    for (QWidget* parent = button.parentWidget(); parent; parent = parent->parentWidget()) {
        if (auto* scroll = qobject_cast<QScrollArea*>(parent)) scroll->ensureWidgetVisible(&button, 0, 0);
    }
    // Lets pending layout and scroll events run, so the button is measured where it ends up.
    QApplication::processEvents();
    return inSight(view, button);
}

// Goes through the three pages at each size and checks the main button before pressing it.
TEST_F(OnboardingViewTest, EveryPagesMainButtonCanBeReachedAtTheDefaultAndTheSmallestWindow) {
    setStatus(AuthorizationStatus::authorized);
    for (const QSize size : {QSize(1180, 800), QSize(960, 640)}) {
        SCOPED_TRACE(size.height());
        auto model = screen.app.launch();
        // Given in each round, so that the chooser has an answer ready when its button is pressed
        // further down.
        screen.picker.answers = {screen.app.drive};
        OnboardingView view(*model, screen.services());
        view.resize(size);
        view.show();
        test::drainEvents();
        EXPECT_TRUE(reachable(view, *child<QPushButton>(view, "getStartedButton")));
        child<QPushButton>(view, "getStartedButton")->click();
        // A button is measured only when the page has come to rest, as its place during the
        // transition is not the one it keeps.
        settleTransition();
        EXPECT_TRUE(reachable(view, *child<QPushButton>(view, "continueButton")));
        child<QPushButton>(view, "continueButton")->click();
        settleTransition();
        // The destination page's buttons are in sight as the page opens,
        // before anyone scrolls.
        EXPECT_TRUE(inSight(view, *child<QPushButton>(view, "chooseFolderButton")));
        EXPECT_TRUE(reachable(view, *child<QPushButton>(view, "chooseFolderButton")));
        QTest::mouseClick(child<QPushButton>(view, "chooseFolderButton"), Qt::LeftButton);
        test::drainEvents();
        // Choosing a folder swaps the page's buttons and adds the path, so being in sight has to
        // be checked anew for the buttons that appear.
        EXPECT_TRUE(inSight(view, *child<QPushButton>(view, "useFolderButton")))
            << "the button that finishes starts out of sight";
        EXPECT_TRUE(inSight(view, *child<QPushButton>(view, "chooseDifferentFolderButton")));
        // The button is looked at but never pressed. Nothing gets registered, so the launch of the
        // second size is a first start again.
        EXPECT_TRUE(reachable(view, *child<QPushButton>(view, "useFolderButton")));
        // The height is part of the name, giving onboarding-destination-800 and
        // onboarding-destination-640, so the second size does not overwrite the first.
        test::grabScreens(view, QStringLiteral("onboarding-destination-%1").arg(size.height()));
    }
}

// Colours worked out once when a widget is made go stale when the palette changes. This test
// measures the drawn pixels after each switch instead of asking the widgets for their colours.
TEST_F(OnboardingViewTest, TheBoxesNotesAndLinksStayReadableAfterTheDesktopSwitchesBetweenLightAndDark) {
    setStatus(AuthorizationStatus::authorized);
    // The palette belongs to the whole application, and later tests in the process would inherit
    // it, so it is put back at the end.
    const QPalette before = QApplication::palette();
    QApplication::setPalette(test::lightPalette());
    auto model = screen.app.launch();
    screen.picker.answers = {screen.app.drive};
    OnboardingView view(*model, screen.services());
    showAndSettle(view);
    // The texts of `names` that read below 4.5:1, in any colour, or stand
    // on a box left in the other look (a white box glares in the dark).
    const auto unfit = [&](std::initializer_list<const char*> names, bool dark) {
        // A new palette reaches the widgets and their repainting through events, so the picture is
        // taken only after these have run.
        test::drainEvents();
        const QImage shot = view.grab().toImage();
        std::vector<std::string> found;
        for (const char* name : names) {
            QWidget& text = *child(view, name);
            const double ratio = test::textContrast(view, shot, text);
            const QColor background = test::lettersAndBackground(shot, test::pixelsOf(view, shot, text)).second;
            // The two limits leave a gap on purpose: a background of luminance 0.3 is neither
            // below 0.2 nor above 0.4, so it fits neither look.
            const bool inLook = dark ? test::relativeLuminance(background) < 0.2 : test::relativeLuminance(background) > 0.4;
            // The text is reported with its measured ratio and background colour, so a failure
            // shows how far off it is without a look at the picture.
            if (ratio < 4.5 || !inLook)
                found.push_back(std::string(name) + " (" + std::to_string(ratio) + " on " +
                                background.name().toStdString() + ")");
            // The box's symbol beside the text stands out at 3:1.
            for (QLabel* symbol : text.parentWidget()->findChildren<QLabel*>(Qt::FindDirectChildrenOnly)) {
                // The search also finds labels that hold only text, among them the one under test.
                // They get 99, above the 21:1 that contrast can reach, and so never count as a
                // symbol that is too faint.
                const double symbolRatio = symbol->pixmap().isNull() ? 99 : test::textContrast(view, shot, *symbol);
                if (symbolRatio < 3.0)
                    found.push_back(std::string("symbol beside ") + name + " (" + std::to_string(symbolRatio) + ")");
            }
        }
        return found;
    };
    const auto switchesBackAndForth = [&](std::initializer_list<const char*> names) {
        // The order is light, dark, light. The last pass catches colours that followed the switch
        // to dark but did not come back.
        EXPECT_EQ(unfit(names, false), std::vector<std::string>{}) << "light, as opened";
        for (const bool dark : {true, false}) {
            SCOPED_TRACE(dark ? "dark" : "light");
            QApplication::setPalette(dark ? test::darkPalette() : test::lightPalette());
            EXPECT_EQ(unfit(names, dark), std::vector<std::string>{});
        }
    };

    QTest::mouseClick(child<QPushButton>(view, "getStartedButton"), Qt::LeftButton);
    settleTransition();
    // The loop inside ends on the light palette, so the second call below starts from the light
    // look that its first check expects.
    switchesBackAndForth({"downloadNoteText"});
    QTest::mouseClick(child<QPushButton>(view, "continueButton"), Qt::LeftButton);
    settleTransition();
    QTest::mouseClick(child<QPushButton>(view, "chooseFolderButton"), Qt::LeftButton);
    // These two widgets belong to the state after a folder was chosen, which is why the chooser is
    // pressed before they are measured.
    switchesBackAndForth({"folderPath", "chooseDifferentFolderButton"});
    QApplication::setPalette(before);
}

// Holds the storage worker still to show that registration happens there: while it is held the
// click returns and nothing is registered, and once it is let go the registration completes.
TEST_F(OnboardingViewTest, TheFirstDestinationIsRegisteredOffTheWindowsThread) {
    setStatus(AuthorizationStatus::authorized);
    auto model = screen.app.launch();
    NativeStorageController* storage = model->storage();
    // Only the native mode has a storage controller, and everything below goes through it.
    ASSERT_NE(storage, nullptr);
    screen.picker.answers = {screen.app.drive};
    OnboardingView view(*model, screen.services());
    showAndSettle(view);
    child<QPushButton>(view, "getStartedButton")->click();
    child<QPushButton>(view, "continueButton")->click();
    child<QPushButton>(view, "chooseFolderButton")->click();

    // The storage worker is busy (a drive that does not answer): the click
    // must not wait for it.
    std::promise<void> release;
    // A shared future can be copied into the task, which a plain one cannot, so the task can be
    // stored and passed on.
    std::shared_future<void> released = release.get_future().share();
    // Takes up the worker until the promise is fulfilled, and returns an empty step so that
    // nothing is left to run on the main thread.
    StorageTasks::of(*storage).run([released](std::stop_token) -> StorageTasks::MainThreadStep {
        released.wait();
        return {};
    });
    // The promise is fulfilled further down on this same thread. Were the click to wait for the
    // worker, the test would never get there.
    QTest::mouseClick(child<QPushButton>(view, "useFolderButton"), Qt::LeftButton);
    EXPECT_FALSE(child<QPushButton>(view, "useFolderButton")->isEnabled()) << "one registration at a time";
    // The worker is still held, so a destination found here would have been registered on the
    // window's thread.
    EXPECT_TRUE(storage->hub().destinations().empty());
    EXPECT_FALSE(model->isOnboarded());

    release.set_value();
    // Registration reports back through the event loop, so the model becomes onboarded only while
    // this runs.
    ASSERT_TRUE(test::processUntil([&] { return model->isOnboarded(); }));
    EXPECT_EQ(storage->hub().destinations().size(), 1u);
    EXPECT_EQ(model->section(), AppModel::Section::backup);
}

// A failed choice must not cost the user anything: the page, the folder and the reason all stay,
// and the model takes no destination.
TEST_F(OnboardingViewTest, AFolderThatCannotBeUsedKeepsThePageAndTheChoice) {
    auto model = screen.app.makeModel();
    // With the flag set the Photos page shows its continue button, whatever the library's status
    // is.
    model->setPhotosAuthorized(true);
    // "Library" cannot be made beneath a file.
    const fs::path file = screen.app.home / "not a folder";
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before a path beneath it is tried.
    std::ofstream(file) << "x";
    const fs::path unusable = file / "Backup";
    screen.picker.answers = {unusable};
    OnboardingView view(*model, screen.services());
    showAndSettle(view);
    child<QPushButton>(view, "getStartedButton")->click();
    child<QPushButton>(view, "continueButton")->click();
    ASSERT_EQ(view.step(), OnboardingView::kDestinationStep);

    child<QPushButton>(view, "chooseFolderButton")->click();
    // Each entry of asked pairs the chooser's button label with its prompt, which the next two
    // lines compare.
    ASSERT_EQ(screen.picker.asked.size(), 1u);
    EXPECT_EQ(screen.picker.asked[0].first, QStringLiteral("Use Folder"));
    EXPECT_EQ(screen.picker.asked[0].second, QStringLiteral("Choose where Pelorin Photos keeps your backup."));
    child<QPushButton>(view, "useFolderButton")->click();

    const QString message = textOf(view, "destinationMessage");
    EXPECT_TRUE(message.startsWith(QStringLiteral("That folder couldn't be used: "))) << message.toStdString();
    // The fixed opening, with its final space, is 30 characters long, so anything longer means
    // that a reason follows it.
    EXPECT_GT(message.size(), 30);
    EXPECT_FALSE(child(view, "destinationMessage")->isHidden());
    EXPECT_EQ(view.folder(), unusable);
    EXPECT_EQ(view.step(), OnboardingView::kDestinationStep);
    // The view keeps the folder as a choice, but the model must not have taken it as a
    // destination.
    EXPECT_FALSE(model->destination());

    // A cancelled chooser leaves everything, the message included.
    child<QPushButton>(view, "chooseDifferentFolderButton")->click();
    // The picker was given one answer and has already used it, so this time it returns no folder.
    // The count proves that the chooser did open.
    EXPECT_EQ(screen.picker.asked.size(), 2u);
    EXPECT_EQ(view.folder(), unusable);
    EXPECT_EQ(textOf(view, "destinationMessage"), message);
}

// Runs a real folder copy from the first click to the end, and checks that the library's database
// arrives with the photo although no click asked for it.
TEST_F(OnboardingViewTest, TheFirstFolderCopyFinishesWithThePhotoLibrarysOwnDatabaseUnasked) {
    // A fresh settings folder, the program's own folder-copy engine, and a
    // photo library folder that keeps its database as the folder library does.
    screen.app.makeExportEngine = AppServices::system().makeExportEngine;
    const fs::path database = screen.photoLibraryFolder / FolderPhotoLibrary::stateFolderName / "Photos.sqlite";
    fs::create_directories(database.parent_path());
    // A real database with a table rather than a file of loose bytes, closed again at the end of
    // the statement before the copy reads it.
    SQLiteDatabase(database).execute("CREATE TABLE ZASSET (Z_PK INTEGER PRIMARY KEY)");
    const fs::path jpeg = screen.app.home / "photo.jpg";
    ASSERT_TRUE(test::writeJpeg(jpeg, 64, 48));
    std::ifstream in(jpeg, std::ios::binary);
    photos::PhotoAsset asset;
    asset.localIdentifier = "AAAA/L0/001";
    asset.mediaType = photos::MediaType::image;
    asset.creationDate = 1'700'000'000;
    photos::PhotoAssetResource resource;
    resource.type = photos::ResourceType::photo;
    resource.originalFilename = "IMG_0001.JPG";
    resource.uniformTypeIdentifier = "public.jpeg";
    // The item carries the bytes of a real JPEG, so the engine copies and verifies an actual file.
    screen.app.photos.addItem(asset, {{resource, std::string(std::istreambuf_iterator<char>(in), {}), false}});

    auto model = screen.app.makeModel();
    ASSERT_EQ(model->storage(), nullptr) << "folder-copy mode";
    const fs::path copy = screen.app.home / "Photo Copy";
    screen.picker.answers = {copy};
    OnboardingView view(*model, screen.services());
    showAndSettle(view);
    QTest::mouseClick(child<QPushButton>(view, "getStartedButton"), Qt::LeftButton);
    QTest::mouseClick(child<QPushButton>(view, "continueButton"), Qt::LeftButton);
    ASSERT_EQ(view.step(), OnboardingView::kDestinationStep);
    QTest::mouseClick(child<QPushButton>(view, "chooseFolderButton"), Qt::LeftButton);
    QTest::mouseClick(child<QPushButton>(view, "useFolderButton"), Qt::LeftButton);

    using Phase = ExportEngine::Status::Phase;
    // Waits for either way the copy can end. A failed copy then stops the wait at once, and the
    // next check prints its reason instead of a bare timeout.
    ASSERT_TRUE(test::processUntil([&] {
        const Phase phase = model->exportStatus().phase;
        return phase == Phase::finished || phase == Phase::failed;
    }));
    EXPECT_EQ(model->exportStatus().phase, Phase::finished) << model->exportStatus().failure;
    // The library holds a single item, so exactly one file can have been verified.
    EXPECT_EQ(model->exportStatus().progress.verified, 1);
    ASSERT_NE(model->catalog(), nullptr);
    // The engine notes in the catalog where it put the snapshot. The entry is joined to the copy
    // folder below and has to name a real file there.
    const auto snapshot = model->catalog()->meta("photosMetadataSnapshot");
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(fs::is_regular_file(copy / *snapshot));
}

/// The whole first run, in each storage mode, clicked through to the end.
class OnboardingWalkTest : public OnboardingViewTest, public ::testing::WithParamInterface<bool> {};

// Both modes share the walk and most texts. They part at the destination page, in its title, its
// final button, the hint about more drives and where the result is kept.
TEST_P(OnboardingWalkTest, FromWelcomeToTheFirstDestination) {
    const bool native = GetParam();
    // Starts undecided so that the allow button shows, and the request is then granted.
    setStatus(AuthorizationStatus::notDetermined, AuthorizationStatus::authorized);
    auto model = native ? screen.app.launch() : screen.app.makeModel();
    // Makes sure each run tests the mode it is named after.
    ASSERT_EQ(model->storage() != nullptr, native);
    ASSERT_FALSE(model->isOnboarded());
    screen.picker.answers = {screen.app.drive};
    OnboardingView view(*model, screen.services());
    showAndSettle(view);
    const QString mode = native ? QStringLiteral("native") : QStringLiteral("folder-copy");

    ASSERT_EQ(view.step(), OnboardingView::kWelcomeStep);
    EXPECT_EQ(textOf(view, "welcomeTitle"), QStringLiteral("Your whole photo library.\nYours, offline."));
    EXPECT_EQ(textOf(view, "welcomeText"), QStringLiteral("Pelorin Photos keeps a complete copy of your photo "
                                                          "library, the folder %1, and analyzes it privately "
                                                          "on this computer.")
                                          .arg(QString::fromStdString(screen.photoLibraryFolder.string())));
    EXPECT_EQ(textOf(view, "getStartedButton"), QStringLiteral("Get started"));
    // The pictures of the first two pages are taken in one mode only, since both modes show the
    // same texts there. The destination page differs and is taken in both.
    if (!native) test::grabScreens(view, QStringLiteral("onboarding-welcome"));
    // Return presses the page's primary button.
    QTest::keyClick(&view, Qt::Key_Return);
    ASSERT_EQ(view.step(), OnboardingView::kPhotosStep);
    EXPECT_EQ(child<StepDots>(view, "stepDots")->current(), 1);

    EXPECT_EQ(textOf(view, "photosTitle"), QStringLiteral("Allow access to your photos"));
    EXPECT_EQ(textOf(view, "photosText"), QStringLiteral("Pelorin reads your photo library, the folder %1, so "
                                                         "it can back up every photo and video, with edits, "
                                                         "the videos of live photos and album membership.")
                                         .arg(QString::fromStdString(screen.photoLibraryFolder.string())));
    EXPECT_EQ(textOf(view, "downloadNoteText"), QStringLiteral("Originals are read straight from the folder, "
                                                               "one at a time. A large library can take a "
                                                               "while the first time."));
    if (!native) {
        settleTransition();
        test::grabScreens(view, QStringLiteral("onboarding-photos"));
    }
    QTest::mouseClick(child<QPushButton>(view, "allowAccessButton"), Qt::LeftButton);
    // The grant arrives through the event loop and moves the page on by itself, with no further
    // click.
    ASSERT_TRUE(test::processUntil([&] { return view.step() == OnboardingView::kDestinationStep; }));
    EXPECT_TRUE(model->photosAuthorized());

    EXPECT_EQ(textOf(view, "destinationTitle"), native ? QStringLiteral("Add your first backup destination")
                                                       : QStringLiteral("Choose where to keep your backup"));
    EXPECT_EQ(textOf(view, "destinationText"),
              QStringLiteral("Pick any folder you can write to: an internal disk, an external drive, a NAS "
                             "share, or a cloud-synced folder such as Nextcloud, Dropbox or Google Drive."));
    // Looks only for the presence of this part of the page, not for whether it is showing.
    EXPECT_NE(view.findChild<QWidget*>(QStringLiteral("photosMetadataSetup")), nullptr);
    EXPECT_EQ(textOf(view, "chooseFolderButton"), QStringLiteral("Choose folder…"));
    QTest::mouseClick(child<QPushButton>(view, "chooseFolderButton"), Qt::LeftButton);
    EXPECT_EQ(child<ElidedPathLabel>(view, "folderPath")->fullText(), QString::fromStdString(screen.app.drive.string()));
    // A chosen folder replaces the first button with a pair: one to change the choice and one to
    // accept it.
    EXPECT_TRUE(child(view, "chooseFolderButton")->isHidden());
    EXPECT_EQ(textOf(view, "chooseDifferentFolderButton"), QStringLiteral("Choose a different folder…"));
    EXPECT_EQ(textOf(view, "useFolderButton"),
              native ? QStringLiteral("Use This Destination") : QStringLiteral("Start Backup"));
    // Only native mode can take more drives later, so the hint shows there alone. Its text is
    // compared in both modes, hidden or not.
    EXPECT_EQ(!child(view, "moreDrivesHint")->isHidden(), native);
    EXPECT_EQ(textOf(view, "moreDrivesHint"), QStringLiteral("Next you'll choose which dates to copy here and see "
                                                             "whether they fit. You can add more drives later, for "
                                                             "example one per year range."));
    settleTransition();
    test::grabScreens(view, QStringLiteral("onboarding-destination-") + mode);

    QTest::mouseClick(child<QPushButton>(view, "useFolderButton"), Qt::LeftButton);
    // A message straight after the click would mean the folder was refused. In native mode the
    // registration may still be under way at this point.
    EXPECT_FALSE(view.message());
    ASSERT_TRUE(test::processUntil([&] { return model->isOnboarded(); }));
    // Native mode records the destination in the storage hub, while folder-copy mode keeps the one
    // folder in the model itself.
    if (native) {
        EXPECT_EQ(model->storage()->hub().destinations().size(), 1u);
    } else {
        EXPECT_EQ(model->destination(), screen.app.drive);
    }
}

// Bool() runs the walk with false and with true. GoogleTest allows only letters, digits and
// underscores in these names, hence folderCopy without the hyphen used for the pictures.
INSTANTIATE_TEST_SUITE_P(StorageModes, OnboardingWalkTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "native" : "folderCopy"; });

} // namespace
