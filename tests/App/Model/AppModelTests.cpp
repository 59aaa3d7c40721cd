/*
 * Checks the model's settings, status properties and section table on a model that is built but
 * not started. Each test has its own temporary folder, and the model reaches the settings file
 * there through a file layer that counts calls and can make them fail. A test calls a setter,
 * counts the change signal with a QSignalSpy and reads the file back as JSON, so notifying and
 * storing are checked apart. Building another model over the same file plays the next launch.
 * Renames stand for settings writes, and their count runs on through a test unless it is reset.
 */
#include "App/Model/AppModel.h"

#include "AppModelTestSupport.h"
#include "FaultInjectingFileSystem.h"
#include "TestSupport.h"

#include <QMetaEnum>
#include <QSignalSpy>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <fstream>
#include <functional>
#include <sstream>

namespace fs = std::filesystem;
using namespace pelorin;
using Call = test::FaultInjectingFileSystem::Call;

namespace {

// The keys that every behaviour setter writes together. The tests also compare the size of the
// file with the number 7, so a new behaviour setting has to change both this list and those
// counts.
const char* const kBehaviourKeys[] = {"llmEnabled", "llmProvider", "llmBaseURL", "llmModel",
                                      "lookUpPlaces", "serveToPhone", "autoBackup"};

// Models are locals of the test bodies, so they are destroyed before the clocks, stores and file
// layer that this fixture lends them.
class AppModelTest : public ::testing::Test {
protected:
    /// A model over the settings file as it is now (a launch), through the
    /// counting file layer.
    std::unique_ptr<AppModel> makeModel() {
        // Each model gets a store of its own, so nothing a previous model held in memory can reach
        // the next one. The vector may grow while older models live: only the pointers move, the
        // stores stay where they are.
        stores.push_back(std::make_unique<SettingsStore>(files, test::systemIdentifiers(), settingsFile));
        return std::make_unique<AppModel>(AppEnvironment{
            .files = files,
            .settings = *stores.back(),
            .wallClock = wallClock,
            .bootClock = bootClock,
            .identifiers = test::systemIdentifiers(),
            .appFolder = dir.path() / "app",
            .folders = folders,
            .photoLibrary = photos,
            .spaceProvider = std::make_shared<ScriptedVolumeSpace>(),
            .volumeInfo = std::make_shared<ScriptedVolumeInfo>(),
            .services = AppServices::placeholders(),
            .launchArguments = {"pelorin"},
            .watchedVolumes = std::nullopt,
        });
    }
    // Goes straight to the disk, past the counting layer, so preparing a file never shows up in
    // writes(). The temporary stream closes at the end of the statement, which flushes the content
    // before a model reads it.
    void writeSettings(const nlohmann::json& content) const { std::ofstream(settingsFile) << content.dump(); }
    // The raw text rather than parsed JSON, so that a comparison also notices a rewrite that
    // changes nothing but the formatting.
    std::string settingsText() const {
        std::ifstream in(settingsFile);
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }
    // Parsing throws when the file is missing or empty, so a test that expects a write fails here
    // if none happened.
    nlohmann::json settingsJson() const { return nlohmann::json::parse(settingsText()); }
    // A settings write puts its file in place with one rename, so the number of renames is the
    // number of writes.
    int writes() const { return files.callCount(Call::rename); }

