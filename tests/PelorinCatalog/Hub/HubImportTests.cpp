// What the hub learns from the drives: reconciling every connected
// destination, a destination's chunk list, the average stored size, the
// import written in batches, and drive catalogs that were tampered with,
// which are refused before anything in them can run.

#include "ArchiveTestSupport.h"
#include "ChunkTestSupport.h"
#include "FaultInjectingFileSystem.h"
#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCatalog/Archives/RefusedInputError.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Catalog/CatalogQueryError.h"
#include "PelorinCatalog/Hub/StorageHub.h"
#include "PelorinCore/Backup/BackupChunkError.h"
#include "PelorinCore/Backup/BackupSelection.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Foundation/Calendar.h"
#include "PelorinCore/Foundation/Error.h"
#include "Platform/Time/WallClock.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace pelorin {
namespace {

Date isoDate(const char* text) { return *Date::parseISO8601(text, false); }

/// `member` as a run records it once its copy is verified.
AssetRecord verifiedCopy(AssetRecord member) {
    member.photoKitMetadata = MetadataValue::object({});
    for (auto& f : member.resources) f.embeddedMetadata = MetadataValue::string("verified");
    return member;
}

/// The rows a statement counts in a catalog.
int64_t countIn(Catalog& catalog, const std::string& sql) {
    return catalog.db().read([&](SQLiteDatabase& db) {
        auto s = db.prepare(sql);
        s.step();
        return s.int64(0);
    });
}

class HubImportTest : public ::testing::Test {
protected:
    test::FakeVolumes volumes;
    FolderBookmarks folders = volumes.folders();
    test::FaultInjectingFileSystem files{test::systemFiles()};
    ArchiveRoot::Access access{files, test::systemIdentifiers(), folders};
    fs::path hubFolder = volumes.mountPoint("A") / "home" / "Library Hub";
    std::unique_ptr<StorageHub> hub = std::make_unique<StorageHub>(hubFolder, access);

    fs::path driveFolder(const std::string& name) { return volumes.mountPoint("A") / "Drives" / name; }

    StorageLocation addDrive(const std::string& name) {
        fs::create_directories(driveFolder(name));
        return hub->addDestination(driveFolder(name), name);
    }

    fs::path archivePath(const std::string& name) { return driveFolder(name) / StorageHub::archiveCatalogPath; }

    /// A chunk of this library on `destination` with members `ids`; complete
    /// when `complete`, else only planned.
    BackupChunk chunkOf(const UUID& destination, const std::vector<std::string>& ids, bool complete,
                        const std::string& name = "Month",
                        const BackupSelection& selection = BackupSelection::all(),
                        std::optional<uint64_t> scriptedID = std::nullopt) {
        std::vector<AssetRecord> members;
        const double taken = selection.start() ? selection.start()->secondsSince1970 + 3600 : 100;
        for (const auto& id : ids) members.push_back(test::makeAsset(id, taken));
        RandomIdentifierSource random;
        ScriptedIdentifierSource scripted(scriptedID.value_or(1));
        IdentifierSource& identifiers = scriptedID ? static_cast<IdentifierSource&>(scripted) : random;
        BackupChunk chunk(hub->sourceLibraryID(), destination, name, selection, members, Date(1000), identifiers);
        if (!complete) return chunk;
        chunk.begin();
        for (const auto& member : members) chunk.recordVerified(verifiedCopy(member));
        chunk.complete(MetadataSnapshotReceipt("metadata/snapshot.json", 10, std::string(64, 'b')), Date(2000));
        return chunk;
    }

    /// Writes `chunk` straight into the drive's own catalog, as a run would.
    void putOnDrive(const std::string& name, const BackupChunk& chunk) {
        Catalog(files, archivePath(name)).importChunk(chunk);
    }

