/*
 * Drives the local AI controller on the main thread against scripted workers that hold each
 * request until the test answers it. A test usually binds a library with configure(), starts an
 * action, checks the request that reached the worker, answers it and runs the event loop until the
 * controller's state follows. Since the test decides when a reply comes, it can pause or rebind in
 * between and see what a late reply still changes. Settings have to be filled in before make(),
 * because the controller takes its flags from them when it is built.
 */
#include "App/Services/LocalAIController.h"

#include "LocalAITestSupport.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCore/Foundation/Cancellation.h"
#include "MediaFixtures.h"

#include <gtest/gtest.h>

namespace pelorin {
namespace {

using test::ScriptedLocalAI;
using test::ScriptedWorker;

// The index and thumbnail paths expected below are built from this root.
const LibraryLayout kLibrary("/media/drive/Library");
const char* const kNoRuntime = LocalAIError::kRuntimeUnavailableText;

// Makes a record with one original file and a digest, which is what an indexing run needs to send
// it. Tests take away the date, the digest or the file to see what the controller does without
// them.
AssetRecord item(const std::string& id, std::optional<double> date, std::optional<std::string> place = std::nullopt) {
    AssetRecord record;
    record.id = id;
    record.kind = MediaKind::photo;
    if (date) record.creationDate = Date(*date);
    record.placeName = std::move(place);
    ResourceFile file;
    file.role = ResourceRole::original;
    file.relativePath = "photos/" + id + ".jpg";
    file.byteSize = 10;
    // The digest is one letter repeated 64 times, picked by the id's length: "new" has 3 letters,
    // so 'a' + 3 gives 'd'. Ids of the same length share a digest.
    file.sha256 = std::string(64, 'a' + static_cast<char>(id.size() % 6));
    record.resources.push_back(file);
    return record;
}

std::shared_ptr<Catalog> catalogOf(std::vector<AssetRecord> records) {
    auto catalog = std::make_shared<Catalog>();
    catalog->upsert(records);
    return catalog;
}

// Rethrows the failure to check its type: an error of another type isn't caught here and fails the
// test. The pointer must not be null, as rethrowing a null one is undefined.
template <class T>
T failureOf(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const T& error) {
        return error;
    }
}

TEST(LocalAIControllerState, ComesFromTheSettingsAndRequestsWithoutAWorkerFailAtOnce) {
    ScriptedLocalAI empty;
    LocalAIController& fresh = empty.make();
    EXPECT_FALSE(fresh.enabled() || fresh.qualityEnabled() || fresh.plusEnabled() || fresh.busy());
    EXPECT_EQ(fresh.progress(), "Models are downloaded only after you choose a pack.");
    EXPECT_EQ(fresh.error(), std::nullopt);

    ScriptedLocalAI all;
    // Set before make(), so the flags checked below can only have been read from the settings.
    for (auto key : {SettingKeys::localAIPackEnabled, SettingKeys::localAIQualityEnabled, SettingKeys::localAIPlusEnabled})
        all.settings.setBoolean(key, true);
    LocalAIController& restored = all.make();
    EXPECT_TRUE(restored.enabled() && restored.qualityEnabled() && restored.plusEnabled());
    EXPECT_TRUE(all.workers.empty()) << "no worker until a library is bound";

    std::exception_ptr failure;
    bool answered = false;
    // With no library bound there is no worker to ask, and the answer is a failure; it still
    // arrives through the callback, like a real one.
    restored.search("sky", std::nullopt, std::nullopt, std::nullopt, [&](std::vector<std::string>, std::exception_ptr f) {
        failure = f;
        answered = true;
    });
    EXPECT_FALSE(answered) << "answers come later, never inside the call";
    ASSERT_TRUE(test::processUntil([&] { return answered; }));
    EXPECT_EQ(failureOf<LocalAIError>(failure).code(), LocalAIError::kRuntimeUnavailable);

    // An indexing run there stops at the connections request.
    restored.index(catalogOf({}), kLibrary);
    // The catalog is empty, so the run passes its items at once and gets as far as the
    // connections, where the missing worker ends it.
    ASSERT_TRUE(test::processUntil([&] { return !restored.busy(); }));
    EXPECT_EQ(restored.error(), kNoRuntime);
    EXPECT_EQ(restored.progress(), "Indexing stopped; saved rows remain available.");
}

TEST(LocalAIControllerBinding, MakesOneWorkerPerConfigurationAndStopsTheOldOne) {
    ScriptedLocalAI ai;
    LocalAIController& controller = ai.make();
    controller.configure(kLibrary);
    ASSERT_EQ(ai.workers.size(), 1u);
    EXPECT_EQ(ai.locations[0].program, "/opt/pelorin/AI/pelorin-ai-worker/pelorin-ai-worker");
    EXPECT_EQ(ai.locations[0].server, "/opt/pelorin/AI/llama-server");
    EXPECT_EQ(ai.locations[0].store, "/models");
    // The vector index lies inside the library's own folder, while the models' store lies outside
    // it.
    EXPECT_EQ(ai.locations[0].index, "/media/drive/Library/.pelorin/ai-vectors.sqlite");
    // Configuring the same library again isn't skipped: it also replaces the worker.
    controller.configure(kLibrary);
    EXPECT_EQ(ai.workers.size(), 2u);
    EXPECT_EQ(ai.released, std::vector<int>{1}) << "the first worker was stopped, then released";
}

TEST(LocalAIControllerInstall, FollowsTheMemoryRuleAndRecordsThePacks) {
    struct Case {
        const char* name;
        std::uint64_t memory;
        bool quality, plus;
        std::vector<std::string> packs;  // empty: refused for memory
        bool qualityAfter, plusAfter;
    };
    // One GiB is 2^30 bytes. The cases use 24 GiB and one byte less, so the limit is tested on
    // both of its sides.
    const std::uint64_t GiB = std::uint64_t(1) << 30;
    // Plus alone still has to pass the memory test, but without quality it adds no pack: the third
    // case has 24 GiB, installs the two default packs and leaves the Plus flag off. Where both are
    // asked for, explanation_plus takes the place of explanation.
    const std::vector<Case> cases{
        {"plus below 24 GiB", 16 * GiB, true, true, {}, false, false},
        {"plus alone is tested, whatever quality", 24 * GiB - 1, false, true, {}, false, false},
        {"default with plus asked on 24 GiB", 24 * GiB, false, true, {"embedding", "classifier"}, false, false},
        {"quality", 16 * GiB, true, false, {"embedding", "classifier", "explanation"}, true, false},
        {"plus at exactly 24 GiB", 24 * GiB, true, true, {"embedding", "classifier", "explanation_plus"}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedLocalAI ai(c.memory);
        LocalAIController& controller = ai.make();
        controller.configure(kLibrary);
        controller.install(c.quality, c.plus);
        // The refusal comes inside install() itself: nothing is sent, the progress sentence stays
        // as it was, and the settings key isn't even created.
        if (c.packs.empty()) {
            EXPECT_EQ(controller.error(), "Plus requires at least 24 GB unified memory.");
            EXPECT_FALSE(controller.busy());
            EXPECT_EQ(controller.progress(), LocalAIController::kInitialProgress);
            EXPECT_TRUE(ai.worker().waiting.empty());
            EXPECT_FALSE(ai.settings.contains(SettingKeys::localAIPackEnabled));
            continue;
        }
        EXPECT_TRUE(controller.busy());
        EXPECT_EQ(controller.progress(), "Downloading and verifying the selected pack\u2026");
        controller.install(false, false);  // refused while busy
        // The second install() above added no request of its own.
        ASSERT_EQ(ai.worker().waiting.size(), 1u);
        // Answers the oldest waiting request and returns it, so its name and parameters can be
        // checked afterwards.
        const auto request = ai.worker().answer();
        EXPECT_EQ(request.name, "install");
        EXPECT_EQ(request.params, (Json{{"packs", c.packs}}));
        ASSERT_TRUE(test::processUntil([&] { return !controller.busy(); }));
        EXPECT_TRUE(controller.enabled());
        EXPECT_EQ(controller.qualityEnabled(), c.qualityAfter);
        EXPECT_EQ(controller.plusEnabled(), c.plusAfter);
        EXPECT_EQ(ai.settings.boolean(SettingKeys::localAIPackEnabled), true);
        // The key is written only when quality was chosen. A default installation leaves it
        // absent, not false, so an earlier quality pack wouldn't be forgotten.
        EXPECT_EQ(ai.settings.boolean(SettingKeys::localAIQualityEnabled),
                  c.quality ? std::optional<bool>(true) : std::nullopt);
        EXPECT_EQ(controller.progress(), c.quality ? "Quality pack ready. Explanations load only when requested."
                                                   : "Default pack ready. Originals stay unchanged.");
    }
}

TEST(LocalAIControllerInstall, ALateOutcomeAfterAPauseKeepsThePauseButASuccessStillCounts) {
    ScriptedLocalAI ai;
    // Stored before make(), so the Quality flag is on from the start and the later check can show
    // that a default installation doesn't clear it.
    ai.settings.setBoolean(SettingKeys::localAIQualityEnabled, true);
    LocalAIController& controller = ai.make();
    controller.configure(kLibrary);

    controller.install(false, false);
    // Takes the request out of the worker without answering; the test now holds its callback and
    // can call it after the pause.
    auto failing = ai.worker().take();
    controller.pause();
    // The pause has already ended this installation for the user, so its failure must neither show
    // an error nor replace the pause's sentence.
    failing.done(Json(), std::make_exception_ptr(LocalAIError(6, "Checksum mismatch.")));
    EXPECT_EQ(controller.error(), std::nullopt);
    EXPECT_EQ(controller.progress(), "Indexing paused.");
    EXPECT_FALSE(controller.busy());

    controller.install(false, false);
    auto succeeding = ai.worker().take();
    controller.pause();
    controller.install(false, false);  // a second installation starts meanwhile
    // The packs are on disk now, so the older installation's success is recorded although another
    // has begun. The busy state belongs to the newer one and must not be cleared by this reply.
    succeeding.done(Json::object(), nullptr);
    EXPECT_TRUE(controller.enabled());
    EXPECT_EQ(controller.progress(), "Default pack ready. Originals stay unchanged.");
    EXPECT_TRUE(controller.busy()) << "the newer installation is still running";
    EXPECT_TRUE(controller.qualityEnabled()) << "a Default installation leaves the Quality flag";

    // This installation is still the current one, so its failure is shown, unlike the late one
    // after the pause.
    ai.worker().fail("The classifier pack needs a file that could not be read.");
    ASSERT_TRUE(test::processUntil([&] { return !controller.busy(); }));
    EXPECT_EQ(controller.error(), "The classifier pack needs a file that could not be read.");
    EXPECT_EQ(controller.progress(), "Pack installation did not complete.");
}

TEST(LocalAIControllerIndex, SendsEachVisibleItemWithADigestThenLoadsTheConnections) {
    ScriptedLocalAI ai;
    ai.settings.setBoolean(SettingKeys::localAIPackEnabled, true);
    LocalAIController& controller = ai.make();
    controller.configure(kLibrary);
    // Three records that must not be sent: one hidden, one whose file has no digest, and one with
    // no files at all.
    AssetRecord hidden = item("hidden", 50), noDigest = item("nodigest", 60), noFiles = item("nofiles", 70);
    hidden.isHidden = true;
    noDigest.resources[0].sha256.reset();
    noFiles.resources.clear();
    // Six records go in and three are sent, newest first: "new" at 200, "old" at 100, and the
    // undated one last.
    controller.index(catalogOf({item("old", 100, "Paris"), item("new", 200), item("undated", std::nullopt), hidden,
                                noDigest, noFiles}),
                     kLibrary);
    EXPECT_TRUE(controller.busy());

    std::vector<Json> sent;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(ai.waitForRequests(1));
        // The total is 3, so the records left out aren't counted. The next item's request follows
        // the answer to the one before, which is why the loop answers one at a time.
        EXPECT_EQ(controller.progress(), "Indexing " + std::to_string(i + 1) + " of 3: embedding, then classification");
        const auto request = ai.worker().answer();
        EXPECT_EQ(request.name, "index");
        sent.push_back(request.params);
    }
    // The image is the item's 1600 thumbnail, not the original. The fingerprint is the file's
    // digest with a fixed ending, here 64 times 'd' because "new" has three letters.
    EXPECT_EQ(sent[0], (Json{{"id", "new"},
                             {"image", "/media/drive/Library/.pelorin/thumbnails/1600/new.jpg"},
                             {"fingerprint", std::string(64, 'd') + ":d1-qpack-v1"},
                             {"date", 200.0}}));
    EXPECT_EQ(sent[1]["id"], "old");
    EXPECT_EQ(sent[1]["place"], "Paris");
    EXPECT_EQ(sent[2]["id"], "undated");
    // Missing values are left out of the request altogether, not sent as null.
    EXPECT_FALSE(sent[2].contains("date") || sent[2].contains("place"));

    ASSERT_TRUE(ai.waitForRequests(1));
    // Three clusters come back and two are kept: the middle one has no medoid and is dropped
    // without failing the reply. c2 has no places, which reads as an empty list.
    const Json reply{
        {"clusters",
         {{{"id", "c1"}, {"medoid", "new"}, {"ids", {"new", "old", "undated"}}, {"places", {"Paris"}}},
          {{"id", "no medoid"}, {"ids", {"a", "b", "c"}}},
          {{"id", "c2"}, {"medoid", "x"}, {"ids", {"x", "y", "z"}}}}},
        {"edges", {{{"from", "c1"}, {"to", "c2"}}}}};
    EXPECT_EQ(ai.worker().answer(reply).params, Json::object());
    ASSERT_TRUE(test::processUntil([&] { return !controller.busy(); }));
    EXPECT_EQ(controller.progress(), "3 assets indexed. Search does not load the explanation model.");
    ASSERT_EQ(controller.clusters().size(), 2u);
    EXPECT_EQ(controller.clusters()[0],
              (LocalAIController::Cluster{"c1", "new", {"new", "old", "undated"}, {"Paris"}}));
    EXPECT_EQ(controller.clusters()[1].places, std::vector<std::string>{});
    EXPECT_EQ(controller.edges(), (std::vector<LocalAIController::Edge>{{{"from", "c1"}, {"to", "c2"}}}));

    // Edges that are not all maps of texts give none.
    controller.loadConnections({});
    // The number 2 isn't a text, and one such value discards the whole list of edges, not just
    // that edge.
    ai.worker().answer({{"clusters", Json::array()}, {"edges", {{{"from", "c1"}, {"to", 2}}}}});
    // Two clusters were held before, so their disappearance shows that this reply has been taken
    // in and the edges can be checked.
    ASSERT_TRUE(test::processUntil([&] { return controller.clusters().empty(); }));
    EXPECT_TRUE(controller.edges().empty());
}

TEST(LocalAIControllerIndex, EndsWithoutSendingWhenNothingFitsOrTheLibraryIsNotTheBoundOne) {
    ScriptedLocalAI ai;
    ai.settings.setBoolean(SettingKeys::localAIPackEnabled, true);
    LocalAIController& controller = ai.make();

    // Before any configuration: paused at the first item.
    controller.index(catalogOf({item("a", 1)}), kLibrary);
    ASSERT_TRUE(test::processUntil([&] { return !controller.busy(); }));
    EXPECT_EQ(controller.progress(), "Indexing paused.");

    controller.configure(kLibrary);
    // The worker is still bound to kLibrary, so items of another library must not reach its index.
    controller.index(catalogOf({item("a", 1)}), LibraryLayout("/media/other"));
    ASSERT_TRUE(test::processUntil([&] { return !controller.busy(); }));
    EXPECT_EQ(controller.progress(), "Indexing paused.");
    EXPECT_TRUE(ai.worker().sent.empty());

    // With no item to send the run isn't paused but goes straight on to the connections and ends
    // normally with a count of 0.
    AssetRecord undigested = item("a", 1);
    undigested.resources[0].sha256.reset();
    controller.index(catalogOf({undigested}), kLibrary);
    ASSERT_TRUE(ai.waitForRequests(1));
    EXPECT_EQ(ai.worker().answer({{"clusters", Json::array()}}).name, "connections");
    ASSERT_TRUE(test::processUntil([&] { return !controller.busy(); }));
    EXPECT_EQ(controller.progress(), "0 assets indexed. Search does not load the explanation model.");

    // An item whose thumbnail cannot be made is left out and named; the
    // run still asks for the connections.
    controller.index(catalogOf({item("broken", 1)}), kLibrary);
    ASSERT_TRUE(ai.waitForRequests(1));
    // The first request is already the connections one, so the broken item never reached the
    // worker.
    EXPECT_EQ(ai.worker().answer({{"clusters", Json::array()}}).name, "connections");
    ASSERT_TRUE(test::processUntil([&] { return !controller.busy(); }));
    // The record has no original filename, so the sentence names the last part of its relative
    // path, photos/broken.jpg.
    EXPECT_EQ(controller.error(), "1 item could not be read and was not indexed: broken.jpg.");
    EXPECT_EQ(controller.progress(), "0 assets indexed. Search does not load the explanation model.");
}

TEST(LocalAIControllerIndex, ATruncatedVideoIsSkippedAndNamedWhileTheItemsAfterItAreIndexed) {
    // The library's real thumbnails: the video was copied whole but the
    // camera had cut it short, so no frame can be read from it.
    test::TempDir folder;
    const LibraryLayout library(folder.path() / "copy");
    std::filesystem::create_directories(library.root() / "photos");
    // Makes a record for a file that really exists in the folder. The dates given below put the
    // video second, so that two items come after it.
    const auto stored = [&](const std::string& id, const std::string& name, double date, MediaKind kind) {
        AssetRecord record = item(id, date);
        record.kind = kind;
        record.resources[0].relativePath = "photos/" + name;
        record.resources[0].originalFilename = name;
        return record;
    };
    for (const char* name : {"first.jpg", "last.jpg", "also.jpg"})
        ASSERT_TRUE(test::writeJpeg(library.root() / "photos" / name, 320, 240));
    const auto movie = library.root() / "photos" / "clip.mov";
    ASSERT_TRUE(test::writeQuickTimeMovie(movie));
    std::filesystem::resize_file(movie, std::filesystem::file_size(movie) / 3);

    ScriptedLocalAI ai;
    ai.settings.setBoolean(SettingKeys::localAIPackEnabled, true);
    // Replaces the scripted thumbnails with the real ones, before make() hands them to the
    // controller.
    ai.thumbnail = LocalAIController::Environment::system().thumbnail;
    LocalAIController& controller = ai.make();
    controller.configure(library);
    // From newest to oldest this is the order of the run: first, clip, last, also. If the video
    // stopped the run, only "first" would be indexed.
    controller.index(catalogOf({stored("first", "first.jpg", 400, MediaKind::photo),
                                stored("clip", "clip.mov", 300, MediaKind::video),
                                stored("last", "last.jpg", 200, MediaKind::photo),
                                stored("also", "also.jpg", 100, MediaKind::photo)}),
                     library);

    std::vector<std::string> indexed;
    // Gives the same reply to each request, as the test can't know beforehand which comes last.
    // The first request that isn't an index one asks for the connections and ends the loop.
    for (;;) {
        ASSERT_TRUE(ai.waitForRequests(1));
        const auto request = ai.worker().answer({{"clusters", {{{"id", "c1"}, {"medoid", "first"},
                                                                {"ids", {"first", "last", "also"}}}}}});
        if (request.name != "index") break;
        indexed.push_back(request.params["id"].get<std::string>());
        // The thumbnail is already written when the request goes out, so the worker can open it at
        // once.
        EXPECT_TRUE(std::filesystem::exists(request.params["image"].get<std::string>()));
    }
    EXPECT_EQ(indexed, (std::vector<std::string>{"first", "last", "also"}));
    ASSERT_TRUE(test::processUntil([&] { return !controller.busy(); }));
    EXPECT_EQ(controller.clusters().size(), 1u) << "the clusters of the readable items appear";
    // Counts the items indexed, not the four the run began with.
    EXPECT_EQ(controller.progress(), "3 assets indexed. Search does not load the explanation model.");
    EXPECT_EQ(controller.error(), "1 item could not be read and was not indexed: clip.mov.");
}

TEST(LocalAIControllerIndex, APausedOrReboundRunNeverReportsSuccess) {
    // A pause keeps the worker object and a rebind replaces it, but both must make the running
    // pass stale in the same way.
    for (const bool rebind : {false, true}) {
        SCOPED_TRACE(rebind ? "rebound" : "paused");
        ScriptedLocalAI ai;
        ai.settings.setBoolean(SettingKeys::localAIPackEnabled, true);
        LocalAIController& controller = ai.make();
        controller.configure(kLibrary);
        controller.index(catalogOf({item("first", 1), item("last", 2)}), kLibrary);
        ASSERT_TRUE(ai.waitForRequests(1));
        ai.worker().answer();
        ASSERT_TRUE(ai.waitForRequests(1));
        // The last item's request is under way when the run is superseded;
        // its reply still arrives.
        auto late = ai.worker().take();
        // Rebinding releases this worker, so the pointer is read only in the paused case.
        ScriptedWorker* old = &ai.worker();
        if (rebind)
            controller.configure(kLibrary);
        else
            controller.pause();
        EXPECT_FALSE(controller.busy());
        // Taken before the late reply, so the comparison below shows that the reply changes
        // nothing.
        const std::string progress = controller.progress();
        // In the rebound case this runs after the worker that took the request was released, so
        // the callback must not depend on it.
        late.done(Json::object(), nullptr);
        // Nothing should change, so there is no condition to wait for; running the posted calls
        // gives a wrong change its chance to show.
        test::drainEvents();
        if (!rebind) {
            EXPECT_EQ(old->sent, (std::vector<std::string>{"index", "index"})) << "no connections request";
        }
        EXPECT_TRUE(ai.worker().waiting.empty());
        EXPECT_EQ(controller.progress(), progress) << "never the finishing sentence";
        EXPECT_FALSE(controller.busy());
        EXPECT_TRUE(controller.clusters().empty());

        // And the next run is not refused.
        controller.index(catalogOf({}), kLibrary);
        // A request arrives only if the superseded run left no busy state behind, as a busy
        // controller would ignore the new run.
        ASSERT_TRUE(ai.waitForRequests(1));
        ai.worker().answer({{"clusters", Json::array()}});
        ASSERT_TRUE(test::processUntil([&] { return !controller.busy(); }));
        EXPECT_EQ(controller.progress(), "0 assets indexed. Search does not load the explanation model.");
    }
}

TEST(LocalAIControllerSearch, SendsOnlyWhatIsGivenAndReadsTheHitsInOrder) {
    ScriptedLocalAI ai;
    LocalAIController& controller = ai.make();
    controller.configure(kLibrary);
    std::vector<std::string> ids;
    std::exception_ptr failure;
    const auto keep = [&](std::vector<std::string> got, std::exception_ptr f) {
        ids = std::move(got);
        failure = f;
    };
    controller.search("  red bike ", std::nullopt, std::nullopt, std::nullopt, keep);
    // Two of the four hits are passed over, one whose id is a number and one without an id; the
    // others keep the worker's order. The query goes out with its spaces untouched, and filters
    // that weren't given don't appear.
    EXPECT_EQ(ai.worker().answer({{"hits", {{{"id", "b"}}, {{"id", 3}}, {{"x", "y"}}, {{"id", "a"}}}}}).params,
              (Json{{"query", "  red bike "}, {"limit", 100}}));
    ASSERT_TRUE(test::processUntil([&] { return !ids.empty(); }));
    EXPECT_EQ(ids, (std::vector<std::string>{"b", "a"}));

    controller.search("bike", "text_heavy", Date(10.5), Date(20), keep);
    // Dates are sent as plain numbers, such as 10.5. A reply without hits means an empty result,
    // not a failure.
    EXPECT_EQ(ai.worker().answer(Json::object()).params,
              (Json{{"query", "bike"}, {"limit", 100}, {"tag", "text_heavy"}, {"after", 10.5}, {"before", 20.0}}));
    // The ids still hold "b" and "a" from the first search, so their becoming empty shows that the
    // second answer has come.
    ASSERT_TRUE(test::processUntil([&] { return ids.empty(); }));

    controller.similar("a", keep);
    EXPECT_EQ(ai.worker().fail("The AI index could not be opened.").params, (Json{{"id", "a"}, {"limit", 100}}));
    ASSERT_TRUE(test::processUntil([&] { return failure != nullptr; }));
    EXPECT_STREQ(failureOf<LocalAIError>(failure).what(), "The AI index could not be opened.");
}

TEST(LocalAIControllerExplain, UsesThreeItemsWithThumbnailsAndFailsAsTheScreenExpects) {
    ScriptedLocalAI ai;
    ai.settings.setBoolean(SettingKeys::localAIQualityEnabled, true);
    LocalAIController& controller = ai.make();
    controller.configure(kLibrary);
    std::vector<std::string> asked;
    // The first lookup finds an item's thumbnail and the second its record. The two can fail
    // independently: ids beginning with "bare" have no picture, and "gone" has a picture but a
    // record that can't be read.
    LocalAIController::ExplainSources sources{
        [&](const std::string& id) -> std::optional<std::filesystem::path> {
            asked.push_back(id);
            if (id.starts_with("bare")) return std::nullopt;
            return "/thumbs/" + id + ".jpg";
        },
        [](const std::string& id) -> std::optional<AssetRecord> {
            if (id == "gone") throw std::runtime_error("unreadable");
            AssetRecord record = item(id, 1, id == "b" ? std::optional<std::string>("Oslo") : std::nullopt);
            if (id == "a") record.labels = {"beach", "sky"};
            return record;
        }};
    std::optional<std::string> text;
    std::exception_ptr failure;
    const auto keep = [&](std::string got, std::exception_ptr f) {
        text = std::move(got);
        failure = f;
    };

    controller.explain({"a", "b", "gone", "d", "e"}, sources, keep);
    ASSERT_TRUE(ai.waitForRequests(1));
    // Five ids were given, but the search for pictures stops once three are found, so "d" and "e"
    // aren't looked up.
    EXPECT_EQ(asked, (std::vector<std::string>{"a", "b", "gone"}));
    const auto request = ai.worker().answer({{"text", "Two beaches."}});
    EXPECT_EQ(request.name, "explain");
    EXPECT_EQ(request.params["images"], (Json{"/thumbs/a.jpg", "/thumbs/b.jpg", "/thumbs/gone.jpg"}));
    EXPECT_EQ(request.params["pack"], "explanation");
    // Three images go with two descriptions. "a" has labels but no place, which becomes "unknown";
    // "b" has a place but no labels, which stay empty; "gone" adds nothing, as its record threw,
    // yet its image is kept.
    EXPECT_EQ(request.params["prompt"],
              std::string(LocalAIController::kPromptStart) +
                  "Stored labels: beach, sky; place: unknown; Stored labels: ; place: Oslo");
    ASSERT_TRUE(test::processUntil([&] { return text.has_value(); }));
    EXPECT_EQ(text, "Two beaches.");

    // Ids without any picture and an empty list of ids end in the same failure.
    for (const std::vector<std::string>& ids : {std::vector<std::string>{"bare1", "bare2"}, std::vector<std::string>{}}) {
        text.reset();
        controller.explain(ids, sources, keep);
        ASSERT_TRUE(test::processUntil([&] { return text.has_value(); }));
        EXPECT_EQ(failureOf<NoSuchFileError>(failure).code(), 260) << "metadata alone is not enough";
    }

    // Unloading while the images are being collected cancels it.
    text.reset();
    // Called while the controller collects the images, so the unload falls between the request to
    // explain and the sending to the worker.
    sources.thumbnail = [&](const std::string& id) -> std::optional<std::filesystem::path> {
        controller.unloadExplanation();
        return "/thumbs/" + id + ".jpg";
    };
    controller.explain({"a"}, sources, keep);
    ASSERT_TRUE(test::processUntil([&] { return text.has_value(); }));
    EXPECT_THROW(std::rethrow_exception(failure), CancellationError);

    ScriptedLocalAI none;
    // This controller has neither the Quality pack nor a library; the missing pack is the failure
    // reported, not the missing worker.
    LocalAIController& without = none.make();
    text.reset();
    without.explain({"a"}, sources, keep);
    ASSERT_TRUE(test::processUntil([&] { return text.has_value(); }));
    EXPECT_EQ(failureOf<LocalAIError>(failure).code(), LocalAIError::kQualityMissing);
    EXPECT_STREQ(failureOf<LocalAIError>(failure).what(), "Install the Quality pack to request explanations.");
}

TEST(LocalAIControllerUnload, AsksOnlyARunningWorkerAndNotAfterAPause) {
    ScriptedLocalAI ai;
    LocalAIController& controller = ai.make();
    controller.unloadExplanation();  // no worker
    controller.configure(kLibrary);
    controller.unloadExplanation();  // a worker without a process
    // Unloading works through a posted task, so the queue has to run before an empty list of
    // requests proves anything.
    test::drainEvents();
    EXPECT_TRUE(ai.worker().sent.empty());

    ai.worker().running = true;
    controller.unloadExplanation();
    // The pause comes while the unload is still queued; when its turn comes it must find that it
    // is no longer wanted and send nothing.
    controller.pause();  // before the task ran
    test::drainEvents();
    EXPECT_TRUE(ai.worker().sent.empty());

    // Set again because the pause above stopped the process.
    ai.worker().running = true;
    controller.unloadExplanation();
    test::drainEvents();
    EXPECT_EQ(ai.worker().sent, std::vector<std::string>{"unload"});
    EXPECT_EQ(ai.worker().waiting.front().params, Json::object());
    // The earlier pause has already counted a stop, so the check below compares with this number
    // and not with zero.
    const int stopsBefore = ai.worker().stops;
    controller.pause();
    EXPECT_EQ(ai.worker().stops, stopsBefore + 1) << "pause stops the process";
    EXPECT_EQ(controller.progress(), "Indexing paused.");
}

} // namespace
} // namespace pelorin
