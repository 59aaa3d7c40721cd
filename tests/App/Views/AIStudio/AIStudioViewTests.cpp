/*
 * Drives the AI screen through its widgets, which are found by object name, and checks both the
 * requests a worker receives and what the screen then shows. launch() stores the chosen packs as
 * settings, builds model, services and screen in that order, and plugs in a controller whose
 * worker is scripted. A request then stays in the worker's waiting list until the test answers or
 * fails it by hand. Results reach the screen through the event loop, so the tests run processUntil
 * or drainEvents before they look at them.
 */
#include "App/Views/AIStudio/AIStudioView.h"

#include "App/Model/ScreenWording.h"
#include "App/Services/LocalAIController.h"
#include "ScreenGrab.h"
#include "Services/LocalAITestSupport.h"
#include "ViewTestSupport.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QToolButton>

using namespace pelorin;
using namespace pelorin::test;

namespace {

// The 64-bit type matters: 16 * GiB is 2^34, which does not fit in 32 bits. Working in bytes also
// lets a case sit exactly one byte under a limit, as 24 * GiB - 1 does.
constexpr std::uint64_t GiB = std::uint64_t(1) << 30;

/// The AI screen of a folder-copy model whose controller talks to scripted
/// workers (or, with `scripted` false, the fake controller, which has none,
/// so every request fails at once).
class AIStudioTest : public ::testing::Test {
protected:
    // Can be called again within one test, but only after screen, services and model have been
    // reset in that order and workers has been cleared.
    void launch(bool scripted = true, std::uint64_t memory = 16 * GiB,
                std::vector<std::string_view> packs = {}, bool driveBackups = false) {
        if (scripted)
            views.app.makeLocalAI = [this, memory, packs](SettingsStore& settings) {
                // The keys are written before the controller is constructed over the same
                // settings, so it starts with these packs already installed.
                for (std::string_view key : packs) settings.setBoolean(key, true);
                LocalAIController::Environment environment;
                environment.resources = "/opt/pelorin";
                // Captured by value, because the function can be called after launch() has
                // returned and its parameter is gone.
                environment.physicalMemory = [memory] { return memory; };
                // Only forms a path from the asset's id under the library root; no picture is
                // written there.
                environment.thumbnail = [](const LibraryLayout& layout, const AssetRecord& asset) {
                    return layout.root() / (asset.id + ".jpg");
                };
                environment.makeWorker = [this](LocalAIWorker::Locations where,
                                                std::shared_ptr<QueuedReceiver> receiver) {
                    // The path is recorded in the same call that records the worker, so indexes[i]
                    // belongs to workers[i] as long as neither list is cleared on its own.
                    indexes.push_back(where.index);
                    auto worker = std::make_unique<ScriptedWorker>(std::move(receiver), released);
                    // Ownership leaves with the returned unique_ptr, so this raw pointer is valid
                    // only while that owner keeps the worker. A test that replaces the model has
                    // to clear the list, or worker() would return a dangling reference.
                    workers.push_back(worker.get());
                    return worker;
                };
                return std::make_unique<LocalAIController>(settings, std::move(environment));
            };
        // The factory above is set before the model exists, so whenever the model makes its
        // controller it gets the scripted one.
        model = driveBackups ? views.nativeModel() : views.folderCopyModel();
        services = std::make_unique<LibraryServices>(*model);
        screen = std::make_unique<AIStudioView>(*services);
        screen->resize(1040, 760);
        // isVisible() is false for a child of a window that is not shown, so without this the
        // visibility checks would fail or pass for the wrong reason.
        screen->show();
    }
    LocalAIController& ai() { return model->localAI(); }
    // Needs at least one worker to have been made: back() on an empty vector is undefined.
    ScriptedWorker& worker() { return *workers.back(); }
    template <class T = QPushButton>
    T* find(const char* name) {
        // Yields null when no child has both this name and type T, and most callers dereference
        // the result at once. Anything but a push button therefore has to name its type.
        return screen->findChild<T*>(QString::fromLatin1(name));
    }
    // A hidden label counts as no error, whatever text it still holds.
    QString errorText() { return find<QLabel>("aiError")->isVisible() ? find<QLabel>("aiError")->text() : QString(); }

