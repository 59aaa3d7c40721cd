// The local AI controller and worker with the real "pelorin-ai-worker"
// process, over generated pictures of three scenes.

#include "App/Services/LocalAIWorker.h"

#include "App/Services/LocalAIController.h"
#include "App/Services/LocalAIError.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCore/Foundation/Cancellation.h"
#include "PelorinMedia/Generated/GeneratedPhoto.h"
#include "Platform/Settings/SettingsStore.h"
#include "QtTestSupport.h"
#include "TestSupport.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <set>
#include <sys/wait.h>
#include <thread>

namespace pelorin {
namespace {

// Runs the local AI worker as a real child process and checks what a caller sees of it: results,
// the order of replies, errors, and whether a process is left behind. Two tests go through
// RealLocalAI, where the controller creates the worker and feeds it generated thumbnails; the
// other four drive a LocalAIWorker directly, two of them with small shell scripts in place of the
// real program. A request returns before its answer, so the tests send, then turn the event loop
// with waitFor until a condition holds. Completions write to locals of the test, which must
// outlive the delivery.
const std::filesystem::path kWorkerProgram = PELORIN_AI_WORKER;
// Nice appears twice and Paris once on purpose: a search for Paris must find a single scene, and
// of the three possible cluster pairs only beach and forest have a place in common.
const std::vector<std::pair<GeneratedScene, std::string>> kScenes{
    {GeneratedScene::beach, "Nice"}, {GeneratedScene::city, "Paris"}, {GeneratedScene::forest, "Nice"}};
constexpr int kPerScene = 20;

/// Runs the event loop until `done` holds; the real worker reads text and
/// faces in every picture, which takes a while under the sanitizers.
bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(240)) {
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    // The condition is tested before any event runs and again after the last slice, so a result
    // that arrives just as the limit passes still counts. Each slice lasts at most 10 ms, which
    // keeps conditions that no event announces, such as a reaped process, polled often.
    while (!done()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

std::filesystem::path writePicture(const std::filesystem::path& file, std::int64_t seed, int width, int height) {
    const auto jpeg = GeneratedPhoto::jpegData(seed, width, height, 0.85, std::nullopt);
    EXPECT_TRUE(jpeg);
    std::filesystem::create_directories(file.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // picture is complete on disk before its path is handed to a worker.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(jpeg->data()),
                                                static_cast<std::streamsize>(jpeg->size()));
    return file;
}

// Relies on ids built as scene, dash, number: "beach-12" gives "beach". An id without a dash comes
// back whole, since find then yields npos.
std::string sceneOf(const std::string& id) { return id.substr(0, id.find('-')); }

// True once the pid is neither a child of this process nor alive. waitpid gives 0 for a running
// child and the pid for one it collects itself, so both count as not yet reaped. errno is cleared
// first and read before kill, which could overwrite it.
bool reaped(pid_t pid) {
    errno = 0;
    return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD && ::kill(pid, 0) == -1;
}

/// A library of 60 items (20 of each scene, 320 × 240 thumbnails, one a
/// day) and a controller whose workers are real processes.
struct RealLocalAI {
    RealLocalAI() {
        std::vector<AssetRecord> records;
        for (const auto& [scene, place] : kScenes)
            for (int k = 0; k < kPerScene; ++k) {
                AssetRecord record;
                record.id = keyword(scene) + "-" + std::to_string(k);
                record.kind = MediaKind::photo;
                // The day number is the count of records so far, so dates run on across scenes:
                // beaches take days 0 to 19, the city 20 to 39 and the forest 40 to 59. The date
                // window in the search test depends on this.
                record.creationDate = Date(86400.0 * static_cast<double>(records.size()));
                record.placeName = place;
                ResourceFile file;
                file.role = ResourceRole::original;
                file.relativePath = record.id + ".jpg";
                // A digest of the right length but the same for every item; no original is written
                // to the library, only the thumbnail below.
                file.sha256 = std::string(64, 'b');
                record.resources.push_back(file);
                // Within a scene the seeds are 7 apart (scene + 7, scene + 14, and so on), so the
                // twenty pictures get different seeds that share one remainder modulo 7.
                writePicture(thumbnail(record.id), static_cast<int>(scene) + 7 * (k + 1), 320, 240);
                records.push_back(std::move(record));
            }
        catalog->upsert(records);
        LocalAIController::Environment environment;
        // Strips the file name and two directories: /r/a/b/worker gives /r.
        environment.resources = kWorkerProgram.parent_path().parent_path().parent_path();
        environment.store = dir.path() / "Models";
        environment.physicalMemory = [] { return std::uint64_t(16) << 30; };
        environment.thumbnail = [this](const LibraryLayout&, const AssetRecord& asset) { return thumbnail(asset.id); };
        environment.makeWorker = [this](LocalAIWorker::Locations where, std::shared_ptr<QueuedReceiver> receiver) {
            auto made = std::make_unique<LocalAIWorker>(std::move(where), std::move(receiver));
            // A borrowed pointer: the controller owns the worker. It is overwritten whenever the
            // controller makes another one, so tests read it afresh instead of keeping a copy.
            worker = made.get();
            return made;
        };
        controller = std::make_unique<LocalAIController>(settings, std::move(environment));
        controller->configure(layout);
    }

    std::filesystem::path thumbnail(const std::string& id) const { return dir.path() / "thumbs" / (id + ".jpg"); }

    // Since waitFor checks its condition before running events, this needs install() to report
    // busy by the time it returns. A failed ASSERT leaves only this helper, not the calling test.
    void installQuality() {
        controller->install(true, false);
        ASSERT_TRUE(waitFor([&] { return !controller->busy(); }));
        ASSERT_EQ(controller->error(), std::nullopt);
        ASSERT_TRUE(controller->qualityEnabled());
    }

    test::TempDir dir;
    LibraryLayout layout{dir.path() / "Library"};
    SettingsStore settings{test::systemFiles(), test::systemIdentifiers(), dir.path() / "settings.json"};
    std::shared_ptr<Catalog> catalog = std::make_shared<Catalog>();
    LocalAIWorker* worker = nullptr;
    // Declared last so that it is destroyed first, while the directory, settings and catalog still
    // exist. Its environment callbacks capture this, so the struct must stay where it was built.
    std::unique_ptr<LocalAIController> controller;
};

// Turns an asynchronous query into a blocking one. The optional tells "no answer yet" from an
// empty answer, and it is set on failure too, so an error is reported at once rather than after
// the full wait. A timeout yields an empty list.
std::vector<std::string> idsOf(const std::function<void(LocalAIController::IdsCompletion)>& ask) {
    std::optional<std::vector<std::string>> ids;
    ask([&](std::vector<std::string> got, std::exception_ptr failure) {
        EXPECT_EQ(failure, nullptr);
        ids = std::move(got);
    });
    EXPECT_TRUE(waitFor([&] { return ids.has_value(); }));
    return ids.value_or(std::vector<std::string>{});
}

TEST(LocalAIWorkerProcess, IndexesThreeScenesAndItsClustersSearchesAndExplanationsFollowThem) {
    RealLocalAI ai;
    ai.installQuality();
    ai.controller->index(ai.catalog, ai.layout);
    ASSERT_TRUE(waitFor([&] { return !ai.controller->busy(); }));
    ASSERT_EQ(ai.controller->error(), std::nullopt);
    EXPECT_EQ(ai.controller->progress(), "60 assets indexed. Search does not load the explanation model.");
    EXPECT_TRUE(std::filesystem::exists(ai.layout.root() / ".pelorin/ai-vectors.sqlite"));

    const auto& clusters = ai.controller->clusters();
    ASSERT_EQ(clusters.size(), 3u);
    std::set<std::string> scenes;
    for (const auto& cluster : clusters) {
        EXPECT_EQ(cluster.ids.size(), static_cast<std::size_t>(kPerScene));
        EXPECT_EQ(cluster.ids.front(), cluster.medoid);
        for (const auto& id : cluster.ids) EXPECT_EQ(sceneOf(id), sceneOf(cluster.medoid)) << id;
        scenes.insert(sceneOf(cluster.medoid));
    }
    EXPECT_EQ(scenes, (std::set<std::string>{"beach", "city", "forest"}));
    ASSERT_EQ(ai.controller->edges().size(), 1u) << "the beaches and the forest share Nice";
    EXPECT_EQ(ai.controller->edges()[0].at("place"), "Nice");

    // Search: the place matches; the date window keeps the first five days.
    const auto paris =
        idsOf([&](auto done) { ai.controller->search("Paris", std::nullopt, std::nullopt, std::nullopt, done); });
    EXPECT_EQ(paris.size(), static_cast<std::size_t>(kPerScene));
    for (const auto& id : paris) EXPECT_EQ(sceneOf(id), "city");
    // The lower-case query must still match "Nice". The window's end is exclusive: beach-4 lies at
    // 4 × 86400 and is kept, beach-5 lies exactly at 5 × 86400 and is not.
    const auto early = idsOf([&](auto done) {
        ai.controller->search("nice", std::nullopt, Date(0), Date(5 * 86400.0), done);
    });
    EXPECT_EQ(std::set<std::string>(early.begin(), early.end()),
              (std::set<std::string>{"beach-0", "beach-1", "beach-2", "beach-3", "beach-4"}));

    const auto like = idsOf([&](auto done) { ai.controller->similar("forest-3", done); });
    // All 60 items except the one asked about. The other 19 forest pictures must come first, so
    // the loop covers indexes 0 to 18; the order of the remaining 40 is left open.
    ASSERT_EQ(like.size(), 59u);
    for (std::size_t i = 0; i + 1 < static_cast<std::size_t>(kPerScene); ++i) EXPECT_EQ(sceneOf(like[i]), "forest");

    std::optional<std::string> text;
    // Both items carry the place Nice although their scenes differ, so the text can name one place
    // for all. The two callbacks look up an id's picture and its catalog record.
    ai.controller->explain(
        {"forest-3", "beach-1"},
        {[&](const std::string& id) -> std::optional<std::filesystem::path> { return ai.thumbnail(id); },
         [&](const std::string& id) { return ai.catalog->asset(id); }},
        [&](std::string got, std::exception_ptr failure) {
            EXPECT_EQ(failure, nullptr);
            text = std::move(got);
        });
    ASSERT_TRUE(waitFor([&] { return text.has_value(); }));
    EXPECT_NE(text->find("All were taken in Nice."), std::string::npos) << *text;

    // A new run sends every item again; the worker keeps what it has.
    ai.controller->index(ai.catalog, ai.layout);
    ASSERT_TRUE(waitFor([&] { return !ai.controller->busy(); }));
    // Still three, so indexing the same items again neither duplicates them nor splits the groups.
    EXPECT_EQ(ai.controller->clusters().size(), 3u);
}

TEST(LocalAIWorkerProcess, AnswersASearchWhileAnItemIsBeingIndexed) {
    test::TempDir dir;
    auto receiver = std::make_shared<QueuedReceiver>(new QObject(QCoreApplication::instance()));
    LocalAIWorker worker({kWorkerProgram, "", dir.path(), dir.path() / "ai-vectors.sqlite"}, receiver);
    std::vector<std::string> order;
    // The large picture keeps the worker occupied long enough for the search, sent second, to
    // overtake it.
    const auto picture = writePicture(dir.path() / "large.jpg", 3, 1600, 1200);
    worker.request("index", {{"id", "large"}, {"image", picture.string()}, {"fingerprint", "f"}},
                   [&](const Json& reply, std::exception_ptr failure) {
                       EXPECT_EQ(failure, nullptr);
                       EXPECT_EQ(reply, (Json{{"stored", true}}));
                       order.push_back("index");
                   });
    worker.request("search", {{"query", "large"}, {"limit", 100}}, [&](const Json& reply, std::exception_ptr failure) {
        EXPECT_EQ(failure, nullptr);
        // No hits, because the item is not stored until its own request completes.
        EXPECT_EQ(reply, (Json{{"hits", Json::array()}}));
        order.push_back("search");
    });
    ASSERT_TRUE(waitFor([&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<std::string>{"search", "index"})) << "the query did not wait for the item";

    std::optional<Json> found;
    // An unknown id is answered with an empty list, not with an error.
    worker.request("similar", {{"id", "nothing"}}, [&](const Json& reply, std::exception_ptr) { found = reply; });
    ASSERT_TRUE(waitFor([&] { return found.has_value(); }));
    EXPECT_EQ(*found, (Json{{"hits", Json::array()}}));
    // Locals declared after the worker are destroyed before it, so the receiver is detached while
    // everything the completions refer to still exists.
    receiver->detach();
}

TEST(LocalAIWorkerProcess, LeavesNoProcessBehindAfterAPauseOrAStop) {
    RealLocalAI fresh;
    fresh.installQuality();
    ASSERT_TRUE(fresh.worker->isRunning());
    const pid_t first = fresh.worker->processID();
    fresh.controller->index(fresh.catalog, fresh.layout);
    // Progress on the second item means the first is finished, which gives the search after the
    // pause a saved row to find.
    ASSERT_TRUE(waitFor([&] { return fresh.controller->progress().starts_with("Indexing 2 of"); }));
    fresh.controller->pause();
    EXPECT_EQ(fresh.controller->progress(), "Indexing paused.");
    // Checked without turning the event loop: pause() itself must end and reap the process before
    // it returns.
    EXPECT_FALSE(fresh.worker->isRunning());
    EXPECT_TRUE(reaped(first));
    // Delivers whatever was still queued at the pause; none of it may overwrite the paused text.
    test::drainEvents();
    EXPECT_EQ(fresh.controller->progress(), "Indexing paused.");

    // A later request starts a new process; stop() reaps it as well.
    std::optional<std::vector<std::string>> ids;
    fresh.controller->search("nice", std::nullopt, std::nullopt, std::nullopt,
                             [&](std::vector<std::string> got, std::exception_ptr) { ids = std::move(got); });
    // Read straight after the request, which must therefore have started the process before
    // returning.
    const pid_t second = fresh.worker->processID();
    EXPECT_NE(second, 0);
    ASSERT_TRUE(waitFor([&] { return ids.has_value(); }));
    EXPECT_FALSE(ids->empty()) << "rows saved before the pause remain";
    fresh.worker->stop();
    EXPECT_TRUE(reaped(second));
}

TEST(LocalAIWorkerProcess, AKilledOrMissingWorkerFailsItsRequestsInsteadOfHanging) {
    test::TempDir dir;
    auto receiver = std::make_shared<QueuedReceiver>(new QObject(QCoreApplication::instance()));
    LocalAIWorker worker({kWorkerProgram, "", dir.path(), dir.path() / "ai-vectors.sqlite"}, receiver);
    const auto picture = writePicture(dir.path() / "large.jpg", 5, 1600, 1200);
    std::vector<std::exception_ptr> failures;
    for (int i = 0; i < 3; ++i)
        worker.request("index", {{"id", "large" + std::to_string(i)}, {"image", picture.string()}, {"fingerprint", "f"}},
                       [&](const Json&, std::exception_ptr failure) { failures.push_back(failure); });
    // The process starts with the first request, so its pid is asked for only now. SIGKILL cannot
    // be caught, so the worker has no chance to answer or tidy up.
    const pid_t pid = worker.processID();
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(waitFor([&] { return failures.size() == 3; }, std::chrono::seconds(10)));
    for (const auto& failure : failures) {
        ASSERT_NE(failure, nullptr);
        // Only LocalAIError is caught; an exception of another type escapes and fails the test.
        try {
            std::rethrow_exception(failure);
        } catch (const LocalAIError& error) {
            EXPECT_EQ(error.code(), LocalAIError::kWorkerFailed);
        }
    }
    // Nobody called stop() here, so the exit is noticed in the background and has to be polled
    // for.
    EXPECT_TRUE(waitFor([&] { return reaped(pid); }, std::chrono::seconds(5)));
    EXPECT_FALSE(worker.isRunning());

    // The next request starts the worker again.
    std::optional<Json> reply;
    worker.request("unload", Json::object(), [&](const Json& got, std::exception_ptr) { reply = got; });
    ASSERT_TRUE(waitFor([&] { return reply.has_value(); }, std::chrono::seconds(30)));
    EXPECT_EQ(*reply, Json::object());

    // Without the program every request fails at once with code 5.
    LocalAIWorker missing({dir.path() / "no-such-worker", "", dir.path(), dir.path() / "x.sqlite"}, receiver);
    std::exception_ptr failure;
    missing.request("search", {{"query", "x"}}, [&](const Json&, std::exception_ptr f) { failure = f; });
    ASSERT_TRUE(waitFor([&] { return failure != nullptr; }, std::chrono::seconds(5)));
    try {
        std::rethrow_exception(failure);
    } catch (const LocalAIError& error) {
        // A program that cannot be started has its own code, distinct from kWorkerFailed for one
        // that died while working.
        EXPECT_EQ(error.code(), LocalAIError::kRuntimeUnavailable);
    }
    EXPECT_FALSE(missing.isRunning());
    receiver->detach();
}

TEST(LocalAIWorkerProcess, StopKillsAWorkerThatIgnoresTerminationAfterTheGracePeriod) {
    test::TempDir dir;
    const auto program = dir.path() / "stubborn-worker";
    // An ignored signal stays ignored across exec, and exec keeps the pid, so the process that
    // stop() signals is a sleep that disregards TERM. Its 60 seconds far exceed the grace period.
    std::ofstream(program) << "#!/bin/sh\ntrap '' TERM\nexec sleep 60\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    auto receiver = std::make_shared<QueuedReceiver>(new QObject(QCoreApplication::instance()));
    LocalAIWorker worker({program, "", dir.path(), dir.path() / "x.sqlite"}, receiver);
    std::exception_ptr failure;
    worker.request("search", {{"query", "x"}}, [&](const Json&, std::exception_ptr f) { failure = f; });
    const pid_t pid = worker.processID();
    ASSERT_GT(pid, 0);
    // Without this pause TERM could reach the shell before the trap is in place and end it early,
    // and the check on the elapsed time would fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the shell has set its trap
    const auto started = std::chrono::steady_clock::now();
    worker.stop();
    const auto took = std::chrono::steady_clock::now() - started;
    // The lower bound shows that stop() blocks for the whole grace period before it resorts to a
    // kill.
    EXPECT_GE(took, LocalAIWorker::kTerminateGrace);
    EXPECT_TRUE(reaped(pid));
    ASSERT_TRUE(waitFor([&] { return failure != nullptr; }, std::chrono::seconds(5)));
    // A deliberate stop is reported as a cancellation, unlike the killed worker above, whose
    // requests fail with kWorkerFailed.
    EXPECT_THROW(std::rethrow_exception(failure), CancellationError) << "a stop cancels what was in flight";
    receiver->detach();
}

TEST(LocalAIWorkerProcess, ARequestWithoutAReplyFailsAtTheLimitAndALateReplyIsDropped) {
    test::TempDir dir;
    // Reads every request; answers the first after a second and no other
    // (its output stays open on descriptor 3 while cat swallows the rest).
    const auto program = dir.path() / "slow-worker";
    // Redirections apply from left to right: descriptor 3 first takes over the reply pipe, then
    // standard output goes to /dev/null. In the other order 3 would point to /dev/null too, and
    // the worker's output would appear closed.
    std::ofstream(program) << "#!/bin/sh\nread line\nsleep 1\necho '{\"id\":1,\"reply\":{\"late\":true}}'\n"
                              "exec 3>&1 cat >/dev/null\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    auto receiver = std::make_shared<QueuedReceiver>(new QObject(QCoreApplication::instance()));
    // The last argument shortens the reply limit to 300 ms, well under the second the script takes
    // for its only answer.
    LocalAIWorker worker({program, "", dir.path(), dir.path() / "x.sqlite"}, receiver, std::chrono::milliseconds(300));
    // Lists rather than optionals, so a completion that ran twice would show as a second entry.
    std::vector<std::pair<Json, std::exception_ptr>> first, second;
    worker.request("search", {{"query", "x"}}, [&](const Json& r, std::exception_ptr f) { first.emplace_back(r, f); });
    worker.request("search", {{"query", "y"}}, [&](const Json& r, std::exception_ptr f) { second.emplace_back(r, f); });
    ASSERT_TRUE(waitFor([&] { return !first.empty() && !second.empty(); }, std::chrono::seconds(30)));
    for (const auto* outcome : {&first, &second}) {
        ASSERT_EQ(outcome->size(), 1u);
        ASSERT_NE(outcome->front().second, nullptr);
        try {
            std::rethrow_exception(outcome->front().second);
        } catch (const LocalAIError& error) {
            EXPECT_EQ(error.code(), LocalAIError::kWorkerFailed);
            EXPECT_STREQ(error.what(), LocalAIError::kNoReplyText);
        }
    }
    // The late reply to the first comes and goes unseen; the process stays.
    test::drainEvents();
    // Sleeping past the script's one-second delay lets the late reply be written; the drain after
    // it would then deliver it if it were not dropped.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    test::drainEvents();
    EXPECT_EQ(first.size(), 1u);
    EXPECT_TRUE(worker.isRunning());

    // A later request waits its own full limit, though the worker was idle.
    std::exception_ptr third;
    const auto sent = std::chrono::steady_clock::now();
    worker.request("unload", Json::object(), [&](const Json&, std::exception_ptr f) { third = f; });
    ASSERT_TRUE(waitFor([&] { return third != nullptr; }, std::chrono::seconds(30)));
    // The limit counts from the sending of each request. The worker has been idle for over 1500
    // ms, so a limit counted from earlier activity would already have run out and failed this
    // request too soon.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(300));
    worker.stop();
    receiver->detach();
}

} // namespace
} // namespace pelorin
