/*
 * Checks how a Catalog hands out file paths for exports and keeps them in the exportPath table,
 * where a folded path key identifies the path and an owner key names the resource it belongs to.
 * Chunk exports get a slot folder built from chunk, member and resource numbers, and they are
 * granted only to a running chunk whose catalog matches the archive root. Folder copies share day
 * folders, so they settle name clashes with counters. In both schemes a repeated request returns
 * the stored path after checking it, and a refused request leaves the table as it was. Most tests
 * prove the last point by comparing snapshots taken before and after.
 */
#include "ArchiveTestSupport.h"
#include "ChunkTestSupport.h"
#include "PelorinCatalog/Catalog/CatalogQueryError.h"
#include "PelorinCatalog/Archives/StorageLocation.h"
#include "PelorinCore/Backup/BackupChunkError.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Layout/LibraryLayout.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace fs = std::filesystem;

namespace pelorin {
namespace {

using test::makeAsset;
using Paths = std::map<std::string, std::vector<std::string>>;
using Rows = std::vector<std::tuple<std::string, std::string, std::string>>;

// Sorted by key so that two snapshots can be compared directly. A row without an owner shows an
// empty string in the third place.
Rows exportPaths(Catalog& catalog) {
    return catalog.db().read([](SQLiteDatabase& db) {
        auto s = db.prepare("SELECT pathKey, path, COALESCE(ownerKey, '') FROM exportPath ORDER BY pathKey");
        Rows rows;
        while (s.step()) rows.emplace_back(s.text(0), s.text(1), s.text(2));
        return rows;
    });
}

// Passes only if the call throws Error with the given code. BackupChunkError exposes code() and
// the other error types used here kind(), so the accessor is picked at compile time. An exception
// of another type is not caught and fails the test by itself.
template <class Error, class Code>
void expectFailure(const std::function<void()>& call, Code code, const std::string& label = {}) {
    try {
        call();
        ADD_FAILURE() << "no error " << label;
    } catch (const Error& e) {
        if constexpr (std::is_same_v<Error, BackupChunkError>)
            EXPECT_EQ(e.code(), code) << label;
        else
            EXPECT_EQ(e.kind(), code) << label;
    }
}

// Binds all arguments as text, starting at 1 because SQLite numbers its parameters from there.
void execute(Catalog& catalog, const std::string& sql, const std::vector<std::string>& args) {
    catalog.db().write([&](SQLiteDatabase& db) {
        auto s = db.prepare(sql);
        int i = 1;
        for (const auto& a : args) s.bind(i++, a);
        s.run();
    });
}

/// Sets the machine's zone through TZ for the life of the object; items
/// without a zone take their day folder from it.
class HostZone {
public:
    // The old value is copied into a string before setenv runs, since the pointer from getenv may
    // no longer be valid afterwards.
    explicit HostZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) previous_ = old;
        ::setenv("TZ", zone, 1);
    }
    // A copy would restore the zone a second time, at the end of its own life, so copying is ruled
    // out.
    HostZone(const HostZone&) = delete;
    HostZone& operator=(const HostZone&) = delete;
    ~HostZone() { set(previous_); }
    // No value removes the variable altogether, which is not the same as setting it to an empty
    // string.
    void set(const std::optional<std::string>& zone) {
        if (zone) ::setenv("TZ", zone->c_str(), 1);
        else ::unsetenv("TZ");
    }

private:
    // Empty when TZ was not set at construction; the destructor then unsets it again.
    std::optional<std::string> previous_;
};

