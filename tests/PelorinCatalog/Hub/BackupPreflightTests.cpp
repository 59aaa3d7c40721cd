// The backup preflight against a real hub: which months have something to
// copy, the counts of what is left out, the space that needs against the
// drive's free space and reserve, other destinations on the same volume, and
// the refusals and cancellation that end it early.

#include "ArchiveTestSupport.h"
#include "CatalogTestSupport.h"
#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Hub/StorageHub.h"
#include "PelorinCore/Backup/BackupPlanningError.h"
#include "PelorinCore/Foundation/Calendar.h"
#include "Platform/Time/WallClock.h"
#include "Platform/Volumes/ScriptedVolumeInfo.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace fs = std::filesystem;

namespace pelorin {
namespace {

// Each constant is the first second of its month in UTC plus ten days, so the minutes a test adds
// keep an item in the same month, away from any boundary.
constexpr double kMarch = 1'709'251'200 + 10 * 86400.0;  // 11 March 2024
constexpr double kApril = 1'711'929'600 + 10 * 86400.0;
constexpr double kMay = 1'714'521'600 + 10 * 86400.0;
constexpr int64_t kMiB = 1'048'576;
// The tests expect a plan's overhead to be kMiB once plus kPerItem for each planned item, and zero
// when nothing is planned. Six items give 1,048,576 + 6 × 16,384 = 1,146,880 bytes. The figures
// are restated here, so a change to the overhead rule has to be made here as well.
constexpr int64_t kPerItem = 16'384;

/// An item as the library reports it: one resource per size (a size of 0 or
/// less: unknown), none copied yet.
AssetRecord item(const std::string& id, std::optional<double> taken, const std::vector<int64_t>& sizes) {
    // Path, digest and metadata stay unset, because the item stands for something not copied yet.
    // backUp fills them in on its own copies.
    AssetRecord r;
    r.id = id;
    r.kind = MediaKind::photo;
    if (taken) r.creationDate = Date(*taken);
    for (size_t i = 0; i < sizes.size(); ++i) {
        ResourceFile f;
        f.role = i == 0 ? ResourceRole::original : ResourceRole::alternate;
        f.originalFilename = id + "-" + std::to_string(i) + ".jpg";
        // Sizes of 0 and -1 both leave byteSize unset, which is how a test asks for a resource of
        // unknown size.
        if (sizes[i] > 0) f.byteSize = sizes[i];
        r.resources.push_back(f);
    }
    return r;
}

/// The photo library in memory, logging every query.
class MemorySource final : public NativeBackupSource {
public:
    std::vector<AssetRecord> items;
    // One log for the whole life of the source, never cleared between preflights, so counts taken
    // from it cover every call a test has made so far.
    std::vector<std::string> asked;
    std::function<void()> onQuery;

