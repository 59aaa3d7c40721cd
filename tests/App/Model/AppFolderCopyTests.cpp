// The central state in folder-copy mode: opening a folder library, the
// engine and analysis it makes and drives, their reports arriving from other
// threads, the hourly timer, and replacing one folder library by another.

#include "App/Model/AppModel.h"

#include "AppModelTestSupport.h"
#include "CatalogTestSupport.h"
#include "PelorinCatalog/Catalog/Catalog.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace pelorin {
namespace {

using CopyPhase = ExportEngine::Status::Phase;

// Tests AppModel's folder-copy mode against fake engines and analyses, which TestApp records in
// app.made as the model makes them. Opening a folder creates an engine and an analysis; the tests
// count the calls the model makes on them and send reports back through the callbacks the model
// supplied. Actions and reports take effect in later events, so the event loop is drained before
// results are checked. statusOf builds those reports, varying only the phase and the verified
// count.
ExportEngine::Status statusOf(CopyPhase phase, std::int64_t verified = 0) {
    ExportEngine::Status status;
    status.phase = phase;
    status.progress = {10, verified};
    return status;
}

class AppFolderCopyTest : public ::testing::Test {
protected:
    // Declared before the model, so it outlives it; the home folder, the stores and the fakes the
    // model works with are reached through it.
    test::TestApp app;
    fs::path root = app.home / "Photo Copy";
    std::unique_ptr<AppModel> model = app.makeModel(); ///< folder-copy mode: no hub opened

