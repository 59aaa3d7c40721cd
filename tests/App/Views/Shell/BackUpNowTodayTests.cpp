// Back Up Now and the counts as a user lives with them, through the program's
// own start-up over a real photo folder and a fresh settings folder: a photo
// edited and one added a moment ago are in the backup Back Up Now makes;
// its answer shows where Back Up Now was pressed; an edited photo counts as
// not backed up until its new version is copied; and after the library
// folder is changed in Settings and the program restarted, the Backup page
// speaks of the new folder.

#include "App/Model/AppLaunch.h"
#include "Model/LaunchTestSupport.h"
#include "App/Views/Backup/Page/BackupPage.h"
#include "App/Views/Backup/Page/PlanRow.h"
#include "App/Views/Settings/SettingsView.h"
#include "App/Views/Shell/TrayMenuModel.h"
#include "MediaFixtures.h"
#include "PelorinCatalog/Hub/StorageHub.h"
#include "PelorinCore/Foundation/Calendar.h"
#include "PelorinCore/Foundation/Crypto.h"
#include "Setup/SetupTestSupport.h"
#include "ViewTestSupport.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <map>
#include <string>

namespace fs = std::filesystem;
using namespace pelorin;

namespace {

class BackUpNowToday : public ::testing::Test {
protected:
    test::TempDir dir;
    fs::path home = dir.path() / "home";
    fs::path temporary = dir.path() / "tmp";
    fs::path photos = dir.path() / "Pictures";
    fs::path drive = dir.path() / "Photo Drive";
    std::map<std::string, std::string> variables{{"HOME", home.string()},
                                                 {"XDG_DATA_HOME", (home / "data").string()},
                                                 {"XDG_CONFIG_HOME", (home / "config").string()},
                                                 {"TMPDIR", temporary.string()}};
    std::optional<std::string> previousLibrary;

    void SetUp() override {
        fs::create_directories(temporary);
        fs::create_directories(photos / "2023");
        fs::create_directories(drive);
        // The library folder comes from the settings, as the user sets it.
        if (const char* value = std::getenv("PELORIN_PHOTO_LIBRARY")) previousLibrary = value;
        ::unsetenv("PELORIN_PHOTO_LIBRARY");
        fs::create_directories(home / "config" / "Pelorin Photos");
        std::ofstream(home / "config" / "Pelorin Photos" / "settings.json")
            << "{\"photoLibraryPath\": \"" << photos.string() << "\"}";
    }
    void TearDown() override {
        if (previousLibrary) ::setenv("PELORIN_PHOTO_LIBRARY", previousLibrary->c_str(), 1);
    }

    AppLaunch::Options options() {
        return AppLaunch::Options{
            .arguments = {"pelorin", BackupPage::kSkipExplanationArgument},
            .environment = [vars = variables](const char* name) -> std::optional<std::string> {
                const auto found = vars.find(name);
                if (found == vars.end()) return std::nullopt;
                return found->second;
            },
            .spaceProvider = std::make_shared<test::RoomyVolumes>(),
        };
    }

    /// A photo taken on 14 July 2023; a later write of it is an edit.
    static void writePhoto(const fs::path& file, int width) {
        ASSERT_TRUE(test::writeJpeg(file, width, 48));
        ASSERT_TRUE(test::addPhotoTags(file));
    }
    /// Edits a photo as an editor saving over it does: new bytes, a later time.
    static std::string edit(const fs::path& file) {
        const auto before = fs::last_write_time(file);
        writePhoto(file, 96);
        fs::last_write_time(file, before + std::chrono::seconds(5));
        return crypto::sha256HexOfFile(file);
    }
    static QString trayLine(AppModel& model) { return TrayMenuModel(model).entries()[0].text; }

    /// How many files on the drive hold exactly these bytes.
    int copiesOnDrive(const std::string& sha256) const {
        int found = 0;
        for (const auto& entry : fs::recursive_directory_iterator(drive))
            if (entry.is_regular_file() && entry.path().extension() == ".JPG" &&
                crypto::sha256HexOfFile(entry.path()) == sha256)
                ++found;
        return found;
    }

