/*
 * Runs the analysis engine against a real catalog, with thumbnails, picture findings and place
 * lookups supplied by the fixture, and checks what ends up in records, sidecars, events and status
 * reports. A test stores items, sets what the fixture will answer or where it will fail, runs the
 * engine once or more, and reads the outcome back. A run selects items newest first, analyses
 * them, stores the results in that same order, and finally regroups the visible items into events.
 * An item without a perceptual hash counts as not yet analysed, which is why failed items come up
 * again. Reports pile up until takeReports fetches them, so tests with several runs have to fetch
 * them at the right moment.
 */
#include "AnalysisTestSupport.h"

#include "PelorinCatalog/Analysis/ItemAnalysis.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Foundation/SQLiteDatabase.h"
#include "PelorinCore/Layout/Sidecar.h"

#include <algorithm>
#include <clocale>
#include <atomic>
#include <fstream>
#include <iterator>

namespace pelorin::test {
namespace {

namespace fs = std::filesystem;

// Reads in binary so that the bytes compare exactly. A file that cannot be opened gives an empty
// string, so a missing sidecar shows up as a failed comparison or decode.
std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(AnalysisEngineTest, AnalysesWhatIsCopiedAndNotYetHashedThenRegroupsVisibleItems) {
    AssetRecord hashed = item("hashed", 10);
    hashed.perceptualHash = 42;
    AssetRecord notCopied = item("not-copied", 20);
    // Without a digest the resource counts as not copied yet, and the item is not selected.
    notCopied.resources[0].sha256.reset();
    AssetRecord hidden = item("hidden", 30);
    hidden.isHidden = true;
    AssetRecord edited = item("edited", 40);
    // A second resource does not make a second piece of work: "edited" is requested once below.
    ResourceFile edit = edited.resources[0];
    edit.role = ResourceRole::edited;
    edit.relativePath = "photos/edited-E.jpg";
    edited.resources.push_back(edit);
    catalog->upsert({hashed, notCopied, hidden, edited, item("plain", 50)});
    // The last number is the count of faces. One face is enough to add the label "people" after
    // the recogniser's own.
    findings.seen["plain"] = {{"Harbour Lights", "", "Summer 2024"}, {{"outdoor", 0.8f}, {"sky", 0.6f}}, 1};
    findings.seen["edited"] = {{}, {{"text_heavy", 0.9f}}, 0};

    auto engine = makeEngine();
    const auto status = runOnce(*engine);

    // Five items are stored; "hashed" already has its hash and "not-copied" has no digest, which
    // leaves three.
    EXPECT_EQ(status.total, 3) << "hashed and not yet copied items are left alone";
    EXPECT_EQ(status.analyzed, 3);
    EXPECT_FALSE(status.running);
    EXPECT_EQ(status.lastError, std::nullopt);
    EXPECT_EQ(thumbnails.requested(), (std::vector<std::string>{"plain", "edited", "hidden"}))
        << "newest first, hidden items included";

    const AssetRecord plain = stored("plain");
    EXPECT_EQ(plain.ocrText, "Harbour Lights\nSummer 2024");
    EXPECT_EQ(plain.labels, (std::vector<std::string>{"outdoor", "sky", "people"}));
    EXPECT_TRUE(plain.perceptualHash);
    EXPECT_EQ(stored("edited").labels, std::vector<std::string>{"text heavy"});
    EXPECT_EQ(stored("edited").ocrText, std::nullopt) << "no text is none, not an empty string";
    EXPECT_TRUE(stored("hidden").perceptualHash);
    EXPECT_EQ(stored("hashed").perceptualHash, 42u);
    EXPECT_FALSE(stored("not-copied").perceptualHash);

    // The sidecars are the stored record, beside the primary file.
    const auto sidecar = JSONDecoder::pelorin().decode<AssetRecord>(
        contents(root / LibraryLayout::sidecarPath("photos/plain.jpg", "json")));
    // Equality with the stored record shows that the sidecar holds the findings too, so it
    // reflects the item after its analysis.
    EXPECT_EQ(sidecar, plain);
    EXPECT_EQ(contents(root / LibraryLayout::sidecarPath("photos/plain.jpg", "xmp")), Sidecar::xmp(plain));
    EXPECT_FALSE(fs::exists(root / LibraryLayout::sidecarPath("photos/hashed.jpg", "json")));

    const auto events = catalog->events();
    ASSERT_EQ(events.size(), 1u);
    // Within an event the order is oldest first, the reverse of the order of analysis.
    EXPECT_EQ(events[0].assetIDs, (std::vector<std::string>{"hashed", "not-copied", "edited", "plain"}))
        << "every visible dated item takes part, analysed or not; the hidden one does not";
}

// Calls applyObservations directly, without an engine or a catalog, so the rules for texts and
// labels are tested on their own.
TEST_F(AnalysisEngineTest, FindingsBecomeTextAndLabels) {
    auto labels = [](std::initializer_list<std::pair<const char*, float>> list) {
        std::vector<Classification> out;
        for (const auto& [id, confidence] : list) out.push_back({id, confidence});
        return out;
    };
    std::vector<Classification> fourteen;
    // The confidences run from 0.90 down to 0.77, all far above the threshold, so only the limit
    // of twelve can cut the list.
    for (int i = 0; i < 14; ++i) fourteen.push_back({"l" + std::to_string(i), 0.9f - 0.01f * float(i)});
    struct Case {
        const char* name;
        VisionObservations seen;
        std::vector<std::string> labels;
        std::optional<std::string> text;
    };
    // A label needs more than 0.35, so 0.35f itself is dropped. The limit of twelve covers the
    // recogniser's labels only: "people" from the faces is added as a thirteenth, unless it is
    // already in the list.
    const std::vector<Case> cases = {
        {"the threshold is strict", {{}, labels({{"sky", 0.35f}, {"night", 0.3500001f}}), 0}, {"night"}, {}},
        {"underscores become spaces", {{}, labels({{"text_heavy_page", 0.5f}}), 0}, {"text heavy page"}, {}},
        {"recogniser order kept", {{}, labels({{"b", 0.4f}, {"a", 0.9f}}), 0}, {"b", "a"}, {}},
        {"twelve, then people",
         {{}, fourteen, 2},
         {"l0", "l1", "l2", "l3", "l4", "l5", "l6", "l7", "l8", "l9", "l10", "l11", "people"},
         {}},
        {"people once", {{}, labels({{"people", 0.9f}}), 3}, {"people"}, {}},
        {"faces alone", {{}, {}, 1}, {"people"}, {}},
        {"empty lines skipped", {{"", "one", "", "two"}, {}, 0}, {}, "one\ntwo"},
        {"only empty lines", {{""}, {}, 0}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        AssetRecord record;
        // Old values are put in first to show that findings replace them. Even when nothing was
        // seen, the labels have to end up empty and the text has to be none.
        record.labels = {"stale"};
        record.ocrText = "stale";
        ItemAnalysis::applyObservations(record, c.seen);
        EXPECT_EQ(record.labels, c.labels) << c.name;
        EXPECT_EQ(record.ocrText, c.text) << c.name;
    }
}

TEST_F(AnalysisEngineTest, ReportsAtStartSelectionEveryTenthItemAndEnd) {
    struct Case {
        int newItems;
        /// (analyzed, total) per report.
        std::vector<std::pair<std::int64_t, std::int64_t>> reports;
    };
    // One engine, three runs: the first report of a run still shows the
    // previous run's figures.
    const std::vector<Case> cases = {
        {0, {{0, 0}, {0, 0}, {0, 0}}},
        {7, {{0, 0}, {0, 7}, {7, 7}}},
        {25, {{7, 7}, {0, 25}, {10, 25}, {20, 25}, {25, 25}}},
    };
    // An event left from earlier, so that the first, empty run has something to clear.
    catalog->replaceEvents({PhotoEvent{"old", std::nullopt, Date(0), Date(1), {"x"}, std::nullopt}});
    auto engine = makeEngine(3);
    int made = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.newItems);
        std::vector<AssetRecord> records;
        // The counter goes on across the runs, which keeps ids unique and times evenly spaced.
        // Items of earlier runs already have their hash, so the totals count only the new ones.
        for (int i = 0; i < c.newItems; ++i, ++made) records.push_back(item("i" + std::to_string(made), made * 5.0));
        if (!records.empty()) catalog->upsert(records);
        runOnce(*engine);
        const auto seen = takeReports();
        ASSERT_EQ(seen.size(), c.reports.size());
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(std::make_pair(seen[i].analyzed, seen[i].total), c.reports[i]) << i;
            // Only the last report of a run says that it is no longer running.
            EXPECT_EQ(seen[i].running, i + 1 < seen.size()) << i;
        }
        if (c.newItems == 0) {
            EXPECT_TRUE(catalog->events().empty()) << "an empty library replaces the old events";
        }
    }
    // 32 items five minutes apart: one event.
    ASSERT_EQ(catalog->events().size(), 1u);
    // All 32 take part although the last run analysed just 25: regrouping works on the whole
    // library.
    EXPECT_EQ(catalog->events()[0].assetIDs.size(), 32u);
}