    UUID sourceLibraryID() const override { return test::libraryID; }
    // Logged like a query, so an empty log also proves that validation was not reached.
    void validate() override { asked.push_back("validate"); }
    std::vector<AssetRecord> scan(const std::set<std::string>&) override { return {}; }
    void download(const AssetRecord&, std::int64_t, const fs::path&, std::stop_token) override {}
    std::string displayName() const override { return "Memory"; }
    std::optional<ClosedDateRange> captureDateBounds() override {
        std::optional<ClosedDateRange> bounds;
        for (const AssetRecord& r : items) {
            if (!r.creationDate) continue;
            // The first dated item sets both ends, and later ones can only widen them. A library
            // that is empty or wholly undated returns no range at all.
            if (!bounds) bounds = ClosedDateRange{*r.creationDate, *r.creationDate};
            bounds->lowerBound = std::min(bounds->lowerBound, *r.creationDate);
            bounds->upperBound = std::max(bounds->upperBound, *r.creationDate);
        }
        return bounds;
    }
    // The range is half open: an item taken exactly at `from` is returned and one taken exactly at
    // `until` is not, so adjoining months never share an item.
    std::vector<AssetRecord> records(Date from, Date until) override {
        query("records");
        std::vector<AssetRecord> out;
        for (const AssetRecord& r : items)
            if (r.creationDate && !(*r.creationDate < from) && *r.creationDate < until) out.push_back(r);
        return out;
    }
    std::vector<AssetRecord> undatedRecords() override {
        query("undated");
        std::vector<AssetRecord> out;
        for (const AssetRecord& r : items)
            if (!r.creationDate) out.push_back(r);
        return out;
    }

private:
    // The entry is logged before the hook runs, and the hook runs before the items are gathered,
    // so a test can act in the middle of a query. The hook is checked first because calling an
    // empty std::function throws.
    void query(const char* what) {
        asked.push_back(what);
        if (onQuery) onQuery();
    }
};

// The fixture sets up one hub with three destinations: Drive, which is the one asked about,
// Neighbour on the same volume A, and Elsewhere on volume B. Members are initialised in the order
// they are declared, and folders, access and the paths are built from earlier ones, so that order
// must stay.
class BackupPreflightTest : public ::testing::Test {
protected:
    test::FakeVolumes volumes;
    FolderBookmarks folders = volumes.folders();
    ArchiveRoot::Access access{test::systemFiles(), test::systemIdentifiers(), folders};
    // Shared with the hub, so a test can change a volume's facts after SetUp and the next
    // preflight sees the change.
    std::shared_ptr<ScriptedVolumeInfo> facts = std::make_shared<ScriptedVolumeInfo>();
    fs::path drive = volumes.mountPoint("A") / "Drive";
    fs::path neighbour = volumes.mountPoint("A") / "Neighbour";
    fs::path elsewhere = volumes.mountPoint("B") / "Elsewhere";
    std::unique_ptr<StorageHub> hub;
    UUID driveID, neighbourID, elsewhereID;
    MemorySource library;
    Calendar utc = Calendar::gregorianUTC();
    ScriptedWallClock clock;

    // Volume facts and folders are in place before the hub is built and the destinations are
    // added. The 50,000,000 free bytes on A are the figure the capacity tests are worked out
    // against.
    void SetUp() override {
        setVolume("A", "UUID-A", 50'000'000);
        setVolume("B", "UUID-B", 900'000'000);
        for (const auto& folder : {drive, neighbour, elsewhere}) fs::create_directories(folder);
        hub = std::make_unique<StorageHub>(volumes.mountPoint("A") / "home" / "Library Hub", access, facts);
        driveID = hub->addDestination(drive, "Drive").root.identity.destinationID;
        neighbourID = hub->addDestination(neighbour, "Neighbour").root.identity.destinationID;
        elsewhereID = hub->addDestination(elsewhere, "Elsewhere").root.identity.destinationID;
    }

    // Passing no value for `uuid` or `available` stands for a volume that does not report that
    // fact. Calling this again for the same mount point changes what later preflights read.
    void setVolume(const std::string& at, std::optional<std::string> uuid, std::optional<int64_t> available) {
        VolumeFacts v;
        v.uuid = std::move(uuid);
        v.availableBytes = available;
        v.totalBytes = 1'000'000'000;
        v.isReadOnly = false;
        facts->set(volumes.mountPoint(at), v);
    }

    /// Backs `items` up onto `destination` in one complete chunk the hub imports.
    void backUp(const UUID& destination, const std::vector<AssetRecord>& items) {
        BackupChunk chunk(hub->sourceLibraryID(), destination, "Month", BackupSelection::all(), items, Date(1000),
                          test::identifiers);
        chunk.begin();
        // Taken by value, because the verified record gains fields that the caller's items must
        // not have.
        for (AssetRecord copy : items) {
            copy.photoKitMetadata = MetadataValue::object({});
            for (ResourceFile& f : copy.resources) {
                f.relativePath = "photos/" + f.originalFilename;
                // No file is written here, so the digest is just 64 hex characters, the length of
                // a SHA-256, and is the same for every resource.
                f.sha256 = std::string(64, 'a');
                f.embeddedMetadata = MetadataValue::string("embedded");
            }
            chunk.recordVerified(copy);
        }
        chunk.complete("metadata/snapshot.json", Date(2000));
        // Only after this import do the items count as stored on `destination`.
        hub->importIntoHub(chunk);
    }

    // Always asks about Drive, with a fixed calendar and locale so that slot ids and titles are
    // predictable. The default reserve of 0 leaves only data and overhead in the required space.
    BackupPreflight ask(const BackupSelection& selection = BackupSelection::all(), int64_t reserve = 0,
                        std::stop_token stop = {}) {
        return hub->preflight(driveID, selection, library, reserve, utc, "en_US", stop);
    }