/// A destination folder registered on a fake volume, its archive catalog
/// bound to it with the location registered, and a running chunk.
class ChunkPathTest : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared: the folders come from the volumes,
    // the access object takes the folders, and the chunk comes from the fixture. Reordering them
    // would use an object before it exists.
    test::FakeVolumes volumes;
    FolderBookmarks folders = volumes.folders();
    ArchiveRoot::Access access{test::systemFiles(), test::systemIdentifiers(), folders};
    test::ChunkFixture f;
    fs::path folder = volumes.mountPoint("A") / "Backups";
    ArchiveRoot root;
    Catalog catalog;
    BackupChunk chunk = f.planned();

    // The folder must exist before it is registered, and the catalog is bound to the resulting
    // root. The chunk is saved as planned first and again after begin(), so the tests start with a
    // running chunk in the catalog.
    void SetUp() override {
        fs::create_directories(folder);
        root = ArchiveRoot::registerFolder(folder, ArchiveIdentity{f.source, f.destination}, access);
        bind(catalog, root);
        catalog.saveChunk(chunk);
        chunk.begin();
        catalog.saveChunk(chunk);
    }

    // Writes the two records a reservation compares with the root: the identity of the archive and
    // the location registered for its destination. Tests of a mismatch leave one out or alter it.
    static void bind(Catalog& c, const ArchiveRoot& r) {
        execute(c, "INSERT INTO archiveIdentity (id, record) VALUES (1, ?)", {JSONEncoder::pelorin().encode(r.identity)});
        execute(c, "INSERT INTO storageLocation (id, sourceID, record) VALUES (?, ?, ?)",
                {r.identity.destinationID.uuidString(), r.identity.sourceLibraryID.uuidString(),
                 JSONEncoder::pelorin().encode(StorageLocation{"Drive", r})});
    }

    /// The path the layout gives resource j of member i of `c`.
    static std::string expectedPath(const BackupChunk& c, size_t i, size_t j) {
        const AssetRecord& m = c.members()[i];
        // Numbers are positions, not IDs: the second resource of "A", the first member, lands
        // under "resources/<chunk id>/0/1/", followed by the ordinary library path.
        return "resources/" + c.id().uuidString() + "/" + std::to_string(i) + "/" + std::to_string(j) + "/" +
               LibraryLayout::relativePath(m.resources[j], m, {});
    }

    // Passes the fixture's own root, even when a test has changed the folder on disk, so the
    // stored root and the real folder can disagree.
    Paths reserve(const BackupChunk& c, std::stop_token stop = {}) {
        return catalog.reserveChunkExportPaths(c.id(), root, stop, access);
    }
};

TEST_F(ChunkPathTest, TheSameRequestGivesTheSamePathsForEver) {
    const Paths paths = reserve(chunk);
    const Paths expected{{"A", {expectedPath(chunk, 0, 0), expectedPath(chunk, 0, 1)}},
                         {"B", {expectedPath(chunk, 1, 0)}},
                         {"C", {expectedPath(chunk, 2, 0)}}};
    EXPECT_EQ(paths, expected);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(paths.at("A")[1].rfind("resources/" + chunk.id().uuidString() + "/0/1/Library/", 0), 0u);

    const Rows rows = exportPaths(catalog);
    // Two resources of "A" and one each of "B" and "C" make 4 rows.
    ASSERT_EQ(rows.size(), 4u);
    // The key is a JSON array of strings, with the resource index quoted as well. Stored rows are
    // found by this text, so a change of format would orphan earlier reservations.
    const std::string ownerA1 = "[\"chunk-v1\",\"" + f.source.uuidString() + "\",\"" + f.destination.uuidString() +
                                "\",\"" + chunk.id().uuidString() + "\",\"A\",\"1\"]";
    EXPECT_EQ(Catalog::chunkOwnerKey(f.source, f.destination, chunk.id(), "A", 1), ownerA1);
    EXPECT_NE(std::find(rows.begin(), rows.end(),
                        std::make_tuple(Catalog::pathKey(paths.at("A")[1]), paths.at("A")[1], ownerA1)),
              rows.end());

    // Again, later, one by one, and after the chunk moved on: nothing changes.
    EXPECT_EQ(reserve(chunk), paths);
    EXPECT_EQ(catalog.reserveChunkExportPath(chunk.id(), "A", 1, root, {}, access), paths.at("A")[1]);
    // Progress changes the saved chunk but not the owner keys, so the paths must stay the same.
    chunk.recordVerified(f.verified(1));
    catalog.saveChunk(chunk);
    EXPECT_EQ(reserve(chunk), paths);
    EXPECT_EQ(exportPaths(catalog), rows);
}