    ViewApp views;
    std::vector<ScriptedWorker*> workers;
    /// The index file each worker was made for, in order.
    std::vector<std::filesystem::path> indexes;
    // Handed to each scripted worker; it is declared ahead of model and so destroyed after it.
    std::vector<int> released;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<LibraryServices> services;
    // Declared last so that it is destroyed first: the screen goes before the services it was
    // built on, and those before the model.
    std::unique_ptr<AIStudioView> screen;
};

TEST_F(AIStudioTest, PackRowFollowsThePacksTheMemoryAndTheBusyState) {
    struct Case {
        const char* name;
        std::uint64_t memory;
        std::vector<std::string_view> packs;
        QString defaultLabel, qualityLabel;
        bool plus, index;
    };
    // The Plus button is expected enabled at exactly 24 GiB and disabled one byte below, even
    // though the last case has more packs installed. Indexing depends on the Default pack and not
    // on the memory.
    const std::vector<Case> cases{
        {"nothing installed, 16 GiB", 16 * GiB, {}, "Set up Default pack", "Add Quality explanations", false, false},
        {"Default installed, 24 GiB", 24 * GiB, {SettingKeys::localAIPackEnabled}, "Verify Default pack",
         "Add Quality explanations", true, true},
        {"Quality installed, just under 24 GiB", 24 * GiB - 1,
         {SettingKeys::localAIPackEnabled, SettingKeys::localAIQualityEnabled}, "Verify Default pack",
         "Verify Quality pack", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reverse order of construction, since each object holds a reference to the one reset
        // after it. The worker pointers go too, as their owner is destroyed with the model.
        screen.reset();
        services.reset();
        model.reset();
        workers.clear();
        launch(true, c.memory, c.packs);
        EXPECT_EQ(find("defaultPackButton")->text(), c.defaultLabel);
        EXPECT_EQ(find("qualityPackButton")->text(), c.qualityLabel);
        EXPECT_EQ(find("plusPackButton")->text(), "Plus explanations");
        EXPECT_EQ(find("plusPackButton")->isEnabled(), c.plus);
        EXPECT_EQ(find("indexButton")->isEnabled(), c.index);
        EXPECT_FALSE(find("pauseButton")->isVisible());
    }
    // The screen left over from the loop is that of the last case, where Default is installed, so
    // the index button below can be clicked.
    grabScreens(*screen, "ai-studio");

    // Indexing: the progress indicator and the pause button replace it.
    find("indexButton")->click();
    EXPECT_TRUE(find("pauseButton")->isVisible());
    EXPECT_FALSE(find("indexButton")->isVisible());
    ASSERT_TRUE(processUntil([&] { return worker().waiting.size() == 1; }));
    EXPECT_EQ(worker().waiting.front().name, "connections") << "the library is empty";
    // The worker has not answered yet: pausing changes the text and the buttons at once, without
    // waiting for the pending request.
    find("pauseButton")->click();
    EXPECT_EQ(find<QLabel>("aiProgress")->text(), "Indexing paused.");
    EXPECT_TRUE(find("indexButton")->isVisible());
}

TEST_F(AIStudioTest, SearchSendsTheTextAsTypedWithTheTagAndDatesOnlyWhenChosen) {
    launch(true, 16 * GiB, {SettingKeys::localAIPackEnabled});
    QLineEdit* query = find<QLineEdit>("aiQuery");
    // Three spaces count as empty for the button but not for the Return key, and they are sent
    // untrimmed.
    query->setText("   ");
    EXPECT_FALSE(find("searchButton")->isEnabled()) << "spaces only";
    QTest::keyClick(query, Qt::Key_Return);  // Return still searches
    ASSERT_EQ(worker().waiting.size(), 1u);
    // The whole object is compared, so this also proves that tag, after and before are absent and
    // not merely null.
    EXPECT_EQ(worker().waiting.front().params, (Json{{"query", "   "}, {"limit", 100}}));
    EXPECT_TRUE(screen->searching());
    // In these nested braces a list of name and value pairs becomes an object, so the inner lists
    // are two hit objects inside one array.
    worker().answer({{"hits", {{{"id", "a"}}, {{"id", "b"}}}}});
    ASSERT_TRUE(processUntil([&] { return !screen->searching(); }));
    EXPECT_EQ(screen->ids(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(find<QLabel>("resultsHeader")->text(), "2 results in relevance order");
    EXPECT_EQ(screen->findChildren<QWidget*>("resultCell").size(), 2);

    QComboBox* tag = find<QComboBox>("aiTag");
    // Only the labels the worker's picture heuristics give: a tag nothing
    // is ever labelled with would always find nothing.
    QStringList offered;
    for (int i = 0; i < tag->count(); ++i) offered << tag->itemText(i);
    EXPECT_EQ(offered, (QStringList{"All tags", "photo", "screenshot", "document", "text heavy", "people", "pet",
                                    "outdoor", "sky", "night", "blurry"}));
    // The example asks for words the matching knows (labels, colour names,
    // places), not a described scene.
    const QStringList colours{"red", "orange", "yellow", "green", "blue", "purple", "pink", "brown", "black", "white",
                              "grey"};
    const QString example = query->placeholderText();
    int quoted = 0;
    for (auto it = QRegularExpression(QString::fromUtf8("\u2018([^\u2019]*)\u2019")).globalMatch(example);
         it.hasNext(); ++quoted) {
        const QString word = it.next().captured(1);
        EXPECT_TRUE(offered.contains(word) || colours.contains(word)) << word.toStdString();
    }
    // Without this the loop would pass unnoticed if the placeholder quoted no words at all.
    EXPECT_GT(quoted, 0) << example.toStdString();
    // findText gives -1 for a missing label, which would select nothing; the "text_heavy" expected
    // below would then be absent. The label is shown with a space and sent with an underscore.
    tag->setCurrentIndex(tag->findText("text heavy"));
    find<QCheckBox>("filterDates")->setChecked(true);
    // The times are 00:16:40 on 1 January 1970 and 01:00 UTC the day after. They must arrive as
    // 1000.0 and 90000.0 seconds, not moved to the start or end of a day.
    screen->setDates(QDateTime::fromSecsSinceEpoch(1000), QDateTime::fromSecsSinceEpoch(90000));
    query->setText("red bike");
    EXPECT_TRUE(find("searchButton")->isEnabled());
    find("searchButton")->click();
    EXPECT_FALSE(find("searchButton")->isEnabled()) << "while searching";
    const auto sent = worker().fail("The AI index could not be opened.", "search");
    EXPECT_EQ(sent.params,
              (Json{{"query", "red bike"}, {"limit", 100}, {"tag", "text_heavy"}, {"after", 1000.0}, {"before", 90000.0}}));
    ASSERT_TRUE(processUntil([&] { return !screen->searching(); }));
    EXPECT_EQ(screen->ids(), (std::vector<std::string>{"a", "b"})) << "a failure keeps the results";
    // Only the end is compared, which leaves the screen free to put words in front of the worker's
    // message.
    EXPECT_TRUE(errorText().endsWith("The AI index could not be opened.")) << errorText().toStdString();

    // A successful empty answer goes back to the connections.
    find<QCheckBox>("filterDates")->setChecked(false);
    find("searchButton")->click();
    EXPECT_FALSE(worker().answer({{"hits", Json::array()}}, "search").params.contains("after"));
    ASSERT_TRUE(processUntil([&] { return !screen->searching(); }));
    EXPECT_TRUE(errorText().isEmpty());
    EXPECT_NE(find<QWidget>("connectionsView"), nullptr);
}

TEST_F(AIStudioTest, ConnectionsOpenAndExplainClustersAndShowSamePlaceLinks) {
    launch(true, 16 * GiB, {SettingKeys::localAIPackEnabled, SettingKeys::localAIQualityEnabled});
    EXPECT_NE(find<QLabel>("clusterHint"), nullptr);
    ai().loadConnections({});
    // The second cluster has no places and the second edge no "to". Missing fields must not drop
    // the entry: the edge still gets a label, with nothing after its arrow.
    worker().answer({{"clusters",
                      {{{"id", "c1"}, {"medoid", "m"}, {"ids", {"x", "m", "y", "z"}}, {"places", {"Paris", "Nice"}}},
                       {{"id", "c2"}, {"medoid", "solo"}, {"ids", {"solo"}}}}},
                     {"edges", {{{"from", "Beach"}, {"to", "City"}}, {{"from", "Forest"}}}}});
    ASSERT_TRUE(processUntil([&] { return ai().clusters().size() == 2; }));
    // The loop above ends as soon as the controller has the clusters. The remaining events let the
    // screen replace the hint with rows.
    drainEvents();
    EXPECT_EQ(find<QLabel>("clusterHint"), nullptr);
    EXPECT_EQ(screen->findChildren<QWidget*>("clusterRow").size(), 2);
    QStringList edges;
    for (QLabel* edge : screen->findChildren<QLabel*>("edgeLabel")) edges << edge->text();
    EXPECT_EQ(edges, (QStringList{"Same place: Beach \u2194 City", "Same place: Forest \u2194 "}));

    const auto related = screen->findChildren<QPushButton*>("relatedButton");
    ASSERT_EQ(related.size(), 2);
    EXPECT_TRUE(related[0]->isEnabled());
    // The medoid comes first, the others follow in their own order without repeating it, and the
    // list stops at three: from x, m, y, z it takes m, x, y and drops z.
    EXPECT_EQ(AIStudioView::relatedIDs("m", {"x", "m", "y", "z"}), (std::vector<std::string>{"m", "x", "y"}));
    EXPECT_EQ(AIStudioView::relatedIDs("solo", {"solo"}), std::vector<std::string>{"solo"});
    EXPECT_EQ(AIStudioView::relatedIDs("m", {"m", "x"}), (std::vector<std::string>{"m", "x"}));

    screen->findChildren<QPushButton*>("openClusterButton")[0]->click();
    // Opening a cluster keeps the order the worker gave, unlike relatedIDs, and sets the ids at
    // once; the header needs the events drained first.
    EXPECT_EQ(screen->ids(), (std::vector<std::string>{"x", "m", "y", "z"}));
    EXPECT_FALSE(screen->explanation().has_value());
    drainEvents();
    EXPECT_EQ(find<QLabel>("resultsHeader")->text(), "4 results in relevance order");
    find("backButton")->click();
    EXPECT_TRUE(screen->ids().empty());
}

TEST_F(AIStudioTest, AnExplanationWithoutThumbnailsShowsTheFileError) {
    launch(true, 16 * GiB, {SettingKeys::localAIPackEnabled, SettingKeys::localAIQualityEnabled});
    // Thumbnails are asked of the model, which has none for unknown items:
    // the explanation fails with the file-not-found error, shown verbatim.
    screen->explain({"m", "x", "y"});
    ASSERT_TRUE(processUntil([&] { return !screen->searching(); }));
    EXPECT_TRUE(errorText().endsWith("The file couldn\u2019t be opened because there is no such file."))
        << errorText().toStdString();
    // A worker exists, but the request failed before anything was sent to it.
    EXPECT_TRUE(worker().waiting.empty());
}

TEST_F(AIStudioTest, WithoutAWorkerEveryRequestShowsTheRuntimeSentenceOnScreen) {
    launch(false);
    // Called directly, because the search button is disabled while the query is blank.
    screen->search();
    ASSERT_TRUE(processUntil([&] { return !screen->searching(); }));
    const QString sentence = onScreen(LocalAIError::kRuntimeUnavailableText);
    EXPECT_TRUE(errorText().endsWith(sentence)) << errorText().toStdString();
    EXPECT_FALSE(sentence.contains("macOS") || sentence.contains("Apple"));
    // No pack is installed in this launch, so the answer is about the missing Quality pack and not
    // about the runtime.
    screen->explain({"a"});
    ASSERT_TRUE(processUntil([&] { return !screen->searching(); }));
    EXPECT_TRUE(errorText().endsWith("Install the Quality pack to request explanations."));
}

TEST_F(AIStudioTest, InDriveBackupModeAPackIsSetUpOverTheBackedUpLibrary) {
    launch(true, 16 * GiB, {}, true);
    QTest::mouseClick(find("defaultPackButton"), Qt::LeftButton);
    QDialog* sheet = screen->consentSheet();
    ASSERT_NE(sheet, nullptr);
    QTest::mouseClick(sheet->findChild<QPushButton*>("installButton"), Qt::LeftButton);
    test::drainEvents();
    EXPECT_EQ(errorText().toStdString(), "");
    ASSERT_FALSE(workers.empty()) << "no worker in drive-backup mode";
    // Checked before worker() is answered: the click on the sheet must have led to exactly one
    // request.
    ASSERT_EQ(worker().waiting.size(), 1u);
    EXPECT_EQ(worker().waiting.front().name, "install");
    worker().answer();
    ASSERT_TRUE(processUntil([&] { return !ai().busy(); }));
    EXPECT_EQ(errorText().toStdString(), "");
    EXPECT_TRUE(ai().enabled());
    EXPECT_TRUE(find<QLabel>("aiProgress")->text().startsWith("Default pack ready"))
        << find<QLabel>("aiProgress")->text().toStdString();
    // The index of the backed-up library lives beside its records on this
    // computer, never on a drive.
    ASSERT_EQ(indexes.size(), 1u);
    EXPECT_TRUE(indexes[0].string().starts_with((views.app.appFolder / "Library Hub").string()))
        << indexes[0];
}

TEST_F(AIStudioTest, TheConsentSheetNamesThePackAndInstallsItWhenNothingRuns) {
    launch(true, 24 * GiB);
    struct Case {
        const char* button;
        QString title;
        Json packs;
    };
    // The packs are cumulative: each choice asks for embedding and classifier, and the two
    // explanation packs differ only in the third entry.
    const std::vector<Case> cases{
        {"defaultPackButton", "Set up Default pack", {"embedding", "classifier"}},
        {"qualityPackButton", "Set up Quality pack", {"embedding", "classifier", "explanation"}},
        {"plusPackButton", "Set up Plus pack", {"embedding", "classifier", "explanation_plus"}},
    };
    // The three cases share one screen and one controller, so installations add up; the checks
    // after the loop rely on that.
    for (const Case& c : cases) {
        find(c.button)->click();
        QDialog* sheet = screen->consentSheet();
        ASSERT_NE(sheet, nullptr);
        EXPECT_EQ(sheet->findChild<QLabel*>("consentTitle")->text(), c.title);
        const QString body = sheet->findChild<QLabel*>("consentText")->text();
        EXPECT_FALSE(body.contains("GB of model") || body.contains("License") || body.contains("this Mac"));
        sheet->findChild<QPushButton*>("installButton")->click();
        EXPECT_FALSE(sheet->isVisible());
        ASSERT_EQ(worker().waiting.size(), 1u);
        EXPECT_EQ(worker().waiting.front().params["packs"], c.packs);
        // While it runs, a second sheet cannot start another installation.
        find("defaultPackButton")->click();
        EXPECT_FALSE(screen->consentSheet()->findChild<QPushButton*>("installButton")->isEnabled());
        // The second sheet is closed before the worker answers, so the next case opens a fresh one
        // with nothing running.
        screen->consentSheet()->findChild<QPushButton*>("cancelButton")->click();
        worker().answer();
        ASSERT_TRUE(processUntil([&] { return !ai().busy(); }));
    }
    EXPECT_TRUE(ai().plusEnabled());
    EXPECT_EQ(find("qualityPackButton")->text(), "Verify Quality pack");
    // Plus was installed last, yet the line speaks of the Quality pack: the same sentence serves
    // both explanation packs.
    EXPECT_EQ(find<QLabel>("aiProgress")->text(), "Quality pack ready. Explanations load only when requested.");
}

} // namespace