    // The engine made last. It needs a successful openLibrary first, since back() on an empty
    // vector is undefined, and after a second opening it names the new engine.
    test::FakeExportEngine& engine() { return *app.made.engines.back(); }
    test::FakeIntelligence& analysis() { return *app.made.analyses.back(); }
};

TEST_F(AppFolderCopyTest, OpeningAFolderLibrarySwitchesTheModelToIt) {
    // Chosen before the folder is opened, so the engine receives it in its configuration. The
    // change at the end of this test takes the other route, through a call on the running engine.
    model->setSourcePhotosLibraryPath(QString("/photos/Library"));
    QSignalSpy catalogChanged(model.get(), &AppModel::catalogChanged);
    model->openLibrary(root);

    EXPECT_TRUE(fs::is_directory(root / "Library"));
    EXPECT_TRUE(fs::is_regular_file(root / ".pelorin" / "catalog.sqlite"));
    EXPECT_EQ(model->destination(), root);
    ASSERT_TRUE(model->layout());
    EXPECT_EQ(model->layout()->root(), root);
    ASSERT_NE(model->catalog(), nullptr);
    EXPECT_EQ(catalogChanged.count(), 1);
    // The opened folder is also written to the settings as the destination.
    EXPECT_EQ(app.stores.back()->text("destination"), root.string());
    EXPECT_EQ(app.made.localAI->configured, std::vector<fs::path>{root});

    ASSERT_EQ(app.made.engines.size(), 1u);
    const ExportEngine::Configuration& made = engine().configuration;
    EXPECT_EQ(made.layout.root(), root);
    // Compares pointers: the engine must write to the very catalog the model reads, not to a
    // second one opened on the same file.
    EXPECT_EQ(made.catalog, model->catalog());
    // Compares addresses, so the engine must use the environment's own photo library and not a
    // copy.
    EXPECT_EQ(&made.library, &app.photos);
    EXPECT_EQ(made.policy, (RetryPolicy{30, 21'600, 8, 86'400}));
    EXPECT_EQ(made.concurrency, AdaptiveConcurrency(3, 1, 8));
    EXPECT_EQ(made.metadataLibraryURL, fs::path("/photos/Library"));
    EXPECT_EQ(engine().startCalls, 0) << "the engine is not started";
    EXPECT_EQ(app.made.analyses.size(), 1u);

    ASSERT_NE(model->autoBackupTimer(), nullptr);
    EXPECT_TRUE(model->autoBackupTimer()->isActive());
    // In milliseconds: 60 × 60 × 1,000 = 3,600,000, one hour.
    EXPECT_EQ(model->autoBackupTimer()->interval(), 3'600'000);
    ASSERT_TRUE(test::processUntil([&] { return model->stats().has_value(); })) << "read on a worker";

    // A later change of the chosen photo library reaches the engine.
    model->setSourcePhotosLibraryPath(std::nullopt);
    // The change is looked for only after the event loop has run, as with the other calls on the
    // engine.
    test::drainEvents();
    ASSERT_FALSE(engine().metadataURLs.empty());
    EXPECT_EQ(engine().metadataURLs.back(), std::nullopt);
}

TEST_F(AppFolderCopyTest, AFolderThatCannotBeOpenedLeavesTheModelAsItWas) {
    model->openLibrary(root);
    // Kept to compare identity afterwards: the failed opening must leave the same catalog object
    // in place, not an equal one opened again.
    const auto catalog = model->catalog();
    const fs::path other = app.home / "Broken Copy";
    fs::create_directories(other);
    // A regular file takes the name of the folder the catalog would live in, so that folder cannot
    // be created and the opening throws.
    std::ofstream(other / ".pelorin") << "a file where the catalog's folder belongs";

    EXPECT_THROW(model->openLibrary(other), std::exception);
    EXPECT_EQ(model->destination(), root);
    EXPECT_EQ(model->catalog(), catalog);
    EXPECT_EQ(app.made.engines.size(), 1u);
    // The log records engines being paused or dropped. An empty log means the failure came before
    // the model began to let go of its current engine.
    EXPECT_EQ(app.made.log, std::vector<std::string>{}) << "the open library's engine keeps working";
    EXPECT_EQ(app.stores.back()->text("destination"), root.string());
}

TEST_F(AppFolderCopyTest, AReplacedEngineAndAnalysisStopAndTheirLateReportsAreIgnored) {
    model->openLibrary(root);
    // Both callbacks are copied before the switch, because engine() and analysis() name the new
    // objects afterwards. The copies can still be called once the old engine is gone.
    const ExportEngine::StatusCallback oldEngineReports = engine().configuration.onStatus;
    const Intelligence::StatusCallback oldAnalysisReports = analysis().onStatus;

    model->openLibrary(app.home / "Second Copy");
    // The order counts: the engine is paused first and dropped second.
    EXPECT_EQ(app.made.log, (std::vector<std::string>{"engine 1 paused", "engine 1 dropped"}));

    // The old workers' reports arrive after the switch, from their threads.
    QSignalSpy exportChanged(model.get(), &AppModel::exportStatusChanged);
    QSignalSpy aiChanged(model.get(), &AppModel::aiStatusChanged);
    // The thread is joined before events are drained, so both late reports have been handed over
    // by the time the event loop could deliver them.
    std::thread([&] {
        oldEngineReports(statusOf(CopyPhase::finished, 10));
        oldAnalysisReports(AnalysisStatus{true, 3, 9, std::nullopt});
    }).join();
    test::drainEvents();
    EXPECT_EQ(exportChanged.count(), 0);
    EXPECT_EQ(aiChanged.count(), 0);
    // The status is back at its default after the switch, and the old engine's finished report
    // with 10 verified does not replace it.
    EXPECT_EQ(model->exportStatus(), ExportEngine::Status{});
    EXPECT_EQ(app.made.localAI->indexCalls, 0) << "an old engine's finish does not index the new library";

    // The new engine's reports are shown.
    engine().report(statusOf(CopyPhase::downloading, 4));
    test::drainEvents();
    // This also shows that reports do get through after the switch, so the silence above comes
    // from their being old.
    EXPECT_EQ(model->exportStatus(), statusOf(CopyPhase::downloading, 4));
}

TEST_F(AppFolderCopyTest, ActionsDriveTheEngineAndAnalysisFromLaterEvents) {
    // Without a folder library every action does nothing.
    model->startBackup();
    model->pauseBackup();
    model->retryFailed();
    model->analyzeNow();
    // Gives any call queued by the four actions a chance to run. There is no engine to ask yet, so
    // engine() must not be used before the folder is opened.
    test::drainEvents();

    model->openLibrary(root);
    model->startBackup();
    model->retryFailed();
    // Checked before draining: the actions only queue their work, and the engine is not called
    // from inside them.
    EXPECT_EQ(engine().startCalls, 0);
    test::drainEvents();
    EXPECT_EQ(engine().startCalls, 1);
    EXPECT_EQ(engine().retryCalls, 1);

    // Makes the fake's next retry fail. The attempt is still counted, and no exception may escape
    // from the event loop.
    engine().failRetry = true;
    model->retryFailed();
    test::drainEvents();
    EXPECT_EQ(engine().retryCalls, 2) << "the engine's error is dropped";

    model->pauseBackup();
    test::drainEvents();
    EXPECT_EQ(engine().pauseCalls, 1);
    EXPECT_EQ(model->exportStatus().phase, CopyPhase::paused) << "the engine's own report";

    model->setLlmEnabled(true);
    model->setLlmBaseURL("http://127.0.0.1:11434/v1");
    model->setLookUpPlaces(true);
    test::drainEvents();
    // One start after three changed settings: switching on the language model and setting its URL
    // start no analysis by themselves.
    EXPECT_EQ(analysis().startCalls, 1) << "turning the look-up on names what is already copied";
    model->analyzeNow();
    test::drainEvents();
    EXPECT_EQ(analysis().startCalls, 2);
    // The test sets only the URL, so the model name here is the default.
    EXPECT_EQ(analysis().llm, (LocalLLM{"http://127.0.0.1:11434/v1", "qwen2.5vl:7b"}));
    EXPECT_TRUE(analysis().lookUpPlaces);
}

TEST_F(AppFolderCopyTest, EachFinishedCopyRefreshesIndexesAndAnalyses) {
    model->openLibrary(root);
    QSignalSpy statsChanged(model.get(), &AppModel::statsChanged);
    engine().report(statusOf(CopyPhase::finished, 10));
    // An equal report follows with no event processed in between. The after-backup step is owed to
    // each finish, so it may not be skipped because the status did not change.
    engine().report(statusOf(CopyPhase::finished, 10));
    test::drainEvents();
    EXPECT_EQ(model->exportStatus(), statusOf(CopyPhase::finished, 10));
    EXPECT_EQ(app.made.localAI->indexCalls, 2);
    EXPECT_EQ(analysis().startCalls, 2) << "the analysis itself ignores a start while it runs";

    analysis().report(AnalysisStatus{true, 2, 5, std::nullopt});
    test::drainEvents();
    EXPECT_EQ(model->aiStatus(), (AnalysisStatus{true, 2, 5, std::nullopt}));
}

TEST_F(AppFolderCopyTest, ReportsFasterThanTheWindowDrawsReachItAsTheNewest) {
    model->openLibrary(root);
    QSignalSpy exportChanged(model.get(), &AppModel::exportStatusChanged);
    // Copied out so that the thread calls the callback directly and does not reach into the
    // fixture's vector of engines.
    const ExportEngine::StatusCallback reports = engine().configuration.onStatus;
    constexpr int count = 20'000;
    std::thread([&] {
        // Report 10,000 says finished and the others say downloading, each with its own number as
        // the verified count. The finish is thus neither the first report nor the last.
        for (int i = 1; i <= count; ++i) reports(statusOf(i == count / 2 ? CopyPhase::finished : CopyPhase::downloading, i));
    }).join();
    test::drainEvents();
    // All 20,000 reports are in before the first event is processed, so they must collapse into at
    // most two signals; one signal for each would flood the window.
    EXPECT_LE(exportChanged.count(), 2) << "the window drew " << exportChanged.count() << " reports";
    EXPECT_EQ(model->exportStatus(), statusOf(CopyPhase::downloading, count)) << "the newest stands";
    // Collapsing may drop a status from view but not its consequences: report 10,000 is
    // overwritten by later ones and still causes exactly one indexing.
    EXPECT_EQ(app.made.localAI->indexCalls, 1) << "the finish among them still has its after-backup step";
}

TEST_F(AppFolderCopyTest, TheHourlyTickBacksUpOnlyWhenAllowed) {
    const struct {
        const char* what;
        bool autoBackup;
        bool authorized;
        int starts;
    } cases[] = {
        {"automatic backup off", false, true, 0},
        {"no photo access", true, false, 0},
        {"both", true, true, 1},
    };
    model->openLibrary(root);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The engine's counter runs on through the rows, so each row looks at the difference. It
        // is taken before the settings change, so a start caused by a setter would be counted as
        // well.
        const int before = engine().startCalls;
        model->setAutoBackup(c.autoBackup);
        model->setPhotosAuthorized(c.authorized);
        // Called directly, in place of waiting an hour for the timer.
        model->autoBackupTick();
        test::drainEvents();
        EXPECT_EQ(engine().startCalls - before, c.starts);
    }
}