TEST_F(ChunkPathTest, ReservedPathsOutliveAChangeOfTheMachinesZone) {
    // The members carry no zone: their day folders follow the machine's, and
    // 19 hours between these two zones put every capture on another day.
    HostZone host("Pacific/Honolulu");  // UTC-10
    // Reserved while the machine is in the first zone; this fixes the day folders in the table.
    const Paths before = reserve(chunk);
    const Rows rows = exportPaths(catalog);
    host.set("Asia/Tokyo");  // UTC+9
    // Guards the test itself: if both zones gave the same path, the equalities below would hold
    // even without any stored rows.
    ASSERT_NE(expectedPath(chunk, 0, 0), before.at("A")[0]) << "the zones must give other day folders";

    EXPECT_EQ(reserve(chunk), before);
    EXPECT_EQ(catalog.reserveChunkExportPath(chunk.id(), "A", 1, root, {}, access), before.at("A")[1]);
    EXPECT_EQ(exportPaths(catalog), rows);
    // A member whose slot was never reserved gets the path computed now.
    auto other = test::ChunkFixture();
    // Sharing source and destination lets the second chunk pass the check against the same root;
    // its ID still gives it slots of its own.
    other.source = f.source;
    other.destination = f.destination;
    BackupChunk second = other.planned();
    catalog.saveChunk(second);
    second.begin();
    catalog.saveChunk(second);
    // Both sides are computed under the zone set last, so a new reservation follows the current
    // zone while the old ones stay fixed.
    EXPECT_EQ(catalog.reserveChunkExportPath(second.id(), "B", 0, root, {}, access), expectedPath(second, 1, 0));
}

TEST_F(ChunkPathTest, AStoredPathIsReusedOnlyInsideItsOwnSlot) {
    const BackupChunk planned = f.planned();
    // Both versions are kept because each case has a new catalog, which needs the planned chunk
    // saved before the running one.
    BackupChunk running = planned;
    running.begin();
    const std::string chunkText = running.id().uuidString();
    // Member 2 is "C" and resource 0 its only file, so a stored path must lie below this folder to
    // be accepted.
    const std::string slot = "resources/" + chunkText + "/2/0/";
    struct Case {
        const char* what;
        std::string stored;
        bool reused;
    };
    // Only the first row is a plain path inside the slot; its odd day is accepted because the day
    // may come from another zone. The parent step shows why a prefix test is not enough: it starts
    // with the slot yet leads into member 1. The NUL case passes its length, 14, since the text
    // would otherwise end at the NUL.
    const std::vector<Case> cases = {
        {"another day folder in the slot", slot + "Library/1999/1999-01-01/C.jpg", true},
        {"another member's slot", "resources/" + chunkText + "/1/0/Library/1999/1999-01-01/C.jpg", false},
        {"another resource's slot", "resources/" + chunkText + "/2/1/Library/C.jpg", false},
        {"another chunk", "resources/" + test::randomUUID().uuidString() + "/2/0/Library/C.jpg", false},
        {"the slot folder itself", "resources/" + chunkText + "/2/0", false},
        {"the slot with an empty name", slot, false},
        {"a parent step", slot + "../../1/0/Library/C.jpg", false},
        {"a current-folder step", slot + "./Library/C.jpg", false},
        {"an empty step", slot + "Library//C.jpg", false},
        {"absolute", "/" + slot + "Library/C.jpg", false},
        {"a backslash", slot + "Library\\C.jpg", false},
        {"a NUL", slot + std::string("Library/C\0.jpg", 14), false},
        {"lower-case chunk id", "resources/" + Catalog::pathKey(chunkText) + "/2/0/Library/C.jpg", false},
    };
    for (const auto& c : cases) {
        // A new catalog per case keeps an accepted reservation from affecting the next case.
        Catalog other;
        bind(other, root);
        other.saveChunk(planned);
        other.saveChunk(running);
        other.db().write([&](SQLiteDatabase& db) {
            auto s = db.prepare("INSERT INTO exportPath (pathKey, path, ownerKey) VALUES (?, ?, ?)");
            // The path is filed under the owner key of "C", resource 0, so the reservation finds
            // it as its own and has to judge it.
            s.bindAll(Catalog::pathKey(c.stored), c.stored, Catalog::chunkOwnerKey(f.source, f.destination, running.id(), "C", 0));
            s.run();
        });
        const Rows before = exportPaths(other);
        if (c.reused) {
            EXPECT_EQ(other.reserveChunkExportPaths(running.id(), root, {}, access).at("C"),
                      std::vector<std::string>{c.stored})
                << c.what;
            EXPECT_EQ(other.reserveChunkExportPath(running.id(), "C", 0, root, {}, access), c.stored) << c.what;
            // The planted row is kept and the three resources of "A" and "B" are added, which
            // makes 4.
            EXPECT_EQ(exportPaths(other).size(), 4u) << c.what;
        } else {
            // Refusal covers the entire chunk: "A" and "B" have no conflict, yet the snapshot
            // below shows that no rows were kept for them.
            expectFailure<BackupChunkError>([&] { other.reserveChunkExportPaths(running.id(), root, {}, access); },
                                            BackupChunkError::Code::invalidManifest, c.what);
            expectFailure<BackupChunkError>(
                [&] { other.reserveChunkExportPath(running.id(), "C", 0, root, {}, access); },
                BackupChunkError::Code::invalidManifest, c.what);
            EXPECT_EQ(exportPaths(other), before) << c.what;
        }
    }
}

