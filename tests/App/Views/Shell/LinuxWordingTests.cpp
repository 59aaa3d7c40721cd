// The words a Linux user reads: the table of reworded texts, and a walk
// through every screen in both storage modes that finds no Mac place, app or
// setting on screen.

#include "App/Model/ScreenWording.h"
#include "App/Views/Backup/Page/BackupPage.h"
#include "App/Views/Backup/Page/HowBackupWorksView.h"
#include "App/Views/Onboarding/OnboardingView.h"
#include "App/Views/Shell/RootView.h"
#include "App/Views/Shell/TrayMenuModel.h"
#include "ChildWidgets.h"
#include "ScreenGrab.h"
#include "Setup/SetupTestSupport.h"
#include "ViewTestSupport.h"
#include "VisibleTexts.h"

#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <algorithm>
#include <set>

using namespace pelorin;
using photos::AuthorizationStatus;
using Section = AppModel::Section;

namespace {

std::set<QString> placeholdersOf(const QString& text) {
    static const QRegularExpression placeholder(QStringLiteral("%[0-9]+"));
    std::set<QString> found;
    for (auto it = placeholder.globalMatch(text); it.hasNext();) found.insert(it.next().captured());
    return found;
}

TEST(ScreenWordingTest, EveryRewordingKeepsItsPlaceholdersAndNamesNoMacThing) {
    std::set<std::string> originals;
    for (const Rewording& entry : screenRewordings()) {
        SCOPED_TRACE(entry.original);
        const QString original = QString::fromUtf8(entry.original);
        const QString reworded = QString::fromUtf8(entry.reworded);
        EXPECT_TRUE(originals.insert(entry.original).second) << "one entry per text";
        EXPECT_NE(original, reworded);
        // A reworded text may name more (the photo library folder), never less.
        const std::set<QString> kept = placeholdersOf(original);
        const std::set<QString> given = placeholdersOf(reworded);
        EXPECT_TRUE(std::includes(given.begin(), given.end(), kept.begin(), kept.end()));
        EXPECT_EQ(test::macWordsIn({reworded}), std::vector<std::string>{});
        EXPECT_EQ(onScreen(entry.original), reworded);
    }
    // A text without an entry passes unchanged, whatever it says.
    EXPECT_EQ(onScreen("Back Up Now"), QStringLiteral("Back Up Now"));
    EXPECT_EQ(onScreen(QStringLiteral("Free Up iCloud Space")), QStringLiteral("Free Up iCloud Space"));
}

TEST(ScreenWordingTest, TheWordCheckFindsMacWordsButKeepsFeatureNames) {
    const struct {
        const char* text;
        bool flagged;
    } cases[] = {
        {"Waiting for space on this Mac", true},
        {"macOS clears them", true},
        {"Open it in Finder", true},
        {"Keep Optimize Mac Storage on", true},
        {"Uses Apple Maps", true},
        {"only in iCloud", true},
        {"Free Up iCloud Space", false},
        {"Free Up iCloud Space, or iCloud itself", true},
        {"This computer", false},
        {"Machine learning stays local", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(test::macWordsIn({QString::fromUtf8(c.text)}).empty(), !c.flagged) << c.text;
    }
}

/// Walks the screens of one program in one storage mode, checking what is
/// visible after each step and grabbing it.
class ScreenWalk {
public:
    explicit ScreenWalk(QString mode) : mode_(std::move(mode)) {}

    void check(QWidget& screen, const QString& name) {
        QApplication::processEvents();
        EXPECT_EQ(test::visibleMacWords(), std::vector<std::string>{}) << name.toStdString();
        test::grabScreens(screen, QStringLiteral("linux-words-") + mode_ + QLatin1Char('-') + name);
    }

private:
    QString mode_;
};

class LinuxWordingWalkTest : public ::testing::TestWithParam<bool> {};

TEST_P(LinuxWordingWalkTest, NoScreenShowsAMacWord) {
    const bool native = GetParam();
    ScreenWalk walk(native ? QStringLiteral("native") : QStringLiteral("folder-copy"));

    {
        // The first run, through each answer the photo library may give.
        test::ScreenTestApp screen;
        screen.app.photos.edit([](auto& state) {
            state.status = AuthorizationStatus::notDetermined;
            state.requestAnswer = AuthorizationStatus::authorized;
        });
        auto model = native ? screen.app.launch() : screen.app.makeModel();
        OnboardingView view(*model, screen.services());
        view.resize(1180, 800);
        view.show();
        test::drainEvents();
        walk.check(view, QStringLiteral("welcome"));
        QTest::mouseClick(test::child<QPushButton>(view, "getStartedButton"), Qt::LeftButton);
        QTest::qWait(600);
        for (const auto status : {AuthorizationStatus::notDetermined, AuthorizationStatus::denied,
                                  AuthorizationStatus::restricted}) {
            screen.app.photos.edit([&](auto& state) { state.status = status; });
            view.refreshPhotosAccess();
            walk.check(view, QStringLiteral("access-%1").arg(static_cast<int>(status)));
        }
        screen.app.photos.edit([](auto& state) { state.status = AuthorizationStatus::authorized; });
        view.refreshPhotosAccess();
        QTest::qWait(600);
        screen.picker.answers = {screen.app.drive};
        QTest::mouseClick(test::child<QPushButton>(view, "chooseFolderButton"), Qt::LeftButton);
        walk.check(view, QStringLiteral("destination"));
    }

    test::ViewApp views;
    auto model = native ? views.nativeModel() : views.folderCopyModel();
    RootView root(*model, views.services);
    root.resize(1180, 800);
    root.show();
    for (const Section section : AppModel::kAllSections) {
        model->setSection(section);
        if (QWidget* dialog = root.howBackupWorksDialog()) {
            walk.check(*dialog, QStringLiteral("how-backup-works"));
            model->setShowingHowBackupWorks(false);
            QApplication::processEvents();
        }
        walk.check(root, AppModel::sectionId(section));
        if (auto* page = qobject_cast<BackupPage*>(root.detailScreen())) {
            page->openNewBackup();
            ASSERT_TRUE(test::processUntil([&] { return page->newBackupSheet() != nullptr; }));
            QTest::qWait(200);
            walk.check(*page->newBackupSheet(), QStringLiteral("new-backup"));
            page->newBackupSheet()->close();
        }
    }

    // The tray menu's lines.
    std::vector<QString> trayTexts;
    for (const auto& entry : TrayMenuModel(*model).entries()) trayTexts.push_back(entry.text);
    EXPECT_EQ(test::macWordsIn(trayTexts), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(StorageModes, LinuxWordingWalkTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "native" : "folderCopy"; });

} // namespace
