// The words a Linux user reads: the table of reworded texts, a walk through
// every screen in both storage modes (a folder copy run to its end, once with
// a file the library hands back empty; the library folder chooser) that finds
// no Mac place, app or setting on screen, and the space check's line.

#include "App/Model/ScreenWording.h"
#include "App/Services/AppServices.h"
#include "App/Views/Backup/Page/BackupPage.h"
#include "App/Views/Backup/Page/HowBackupWorksView.h"
#include "App/Views/Onboarding/OnboardingView.h"
#include "App/Views/Shell/RootView.h"
#include "App/Views/Shell/TrayMenuModel.h"
#include "FolderPhotoLibrary/Library/FolderPhotoLibrary.h"
#include "PelorinCore/Foundation/SQLiteDatabase.h"
#include "ChildWidgets.h"
#include "ScreenGrab.h"
#include "Setup/SetupTestSupport.h"
#include "ViewTestSupport.h"
#include "VisibleTexts.h"

#include <QPushButton>
#include <QToolButton>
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
        {"Preserve Photos-only metadata", true},
        {"also live in Photos' database", true},
        {"Change source Photos library…", true},
        {"Choose the Photos library currently open in Photos", true},
        {"Photos keeps deleted items in Recently Deleted", true},
        {"with edits, Live Photo videos and album membership", true},
        {"Couldn't confirm it's in your personal library", true},
        {"1.5 MB downloaded", true},
        {"Default: EmbeddingGemma 2 text + vision", true},
        {"Pelorin Photos needs access to your photo library folder.", false},
        {"Photos in /home/ana/Pictures", false},
        {"Photos you delete from the library folder later stay in this copy.", false},
        {"Phones on the same Wi-Fi can browse and download the library after pairing.", false},
        {"Nothing is downloaded: the packs use the models already on this computer.", false},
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
    // The real folder copy, over a library with one photo in it.
    views.app.makeExportEngine = AppServices::system().makeExportEngine;
    test::addLibraryItem(views.app.photos, "WALK-1", 1'700'000'000.0);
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

    // The folder chooser of the library details card, as Settings opens it.
    model->setSection(Section::settings);
    QApplication::processEvents();
    if (auto* choose = root.findChild<QPushButton*>(QStringLiteral("chooseLibraryButton"));
        choose && choose->isVisible()) {
        QTest::mouseClick(choose, Qt::LeftButton);
        ASSERT_FALSE(views.picker.asked.empty());
        EXPECT_EQ(test::macWordsIn({views.picker.asked.back().first, views.picker.asked.back().second}),
                  std::vector<std::string>{});
    }

    if (!native) {
        // Back Up Now on the dashboard, then the same with a file the
        // library hands back empty, its errors opened.
        model->setSection(Section::backup);
        QApplication::processEvents();
        using Phase = ExportEngine::Status::Phase;
        const auto copyOnce = [&](const QString& name, Phase expected) {
            // The run has ended once it has been seen running and no longer is.
            bool ran = false;
            const auto watch = QObject::connect(model.get(), &AppModel::exportStatusChanged, [&] {
                const auto phase = model->exportStatus().phase;
                ran = ran || phase == Phase::scanning || phase == Phase::downloading;
            });
            QTest::mouseClick(test::child<QPushButton>(*root.detailScreen(), "dashboardMainButton"), Qt::LeftButton);
            ASSERT_TRUE(test::processUntil([&] {
                const auto phase = model->exportStatus().phase;
                return ran && (phase == Phase::finished || phase == Phase::failed);
            }));
            QObject::disconnect(watch);
            EXPECT_EQ(model->exportStatus().phase, expected) << model->exportStatus().failure;
            QTest::qWait(300);
            if (auto* toggle = root.findChild<QToolButton*>(QStringLiteral("dashboardErrorsToggle"));
                toggle && toggle->isVisible() && !toggle->isChecked())
                QTest::mouseClick(toggle, Qt::LeftButton);
            walk.check(root, name);
        };
        // Without the library folder's index there are no details to keep.
        copyOnce(QStringLiteral("copy-first"), Phase::failed);
        // With it (the folder library keeps one), the copy ends as it should.
        const auto index = views.services.photoLibraryFolder / FolderPhotoLibrary::stateFolderName;
        std::filesystem::create_directories(index);
        SQLiteDatabase(index / "Photos.sqlite").execute("CREATE TABLE ZASSET (Z_PK INTEGER PRIMARY KEY)");
        model->setSourcePhotosLibraryPath(QString::fromStdString(views.services.photoLibraryFolder.string()));
        copyOnce(QStringLiteral("copy-finished"), Phase::finished);
        test::addLibraryItem(views.app.photos, "WALK-2", 1'700'100'000.0, photos::MediaType::image, 0);
        copyOnce(QStringLiteral("copy-empty-file"), Phase::failed);
    }

    // The tray menu's lines.
    std::vector<QString> trayTexts;
    for (const auto& entry : TrayMenuModel(*model).entries()) trayTexts.push_back(entry.text);
    EXPECT_EQ(test::macWordsIn(trayTexts), std::vector<std::string>{});
}

// The space check of a New Backup, for a library too small to sample and
// one whose sample is all on this computer: its line names the folder the
// originals are read from, as the Backup page's header does, and neither
// doubts where they are nor talks of fetching them.
TEST(LinuxWordingSpaceCheckTest, TheSpaceCheckNamesTheFolderItReadsTheOriginalsFrom) {
    for (const int items : {7, 12}) {
        SCOPED_TRACE(items);
        test::ViewApp views;
        for (int i = 0; i < items; ++i)
            test::addLibraryItem(views.app.photos, "SPACE-" + std::to_string(i), 1'700'000'000.0 + 86'400.0 * i);
        auto model = views.nativeModel();
        RootView root(*model, views.services);
        root.resize(1180, 800);
        root.show();
        model->setSection(Section::backup);
        model->setShowingHowBackupWorks(false);
        auto* page = qobject_cast<BackupPage*>(root.detailScreen());
        ASSERT_NE(page, nullptr);
        page->openNewBackup();
        ASSERT_TRUE(test::processUntil([&] { return page->newBackupSheet() != nullptr; }));
        QWidget& sheet = *page->newBackupSheet();
        test::child<QWidget>(sheet, "scopePicker")->findChildren<QPushButton*>()[0]->click();
        auto* checkSpace = test::child<QPushButton>(sheet, "checkSpaceButton");
        ASSERT_TRUE(test::processUntil([&] { return checkSpace->isEnabled(); }));
        QTest::mouseClick(checkSpace, Qt::LeftButton);
        auto* line = test::child<QLabel>(sheet, "photosAssessmentText");
        ASSERT_TRUE(test::processUntil([&] {
            return line->isVisible() && !line->text().startsWith(QStringLiteral("Checking"));
        })) << line->text().toStdString();
        const QString text = line->text();
        EXPECT_TRUE(text.contains(QString::fromStdString(views.services.photoLibraryFolder.string())))
            << text.toStdString();
        for (const char* doubt : {"couldn't tell", "won't fetch", "sampled"})
            EXPECT_FALSE(text.contains(QLatin1String(doubt))) << text.toStdString();
        test::grabScreens(sheet, QStringLiteral("linux-words-space-check-%1").arg(items));
    }
}

INSTANTIATE_TEST_SUITE_P(StorageModes, LinuxWordingWalkTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "native" : "folderCopy"; });

} // namespace