TEST_F(ChunkPathTest, SingleResourceRequestsMustNameAMemberSlot) {
    EXPECT_EQ(catalog.reserveChunkExportPath(chunk.id(), "B", 0, root, {}, access), expectedPath(chunk, 1, 0));
    // A single request reserves only its own resource, not the rest of the chunk.
    EXPECT_EQ(exportPaths(catalog).size(), 1u);
    // "A" has resources 0 and 1, so 2 is the first index past the end. An unknown or empty asset
    // ID is refused in the same way.
    const std::pair<std::string, int64_t> refused[] = {{"A", 2}, {"A", -1}, {"Z", 0}, {"", 0}};
    for (const auto& [asset, index] : refused)
        expectFailure<BackupChunkError>(
            [&] { catalog.reserveChunkExportPath(chunk.id(), asset, index, root, {}, access); },
            BackupChunkError::Code::invalidManifest, asset + std::to_string(index));
    EXPECT_EQ(exportPaths(catalog).size(), 1u);
}

TEST_F(ChunkPathTest, AnOwnerHoldingAnotherPathFailsEverything) {
    // Plants a path outside any slot under the owner key of the last member, so that rows for "A"
    // and "B" would show up if the reservation were not all or nothing.
    execute(catalog, "INSERT INTO exportPath (pathKey, path, ownerKey) VALUES ('elsewhere', 'elsewhere', ?)",
            {Catalog::chunkOwnerKey(f.source, f.destination, chunk.id(), "C", 0)});
    const Rows before = exportPaths(catalog);
    expectFailure<BackupChunkError>([&] { reserve(chunk); }, BackupChunkError::Code::invalidManifest);
    EXPECT_EQ(exportPaths(catalog), before);
}

TEST_F(ChunkPathTest, ASecondChunkNeverTakesATakenPath) {
    const Paths first = reserve(chunk);
    auto other = test::ChunkFixture();
    other.source = f.source;
    other.destination = f.destination;
    BackupChunk second = other.planned();
    catalog.saveChunk(second);
    second.begin();
    catalog.saveChunk(second);

    // A path already stored for an item (no owner), differing only in case
    // and composition, blocks the second chunk's reservation as a whole.
    std::string stored = expectedPath(second, 2, 0);
    // The cast is required because toupper is undefined for negative values, which a plain char
    // may hold.
    for (auto& c : stored) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto holder = makeAsset("holder", 1);
    holder.resources[0].relativePath = stored;
    // Storing an item also enters its path in exportPath, without an owner. The snapshot is taken
    // after this, so it includes that row.
    catalog.upsert({holder});
    const Rows before = exportPaths(catalog);
    // The clash is found through the folded key: the stored path is in capitals and still counts
    // as the same file.
    EXPECT_THROW(reserve(second), SQLiteError);
    EXPECT_EQ(exportPaths(catalog), before);

    // Removes only the row that came from the item. Chunk reservations have owners and stay, so
    // the second attempt meets no obstacle but the first chunk's paths.
    execute(catalog, "DELETE FROM exportPath WHERE ownerKey IS NULL", {});
    const Paths paths = reserve(second);
    for (const auto& [id, list] : paths)
        for (const auto& p : list)
            for (const auto& [otherID, otherList] : first)
                EXPECT_EQ(std::find(otherList.begin(), otherList.end(), p), otherList.end()) << p;
    // Four rows for each of the two chunks; the first chunk's reservations were not replaced.
    EXPECT_EQ(exportPaths(catalog).size(), 8u);
}