    /// Runs `sql` on the drive's catalog file as an outside tool would.
    void tamper(const std::string& name, const std::string& sql) {
        SQLiteDatabase raw(archivePath(name), SQLiteDatabase::Options{.untrustedFile = false});
        raw.execute(sql);
    }
};

TEST_F(HubImportTest, ReconcilingImportsTheCompleteChunksOfConnectedDestinationsOnly) {
    const StorageLocation first = addDrive("First");
    const StorageLocation second = addDrive("Second");
    const StorageLocation gone = addDrive("Gone");
    const UUID firstID = first.root.identity.destinationID;
    const UUID secondID = second.root.identity.destinationID;
    const BackupChunk a = chunkOf(firstID, {"A1", "A2"}, true, "A");
    const BackupChunk b = chunkOf(firstID, {"B1"}, true, "B");
    const BackupChunk running = chunkOf(firstID, {"R1"}, false, "Running");
    const BackupChunk c = chunkOf(secondID, {"C1"}, true, "C");
    putOnDrive("First", a);
    putOnDrive("First", b);
    putOnDrive("First", running);
    putOnDrive("Second", c);
    putOnDrive("Gone", chunkOf(gone.root.identity.destinationID, {"G1"}, true, "G"));
    fs::rename(driveFolder("Gone"), driveFolder("Gone away"));

    EXPECT_EQ(hub->reconcileConnectedDestinations(), 3);
    EXPECT_EQ(hub->catalog().chunk(a.id()), a);
    EXPECT_EQ(hub->catalog().chunk(c.id()), c);
    EXPECT_FALSE(hub->catalog().chunk(running.id()));
    EXPECT_EQ(hub->catalog().count(), 4);  // A1, A2, B1, C1
    // Again: the chunks the hub already holds count again, nothing changes.
    EXPECT_EQ(hub->reconcileConnectedDestinations(), 3);
    EXPECT_EQ(hub->catalog().count(), 4);

    // A fresh hub on the same catalog knows nothing of a drive that is away.
    for (const char* name : {"First", "Second"}) fs::rename(driveFolder(name), driveFolder(std::string(name) + " away"));
    hub->forgetDestination(firstID);
    hub->forgetDestination(secondID);
    EXPECT_EQ(hub->reconcileConnectedDestinations(), 0);
    EXPECT_EQ(hub->catalog().count(), 0);
}

TEST_F(HubImportTest, AChunkImportedCompletelyIsNotWrittenAgainUntilItsDestinationIsForgotten) {
    const StorageLocation drive = addDrive("Drive");
    const UUID driveID = drive.root.identity.destinationID;
    putOnDrive("Drive", chunkOf(driveID, {"A1", "A2"}, true, "A"));
    ASSERT_EQ(hub->reconcileConnectedDestinations(), 1);

    // Any item write now fails the import: a launch that reconciles again
    // must get by without one, and still count the chunk.
    const auto refuseItemWrites = [&](bool on) {
        hub->catalog().db().write([&](SQLiteDatabase& db) {
            if (on) {
                db.execute("CREATE TEMP TRIGGER noInsert BEFORE INSERT ON asset BEGIN SELECT RAISE(ABORT, 'x'); END");
                db.execute("CREATE TEMP TRIGGER noUpdate BEFORE UPDATE ON asset BEGIN SELECT RAISE(ABORT, 'x'); END");
            } else {
                db.execute("DROP TRIGGER temp.noInsert");
                db.execute("DROP TRIGGER temp.noUpdate");
            }
        });
    };
    refuseItemWrites(true);
    EXPECT_EQ(hub->reconcileConnectedDestinations(), 1);
    refuseItemWrites(false);

    // Forgotten and registered again, its items come back despite the old mark.
    hub->forgetDestination(driveID);
    ASSERT_EQ(hub->catalog().count(), 0);
    EXPECT_EQ(hub->registerDestination(driveFolder("Drive"), "Drive", false).root.identity.destinationID, driveID);
    EXPECT_TRUE(hub->catalog().asset("A1") && hub->catalog().asset("A2"));
}

// A chunk the hub already holds is passed over only while the drive stores
// it byte for byte as the hub does: any change is compared, and refused.
TEST_F(HubImportTest, AHeldChunkWhoseManifestChangedOnTheDriveIsComparedAgain) {
    const StorageLocation drive = addDrive("Drive");
    const BackupChunk chunk = chunkOf(drive.root.identity.destinationID, {"A1"}, true, "Month");
    putOnDrive("Drive", chunk);
    ASSERT_EQ(hub->reconcileConnectedDestinations(), 1);
    ASSERT_EQ(hub->reconcileConnectedDestinations(), 1);

    tamper("Drive", "UPDATE backupChunk SET record=replace(record, '\"Month\"', '\"Mont_\"')");
    EXPECT_EQ(hub->reconcileConnectedDestinations(), 0);
    EXPECT_EQ(hub->catalog().chunk(chunk.id()), chunk);
    EXPECT_THROW(
        {
            const OpenedArchive opened = hub->openArchive(drive.root.identity.destinationID);
            hub->importCompletedChunks(*opened.catalog);
        },
        BackupChunkError);
}

TEST_F(HubImportTest, ADestinationWhoseImportFailsCountsNothingAndTheOthersGoOn) {
    const StorageLocation first = addDrive("First");
    const StorageLocation second = addDrive("Second");
    const UUID firstID = first.root.identity.destinationID;
    const BackupChunk kept = chunkOf(firstID, {"K1"}, true, "Kept");
    putOnDrive("First", kept);
    // The hub holds another record under the drive's chunk id: changedScope.
    const BackupChunk clash = chunkOf(firstID, {"X1"}, true, "Clash", BackupSelection::all(), 7);
    putOnDrive("First", clash);
    hub->catalog().importChunk(chunkOf(firstID, {"X1"}, true, "Altered", BackupSelection::all(), 7));
    putOnDrive("Second", chunkOf(second.root.identity.destinationID, {"S1"}, true, "S"));

    EXPECT_EQ(hub->reconcileConnectedDestinations(), 1);
    // What came before the failure in identifier order stays imported.
    const bool keptFirst = kept.id().uuidString() < clash.id().uuidString();
    EXPECT_EQ(hub->catalog().chunk(kept.id()).has_value(), keptFirst);
    EXPECT_TRUE(hub->catalog().asset("S1"));
}

TEST_F(HubImportTest, ATamperedDriveCatalogIsRefusedAndNothingInItRuns) {
    const StorageLocation other = addDrive("Other");
    struct Case {
        const char* label;
        std::function<std::string(const StorageLocation&)> sql;
        bool schemaError;  ///< else an identity mismatch
        bool catalogRefused = true;  ///< else only its chunks are
    };
    const auto identityJSON = [](const ArchiveIdentity& identity) {
        return JSONEncoder::pelorin().encode(identity);
    };
    const auto quoted = [](const std::string& text) {
        std::string out = "'";
        for (const char ch : text) out += ch == '\'' ? std::string("''") : std::string(1, ch);
        return out + "'";
    };
    const Case cases[] = {
        {"a trigger",
         [](const StorageLocation&) {
             return std::string("CREATE TRIGGER planted AFTER UPDATE ON storageLocation BEGIN "
                                "INSERT INTO meta(key,value) VALUES('ran','1'); DELETE FROM backupChunk; END;"
                                "CREATE TRIGGER planted2 AFTER INSERT ON storageLocation BEGIN "
                                "INSERT INTO meta(key,value) VALUES('ran','1'); DELETE FROM backupChunk; END");
         },
         true},
        {"a changed table",
         [](const StorageLocation&) { return std::string("ALTER TABLE backupChunk ADD COLUMN note TEXT"); }, true},
        {"an identity of another library",
         [&](const StorageLocation& location) {
             return "UPDATE archiveIdentity SET record=" +
                    quoted(identityJSON({test::randomUUID(), location.root.identity.destinationID}));
         },
         false},
        {"the identity of another destination",
         [&](const StorageLocation& location) {
             return "UPDATE archiveIdentity SET record=" +
                    quoted(identityJSON({location.root.identity.sourceLibraryID, other.root.identity.destinationID}));
         },
         false},
        {"a chunk claiming another destination",
         [&](const StorageLocation&) {
             const BackupChunk forged = chunkOf(other.root.identity.destinationID, {"F1"}, true, "Forged");
             return "INSERT INTO backupChunk(id,record) VALUES(" + quoted(forged.id().uuidString()) + "," +
                    quoted(JSONEncoder::pelorin().encode(forged)) + ")";
         },
         false, false},
        {"a chunk the hub holds from another destination, copied byte for byte",
         [&](const StorageLocation&) {
             const BackupChunk copied = chunkOf(other.root.identity.destinationID, {"O1"}, true, "Copied");
             hub->importIntoHub(copied);
             return "INSERT INTO backupChunk(id,record) VALUES(" + quoted(copied.id().uuidString()) + "," +
                    quoted(JSONEncoder::pelorin().encode(copied)) + ")";
         },
         false, false},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string name = "Drive " + std::to_string(round++);
        const StorageLocation location = addDrive(name);
        const UUID id = location.root.identity.destinationID;
        const BackupChunk chunk = chunkOf(id, {name + "-1"}, true, "Chunk");
        putOnDrive(name, chunk);
        tamper(name, c.sql(location));
        const auto driveRows = [&] {
            SQLiteDatabase raw(archivePath(name), SQLiteDatabase::Options{.untrustedFile = true});
            auto s = raw.prepare("SELECT (SELECT COUNT(*) FROM backupChunk), (SELECT COUNT(*) FROM meta WHERE key='ran')");
            s.step();
            return std::make_pair(s.int64(0), s.int64(1));
        };
        const auto before = driveRows();
        const int64_t hubChunks = countIn(hub->catalog(), "SELECT COUNT(*) FROM backupChunk");
        const int64_t hubReplicas = countIn(hub->catalog(), "SELECT COUNT(*) FROM resourceReplica");

        const auto refusal = [&](const std::function<void()>& call) -> std::string {
            try {
                call();
            } catch (const CatalogSchemaError&) {
                return "schema";
            } catch (const RefusedInputError& e) {
                // Opening the drive's catalog names the drive in its refusal.
                const std::string sentence = e.what();
                return sentence.find("“" + name + "”") != std::string::npos &&
                               sentence.find("does not recognise") != std::string::npos
                           ? "schema"
                           : "unexpected: " + sentence;
            } catch (const ArchiveIdentityError& e) {
                return e.kind() == ArchiveIdentityError::Kind::mismatch ? "mismatch" : "other identity error";
            } catch (const std::exception& e) {
                return std::string("unexpected: ") + e.what();
            }
            return "accepted";
        };
        const std::string expected = c.schemaError ? "schema" : "mismatch";
        EXPECT_EQ(refusal([&] {
                      const OpenedArchive opened = hub->openArchive(id);
                      hub->importCompletedChunks(*opened.catalog);
                  }),
                  expected);
        EXPECT_EQ(hub->reconcileConnectedDestinations(), 0);
        EXPECT_EQ(refusal([&] { hub->destinationChunks(id); }), expected);
        // Registering and renaming again write into the drive's catalog: they
        // must be refused before a single write.
        EXPECT_NE(refusal([&] { hub->addDestination(driveFolder(name), "Again"); }), "accepted");
        if (c.catalogRefused) {
            EXPECT_NE(refusal([&] { hub->renameDestination(id, "Renamed"); }), "accepted");
        }

        EXPECT_EQ(driveRows(), before);
        EXPECT_EQ(before.second, 0);
        EXPECT_EQ(countIn(hub->catalog(), "SELECT COUNT(*) FROM backupChunk"), hubChunks);
        EXPECT_EQ(countIn(hub->catalog(), "SELECT COUNT(*) FROM resourceReplica"), hubReplicas);
        EXPECT_FALSE(hub->catalog().chunk(chunk.id()));
        hub->forgetDestination(id);
    }
}

// A drive is outside input: the modification dates of its receipts count as
// no later than its chunk's completion and the clock's now, so a record
// dated far ahead cannot shadow the genuine backups that follow it.
TEST_F(HubImportTest, ADrivesDatesCountNoLaterThanItsCompletionAndNow) {
    ScriptedWallClock clock;
    hub->useClock(clock);
    const UUID destination = addDrive("Drive").root.identity.destinationID;
    const auto chunkWith = [&](const char* title, Date modified, Date completed) {
        AssetRecord member = test::makeAsset("P", 100);
        member.title = title;
        member.modificationDate = modified;
        RandomIdentifierSource identifiers;
        BackupChunk chunk(hub->sourceLibraryID(), destination, title, BackupSelection::all(), {member}, Date(1000),
                          identifiers);
        chunk.begin();
        chunk.recordVerified(verifiedCopy(member));
        chunk.complete(MetadataSnapshotReceipt("metadata/snapshot.json", 10, std::string(64, 'b')), completed);
        return chunk;
    };
    const Date start = Date::now(clock);
    const Date farAhead = isoDate("2100-01-01T00:00:00Z");

    hub->importIntoHub(chunkWith("Planted", farAhead, farAhead));
    EXPECT_EQ(hub->catalog().asset("P")->modificationDate, start);
    // The photo changes an hour later and is backed up the next day.
    clock.advance(std::chrono::hours(24));
    hub->importIntoHub(chunkWith("Genuine", start.adding(3600), Date::now(clock)));
    EXPECT_EQ(hub->catalog().asset("P")->title, "Genuine");
    EXPECT_EQ(hub->catalog().asset("P")->modificationDate, start.adding(3600));
    // A receipt dated after its own chunk's completion counts as completed then.
    hub->importIntoHub(chunkWith("Late receipt", start.adding(7 * 3600), start.adding(2 * 3600)));
    EXPECT_EQ(hub->catalog().asset("P")->title, "Late receipt");
    EXPECT_EQ(hub->catalog().asset("P")->modificationDate, start.adding(2 * 3600));
}

TEST_F(HubImportTest, ADestinationsChunksListDatedOnesByStartThenByName) {
    const StorageLocation drive = addDrive("Drive");
    const UUID id = drive.root.identity.destinationID;
    const auto month = [](const char* from, const char* through) {
        return BackupSelection::days(isoDate(from), isoDate(through), Calendar::gregorianUTC(), false);
    };
    const BackupSelection march = month("2024-03-01T00:00:00Z", "2024-03-31T00:00:00Z");
    const BackupSelection january = month("2024-01-01T00:00:00Z", "2024-01-31T00:00:00Z");
    struct Entry {
        std::string name;
        BackupSelection selection;
    };
    const std::vector<Entry> stored{
        {"March 2024", march},     {"undated b", BackupSelection::all()}, {"January 2024", january},
        {"Undated a", BackupSelection::all()}, {"January 2024 (2)", january}, {"January 2024 (1)", january},
    };
    for (const auto& e : stored) putOnDrive("Drive", chunkOf(id, {e.name + "-item"}, false, e.name, e.selection));

    std::vector<std::string> names;
    for (const BackupChunk& chunk : hub->destinationChunks(id)) names.push_back(chunk.name());
    // Names compare byte by byte: "U" before "u", "(1)" before "(2)".
    EXPECT_EQ(names, (std::vector<std::string>{"January 2024", "January 2024 (1)", "January 2024 (2)", "March 2024",
                                               "Undated a", "undated b"}));

    EXPECT_TRUE(hub->destinationChunks(addDrive("Empty").root.identity.destinationID).empty());
    fs::rename(driveFolder("Drive"), driveFolder("Away"));
    try {
        hub->destinationChunks(id);
        ADD_FAILURE() << "an offline destination listed its chunks";
    } catch (const NativeStorageError& e) {
        EXPECT_EQ(e, NativeStorageError::destinationOffline("Drive"));
    }
}

TEST_F(HubImportTest, TheAverageStoredSizeCountsEveryCopyOfThisLibrary) {
    EXPECT_EQ(hub->averageStoredResourceBytes(), std::nullopt);
    const StorageLocation first = addDrive("First");
    const StorageLocation second = addDrive("Second");

    std::vector<AssetRecord> members{test::makeAsset("S", 100), test::makeAsset("L", 100)};
    members[1].resources[0].byteSize = 2001;
    RandomIdentifierSource identifiers;
    const auto completedOn = [&](const UUID& destination) {
        BackupChunk c(hub->sourceLibraryID(), destination, "Month", BackupSelection::all(), members, Date(1000),
                      identifiers);
        c.begin();
        for (const auto& m : members) c.recordVerified(verifiedCopy(m));
        c.complete(MetadataSnapshotReceipt("metadata/snapshot.json", 10, std::string(64, 'b')), Date(2000));
        return c;
    };
    hub->importIntoHub(completedOn(first.root.identity.destinationID));
    EXPECT_EQ(hub->averageStoredResourceBytes(), 1500);  // (1000 + 2001) / 2, truncated

    // A second copy on another drive counts again; another library's rows never.
    members[0].resources[0].byteSize = 4000;
    members[1].resources[0].byteSize = 4000;
    hub->importIntoHub(completedOn(second.root.identity.destinationID));
    test::ChunkFixture foreign;
    hub->catalog().importChunk(foreign.completed(true));
    EXPECT_EQ(hub->averageStoredResourceBytes(), (1000 + 2001 + 4000 + 4000) / 4);
}

// A run hands the hub the manifest text its drive catalog encoded: the hub
// holds the chunk as it would after encoding it itself, marked as imported,
// and refuses what it refuses from any import.
TEST_F(HubImportTest, AChunkImportedWithItsEncodedManifestIsHeldAsAnyImport) {
    const StorageLocation drive = addDrive("Drive");
    const BackupChunk chunk = chunkOf(drive.root.identity.destinationID, {"A", "B"}, true);
    const std::string text = JSONEncoder::pelorin().encode(chunk);
    hub->importEncodedIntoHub(chunk, text);
    EXPECT_EQ(hub->catalog().chunk(chunk.id()), chunk);
    EXPECT_EQ(hub->catalog().count(), 2);
    EXPECT_TRUE(hub->catalog().holdsStoredChunk(chunk.id(), text,
                                                StorageHub::importedChunkKey + chunk.id().uuidString()));
    hub->importEncodedIntoHub(chunk, text);
    EXPECT_EQ(hub->catalog().count(), 2);

    const BackupChunk planned = chunkOf(drive.root.identity.destinationID, {"C"}, false);
    try {
        hub->importEncodedIntoHub(planned, JSONEncoder::pelorin().encode(planned));
        ADD_FAILURE() << "an unfinished chunk was imported";
    } catch (const BackupChunkError& e) {
        EXPECT_EQ(e.code(), BackupChunkError::Code::invalidManifest);
    }
    EXPECT_FALSE(hub->catalog().chunk(planned.id()));
}

TEST_F(HubImportTest, ImportWritesItemsInBatchesOf200AndARepeatCompletesAnInterruptedOne) {
    const StorageLocation drive = addDrive("Drive");
    std::vector<std::string> ids;
    for (int i = 0; i < 450; ++i) {
        char id[24]; // room for any int, so the compiler can prove no cut
        std::snprintf(id, sizeof id, "item-%03d", i);
        ids.push_back(id);
    }
    const BackupChunk chunk = chunkOf(drive.root.identity.destinationID, ids, true);
    // The 401st item in identifier order cannot be written: the third batch fails.
    hub->catalog().db().write([](SQLiteDatabase& db) {
        db.execute("CREATE TEMP TRIGGER refuseOne BEFORE INSERT ON asset WHEN NEW.id = 'item-400' "
                   "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    });
    EXPECT_THROW(hub->importIntoHub(chunk), SQLiteError);
    EXPECT_EQ(hub->catalog().chunk(chunk.id()), chunk);
    EXPECT_EQ(hub->catalog().count(), 400);
    EXPECT_FALSE(hub->catalog().asset("item-400"));

    hub->catalog().db().write([](SQLiteDatabase& db) { db.execute("DROP TRIGGER temp.refuseOne"); });
    hub->importIntoHub(chunk);
    EXPECT_EQ(hub->catalog().count(), 450);
}

TEST_F(HubImportTest, AStopEndsADrivesImportBetweenBatchesAndTheNextImportCompletesIt) {
    // A drive that already holds a large backup, plugged into this hub anew.
    const StorageLocation first = addDrive("Drive");
    const UUID driveID = first.root.identity.destinationID;
    std::vector<std::string> ids;
    for (int i = 0; i < 450; ++i) {
        char id[24]; // room for any int, so the compiler can prove no cut
        std::snprintf(id, sizeof id, "item-%03d", i);
        ids.push_back(id);
    }
    const BackupChunk chunk = chunkOf(driveID, ids, true);
    putOnDrive("Drive", chunk);
    hub->forgetDestination(driveID);
    ASSERT_EQ(hub->catalog().count(), 0);

    std::stop_source quit;
    quit.request_stop();
    // Registering: the folder is claimed, its items wait.
    EXPECT_THROW(hub->addDestination(driveFolder("Drive"), "Drive", quit.get_token()), CancellationError);
    ASSERT_EQ(hub->destinations().size(), 1u);
    EXPECT_LT(hub->catalog().count(), 450);
    EXPECT_FALSE(hub->catalog().meta(StorageHub::importedChunkKey + chunk.id().uuidString()));
    // Reconciling at a launch that is told to quit at once imports nothing more.
    EXPECT_EQ(hub->reconcileConnectedDestinations(quit.get_token()), 0);
    EXPECT_LT(hub->catalog().count(), 450);
    // The next launch completes it.
    EXPECT_EQ(hub->reconcileConnectedDestinations(), 1);
    EXPECT_EQ(hub->catalog().count(), 450);

    // A single chunk's import stopped midway leaves its mark unwritten, so
    // even the hub holding the chunk row imports the rest next time.
    hub->forgetDestination(driveID);
    hub->addDestination(driveFolder("Drive"), "Drive");
    hub->catalog().db().write([](SQLiteDatabase& db) { db.execute("DELETE FROM asset WHERE id >= 'item-200'"); });
    hub->catalog().db().write([&](SQLiteDatabase& db) {
        auto s = db.prepare("DELETE FROM meta WHERE key = ?");
        s.bind(1, StorageHub::importedChunkKey + chunk.id().uuidString());
        s.step();
    });
    EXPECT_THROW(hub->importIntoHub(chunk, quit.get_token()), CancellationError);
    EXPECT_EQ(hub->catalog().count(), 200);
    hub->importIntoHub(chunk, std::stop_token{});
    EXPECT_EQ(hub->catalog().count(), 450);
}

} // namespace
} // namespace pelorin