    /// The first backup, as the New Backup sheet proposes it: every date, onto
    /// the drive onboarding registered; run to its end.
    static void backUpEverything(AppModel& model, const fs::path& onto, size_t items) {
        NativeStorageController& storage = *model.storage();
        if (storage.statuses().empty()) {
            model.addFirstDestination(onto);
            ASSERT_TRUE(test::processUntil([&] { return storage.statuses().size() == 1; }));
        }
        ASSERT_EQ(model.environment().photoLibrary.fetchAssets(photos::FetchOptions{}).size(), items);
        StorageHub& hub = storage.hub();
        const Calendar calendar = Calendar::gregorianUTC();
        const BackupPreflight preflight = hub.preflight(storage.statuses()[0].id(), BackupSelection::all(),
                                                        storage.source(), 0, calendar, "en_US", {});
        const BackupPlan plan = hub.createPlan(preflight, "Everything", false, BackupOrder::oldestFirst, false,
                                               storage.services().wallClock);
        storage.start(plan.id());
        ASSERT_TRUE(test::processUntil([&] {
            return !storage.isRunning() && storage.progress().phase.kind == BackupProgress::Phase::Kind::complete;
        })) << storage.progress().phase.text << " " << static_cast<int>(storage.progress().phase.kind) << " "
            << storage.lastError().value_or(QString()).toStdString();
    }
};

TEST_F(BackUpNowToday, APhotoEditedAndOneAddedAMomentAgoAreInTheBackupAndTheAnswerShowsWherePressed) {
    writePhoto(photos / "2023" / "IMG_0001.JPG", 64);
    writePhoto(photos / "2023" / "IMG_0002.JPG", 72);
    AppLaunch launch(options());
    AppModel& model = launch.model();
    ASSERT_NE(model.storage(), nullptr);
    NativeStorageController& storage = *model.storage();
    test::ScriptedFolderPicker picker;
    BackupPage page(model, picker, LocaleFormats("en_US", "UTC"));
    page.show();
    backUpEverything(model, drive, 2);
    ASSERT_TRUE(test::processUntil([&] { return trayLine(model) == QStringLiteral("2 of 2 backed up"); }))
        << trayLine(model).toStdString();

    // A moment later, well within the library's minute between rescans: one
    // photo edited, one added; then Back Up Now from the tray.
    const std::string edited = edit(photos / "2023" / "IMG_0001.JPG");
    writePhoto(photos / "2023" / "IMG_0003.JPG", 80);
    const std::string added = crypto::sha256HexOfFile(photos / "2023" / "IMG_0003.JPG");
    TrayMenuModel tray(model);
    QSignalSpy announced(&tray, &TrayMenuModel::announced);
    tray.trigger(TrayMenuModel::Action::backUpNow);
    ASSERT_TRUE(test::processUntil([&] {
        return storage.isRunning() || storage.notice().has_value() || storage.lastError().has_value();
    }));
    EXPECT_FALSE(storage.lastError().has_value()) << storage.lastError()->toStdString();
    EXPECT_FALSE(storage.notice().has_value()) << storage.notice()->toStdString();
    ASSERT_TRUE(test::processUntil([&] {
        return !storage.isRunning() && storage.progress().phase.kind == BackupProgress::Phase::Kind::complete;
    })) << storage.progress().phase.text;
    EXPECT_EQ(copiesOnDrive(edited), 1) << "the edited photo as it is now";
    EXPECT_EQ(copiesOnDrive(added), 1) << "the photo added a moment ago";
    ASSERT_TRUE(test::processUntil([&] { return trayLine(model) == QStringLiteral("3 of 3 backed up"); }))
        << trayLine(model).toStdString();

    // Nothing new: the answer reaches the tray as a notification and the
    // Backup page, not only the closed tray menu.
    tray.trigger(TrayMenuModel::Action::backUpNow);
    ASSERT_TRUE(test::processUntil([&] { return announced.count() > 0; }));
    EXPECT_EQ(announced.takeFirst().at(0).toString(), QStringLiteral("Everything is backed up."));
    auto* notice = page.findChild<QLabel*>(QStringLiteral("backupNotice"));
    ASSERT_NE(notice, nullptr);
    EXPECT_TRUE(notice->isVisible());
    EXPECT_EQ(notice->text(), QStringLiteral("Everything is backed up."));
    EXPECT_EQ(storage.plans().size(), 1u);
}

TEST_F(BackUpNowToday, EachBackUpNowKeepsOnePlanRowAndCountsItsItemsInWords) {
    writePhoto(photos / "2023" / "IMG_0001.JPG", 64);
    AppLaunch launch(options());
    AppModel& model = launch.model();
    ASSERT_NE(model.storage(), nullptr);
    NativeStorageController& storage = *model.storage();
    test::ScriptedFolderPicker picker;
    BackupPage page(model, picker, LocaleFormats("en_US", "UTC"));
    page.show();
    backUpEverything(model, drive, 1);

    // Three days, each with a new photo and Back Up Now from the tray.
    TrayMenuModel tray(model);
    for (int day = 2; day <= 4; ++day) {
        writePhoto(photos / "2023" / ("IMG_000" + std::to_string(day) + ".JPG"), 60 + 8 * day);
        const QString expected = QStringLiteral("%1 of %1 backed up").arg(day);
        tray.trigger(TrayMenuModel::Action::backUpNow);
        ASSERT_TRUE(test::processUntil([&] { return trayLine(model) == expected && !storage.isRunning(); }))
            << "day " << day << ": " << trayLine(model).toStdString();
    }
    QStringList names;
    QStringList counts;
    const auto readRows = [&] {
        names.clear();
        counts.clear();
        for (const PlanRow* row : page.findChildren<PlanRow*>()) {
            if (!row->isVisible()) continue;
            names << row->findChild<QLabel*>("planName")->text();
            counts << row->findChild<QLabel*>("planCount")->text();
        }
    };
    // The row's count follows the finished run a moment after the tray does.
    const QStringList expectedCount{QStringLiteral("1 of 1 month done \u00B7 1 item planned")};
    ASSERT_TRUE(test::processUntil([&] {
        readRows();
        return page.findChildren<PlanRow*>().size() == 1 && counts == expectedCount;
    })) << counts.join(" | ").toStdString();
    EXPECT_EQ(names, QStringList{"Everything"}) << "one row for the one backup the user made";
}

TEST_F(BackUpNowToday, AnEditedPhotoCountsAsNotBackedUpUntilItsNewVersionIsCopied) {
    writePhoto(photos / "2023" / "IMG_0001.JPG", 64);
    writePhoto(photos / "2023" / "IMG_0002.JPG", 72);
    AppLaunch launch(options());
    AppModel& model = launch.model();
    ASSERT_NE(model.storage(), nullptr);
    backUpEverything(model, drive, 2);
    ASSERT_TRUE(test::processUntil([&] { return trayLine(model) == QStringLiteral("2 of 2 backed up"); }))
        << trayLine(model).toStdString();

    edit(photos / "2023" / "IMG_0002.JPG");
    launch.rescanPhotoLibrary();  // the minute's rescan
    ASSERT_TRUE(test::processUntil([&] { return trayLine(model) == QStringLiteral("1 of 2 backed up"); }))
        << trayLine(model).toStdString();
}

TEST_F(BackUpNowToday, AfterTheLibraryFolderChangesTheBackupPageSpeaksOfTheNewFolder) {
    writePhoto(photos / "2023" / "IMG_0001.JPG", 64);
    {
        AppLaunch launch(options());
        AppModel& model = launch.model();
        ASSERT_NE(model.storage(), nullptr);
        backUpEverything(model, drive, 1);
        test::ScriptedFolderPicker picker;
        BackupPage page(model, picker, LocaleFormats("en_US", "UTC"));
        page.show();
        ASSERT_TRUE(test::processUntil([&] { return trayLine(model) == QStringLiteral("1 of 1 backed up"); }));
        ASSERT_TRUE(test::processUntil([&] {
            return page.findChild<QLabel*>("backupHeadline")->text() == "Selected dates are backed up";
        }));

        // Settings: another folder of two photos, used from the next start.
        const fs::path other = dir.path() / "Other Pictures";
        fs::create_directories(other);
        writePhoto(other / "IMG_0100.JPG", 64);
        writePhoto(other / "IMG_0101.JPG", 72);
        test::RecordingFolderOpener opener;
        test::ScriptedProbe probe;
        picker.answers = {other};
        SettingsView settings(model, SetupServices{picker, opener, photos, probe.probe()});
        QTest::mouseClick(settings.findChild<QPushButton*>("changePhotoLibraryButton"), Qt::LeftButton);
    }

    AppLaunch restarted(options());
    AppModel& model = restarted.model();
    ASSERT_NE(model.storage(), nullptr);
    ASSERT_EQ(restarted.photoLibraryFolder(), dir.path() / "Other Pictures");
    test::ScriptedFolderPicker picker;
    BackupPage page(model, picker, LocaleFormats("en_US", "UTC"));
    page.show();
    ASSERT_TRUE(test::processUntil([&] { return trayLine(model) == QStringLiteral("0 of 2 backed up"); }))
        << trayLine(model).toStdString();
    auto* headline = page.findChild<QLabel*>("backupHeadline");
    // Until the new launch has loaded its plans the page asks what to back
    // up; what counts is where it settles.
    const QString notYet = QStringLiteral("Some photos aren't backed up yet");
    ASSERT_TRUE(test::processUntil([&] { return headline->text() == notYet; }))
        << "0 of 2 items copied, and the page says: " << headline->text().toStdString();
    EXPECT_TRUE(page.findChild<QLabel*>("backupSubtitle")->text().contains("Other Pictures"));
}

} // namespace