TEST_F(ChunkPathTest, OnlyARunningChunkOfThisArchiveReserves) {
    auto planned = f.planned();
    catalog.saveChunk(planned);
    expectFailure<BackupChunkError>([&] { reserve(planned); }, BackupChunkError::Code::invalidManifest, "planned");
    // All members have to be recorded as verified before complete() is called, and the chunk is
    // saved after each step as in a real run.
    for (size_t i = 0; i < f.assets.size(); ++i) {
        chunk.recordVerified(f.verified(i));
        catalog.saveChunk(chunk);
    }
    chunk.complete("metadata/snapshot.json", Date(5000));
    catalog.saveChunk(chunk);
    expectFailure<BackupChunkError>([&] { reserve(chunk); }, BackupChunkError::Code::invalidManifest, "complete");
    // An unknown chunk ID is reported as an identity mismatch, not as an invalid manifest like a
    // chunk in the wrong state.
    expectFailure<ArchiveIdentityError>([&] { catalog.reserveChunkExportPaths(test::randomUUID(), root, {}, access); },
                                        ArchiveIdentityError::Kind::mismatch, "no chunk");
    EXPECT_TRUE(exportPaths(catalog).empty());
}

TEST_F(ChunkPathTest, TheCatalogMustBelongToTheRoot) {
    // Stores a proper running chunk in the given catalog, so the refusals below can only come from
    // the binding.
    auto running = [&](Catalog& c) {
        auto fresh = f.planned();
        c.saveChunk(fresh);
        fresh.begin();
        c.saveChunk(fresh);
        return fresh;
    };
    {
        Catalog unbound;  // no identity, no location
        const auto c = running(unbound);
        expectFailure<ArchiveIdentityError>([&] { unbound.reserveChunkExportPaths(c.id(), root, {}, access); },
                                            ArchiveIdentityError::Kind::mismatch, "unbound");
    }
    {
        Catalog unregistered;
        execute(unregistered, "INSERT INTO archiveIdentity (id, record) VALUES (1, ?)",
                {JSONEncoder::pelorin().encode(root.identity)});
        const auto c = running(unregistered);
        expectFailure<ArchiveIdentityError>([&] { unregistered.reserveChunkExportPaths(c.id(), root, {}, access); },
                                            ArchiveIdentityError::Kind::mismatch, "no location");
    }
    {
        Catalog otherFolder;
        ArchiveRoot registered = root;
        // The identity stays equal and only the recorded inode differs, which shows that matching
        // IDs alone are not enough.
        registered.inode += 1;
        bind(otherFolder, registered);
        const auto c = running(otherFolder);
        expectFailure<ArchiveIdentityError>([&] { otherFolder.reserveChunkExportPaths(c.id(), root, {}, access); },
                                            ArchiveIdentityError::Kind::mismatch, "location of another folder");
        EXPECT_TRUE(exportPaths(otherFolder).empty());
    }
}

TEST_F(ChunkPathTest, AMovedOrSwappedRootIsRefusedBeforeAnythingIsWritten) {
    const fs::path moved = volumes.mountPoint("A") / "Moved";
    // Read before any change, so that a replacement folder can carry exactly the same marker text.
    const std::string marker = test::readFile(folder / ArchiveRoot::markerName);
    const std::vector<std::pair<const char*, std::function<void()>>> changes{
        {"another inode",
         [&] {
             // The new folder has the same path and marker as the old one and differs only in
             // being another directory.
             fs::rename(folder, moved);
             fs::create_directory(folder);
             std::ofstream(folder / ArchiveRoot::markerName) << marker;
         }},
        {"a symbolic link in its place",
         [&] {
             fs::rename(folder, moved);
             // The link leads to the very folder that was registered, and it is still refused
             // because the root path itself must not be a link.
             fs::create_directory_symlink(moved, folder);
         }},
        {"another file system", [&] {
             volumes.unmount("A");
             volumes.mount("B", "A");
         }},
    };
    // Each change is undone before the next one, since all of them start from the registered
    // folder in its place.
    for (const auto& [label, change] : changes) {
        change();
        expectFailure<ArchiveIdentityError>([&] { reserve(chunk); }, ArchiveIdentityError::Kind::rootChanged, label);
        EXPECT_TRUE(exportPaths(catalog).empty()) << label;
        // Put the real folder back.
        volumes.mount("A", "A");
        if (fs::exists(moved)) {
            // Clears whatever took the folder's place. If that is a symbolic link, remove_all
            // deletes the link and not the folder it points to, so the real one can be moved back.
            fs::remove_all(folder);
            fs::rename(moved, folder);
        }
    }
    // Renaming keeps the inode, so the restored folder is accepted again. This also shows that the
    // refusals came from the changes; 3 is the number of members.
    EXPECT_EQ(reserve(chunk).size(), 3u);
}