    // Has to stay ahead of settingsFile, whose initial value is built from this folder's path;
    // members are initialised in the order they are declared.
    test::TempDir dir;
    fs::path settingsFile = dir.path() / "settings.json";
    // Passes calls on to the real file system, so files really appear in the temporary folder
    // unless a test scripts a failure.
    test::FaultInjectingFileSystem files{test::systemFiles()};
    ScriptedWallClock wallClock;
    ScriptedBootClock bootClock;
    FolderBookmarks folders;
    photos::FakePhotoLibrary photos;
    std::vector<std::unique_ptr<SettingsStore>> stores; ///< one per launch, outliving its model
};

TEST_F(AppModelTest, StartsAtItsInitialValuesAndWritesNothing) {
    // Both values are text and the opposite of their defaults (true for autoBackup, false for
    // lookUpPlaces). Were text taken as a Boolean, both checks further down would fail.
    writeSettings({{"autoBackup", "false"}, {"lookUpPlaces", "true"}});
    const std::string before = settingsText();
    auto model = makeModel();

    EXPECT_EQ(model->section(), AppModel::Section::backup);
    // The values are joined with "or" inside one EXPECT_FALSE, so a single one that is set is
    // enough to fail the line.
    EXPECT_FALSE(model->destination() || model->layout() || model->catalog() || model->stats());
    EXPECT_FALSE(model->photosAuthorized() || model->serverRunning() || model->showingHowBackupWorks());
    EXPECT_EQ(model->exportStatus(), ExportEngine::Status{});
    EXPECT_EQ(model->exportStatus().phase, ExportEngine::Status::Phase::idle);
    EXPECT_EQ(model->aiStatus(), AnalysisStatus{});
    EXPECT_TRUE(model->pairedDevices().empty() && model->yearCounts().empty());
    EXPECT_FALSE(model->currentInvite() || model->lastPairedDeviceName() || model->serverProblem() ||
                 model->legacyFallbackMessage() || model->startupError() || model->sourcePhotosLibraryPath());
    EXPECT_TRUE(model->autoBackup()) << "a Boolean stored as text reads as its default";
    EXPECT_FALSE(model->lookUpPlaces());
    EXPECT_EQ(model->llmModel(), "qwen2.5vl:7b");

    // The badly typed values are not repaired on disk either: reading settings leaves the file as
    // it was, byte for byte.
    EXPECT_EQ(writes(), 0);
    EXPECT_EQ(settingsText(), before);
}

// Each case runs the same steps: assign a new value (one signal, one write), assign it again (no
// signal, a second write), then read it through a new model.
TEST_F(AppModelTest, EverySettingsAssignmentWritesAllSevenAndNotifiesOnlyOnChange) {
    struct Case {
        const char* key;
        // A Qt signal is a member function, so the table can hold a pointer to it and hand it to
        // the spy.
        void (AppModel::*changed)();
        std::function<void(AppModel&)> assign; ///< a value other than the default
        nlohmann::json stored;                 ///< how it is stored
        // Asked of a newly built model, not of the one that was assigned to.
        std::function<bool(AppModel&)> readBack;
    };
    const Case cases[] = {
        {"llmEnabled", &AppModel::llmEnabledChanged, [](AppModel& m) { m.setLlmEnabled(true); }, true,
         [](AppModel& m) { return m.llmEnabled(); }},
        {"llmProvider", &AppModel::llmProviderChanged,
         [](AppModel& m) { m.setLlmProvider(LLMProvider::lmStudio); }, "lmStudio",
         [](AppModel& m) { return m.llmProvider() == LLMProvider::lmStudio; }},
        {"llmBaseURL", &AppModel::llmBaseURLChanged, [](AppModel& m) { m.setLlmBaseURL("http://127.0.0.1:1234/v1"); },
         "http://127.0.0.1:1234/v1", [](AppModel& m) { return m.llmBaseURL() == "http://127.0.0.1:1234/v1"; }},
        {"llmModel", &AppModel::llmModelChanged, [](AppModel& m) { m.setLlmModel("llava"); }, "llava",
         [](AppModel& m) { return m.llmModel() == "llava"; }},
        {"lookUpPlaces", &AppModel::lookUpPlacesChanged, [](AppModel& m) { m.setLookUpPlaces(true); }, true,
         [](AppModel& m) { return m.lookUpPlaces(); }},
        {"serveToPhone", &AppModel::serveToPhoneChanged, [](AppModel& m) { m.setServeToPhone(true); }, true,
         [](AppModel& m) { return m.serveToPhone(); }},
        {"autoBackup", &AppModel::autoBackupChanged, [](AppModel& m) { m.setAutoBackup(false); }, false,
         [](AppModel& m) { return !m.autoBackup(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // The previous case left its own value in the file. Removing it lets every case start from
        // the defaults, where its assignment is a real change.
        fs::remove(settingsFile);
        auto model = makeModel();
        QSignalSpy spy(model.get(), c.changed);
        // The file layer belongs to the fixture and is shared by all cases; without the reset the
        // second case would begin with the two writes of the first.
        files.resetCounts();

        c.assign(*model);
        EXPECT_EQ(spy.count(), 1);
        EXPECT_EQ(writes(), 1);
        const nlohmann::json written = settingsJson();
        // Exactly seven: the six settings this case never touched are written with their current
        // values, and no other key slips in.
        EXPECT_EQ(written.size(), 7u);
        for (const char* key : kBehaviourKeys) EXPECT_TRUE(written.contains(key)) << key;
        EXPECT_EQ(written[c.key], c.stored);

        c.assign(*model);
        EXPECT_EQ(spy.count(), 1) << "an unchanged value notifies nobody";
        EXPECT_EQ(writes(), 2) << "and is written all the same";

        EXPECT_TRUE(c.readBack(*makeModel())) << "the next launch reads it back";
    }
}

// The value in memory already equals the default, so there is no change to announce, yet the
// assignment still stores it. The file then holds all seven values where before there was no file.
TEST_F(AppModelTest, AssigningTheDefaultToAFreshStoreWritesItWithoutNotifying) {
    auto model = makeModel();
    QSignalSpy spy(model.get(), &AppModel::autoBackupChanged);
    model->setAutoBackup(true);
    EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(settingsJson()["autoBackup"], true);
    EXPECT_EQ(settingsJson().size(), 7u);
}

TEST_F(AppModelTest, AFailedSettingsWriteIsDroppedAndTheNextOneCarriesIt) {
    auto model = makeModel();
    QSignalSpy spy(model.get(), &AppModel::autoBackupChanged);
    // The first rename, the one made by the assignment below, fails as it would on a full disk.
    files.failCall(Call::rename, 1, ENOSPC);
    EXPECT_NO_THROW(model->setAutoBackup(false));
    // The model takes the new value and announces it even though storing it failed; the setter
    // does not pass the error on.
    EXPECT_EQ(spy.count(), 1);
    EXPECT_FALSE(fs::exists(settingsFile));

    // Nothing retries the lost write. This assignment repairs it because each one writes all seven
    // current values, autoBackup's false among them.
    model->setLookUpPlaces(true);
    EXPECT_EQ(settingsJson()["autoBackup"], false);
    EXPECT_EQ(settingsJson()["lookUpPlaces"], true);
}

TEST_F(AppModelTest, PhotoLibraryPathIsWrittenOnEveryAssignmentAndRemovedWhenCleared) {
    // A key that was there before shows that setting and clearing the path leaves the rest of the
    // file alone.
    writeSettings({{"llmModel", "kept"}});
    auto model = makeModel();
    QSignalSpy spy(model.get(), &AppModel::sourcePhotosLibraryPathChanged);

    model->setSourcePhotosLibraryPath(QString("/home/u/Pictures/Photos Library"));
    EXPECT_EQ(settingsJson(), nlohmann::json({{"llmModel", "kept"},
                                              {"sourcePhotosLibraryPath", "/home/u/Pictures/Photos Library"}}))
        << "only its own key is written";
    EXPECT_EQ(makeModel()->sourcePhotosLibraryPath(), QString("/home/u/Pictures/Photos Library"));

    // Assigning the same path again writes once more but sends no signal, so the spy stays at the
    // one from the first assignment.
    files.resetCounts();
    model->setSourcePhotosLibraryPath(QString("/home/u/Pictures/Photos Library"));
    EXPECT_EQ(writes(), 1);
    EXPECT_EQ(spy.count(), 1);

    model->setSourcePhotosLibraryPath(std::nullopt);
    EXPECT_EQ(spy.count(), 2);
    // Clearing takes the key out of the file instead of storing a null, which would make this
    // comparison fail.
    EXPECT_EQ(settingsJson(), nlohmann::json({{"llmModel", "kept"}}));
    EXPECT_EQ(makeModel()->sourcePhotosLibraryPath(), std::nullopt);
}

TEST_F(AppModelTest, ServerIdIsStoredOnFirstReadAndStaysTheSame) {
    auto model = makeModel();
    const QString id = model->serverID();
    // A UUID in text form has 36 characters: 32 hexadecimal digits and 4 hyphens. The next check
    // wants its letters in upper case.
    EXPECT_EQ(id.size(), 36);
    EXPECT_EQ(id, id.toUpper());
    // This getter has a side effect: the first read creates the ID and stores it at once.
    EXPECT_EQ(writes(), 1);
    EXPECT_EQ(model->serverID(), id);
    EXPECT_EQ(writes(), 1) << "later reads write nothing";
    EXPECT_EQ(makeModel()->serverID(), id);
}

// All cases share one model, so each must assign something that differs from what the model holds
// by then. The second assignment in each case must be dropped as equal.
TEST_F(AppModelTest, StatusPropertiesNotifyOnlyWhenTheValueChanges) {
    auto model = makeModel();
    struct Case {
        const char* what;
        void (AppModel::*changed)();
        std::function<void(AppModel&)> assign; ///< applied twice: one notification
    };
    const Case cases[] = {
        {"section", &AppModel::sectionChanged, [](AppModel& m) { m.setSection(AppModel::Section::phone); }},
        {"destination", &AppModel::destinationChanged,
         [](AppModel& m) { m.setDestination(fs::path("/backup")); }},
        {"layout over an equal root", &AppModel::layoutChanged,
         [](AppModel& m) { m.setLayout(LibraryLayout("/backup")); }},
        {"photosAuthorized", &AppModel::photosAuthorizedChanged, [](AppModel& m) { m.setPhotosAuthorized(true); }},
        {"exportStatus", &AppModel::exportStatusChanged,
         [](AppModel& m) {
             // Built anew on every call, so the second assignment passes a different object with
             // equal content; one signal means the comparison is by value.
             ExportEngine::Status status;
             status.phase = ExportEngine::Status::Phase::downloading;
             status.currentItems = {"IMG_0001"};
             m.setExportStatus(status);
         }},
        {"aiStatus", &AppModel::aiStatusChanged, [](AppModel& m) { m.setAiStatus({true, 1, 2, std::nullopt}); }},
        {"stats (zero totals differ from none)", &AppModel::statsChanged,
         [](AppModel& m) { m.setStats(LibraryStats{}); }},
        {"serverRunning", &AppModel::serverRunningChanged, [](AppModel& m) { m.setServerRunning(true); }},
        {"pairedDevices", &AppModel::pairedDevicesChanged,
         [](AppModel& m) { m.setPairedDevices({Catalog::Device{"D1", "Phone", {1, 2}, Date{}, std::nullopt}}); }},
        {"lastPairedDeviceName (empty text differs from none)", &AppModel::lastPairedDeviceNameChanged,
         [](AppModel& m) { m.setLastPairedDeviceName(QString("")); }},
        {"yearCounts", &AppModel::yearCountsChanged, [](AppModel& m) { m.setYearCounts({{2024, 3}}); }},
        {"showingHowBackupWorks", &AppModel::showingHowBackupWorksChanged,
         [](AppModel& m) { m.setShowingHowBackupWorks(true); }},
        {"serverProblem", &AppModel::serverProblemChanged, [](AppModel& m) { m.setServerProblem(QString("x")); }},
        {"legacyFallbackMessage", &AppModel::legacyFallbackMessageChanged,
         [](AppModel& m) { m.setLegacyFallbackMessage(QString("m")); }},
        {"startupError", &AppModel::startupErrorChanged, [](AppModel& m) { m.setStartupError(QString("e")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new spy for each case starts at zero and hears nothing of the signals sent by the
        // cases before it.
        QSignalSpy spy(model.get(), c.changed);
        c.assign(*model);
        c.assign(*model);
        EXPECT_EQ(spy.count(), 1);
    }
    EXPECT_EQ(writes(), 0) << "status properties are not settings";
}

TEST_F(AppModelTest, ObjectPropertiesCompareByIdentity) {
    auto model = makeModel();
    QSignalSpy inviteSpy(model.get(), &AppModel::currentInviteChanged);
    // The invite's type belongs to the server; only the pointer matters here.
    const auto owner = std::make_shared<int>(0);
    // This shared_ptr constructor shares ownership of the int but hands out its address as an
    // invite. It gives a distinct, non-null pointer to compare; nothing may read through it, since
    // no PairingInvite lives there.
    const auto invite = std::shared_ptr<const PairingInvite>(owner, reinterpret_cast<const PairingInvite*>(owner.get()));
    model->setCurrentInvite(invite);
    model->setCurrentInvite(invite);
    EXPECT_EQ(inviteSpy.count(), 1);
    model->setCurrentInvite(nullptr);
    EXPECT_EQ(inviteSpy.count(), 2);

    // Three different values in a row, /a, /b and none, give three signals. Setting a layout with
    // an equal root gives no second one, as the status test shows.
    QSignalSpy layoutSpy(model.get(), &AppModel::layoutChanged);
    model->setLayout(LibraryLayout("/a"));
    model->setLayout(LibraryLayout("/b"));
    model->setLayout(std::nullopt);
    EXPECT_EQ(layoutSpy.count(), 3);
}

TEST_F(AppModelTest, SectionsListElevenCasesWithTheirTexts) {
    using S = AppModel::Section;
    // The rows stand in the order of kAllSections, because the loop compares the two by index.
    // Moving a section means moving its row.
    const struct {
        S section;
        const char* id;
        const char* title;
        const char* symbol;
    } expected[] = {
        {S::backup, "backup", "Backup", "arrow.down.circle"},
        {S::cleanup, "cleanup", "Free Up iCloud Space", "icloud"},
        {S::library, "library", "Library", "photo.on.rectangle.angled"},
        {S::events, "events", "Events", "calendar"},
        {S::places, "places", "Places", "map"},
        {S::people, "people", "People", "person.2"},
        {S::duplicates, "duplicates", "Duplicates", "square.on.square"},
        {S::search, "search", "Search", "magnifyingglass"},
        {S::ai, "ai", "AI Connections", "sparkles.rectangle.stack"},
        {S::phone, "phone", "Phone", "iphone"},
        {S::settings, "settings", "Settings", "gearshape"},
    };
    // Has to stop the test when it fails: the loop below indexes kAllSections with the length of
    // this table.
    ASSERT_EQ(AppModel::kAllSections.size(), std::size(expected));
    const QMetaEnum meta = QMetaEnum::fromType<AppModel::Section>();
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const auto& e = expected[i];
        SCOPED_TRACE(e.id);
        EXPECT_EQ(AppModel::kAllSections[i], e.section);
        EXPECT_EQ(AppModel::sectionId(e.section), e.id);
        EXPECT_EQ(AppModel::sectionTitle(e.section), e.title);
        EXPECT_EQ(AppModel::sectionSymbol(e.section), e.symbol);
        // Renaming an enumerator without its id fails here. A value the meta-object does not know
        // gives a null key, which this macro reports as a mismatch instead of reading through it.
        EXPECT_STREQ(meta.valueToKey(static_cast<int>(e.section)), e.id) << "the enumeration's names are its ids";
    }
}

} // namespace