// The three items fail in three ways: the thumbnail of "d" throws, the findings for "c" fail, and
// the picture of "b" does not decode. Only the first two are errors; "b" is stored without a hash
// and so stays due.
TEST_F(AnalysisEngineTest, AFailingItemIsCountedReportedAndTriedAgainNextRun) {
    catalog->upsert({item("a", 1), item("b", 2), item("c", 3), item("d", 4)});
    thumbnails.onRequest("d", [] { throw std::runtime_error("The thumbnail could not be made."); });
    findings.failing.insert("c");
    findings.undecodable.insert("b");

    auto engine = makeEngine(2);
    auto status = runOnce(*engine);
    EXPECT_EQ(status.analyzed, 4) << "failures count as processed";
    // The order is d, c, b, a. The error of "c" is the later of the two and replaces that of "d",
    // even though two workers may finish the other way round.
    EXPECT_EQ(status.lastError, "The picture of c could not be read.") << "the newest failure, in selection order";
    EXPECT_FALSE(stored("d").perceptualHash);
    EXPECT_FALSE(stored("c").perceptualHash);
    EXPECT_FALSE(stored("b").perceptualHash) << "a thumbnail that does not decode leaves the item unanalysed";
    EXPECT_TRUE(fs::exists(root / LibraryLayout::sidecarPath("photos/b.jpg", "json")))
        << "its record still goes through and its sidecars are written";
    EXPECT_FALSE(fs::exists(root / LibraryLayout::sidecarPath("photos/c.jpg", "json")));
    EXPECT_TRUE(stored("a").perceptualHash);

    // An empty callback takes the failure away again.
    thumbnails.onRequest("d", {});
    findings.failing.clear();
    findings.undecodable.clear();
    status = runOnce(*engine);
    EXPECT_EQ(status.total, 3) << "only what is not hashed yet";
    EXPECT_EQ(status.lastError, "The picture of c could not be read.") << "a clean run keeps the last error";
    // The reports of both runs are still waiting here, so the last one belongs to the second run.
    EXPECT_EQ(takeReports().back().generation, 2u);
    for (const char* id : {"b", "c", "d"}) EXPECT_TRUE(stored(id).perceptualHash) << id;
}