TEST_F(ChunkPathTest, CancellationWritesNothing) {
    std::stop_source stop;
    // Requested before the call, so the result does not depend on timing.
    stop.request_stop();
    EXPECT_THROW(reserve(chunk, stop.get_token()), CancellationError);
    EXPECT_TRUE(exportPaths(catalog).empty());
}

// ---- folder-copy reservations ----------------------------------------------

AssetRecord exportedItem(const std::string& id, std::optional<double> seconds, const std::string& file) {
    auto a = makeAsset(id, seconds);
    // Fixes the day folder whatever the machine's zone: 1700000000 is 22:13:20 on 2023-11-14 in
    // UTC, but already the 15th in Tokyo.
    a.timeZoneIdentifier = "UTC";
    a.resources[0].originalFilename = file;
    // The item must come without a stored path, so that the path under test is chosen by the
    // reservation.
    a.resources[0].relativePath.reset();
    // Appears as the last element of the owner key.
    a.resources[0].photoKitResourceType = 1;
    return a;
}

// Returns the number to be tried next for a base path, or -1 if there is no counter for it. The
// base is folded first, so its case does not matter.
int64_t nextSuffix(Catalog& catalog, const std::string& base) {
    return catalog.db().read([&](SQLiteDatabase& db) {
        auto s = db.prepare("SELECT nextSuffix FROM exportPathNext WHERE baseKey=?");
        s.bind(1, Catalog::pathKey(base));
        return s.step() ? s.int64(0) : int64_t{-1};
    });
}

TEST(LegacyExportPaths, CollisionsGetCountersThatNeverGoBack) {
    Catalog catalog;
    const LibraryLayout layout("/copy");
    const std::string day = "Library/2023/2023-11-14/";
    EXPECT_EQ(catalog.reserveLegacyExportPath(exportedItem("a", 1700000000, "IMG_1.JPG"), 0, layout), day + "IMG_1.JPG");
    // "img_1.jpg" and "IMG_1.JPG" fold to the same key and count as one file. The counter goes
    // before the extension, and the requested spelling is kept.
    EXPECT_EQ(catalog.reserveLegacyExportPath(exportedItem("b", 1700000000, "img_1.jpg"), 0, layout), day + "img_1_1.jpg");
    // Asked again: the same path, and the counter does not move.
    EXPECT_EQ(catalog.reserveLegacyExportPath(exportedItem("b", 1700000000, "img_1.jpg"), 0, layout), day + "img_1_1.jpg");
    // Number 1 was given to "b", so 2 comes next. The repeated request found its stored row and
    // used up no number.
    EXPECT_EQ(nextSuffix(catalog, day + "img_1.jpg"), 2);

    // Numbers taken by items' stored paths are skipped.
    auto holder = makeAsset("holder", 1);
    // Occupies number 2, the one the counter would offer next, through an item and not through a
    // reservation; "c" must therefore get 3.
    holder.resources[0].relativePath = day + "IMG_1_2.jpg";
    catalog.upsert({holder});
    EXPECT_EQ(catalog.reserveLegacyExportPath(exportedItem("c", 1700000000, "IMG_1.jpg"), 0, layout), day + "IMG_1_3.jpg");

    // Without an extension the counter comes last, without a dot.
    EXPECT_EQ(catalog.reserveLegacyExportPath(exportedItem("d", 1700000000, "README"), 0, layout), day + "README");
    EXPECT_EQ(catalog.reserveLegacyExportPath(exportedItem("e", 1700000000, "readme"), 0, layout), day + "readme_1");
}