    // Keeps the slots in their given order, so comparing the result checks the order as well as
    // the counts.
    static std::vector<std::pair<std::string, int64_t>> planned(const BackupPreflight& p) {
        std::vector<std::pair<std::string, int64_t>> out;
        for (const auto& slot : p.slots) out.emplace_back(slot.id, slot.plannedAssetCount);
        return out;
    }
};

// The eleven items split without overlap: six to copy (m1, m2, y1, u1 to u3), four already stored
// (April's three and u0) and one without resources (y0).
TEST_F(BackupPreflightTest, CountsEverythingThatIsCopiedOrLeftOut) {
    const std::vector<AssetRecord> april{item("a1", kApril, {1000}), item("a2", kApril + 60, {1000}),
                                         item("a3", kApril + 120, {1000})};
    const AssetRecord storedUndated = item("u0", std::nullopt, {1000});
    library.items = {item("m1", kMarch, {1'000'000, 2'000'000}), item("m2", kMarch + 60, {0}),
                     item("y0", kMay, {}), item("y1", kMay + 60, {500'000}), storedUndated,
                     item("u1", std::nullopt, {100'000}), item("u2", std::nullopt, {100'000}),
                     item("u3", std::nullopt, {100'000})};
    library.items.insert(library.items.end(), april.begin(), april.end());
    backUp(driveID, april);
    backUp(driveID, {storedUndated});

    const BackupPreflight p = ask(BackupSelection::all(), 1'000'000);
    EXPECT_EQ(p.destinationID, driveID);
    EXPECT_EQ(p.selection, BackupSelection::all());
    // April is stored whole and drops out; the undated slot comes last.
    using Planned = std::vector<std::pair<std::string, int64_t>>;
    EXPECT_EQ(planned(p), (Planned{{"2024-03", 2}, {"2024-05", 1}, {"undated", 3}}));
    EXPECT_EQ(p.slots[0].title, "March 2024");
    EXPECT_EQ(p.slots[2].title, "Undated");
    EXPECT_EQ(p.slots[2].selection, BackupSelection::all());
    // Counts every undated item selected, including u0, which is already stored. That is why it is
    // one more than the undated slot's three.
    EXPECT_EQ(p.undatedCount, 4);
    EXPECT_EQ(p.alreadyStoredCount, 4);
    EXPECT_EQ(p.skippedWithoutResources, 1);

    const BackupCapacity& c = p.capacity;
    EXPECT_EQ(c.assetCount(), 6);
    EXPECT_EQ(c.resourceCount(), 7);
    EXPECT_EQ(c.unknownResourceCount(), 1);
    // m1 gives 3,000,000, y1 500,000 and the three undated items 300,000. The resource of unknown
    // size in m2 adds nothing here and is counted separately.
    EXPECT_EQ(c.knownRemainingBytes(), 3'800'000);
    EXPECT_EQ(c.verifiedExistingBytes(), 0);
    EXPECT_EQ(c.overheadBytes(), kMiB + 6 * kPerItem);
    EXPECT_EQ(c.reserveBytes(), 1'000'000);
    EXPECT_EQ(c.freeBytes(), 50'000'000);
    EXPECT_EQ(c.minimumRequiredBytes(), 3'800'000 + kMiB + 6 * kPerItem + 1'000'000);
    EXPECT_EQ(p.estimatedUnknownBytes, 1000);  // one unknown size at the stored average
    EXPECT_EQ(p.sharesVolumeWith, std::vector<std::string>{"Neighbour"});

    // Undated items left out: never asked for, no slot, no count.
    const BackupPreflight dated = ask(BackupSelection::days(Date(kMarch), Date(kMay), utc, false));
    // y1 was taken 60 seconds after kMay and is still planned, because a selection of days runs to
    // the end of its last day.
    EXPECT_EQ(planned(dated), (Planned{{"2024-03", 2}, {"2024-05", 1}}));
    EXPECT_EQ(dated.undatedCount, 0);
    EXPECT_EQ(dated.alreadyStoredCount, 3);
    // The log spans both preflights, so the single entry is the first one's and the second added
    // none.
    EXPECT_EQ(std::count(library.asked.begin(), library.asked.end(), "undated"), 1);
}

TEST_F(BackupPreflightTest, AnEmptyOrFullyStoredLibraryLeavesNothingToCopy) {
    const std::vector<AssetRecord> items{item("m1", kMarch, {1000}), item("a1", kApril, {1000}),
                                         item("u1", std::nullopt, {1000})};
    struct Case {
        const char* what;
        std::vector<AssetRecord> library;
        bool storeAll;
        int64_t alreadyStored;
    };
    const Case cases[] = {
        {"empty library", {}, false, 0},
        {"everything stored already", items, true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        library.items = c.library;
        if (c.storeAll) backUp(driveID, c.library);
        const BackupPreflight p = ask(BackupSelection::all(), 2'000'000);
        EXPECT_TRUE(p.slots.empty());
        EXPECT_EQ(p.alreadyStoredCount, c.alreadyStored);
        EXPECT_EQ(p.capacity.assetCount(), 0);
        EXPECT_EQ(p.capacity.resourceCount(), 0);
        EXPECT_EQ(p.capacity.knownRemainingBytes(), 0);
        EXPECT_EQ(p.capacity.overheadBytes(), 0);
        // With nothing to copy even the fixed part of the overhead is dropped, leaving the reserve
        // alone.
        EXPECT_EQ(p.capacity.minimumRequiredBytes(), 2'000'000);
        // In the second case stored copies do give an average, but there is no resource of unknown
        // size to apply it to.
        EXPECT_FALSE(p.estimatedUnknownBytes);
        try {
            hub->createPlan(p, "Everything", true, BackupOrder::oldestFirst, true, clock);
            ADD_FAILURE() << "a plan without slots was created";
        } catch (const NativeStorageError& e) {
            EXPECT_EQ(e.code(), NativeStorageError::Code::nothingToBackUp);
        }
    }
    // A stored middle month drops out, and is still counted.
    library.items = {item("m9", kMarch, {1000}), item("a8", kApril, {1000}), item("a9", kApril + 1, {1000}),
                     item("y9", kMay, {1000})};
    // The ids are new because m1, a1 and u1 are still stored from the case above. These two are
    // all of April, so the whole month goes.
    backUp(driveID, {library.items[1], library.items[2]});
    const BackupPreflight middle = ask();
    EXPECT_EQ(middle.slots.size(), 2u);
    EXPECT_EQ(middle.alreadyStoredCount, 2);
    EXPECT_EQ(middle.capacity.assetCount(), 2);
}

TEST_F(BackupPreflightTest, ALibraryThatDoesNotFitWithItsReserveIsRefusedUnlessItSpansDrives) {
    library.items = {item("m1", kMarch, {20'000'000}), item("a1", kApril, {20'000'000})};
    // 40 MB and the overhead fit in 50 MB free; with 10 MB to keep free they don't.
    const BackupPreflight roomy = ask(BackupSelection::all(), 0);
    // 40,000,000 + 1,048,576 + 2 × 16,384 = 41,081,344 bytes, under the 50,000,000 free. The
    // larger reserve below raises this to 51,081,344, which is over.
    EXPECT_EQ(roomy.capacity.fit(), BackupCapacity::Fit::fitsKnownResources);
    EXPECT_NO_THROW(hub->createPlan(roomy, "Fits", false, BackupOrder::oldestFirst, false, clock));

    const BackupPreflight tight = ask(BackupSelection::all(), 10'000'000);
    EXPECT_EQ(tight.capacity.minimumRequiredBytes(), 40'000'000 + kMiB + 2 * kPerItem + 10'000'000);
    EXPECT_EQ(tight.capacity.fit(), BackupCapacity::Fit::insufficient);
    try {
        hub->createPlan(tight, "Too big", true, BackupOrder::oldestFirst, false, clock);
        ADD_FAILURE() << "created";
    } catch (const BackupPlanningError& e) {
        EXPECT_EQ(e.code(), BackupPlanningError::Code::insufficientSpace);
    }
    // The preflight just refused is accepted once the last flag before the clock is true. The plan
    // reports accepted uncertainty even though the earlier flag is false.
    EXPECT_TRUE(hub->createPlan(tight, "Two drives", false, BackupOrder::oldestFirst, true, clock)
                    .acceptedUncertainty);

    // A volume without a free-space figure is no error.
    setVolume("A", "UUID-A", std::nullopt);
    EXPECT_FALSE(ask().capacity.freeBytes());
}

TEST_F(BackupPreflightTest, DestinationsOnTheSameVolumeAreNamedOnlyWhenConnectedAndKnown) {
    library.items = {item("m1", kMarch, {1000})};
    EXPECT_EQ(ask().sharesVolumeWith, std::vector<std::string>{"Neighbour"});
    // Elsewhere moves onto the same volume UUID: both are named, by name.
    setVolume("B", "UUID-A", 1);
    // B keeps its own mount point, so the match is made on the volume UUID and not on the path.
    // Elsewhere was added last but is listed first.
    EXPECT_EQ(ask().sharesVolumeWith, (std::vector<std::string>{"Elsewhere", "Neighbour"}));
    fs::rename(neighbour, neighbour.string() + " unplugged");
    EXPECT_EQ(ask().sharesVolumeWith, std::vector<std::string>{"Elsewhere"});
    // Elsewhere is still connected, but without a UUID for Drive's own volume there is nothing to
    // match it against.
    setVolume("A", std::nullopt, 50'000'000);
    EXPECT_TRUE(ask().sharesVolumeWith.empty());
}

TEST_F(BackupPreflightTest, TheEstimateOfUnknownSizesUsesTheStoredAverage) {
    library.items = {item("m1", kMarch, {0, 0}), item("m2", kMarch + 1, {-1})};
    EXPECT_EQ(ask().capacity.unknownResourceCount(), 3);
    EXPECT_FALSE(ask().estimatedUnknownBytes);  // nothing stored anywhere yet
    // The copies are on Elsewhere and of items not in this library, so the average is taken across
    // destinations: (4,000,000 + 6,000,000) / 2 = 5,000,000, times three unknown resources.
    backUp(elsewhereID, {item("x1", kMay, {4'000'000}), item("x2", kMay, {6'000'000})});
    EXPECT_EQ(ask().estimatedUnknownBytes, 15'000'000);
}

TEST_F(BackupPreflightTest, RefusalsComeBeforeTheLibraryIsTouched) {
    library.items = {item("m1", kMarch, {1000})};
    try {
        hub->preflight(test::randomUUID(), BackupSelection::all(), library, 0, utc, "en_US", {});
        ADD_FAILURE() << "unknown destination accepted";
    } catch (const NativeStorageError& e) {
        EXPECT_EQ(e.code(), NativeStorageError::Code::unknownDestination);
    }
    fs::rename(drive, drive.string() + " unplugged");
    try {
        ask();
        ADD_FAILURE() << "disconnected destination accepted";
    } catch (const NativeStorageError& e) {
        // Compares the whole error and not just its code, so the destination's name is checked
        // too.
        EXPECT_EQ(e, NativeStorageError::destinationOffline("Drive"));
    }
    // Covers both refusals above, since they share one log.
    EXPECT_TRUE(library.asked.empty());
}

TEST_F(BackupPreflightTest, CancellingDuringTheSecondOfFiveSlotsEndsBeforeTheThird) {
    // Steps of 31 days from 11 March land on 11 April, 12 May, 12 June and 13 July, giving five
    // different months and so five slots.
    for (int month = 0; month < 5; ++month)
        library.items.push_back(item("i" + std::to_string(month), kMarch + month * 31 * 86400.0, {1000}));
    std::stop_source stop;
    int queries = 0;
    library.onQuery = [&] {
        // The stop is requested from inside the second query, which still returns its items. The
        // count staying at 2 shows that the stop is noticed before another slot is queried.
        if (++queries == 2) stop.request_stop();
    };
    EXPECT_THROW(ask(BackupSelection::all(), 0, stop.get_token()), CancellationError);
    EXPECT_EQ(queries, 2);

    // A negative reserve is refused by the evaluation.
    library.onQuery = nullptr;
    try {
        // This call gets a fresh, empty stop token, so the earlier stop request does not end it.
        ask(BackupSelection::all(), -1);
        ADD_FAILURE() << "negative reserve accepted";
    } catch (const BackupPlanningError& e) {
        EXPECT_EQ(e.code(), BackupPlanningError::Code::invalidBytes);
    }
}

} // namespace
} // namespace pelorin