TEST_F(AnalysisEngineTest, AnUnreadableCatalogEndsTheRunWithItsErrorAndKeepsTheEvents) {
    catalog->upsert({item("a", 1), item("b", 2), item("c", 3)});
    auto engine = makeEngine();
    runOnce(*engine);
    const auto events = catalog->events();
    ASSERT_EQ(events.size(), 1u);
    // Throws away the reports of the first run, so that the count below covers the second alone.
    takeReports();
    // Breaks one stored record behind the catalog's back: '{' is not complete JSON, so reading the
    // items fails before any is selected.
    catalog->db().write([](SQLiteDatabase& db) { db.execute("UPDATE asset SET record = '{' WHERE id = 'b'"); });

    const auto status = runOnce(*engine);
    ASSERT_TRUE(status.lastError);
    const auto seen = takeReports();
    // The report after the selection is missing because the selection never finished.
    ASSERT_EQ(seen.size(), 2u) << "start and end";
    EXPECT_EQ(seen.back().lastError, status.lastError);
    EXPECT_EQ(seen.back().total, 3) << "the previous run's figure";
    EXPECT_FALSE(seen.back().running);
    EXPECT_TRUE(thumbnails.requested().size() == 3u) << "nothing more was analysed";
    // Regrouping is skipped as well. Had it run on a partial list, events would have lost items.
    EXPECT_EQ(catalog->events(), events);
}