TEST(LegacyExportPaths, AStoredPathIsTakenForOtherOwners) {
    Catalog catalog;
    const LibraryLayout layout("/copy");
    auto stored = exportedItem("s", 1700000000, "P.jpg");
    stored.resources[0].relativePath = "Library/2023/2023-11-14/P.jpg";
    // Storing the item enters its path without an owner, so a request by another item has to step
    // aside to "P_1.jpg".
    catalog.upsert({stored});
    EXPECT_EQ(catalog.reserveLegacyExportPath(exportedItem("t", 1700000000, "P.jpg"), 0, layout), "Library/2023/2023-11-14/P_1.jpg");
}

TEST(LegacyExportPaths, PrimariesOfTwoItemsNeverShareASidecarStem) {
    Catalog catalog;
    const LibraryLayout layout("/copy");
    const std::string day = "Library/2023/2023-11-14/";
    // A HEIC and a MOV of two items with one stem: their sidecars would
    // both be "IMG_7.json".
    EXPECT_EQ(catalog.reserveLegacyExportPath(exportedItem("still", 1700000000, "IMG_7.HEIC"), 0, layout),
              day + "IMG_7.HEIC");
    // The full names differ in their extension, so only the shared stem forces the counter here.
    EXPECT_EQ(catalog.reserveLegacyExportPath(exportedItem("movie", 1700000000, "img_7.mov"), 0, layout),
              day + "img_7_1.mov");

    // One item's own files share their stem freely (a live photo's pair).
    auto live = exportedItem("live", 1700000000, "IMG_8.HEIC");
    ResourceFile pair = live.resources[0];
    // With this role the second resource belongs to the same live photo, so it may keep the stem
    // "IMG_8" next to the still.
    pair.role = ResourceRole::pairedVideo;
    pair.originalFilename = "IMG_8.MOV";
    live.resources.push_back(pair);
    EXPECT_EQ(catalog.reserveLegacyExportPath(live, 0, layout), day + "IMG_8.HEIC");
    EXPECT_EQ(catalog.reserveLegacyExportPath(live, 1, layout), day + "IMG_8.MOV");

    // A file that is not its item's primary writes no sidecar, so the rule
    // does not apply to it; another item's primary then steps aside.
    EXPECT_EQ(catalog.reserveLegacyExportPath(exportedItem("other", 1700000000, "IMG_8.jpg"), 0, layout),
              day + "IMG_8_1.jpg");

    // Reservations made before keep their paths.
    EXPECT_EQ(catalog.reserveLegacyExportPath(exportedItem("movie", 1700000000, "img_7.mov"), 0, layout),
              day + "img_7_1.mov");
}

TEST(LegacyExportPaths, OwnerKeysNameOneVersionOfOneResource) {
    Catalog catalog;
    const LibraryLayout layout("/copy");
    auto undated = exportedItem("u", std::nullopt, "U.mov");
    undated.resources[0].role = ResourceRole::pairedVideo;
    undated.resources[0].photoKitResourceType.reset();
    // The elements are item ID, creation time, resource index, file name, role and resource type.
    // An absent date becomes a fixed word and an absent type an empty string, so the array keeps
    // its six places.
    EXPECT_EQ(Catalog::legacyOwnerKey(undated, 0),
              "[\"u\",\"undated-version\",\"0\",\"U.mov\",\"" + std::string(rawValue(ResourceRole::pairedVideo)) +
                  "\",\"\"]");
    // Whole seconds are written with ".0" and fractions are kept, as the next check shows. Another
    // spelling of the same time would be another owner.
    EXPECT_EQ(Catalog::legacyOwnerKey(exportedItem("d", 1700000000, "D.jpg"), 0),
              "[\"d\",\"1700000000.0\",\"0\",\"D.jpg\",\"original\",\"1\"]");
    EXPECT_EQ(Catalog::legacyOwnerKey(exportedItem("d", 1700000000.25, "D.jpg"), 0),
              "[\"d\",\"1700000000.25\",\"0\",\"D.jpg\",\"original\",\"1\"]");

    const std::string before = catalog.reserveLegacyExportPath(undated, 0, layout);
    EXPECT_EQ(before.rfind("Library/Undated/", 0), 0u);
    auto dated = undated;
    // Gaining a date changes the owner key, so the item counts as a new version and gets a path of
    // its own instead of the undated one.
    dated.creationDate = Date(1700000000);
    const std::string after = catalog.reserveLegacyExportPath(dated, 0, layout);
    EXPECT_NE(after, before);
    EXPECT_EQ(catalog.reserveLegacyExportPath(undated, 0, layout), before);  // the old path stays reserved
}

