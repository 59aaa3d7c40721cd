/*
 * Checks the service that copies the live Photos database into a staging folder and answers from
 * that copy. The fixture hands it a scripted clock, a settable amount of free space and a counting
 * source of identifiers, so a test decides when a refresh is due and whether it can succeed.
 * Results are seen through the answers, through currentCopy() and through the files left in
 * staging. The first call makes a copy, later calls reuse or replace it, and it goes when it is
 * discarded or the service is destroyed.
 */
#include "PelorinCatalog/PhotoAccess/PhotosDatabaseDetailsService.h"

#include "PhotoAccess/PhotoDatabaseBuilder.h"
#include "TestSupport.h"

#include "PhotoAccess/PhotoAccessTestSupport.h"
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <fstream>
#include <thread>

using namespace pelorin;
using test::asked;
using test::kModified;
using namespace std::chrono_literals;
using Service = PhotosDatabaseDetailsService;

namespace {


// Reports the same free space for every path. The starting value means unknown, which the service
// doesn't treat as too little, so tests not concerned with space can leave it alone.
class SettableSpace final : public VolumeSpaceProvider {
public:
    std::optional<int64_t> availableBytes(const std::filesystem::path&) const override { return free.load() < 0 ? std::nullopt : std::optional<int64_t>(free.load()); }
    std::optional<std::string> volumeIdentifier(const std::filesystem::path&) const override { return "test"; }
    /// Negative: unknown.
    std::atomic<int64_t> free{-1};
};

// Passes through the scripted identifiers and counts them. The count reveals copies that were made
// and then replaced, which the staging folder alone can't show.
class CountingIdentifiers final : public IdentifierSource {
public:
    IdentifierBytes newIdentifier() override {
        ++drawn;
        return inner.newIdentifier();
    }
    std::atomic<int> drawn{0};
    ScriptedIdentifierSource inner;
};

// Lists everything in the folder, so a leftover temporary file would count too. A missing folder
// gives an empty list, where the iterator would throw, and sorting is needed because directory
// order is unspecified.
std::vector<std::string> copiesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    if (!std::filesystem::exists(folder)) return names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class ServiceTest : public ::testing::Test {
protected:
    test::TempDir dir;
    std::filesystem::path library = dir.path() / "Photos Library.photoslibrary";
    // Taken from the service itself, so the tests write the database exactly where it will look.
    std::filesystem::path database = Service::databaseOf(library);
    std::filesystem::path staging = dir.path() / "staging";
    ScriptedWallClock clock;
    SettableSpace space;
    CountingIdentifiers identifiers;
    // Has to stay below the identifiers, clock and space it is built from, since members are
    // initialized in declaration order.
    Service::Environment env{test::systemFiles(), identifiers, clock, space};

    void build(const std::vector<test::PhotoDatabaseItem>& items) {
        std::filesystem::create_directories(database.parent_path());
        test::PhotoDatabaseBuilder builder(database, test::PhotoDatabaseLayout{});
        for (const auto& item : items) builder.add(item);
    }
    // Adds an item to the live database behind the service's back, as the library would. Only the
    // UUID, date and title are written, and the title must be set because it is dereferenced
    // unchecked. The second insert links to the first through its row id, so their order matters.
    void addToLive(const test::PhotoDatabaseItem& item) {
        SQLiteDatabase::Options o;
        o.untrustedFile = false;
        // A missing live database should fail here and not be replaced by a new, empty one.
        o.create = false;
        o.foreignKeys = false;
        SQLiteDatabase db(database, o);
        db.prepare("INSERT INTO ZASSET (ZUUID, ZMODIFICATIONDATE) VALUES (?, ?)")
            .bindAll(item.uuid, item.modified.value_or(kModified) - 978307200.0)
            .run();
        db.prepare("INSERT INTO ZADDITIONALASSETATTRIBUTES (ZTITLE, ZASSET) VALUES (?, ?)")
            .bindAll(*item.title, db.lastInsertRowID())
            .run();
    }
    // The interval is in seconds and the floor in bytes. Services made in one test share the
    // staging folder, but each has its own copy.
    Service make(double interval = 60.0, int64_t floor = 0) {
        return Service(env, library, staging, interval, floor);
    }
};

// The fixture doesn't create the database, so the service has nothing to read. Three requests with
// two distinct ids give two entries.
TEST_F(ServiceTest, AnUnreadableDatabaseGivesTheAccessSentenceAndCreatesNothing) {
    Service service = make();
    const auto answer = service.details(asked({"A/L0/001", "B/L0/001", "A/L0/001"}));
    ASSERT_EQ(answer.size(), 2u);
    for (const auto& [id, d] : answer)
        EXPECT_EQ(d, PhotosDetails::unavailable(Service::noAccessReason, "PhotosDatabaseSnapshot")) << id;
    EXPECT_FALSE(std::filesystem::exists(staging));
}

// The space needed is the floor plus twice the file size: 15 + 2 × 3 = 21 billion bytes. So 20 is
// refused, exactly 21 is enough, and an unknown amount is let through.
TEST_F(ServiceTest, TheFreeSpaceFloorCountsTwiceTheDatabaseSize) {
    std::filesystem::create_directories(database.parent_path());
    { std::ofstream(database).flush(); }
    std::filesystem::resize_file(database, 3'000'000'000); // sparse: only its size matters here
    struct Case {
        std::optional<int64_t> available;
        bool refused;
    };
    for (const Case& c : {Case{20'000'000'000, true}, Case{21'000'000'000, false}, Case{std::nullopt, false}}) {
        space.free = c.available.value_or(-1);
        Service service = make(60.0, 15'000'000'000);
        const auto reason = *service.details(asked({"A"})).at("A").reason;
        if (c.refused)
            EXPECT_EQ(reason, Service::noSpaceReason) << c.available.value_or(-1);
        else
            EXPECT_TRUE(reason.starts_with("Pelorin couldn't copy Photos' database (")) << reason;
        // Neither a refusal nor a failed copy may leave a file behind.
        EXPECT_TRUE(copiesIn(staging).empty());
    }
}

TEST_F(ServiceTest, ACopyIsRefreshedOnlyForMissingOrNewerItemsAndOnlyAfterTheInterval) {
    std::filesystem::create_directories(database.parent_path());
    {
        test::PhotoDatabaseBuilder builder(database, test::PhotoDatabaseLayout{});
        builder.add({.uuid = "A", .modified = kModified, .title = "a"});
        builder.add({.uuid = "TWICE", .modified = kModified});
        builder.addDuplicateAttributes("TWICE");
        builder.add({.uuid = "BARE", .modified = kModified, .attributesRow = false});
    }
    Service service = make();
    EXPECT_TRUE(service.details(asked({"A/L0/001"})).at("A/L0/001").isCaptured());
    const auto first = service.currentCopy();
    ASSERT_TRUE(first);
    // An item the library added after the copy: its date is newer than the copy.
    addToLive({.uuid = "NEW", .modified = kModified + 5, .title = "new"});
    const std::vector<PhotosDetailsRequest> withNew = {{"A/L0/001", std::nullopt},
                                                       {"NEW/L0/001", Date(kModified + 5)}};

    clock.advance(30s);
    EXPECT_TRUE(service.details(asked({"A/L0/001"})).at("A/L0/001").isCaptured());
    // Now 59 seconds after the copy, one short of the interval: the new item is reported missing
    // and the copy stays.
    clock.advance(29s);
    const auto early = service.details(withNew);
    EXPECT_EQ(early.at("NEW/L0/001").reason, PhotosDatabaseDetailsReader::notFoundReason);
    EXPECT_EQ(service.currentCopy(), first);

    // 30 + 29 + 1 gives exactly 60 seconds, so a refresh is allowed as soon as the full interval
    // has passed.
    clock.advance(1s);
    const auto refreshed = service.details(withNew);
    EXPECT_EQ(refreshed.at("NEW/L0/001").title, "new");
    EXPECT_TRUE(refreshed.at("A/L0/001").isCaptured());
    const auto second = service.currentCopy();
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    // The refresh also deletes the copy it replaces, leaving a single file.
    EXPECT_EQ(copiesIn(staging), std::vector<std::string>{second->filename().string()});

    // Rows the library will never change are no reason to copy gigabytes again.
    clock.advance(10min);
    const auto same = service.details({{"TWICE/L0/001", std::nullopt}, {"BARE/L0/001", std::nullopt}});
    EXPECT_FALSE(same.at("TWICE/L0/001").isCaptured());
    EXPECT_FALSE(same.at("BARE/L0/001").isCaptured());
    EXPECT_EQ(service.currentCopy(), second);

    // An item missing from the copy, whatever its date says, refreshes it
    // once: the library may have taken it in with its old file times. An
    // item of another library then stays missing without another copy.
    addToLive({.uuid = "IMPORTED", .modified = kModified - 1000, .title = "imported"});
    const std::vector<PhotosDetailsRequest> missing = {{"IMPORTED/L0/001", Date(kModified - 1000)},
                                                       {"FOREIGN/L0/001", Date(kModified - 1000)},
                                                       {"UNDATED-FOREIGN/L0/001", std::nullopt}};
    const auto found = service.details(missing);
    EXPECT_EQ(found.at("IMPORTED/L0/001").title, "imported");
    EXPECT_EQ(found.at("FOREIGN/L0/001").reason, PhotosDatabaseDetailsReader::notFoundReason);
    const auto third = service.currentCopy();
    EXPECT_NE(third, second);
    clock.advance(10min);
    // IMPORTED is in the third copy by now, and the other two were already looked for in it, so
    // nothing in the list calls for a refresh although the interval has passed.
    EXPECT_EQ(service.details(missing).at("UNDATED-FOREIGN/L0/001").reason,
              PhotosDatabaseDetailsReader::notFoundReason);
    EXPECT_EQ(service.currentCopy(), third);
}

// The older copy must outlive a refresh that fails, whether it is refused beforehand or breaks
// while copying. Known items are still answered, and new ones are reported as not found.
TEST_F(ServiceTest, AFailedRefreshAnswersFromTheOlderCopyAndKeepsIt) {
    build({{.uuid = "A", .modified = kModified, .title = "a"}});
    Service service = make();
    service.details(asked({"A"}));
    const auto first = service.currentCopy();
    ASSERT_TRUE(first);
    addToLive({.uuid = "NEW", .modified = kModified + 5, .title = "new"});
    const std::vector<PhotosDetailsRequest> withNew = {{"A", std::nullopt}, {"NEW", Date(kModified + 5)}};

    struct Case {
        const char* name;
        std::function<void()> breakIt;
    };
    const std::vector<Case> cases = {
        {"too little space", [&] { space.free = 1; }},
        {"the copy fails",
         [&] {
             // Space goes back to unknown so that the check no longer stops the refresh before the
             // copying. This case ruins the live database for good and therefore has to come last.
             space.free = -1;
             std::filesystem::remove(database);
             std::ofstream(database) << std::string(8192, 'x');
         }},
    };
    for (const Case& c : cases) {
        c.breakIt();
        // Two minutes exceed the 60-second interval, so the missing item makes a refresh due.
        clock.advance(2min);
        const auto answer = service.details(withNew);
        EXPECT_EQ(answer.at("A").title, "a") << c.name;
        EXPECT_EQ(answer.at("NEW").reason, PhotosDatabaseDetailsReader::notFoundReason) << c.name;
        EXPECT_EQ(service.currentCopy(), first) << c.name;
        EXPECT_EQ(copiesIn(staging), std::vector<std::string>{first->filename().string()}) << c.name;
    }
}

// The clock doesn't move in this test, so a copy made after a discard shows that the interval
// doesn't apply when there is none. Discarding before any copy exists must do no harm.
TEST_F(ServiceTest, DiscardDeletesTheCopyAndTheNextCallCopiesAtOnce) {
    build({{.uuid = "A", .modified = kModified, .title = "a"}});
    Service service = make();
    service.discard();
    EXPECT_TRUE(service.details({}).empty()) << "an empty list still answers";
    ASSERT_EQ(copiesIn(staging).size(), 1u) << "and still makes the copy";
    service.discard();
    EXPECT_TRUE(copiesIn(staging).empty());
    EXPECT_TRUE(service.details(asked({"A"})).at("A").isCaptured());
    EXPECT_EQ(copiesIn(staging).size(), 1u);
    {
        Service other = make();
        other.details(asked({"A"}));
        // The second service adds its own file to the same folder, and its end must remove that
        // one and not the first service's.
        EXPECT_EQ(copiesIn(staging).size(), 2u);
    }
    EXPECT_EQ(copiesIn(staging).size(), 1u) << "a service deletes its copy when it goes away";
}

TEST_F(ServiceTest, TwoThreadsAskingAtOnceMakeOneCopy) {
    std::vector<test::PhotoDatabaseItem> items;
    for (int i = 0; i < 3000; ++i) items.push_back({.uuid = "I" + std::to_string(i), .modified = kModified});
    build(items);
    Service service = make();
    std::barrier start(2);
    auto ask = [&] {
        // Releases both threads together, so that their first calls overlap while no copy exists
        // yet.
        start.arrive_and_wait();
        EXPECT_TRUE(service.details(asked({"I1"})).at("I1").isCaptured());
    };
    std::thread a(ask), b(ask);
    a.join();
    b.join();
    EXPECT_EQ(copiesIn(staging).size(), 1u);
    // One file in staging isn't proof enough, since a second copy could have replaced the first.
    // Two copies would have drawn four identifiers.
    EXPECT_EQ(identifiers.drawn, 2) << "one copy name and one temporary name";
}

} // namespace