TEST_F(AnalysisEngineTest, AnItemChangedDuringItsAnalysisKeepsTheNewVersion) {
    catalog->upsert({item("a", 1)});
    // The callback runs after the item was selected and before its result is stored, so the stored
    // item has moved on by the time the result arrives. Writing the result would undo the new
    // title.
    thumbnails.onRequest("a", [&] {
        AssetRecord changed = item("a", 1);
        changed.modificationDate = Date(1'800'000'000);
        changed.title = "New";
        catalog->upsert({changed});
    });
    auto engine = makeEngine();
    const auto status = runOnce(*engine);
    EXPECT_EQ(status.lastError, std::nullopt) << "a stale result is dropped, not a failure";
    EXPECT_FALSE(stored("a").perceptualHash);
    EXPECT_EQ(stored("a").title, "New");
    EXPECT_FALSE(fs::exists(root / LibraryLayout::sidecarPath("photos/a.jpg", "json")));
}

TEST_F(AnalysisEngineTest, ASidecarOfAnotherItemIsNeverReplaced) {
    catalog->upsert({item("a", 1)});
    const fs::path foreign = root / LibraryLayout::sidecarPath("photos/a.jpg", "json");
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the engine starts.
    std::ofstream(foreign) << R"({"id": "someone else"})";
    auto engine = makeEngine();
    const auto status = runOnce(*engine);
    // Refusing to overwrite the file is reported as an error, not passed over in silence.
    ASSERT_TRUE(status.lastError);
    EXPECT_EQ(contents(foreign), R"({"id": "someone else"})");
}

// Coordinates are rounded to two decimals to form the key of a place, and a name found once serves
// every item with that key. 48.8566, 48.8571 and 48.861 all become 48.86, so p1, p2 and p3 need
// one request between them.
TEST_F(AnalysisEngineTest, PlacesAreLookedUpOncePerRoundedPointAndOnlyWhenAllowed) {
    auto at = [&](const std::string& id, double minutes, double lat, double lon) {
        AssetRecord r = item(id, minutes);
        r.location = GeoLocation{lat, lon, std::nullopt};
        return r;
    };
    // It lies at the same point as p1, so a lookup would call it "Paris"; the name it already has
    // must stay.
    AssetRecord named = at("named", 1, 48.8566, 2.3522);
    named.placeName = "Home";
    catalog->upsert({at("unseen", 0, 1, 1)});
    findings.undecodable.insert("unseen");
    // Newest first: p3, p2, p1, q2, q1, r1, named.
    catalog->upsert({named, at("r1", 2, 10, 10), at("q1", 3, -33.868, 151.209), at("q2", 4, -33.871, 151.211),
                     at("p1", 5, 48.8566, 2.3522), at("p2", 6, 48.8571, 2.3519), at("p3", 7, 48.861, 2.35)});
    geocoder->places["48.86,2.35"] = Placemark{"Paris", "Paris", "Ile-de-France", "France"};
    // A place without a name or town is called by its region, and one without a region by its
    // country, as the next entry shows.
    geocoder->places["-33.87,151.21"] = Placemark{std::nullopt, std::nullopt, "New South Wales", "Australia"};
    geocoder->places["10.00,10.00"] = Placemark{std::nullopt, std::nullopt, std::nullopt, "Nigeria"};
    // Only the first request fails. It is made for q2, the newer of the two, so q1 has to ask
    // again and gets the name.
    geocoder->failing.insert("-33.87,151.21");

    auto engine = makeEngine(3);
    runOnce(*engine);
    EXPECT_EQ(geocoder->asked,
              (std::vector<std::string>{"48.86,2.35", "-33.87,151.21", "-33.87,151.21", "10.00,10.00"}))
        << "a cached name asks nothing; a failed request is asked again; a named item, or one whose picture "
           "could not be looked at, is never looked up";
    for (const char* id : {"p1", "p2", "p3"}) EXPECT_EQ(stored(id).placeName, "Paris") << id;
    EXPECT_EQ(stored("q2").placeName, std::nullopt) << "the failed request names nothing";
    EXPECT_EQ(stored("q1").placeName, "New South Wales");
    EXPECT_EQ(stored("r1").placeName, "Nigeria");
    EXPECT_EQ(stored("named").placeName, "Home");

    AssetRecord fresh = at("fresh", 8, 48.8566, 2.3522);
    catalog->upsert({fresh});
    // With lookups off an item is still hashed, and a name known from the run before is not used
    // either.
    engine->setLookUpPlaces(false);
    geocoder->asked.clear();
    runOnce(*engine);
    EXPECT_TRUE(geocoder->asked.empty());
    EXPECT_TRUE(stored("fresh").perceptualHash);
    EXPECT_EQ(stored("fresh").placeName, std::nullopt) << "not even from the cache";

    // Turned on again: the item analysed meanwhile is taken for its place
    // alone; only the item never looked at is looked at again.
    engine->setLookUpPlaces(true);
    // The list of requests grows over all runs, so its length is noted here to tell the third
    // run's requests from the earlier ones.
    const std::size_t requestedBefore = thumbnails.requested().size();
    runOnce(*engine);
    EXPECT_EQ(stored("fresh").placeName, "Paris");
    // Kept in a variable because both iterators below have to come from the same vector.
    const std::vector<std::string> requested = thumbnails.requested();
    EXPECT_EQ(std::vector<std::string>(requested.begin() + static_cast<std::ptrdiff_t>(requestedBefore),
                                       requested.end()),
              std::vector<std::string>{"unseen"});
    EXPECT_EQ(stored("named").placeName, "Home");
}

// Here a digest is enough for an item to be analysed and a path is not needed. "no-digest" has
// neither and is left alone.
TEST_F(AnalysisEngineTest, TheDriveBackupsCatalogIsAnalysedFromItsDigestsAndGetsNoSidecars) {
    AssetRecord onDrive = item("on-drive", 1);
    onDrive.resources[0].relativePath.reset();
    onDrive.location = GeoLocation{38.7228, -9.1397, std::nullopt};
    AssetRecord noDigest = item("no-digest", 2);
    noDigest.resources[0].relativePath.reset();
    noDigest.resources[0].sha256.reset();
    const AssetRecord withPath = item("with-path", 3);
    catalog->upsert({onDrive, noDigest, withPath});
    geocoder->places["38.72,-9.14"] = Placemark{"Lisbon", "Lisbon", "Lisbon District", "Portugal"};

    // The false sets the engine up for this catalog, where no sidecars are written, not even for
    // an item that has a path.
    auto engine = makeEngine(1, false);
    const auto status = runOnce(*engine);
    EXPECT_EQ(status.lastError, std::nullopt);
    EXPECT_EQ(thumbnails.requested(), (std::vector<std::string>{"with-path", "on-drive"}));
    EXPECT_TRUE(stored("on-drive").perceptualHash);
    EXPECT_EQ(stored("on-drive").placeName, "Lisbon");
    EXPECT_FALSE(stored("no-digest").perceptualHash);
    EXPECT_TRUE(stored("with-path").perceptualHash);
    EXPECT_FALSE(fs::exists(root / LibraryLayout::sidecarPath(*withPath.resources[0].relativePath, "json")))
        << "nothing is written beside the drives' copies";
}

TEST_F(AnalysisEngineTest, APoolKeepsTheSelectionOrderForWritesAndReports) {
    std::vector<AssetRecord> records;
    for (int i = 0; i < 40; ++i) {
        AssetRecord r = item("i" + std::to_string(i), i);
        // The latitudes run from 0 to 39, so no name comes from the cache and the requests mirror
        // the order in which items were stored.
        r.location = GeoLocation{double(i), 0, std::nullopt}; // one place key each
        records.push_back(r);
    }
    catalog->upsert(records);
    // Uneven delays let the four workers finish out of order. Without them the right order might
    // come about by luck.
    findings.jitterMilliseconds = 8;
    auto engine = makeEngine(4);
    runOnce(*engine);
    std::vector<std::string> expected;
    for (int i = 39; i >= 0; --i) expected.push_back(AnalysisEngine::placeKey(i, 0));
    EXPECT_EQ(geocoder->asked, expected);
    const auto seen = takeReports();
    std::vector<std::int64_t> counts;
    for (const auto& s : seen) counts.push_back(s.analyzed);
    // 40 appears twice: once as the report of the fortieth item and once as the report of the end.
    EXPECT_EQ(counts, (std::vector<std::int64_t>{0, 0, 10, 20, 30, 40, 40}));
}

// One worker takes i5, i4 and then i3, where the callback holds it. That gives a fixed point at
// which two items are stored, one is under way and three are untouched.
TEST_F(AnalysisEngineTest, AStoppedRunReportsAndWritesNothingMoreAndANewRunStartsAfresh) {
    std::vector<AssetRecord> records;
    for (int i = 0; i < 6; ++i) records.push_back(item("i" + std::to_string(i), i));
    catalog->upsert(records);
    catalog->replaceEvents({PhotoEvent{"old", std::nullopt, Date(0), Date(1), {"x"}, std::nullopt}});
    std::mutex gateMutex;
    std::condition_variable gate;
    bool reached = false, released = false;
    thumbnails.onRequest("i3", [&] {
        // The mutex guards both flags. Waiting gives it up, which lets the test see reached and
        // later set released; the condition keeps a chance wake-up from letting the worker
        // through.
        std::unique_lock lock(gateMutex);
        reached = true;
        gate.notify_all();
        gate.wait(lock, [&] { return released; });
    });

    // Declared after the gate, so it is destroyed first and its worker cannot outlive the
    // variables the callback refers to.
    auto engine = makeEngine(1);
    engine->start();
    {
        std::unique_lock lock(gateMutex);
        gate.wait(lock, [&] { return reached; });
    }
    engine->start(); // no second run while one is under way
    while (engine->status().analyzed < 2) std::this_thread::yield();
    // Returns although the worker is still held at i3, and sends the closing report at once.
    engine->stop();
    auto seen = takeReports();
    ASSERT_FALSE(seen.empty());
    EXPECT_FALSE(seen.back().running);
    EXPECT_EQ(seen.back().generation, 1u);
    const auto stoppedAt = seen.back().analyzed;
    // Reaching i3 does not by itself mean that i4 is stored, which is why the test waited for a
    // count of two before it stopped the engine.
    EXPECT_EQ(stoppedAt, 2) << "i5 and i4 were stored before i3 blocked";

    // The run goes on to the end of its item, and past it writes nothing.
    thumbnails.onRequest("i3", {});
    {
        std::lock_guard lock(gateMutex);
        released = true;
    }
    gate.notify_all();
    // The worker has to be finished before the checks, or something written late could slip past
    // them.
    engine->waitUntilIdle();
    EXPECT_TRUE(takeReports().empty()) << "a stopped run never reports again";
    EXPECT_FALSE(stored("i3").perceptualHash);
    EXPECT_FALSE(stored("i0").perceptualHash);
    ASSERT_EQ(catalog->events().size(), 1u);
    EXPECT_EQ(catalog->events()[0].id, "old") << "a stopped run regroups nothing";

    const auto status = runOnce(*engine);
    // The start that was ignored while the run was under way does not count, otherwise this would
    // be 4.
    EXPECT_EQ(status.generation, 3u) << "start, stop and start each begin a generation";
    // i5 and i4 kept their results; i3 to i0 are still due.
    EXPECT_EQ(status.total, 4);
    EXPECT_EQ(status.lastError, std::nullopt) << "a stop is no error";
    for (const auto& r : takeReports()) EXPECT_EQ(r.generation, 3u);
}

TEST_F(AnalysisEngineTest, StoppingAnIdleEngineOrDroppingARunningOneIsQuiet) {
    auto engine = makeEngine();
    engine->stop();
    EXPECT_TRUE(takeReports().empty());
    catalog->upsert({item("a", 1), item("b", 2)});
    // Set by the engine's thread and read by the test's, hence atomic.
    std::atomic<bool> entered = false;
    thumbnails.onRequest("b", [&] {
        entered = true;
        // The pause keeps "b" under way long enough for the engine to be dropped in the middle of
        // the run.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    engine->start();
    while (!entered) std::this_thread::yield();
    engine.reset(); // stops and waits, without hanging
    // "b" is the newer item and goes first; the run ended before it could store "a".
    EXPECT_FALSE(stored("a").perceptualHash);
}

TEST(AnalysisEnginePlaceKey, RoundsToTwoDecimalsWithAPointInAnyLocale) {
    // The program's Qt sets the user's locale, whose decimal mark may be a
    // comma.
    const std::string before = std::setlocale(LC_ALL, nullptr);
    // The name of the former locale was copied into a string because a later setlocale call may
    // overwrite the text it points to. If the German locale is missing, the checks still run in
    // the current one.
    const bool comma = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    EXPECT_EQ(AnalysisEngine::placeKey(48.8566, 2.3522), "48.86,2.35");
    EXPECT_EQ(AnalysisEngine::placeKey(-33.8675, 151.2070), "-33.87,151.21");
    // The sign of a value rounded to zero stays in the key.
    EXPECT_EQ(AnalysisEngine::placeKey(0, -0.004), "0.00,-0.00");
    // A number too large to be a coordinate gives "-" in place of a key with hundreds of digits.
    EXPECT_EQ(AnalysisEngine::placeKey(1e300, 0), "-");
    // The locale belongs to the whole process, so it is put back before the skip below leaves the
    // test.
    std::setlocale(LC_ALL, before.c_str());
    if (!comma) GTEST_SKIP() << "no de_DE.UTF-8 locale here to prove it";
}

} // namespace
} // namespace pelorin::test