TEST(LegacyExportPaths, AStoredPathIsCheckedBeforeItIsHandedOutAgain) {
    const LibraryLayout layout("/copy");
    const auto a = exportedItem("a", 1700000000, "A.jpg");
    struct Case {
        const char* what;
        std::string stored;
        bool reused;
    };
    // A path is reused only if it lies below "Library" and has no step that could lead elsewhere
    // or be read in two ways. The day is not compared with the item's date, so the first row
    // passes although the item belongs to the 14th.
    const std::vector<Case> cases = {
        {"another day folder", "Library/2023/2023-11-15/A.jpg", true},
        {"a parent step", "Library/../../outside/A.jpg", false},
        {"a current-folder step", "Library/./A.jpg", false},
        {"an empty step", "Library//A.jpg", false},
        {"absolute", "/Library/2023/2023-11-14/A.jpg", false},
        {"a backslash", "Library\\..\\A.jpg", false},
        {"a NUL", std::string("Library/A\0.jpg", 14), false},
        {"empty", "", false},
        {"outside the library folder", ".pelorin/catalog.sqlite", false},
        {"the library folder itself", "Library", false},
    };
    for (const auto& c : cases) {
        Catalog catalog;
        catalog.db().write([&](SQLiteDatabase& db) {
            auto s = db.prepare("INSERT INTO exportPath (pathKey, path, ownerKey) VALUES (?, ?, ?)");
            // Filed under the item's own key, so the request finds this row and does not simply
            // choose a new path.
            s.bindAll(Catalog::pathKey(c.stored), c.stored, Catalog::legacyOwnerKey(a, 0));
            s.run();
        });
        const Rows before = exportPaths(catalog);
        if (c.reused) {
            EXPECT_EQ(catalog.reserveLegacyExportPath(a, 0, layout), c.stored) << c.what;
        } else {
            // An unusable stored path is an error; the request must neither replace it nor fall
            // back to another name.
            expectFailure<CatalogQueryError>([&] { catalog.reserveLegacyExportPath(a, 0, layout); },
                                             CatalogQueryError::Kind::invalidQuery, c.what);
        }
        EXPECT_EQ(exportPaths(catalog), before) << c.what;
    }
}

TEST(LegacyExportPaths, InvalidRequestsWriteNothing) {
    Catalog catalog;
    const LibraryLayout layout("/copy");
    // The item has one resource, so index 1 is the first past the end.
    const auto a = exportedItem("a", 1, "A.jpg");
    expectFailure<CatalogQueryError>([&] { catalog.reserveLegacyExportPath(a, 1, layout); },
                                     CatalogQueryError::Kind::invalidQuery, "index past the end");
    expectFailure<CatalogQueryError>([&] { catalog.reserveLegacyExportPath(a, -1, layout); },
                                     CatalogQueryError::Kind::invalidQuery, "negative index");
    expectFailure<CatalogQueryError>([&] { catalog.reserveLegacyExportPath(exportedItem("", 1, "A.jpg"), 0, layout); },
                                     CatalogQueryError::Kind::invalidQuery, "empty id");
    std::stop_source stop;
    stop.request_stop();
    // The same request would be valid without the stop, so the exception can only come from the
    // cancellation.
    EXPECT_THROW(catalog.reserveLegacyExportPath(a, 0, layout, stop.get_token()), CancellationError);
    EXPECT_TRUE(exportPaths(catalog).empty());
    // A name that would be a parent step is never used as one.
    const std::string dots = catalog.reserveLegacyExportPath(exportedItem("b", 1, ".."), 0, layout);
    // Checks ".." as a step in the middle here and as the last step below; between them the two
    // cover each place where it could climb out of the folder.
    EXPECT_EQ(dots.find("/../"), std::string::npos);
    EXPECT_NE(dots.substr(dots.size() - 3), "/..");
}

} // namespace
} // namespace pelorin