TEST_F(AppFolderCopyTest, OnboardingAddsTheFirstFolderAndStartsCopying) {
    model->setPhotosAuthorized(true);
    EXPECT_FALSE(model->isOnboarded());
    // No startBackup call follows: adding the first folder both opens it and queues the start that
    // is counted below.
    model->addFirstDestination(root);
    EXPECT_TRUE(model->isOnboarded());
    test::drainEvents();
    EXPECT_EQ(engine().startCalls, 1);

    // Being onboarded depends on the present state, so withdrawing photo access undoes it although
    // the folder stays open.
    model->setPhotosAuthorized(false);
    EXPECT_FALSE(model->isOnboarded()) << "a folder without photo access";
}

TEST_F(AppFolderCopyTest, ItemFilesFollowTheOpenLibrary) {
    EXPECT_FALSE(model->thumbnailURL("A", ThumbnailSize::small)) << "no library open";
    model->openLibrary(root);
    ResourceFile original;
    original.role = ResourceRole::original;
    original.originalFilename = "IMG_0001.JPG";
    // Relative to the library's root; the file is written at that place below, with the five bytes
    // that byteSize announces.
    original.relativePath = "Library/2024/2024-01-01/IMG_0001.JPG";
    original.byteSize = 5;
    original.sha256 = std::string(64, 'a');
    AssetRecord item = test::makeAsset("A", 100);
    item.resources = {original};
    // Made by hand, because an ofstream does not create missing folders and would fail without a
    // word.
    fs::create_directories(root / "Library/2024/2024-01-01");
    std::ofstream(root / *original.relativePath) << "bytes";
    model->catalog()->upsert({item});

    EXPECT_EQ(model->fileURL(item, std::nullopt), root / *original.relativePath);
    EXPECT_FALSE(model->thumbnailURL("A", ThumbnailSize::small)) << "no thumbnailer in this environment";
    QSignalSpy statsChanged(model.get(), &AppModel::statsChanged);
    model->setAside({"A"});
    // The file appears directly under Duplicates by its own name, without the dated folders it had
    // under Library.
    EXPECT_TRUE(fs::exists(root / "Duplicates" / "IMG_0001.JPG"));
    // Setting aside keeps the item's record and marks it hidden, so the catalog can still find it.
    EXPECT_TRUE(model->catalog()->asset("A")->isHidden);
    EXPECT_TRUE(test::processUntil([&] { return statsChanged.count() > 0; })) << "the model is refreshed";
}

TEST_F(AppFolderCopyTest, TheLanguageModelNeedsTheSwitchAndAUsableURL) {
    // An address counts as usable here when it has a scheme and a host. Free text, an empty string
    // and a bare path give no model even with the switch on.
    const struct {
        bool enabled;
        const char* url;
        bool expected;
    } cases[] = {
        {false, "http://127.0.0.1:11434/v1", false},
        {true, "http://127.0.0.1:11434/v1", true},
        {true, "http://localhost:1234/v1", true},
        {true, "not a url", false},
        {true, "", false},
        {true, "/v1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.url) + (c.enabled ? " on" : " off"));
        model->setLlmEnabled(c.enabled);
        model->setLlmBaseURL(c.url);
        model->setLlmProvider(LLMProvider::lmStudio); // never consulted
        EXPECT_EQ(model->llm().has_value(), c.expected);
        // The URL is read only where a model is expected, since llm() is empty in the other rows.
        // It must come back exactly as it was typed.
        if (c.expected) {
            EXPECT_EQ(model->llm()->baseURL, c.url);
        }
    }
}

} // namespace
} // namespace pelorin
