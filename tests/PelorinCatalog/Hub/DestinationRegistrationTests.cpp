// Registering, renaming and forgetting destinations: the marker, the drive's
// own catalog and the hub agree after every step; refusals write nothing; a
// registration killed anywhere is completed by the next one.

#include "ArchiveTestSupport.h"
#include "ChildProcessSupport.h"
#include "ChunkTestSupport.h"
#include "FaultInjectingFileSystem.h"
#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCatalog/Archives/RefusedInputError.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Hub/StorageHub.h"
#include "PelorinCore/Backup/BackupChunkError.h"
#include "PelorinCore/Foundation/SQLiteDatabase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sched.h>
#include <set>
#include <sys/mount.h>

namespace fs = std::filesystem;

namespace pelorin {
namespace {

using StorageCode = NativeStorageError::Code;

/// The BackupChunkError code `call` throws, or nothing.
std::optional<BackupChunkError::Code> importError(const std::function<void()>& call) {
    // Just BackupChunkError is turned into a value. An exception of another type leaves the helper
    // and fails the test by itself, and a call that returns normally gives nothing, which equals
    // no code the tests expect.
    try {
        call();
    } catch (const BackupChunkError& e) {
        return e.code();
    }
    return std::nullopt;
}

/// Every entry beneath `folder` with its bytes (folders as "/").
std::map<std::string, std::string> snapshotOf(const fs::path& folder) {
    std::map<std::string, std::string> out;
    // recursive_directory_iterator would throw on a missing path or on a plain file, and the
    // refusal cases pass both, so each gets its own answer first: an empty map for the missing
    // path, and one entry under an empty name holding the file's bytes.
    if (!fs::exists(folder)) return out;
    if (!fs::is_directory(folder)) return {{"", test::readFile(folder)}};
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // Names are relative to the folder, and subfolders get an entry too, so a new empty
        // subfolder makes two snapshots differ just as a changed byte does.
        const std::string name = fs::relative(entry.path(), folder).string();
        out[name] = entry.is_directory() ? std::string("/") : test::readFile(entry.path());
    }
    return out;
}

// Puts the hub, the home folder around it and the drive on one fake volume, with file calls going
// through a layer that can refuse or count them. Members are initialised in the order they are
// declared and later ones are built from earlier ones: folders needs volumes, access needs files
// and folders, and the paths need the mount point. Reordering them would hand unconstructed
// objects to the initialisers.
class DestinationRegistrationTest : public ::testing::Test {
protected:
    test::FakeVolumes volumes;
    FolderBookmarks folders = volumes.folders();
    test::FaultInjectingFileSystem files{test::systemFiles()};
    ArchiveRoot::Access access{files, test::systemIdentifiers(), folders};
    fs::path home = volumes.mountPoint("A") / "home";
    fs::path hubFolder = home / "Pelorin Photos" / "Library Hub";
    fs::path drive = volumes.mountPoint("A") / "Drive" / "Photos";

    // Each call opens the same hub folder anew, so a hub opened later sees what an earlier one
    // stored rather than what it held in memory.
    StorageHub openHub() { return StorageHub(hubFolder, access); }

    /// The marker, the drive's catalog and the hub all describe `location`.
    void expectInStep(StorageHub& hub, const fs::path& folder, const StorageLocation& location) {
        // The location under test supplies the expected identity, and each of the three places is
        // then read separately. The drive's catalog is opened straight from its file, without
        // going through the hub, so a value that exists only in the hub's memory cannot pass.
        const ArchiveIdentity identity = location.root.identity;
        EXPECT_EQ(ArchiveRoot::readMarker(folder, files), identity);
        Catalog archive(files, folder / StorageHub::archiveCatalogPath);
        EXPECT_EQ(archive.archiveIdentity(), identity);
        // Comparing with a list of exactly one entry also catches a leftover row, such as one kept
        // under the old name after a rename.
        EXPECT_EQ(archive.storageLocations(identity.sourceLibraryID), std::vector<StorageLocation>{location});
        EXPECT_EQ(hub.location(identity.destinationID), location);
    }

    /// A complete chunk of `destination` on the drive with the fixture's three
    /// items, in the drive's own catalog.
    BackupChunk putChunkOnDrive(StorageHub& hub, const fs::path& folder, const UUID& destination) {
        // Source and destination are set before the chunk is completed, so the finished chunk
        // carries this hub's library and this drive's identity. A chunk with another library's
        // source is refused by importIntoHub.
        test::ChunkFixture f;
        f.source = hub.sourceLibraryID();
        f.destination = destination;
        const BackupChunk chunk = f.completed(true);
        // The chunk goes into the drive's catalog alone. The hub's catalog does not hold it until
        // the folder is registered again, which is what the forget and register-again steps rely
        // on.
        Catalog(files, folder / StorageHub::archiveCatalogPath).importChunk(chunk);
        return chunk;
    }
};

TEST_F(DestinationRegistrationTest, RegisterRenameForgetAndRegisterAgainKeepDriveAndHubInStep) {
    fs::create_directories(drive);
    StorageHub hub = openHub();

    const StorageLocation added = hub.addDestination(drive, "  Photo Drive \n");
    EXPECT_EQ(added.name, "Photo Drive");
    EXPECT_EQ(added.root.identity.sourceLibraryID, hub.sourceLibraryID());
    expectInStep(hub, drive, added);
    const UUID id = added.root.identity.destinationID;

    // The path ends in "/./", another spelling of the same folder. The marker already there keeps
    // the destination's identity, so this replaces the name and adds no second destination.
    const StorageLocation again = hub.addDestination(drive / "." / "", "Second name");
    EXPECT_EQ(again.root.identity.destinationID, id);
    expectInStep(hub, drive, again);
    EXPECT_EQ(hub.destinations().size(), 1u);

    hub.renameDestination(id, "  Renamed ");
    const StorageLocation renamed{"Renamed", again.root};
    expectInStep(hub, drive, renamed);

    const BackupChunk chunk = putChunkOnDrive(hub, drive, id);
    // Taken after the chunk is stored, so the comparison after forgetting covers the marker and
    // the bytes of the catalog files with the chunk in them.
    const auto before = snapshotOf(drive);
    EXPECT_EQ(hub.forgetDestination(id), 0);  // the hub never imported the chunk
    EXPECT_TRUE(hub.destinations().empty());
    EXPECT_EQ(snapshotOf(drive), before);  // the folder is never touched

    // Registering again finds the marker, keeps the old identity and brings the drive's chunk into
    // the hub. The hub then holds the chunk's three items, so the next forget returns 3 and leaves
    // the count at 0.
    const StorageLocation back = hub.addDestination(drive, "Back");
    EXPECT_EQ(back.root.identity.destinationID, id);
    expectInStep(hub, drive, back);
    EXPECT_EQ(hub.catalog().chunk(chunk.id()), chunk);
    EXPECT_EQ(hub.catalog().count(), 3);
    EXPECT_EQ(hub.forgetDestination(id), 3);
    EXPECT_EQ(hub.catalog().count(), 0);
    EXPECT_FALSE(hub.catalog().chunk(chunk.id()));
}

TEST_F(DestinationRegistrationTest, AFolderNamedInAnOlderEncodingIsAddedUnderItsReadableName) {
    // A folder a Windows or older Linux system named in Latin-1: "été" as the
    // bytes E9 74 E9, which are not UTF-8, offered under its own name.
    const fs::path latin1 = volumes.mountPoint("A") / "Drive" / "Photos \xE9t\xE9";
    fs::create_directories(latin1);
    StorageHub hub = openHub();
    // Only the shown name is converted: each E9 byte becomes the character U+00E9. The folder is
    // still reached through its original bytes, which is why the check below uses the unconverted
    // path.
    const StorageLocation added = hub.addDestination(latin1, latin1.filename().string());
    EXPECT_EQ(added.name, "Photos \u00E9t\u00E9");
    expectInStep(hub, latin1, added);

    // A name that mixes UTF-8 with such bytes keeps its UTF-8 as it is.
    const UUID id = added.root.identity.destinationID;
    // The first accented letter is already valid UTF-8 and the last two are single E9 bytes.
    // Reading the whole name as Latin-1 would turn the valid letter into two wrong characters, so
    // the conversion has to work on the invalid bytes alone.
    hub.renameDestination(id, "Caf\u00E9 \xE9t\xE9");
    expectInStep(hub, latin1, StorageLocation{"Caf\u00E9 \u00E9t\u00E9", added.root});

    // The next launch reads the same folder and name.
    StorageHub reopened = openHub();
    EXPECT_EQ(reopened.openArchive(id).location.name, "Caf\u00E9 \u00E9t\u00E9");
}

TEST_F(DestinationRegistrationTest, RenamingAndForgettingNeedARegisteredConnectedDestination) {
    fs::create_directories(drive);
    StorageHub hub = openHub();
    const StorageLocation added = hub.addDestination(drive, "Photo Drive");
    const UUID id = added.root.identity.destinationID;
    // Gives the sentence a user would read. A call that is wrongly accepted gives "no error", so
    // the failed comparison shows that plainly.
    const auto sentenceOf = [](const std::function<void()>& call) -> std::string {
        try {
            call();
        } catch (const std::exception& e) {
            return NativeStorageError::describe(e);
        }
        return "no error";
    };
    EXPECT_EQ(sentenceOf([&] { hub.renameDestination(id, " \t"); }), "Give the destination a name.");
    EXPECT_EQ(sentenceOf([&] { hub.renameDestination(test::randomUUID(), "X"); }),
              "That backup destination is no longer registered.");
    EXPECT_EQ(sentenceOf([&] { hub.forgetDestination(test::randomUUID()); }),
              "That backup destination is no longer registered.");
    // Moving the folder away leaves nothing at the registered path, as an unplugged drive would.
    // The sentence must carry the registered name, "Photo Drive", and not the requested "New".
    fs::rename(drive, volumes.mountPoint("A") / "Elsewhere");
    EXPECT_EQ(sentenceOf([&] { hub.renameDestination(id, "New"); }),
              "\u201CPhoto Drive\u201D is not connected. Reconnect the drive or share, then try again.");
    // The refused rename must leave the hub's own record as it was, because a hub that took the
    // new name alone would disagree with the drive's catalog.
    EXPECT_EQ(hub.location(id), added);
}

TEST_F(DestinationRegistrationTest, RefusalsNameTheirReasonAndWriteNothing) {
    fs::create_directories(drive);
    const fs::path outside = volumes.mountPoint("A") / "Other";
    // Carries the registered location out of the block, so that the first hub is closed before the
    // cases open their own.
    std::optional<StorageLocation> photoDrive;
    {
        StorageHub hub = openHub();
        photoDrive = hub.addDestination(drive, "Photo Drive");
    }
    fs::create_directories(drive / "2024");
    fs::create_directories(hubFolder / "staging" / "inside");
    std::ofstream(volumes.mountPoint("A") / "file.txt") << "not a folder";
    fs::create_directories(outside / "Legacy" / ".pelorin");
    std::ofstream(outside / "Legacy" / ".pelorin" / "catalog.sqlite") << "older backup";
    fs::create_directories(outside / "Foreign");
    // Both identifiers are random, so the marker is well formed but names a library that is not
    // this hub's.
    ArchiveRoot::registerFolder(outside / "Foreign", {test::randomUUID(), test::randomUUID()}, access);
    fs::create_directories(outside / "ReadOnly");

    const std::string internal =
        "This folder is inside (or contains) the destination \u201CPelorin internal data\u201D. Choose a separate folder.";
    const std::string aroundDrive =
        "This folder is inside (or contains) the destination \u201CPhoto Drive\u201D. Choose a separate folder.";
    // In the offline and unwritable sentences the quoted name is the one typed for the new
    // destination. In the nesting sentences it is the name of the destination already there, with
    // the hub's own folder reported as "Pelorin internal data".
    struct Case {
        const char* label;
        fs::path folder;
        std::string name;
        std::string sentence;
    };
    const Case cases[] = {
        {"blank name", outside / "ReadOnly", " \n ", "Give the destination a name."},
        {"missing folder", outside / "Missing", "Typed", "\u201CTyped\u201D is not connected. Reconnect the drive or share, then try again."},
        {"a file", volumes.mountPoint("A") / "file.txt", "Typed",
         "\u201CTyped\u201D is not connected. Reconnect the drive or share, then try again."},
        {"read-only", outside / "ReadOnly", "Share", "Pelorin Photos can't write to \u201CShare\u201D."},
        {"older backup", outside / "Legacy", "Old",
         "This folder already holds an older single-folder Pelorin backup. Pelorin imports it automatically on "
         "launch; to add it by hand, use Import Existing Backup. The existing files are left untouched."},
        {"the hub folder", hubFolder, "Hub", internal},
        {"the home folder around it", home, "Home", internal},
        {"inside the hub", hubFolder / "staging" / "inside", "Inside", internal},
        {"around a destination", drive.parent_path(), "Volume", aroundDrive},
        {"inside a destination", drive / "2024", "Year", aroundDrive},
        {"another library's backup", outside / "Foreign", "Foreign",
         "This folder belongs to a backup from a different Photos library. It was not changed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Taken before the hub is opened, because opening may itself write to the hub's folder.
        // For the same reason the hub folder and the home folder around it are left out of the
        // comparison below.
        const auto before = snapshotOf(c.folder);
        // The label is made a std::string so that its text is compared and not its address. Writes
        // are denied before the hub opens and allowed again after it closes, so the refusal cannot
        // leak into the next case.
        files.denyWrites(std::string(c.label) == "read-only");
        std::string sentence = "no error";
        {
            StorageHub hub = openHub();
            try {
                hub.addDestination(c.folder, c.name);
            } catch (const NativeStorageError& e) {
                sentence = NativeStorageError::describe(e);
            }
            // A refusal must leave the registry alone as well as the folder, so Photo Drive is
            // still the one destination listed.
            EXPECT_EQ(hub.destinations(), std::vector<StorageLocation>{*photoDrive});
        }
        files.denyWrites(false);
        EXPECT_EQ(sentence, c.sentence);
        if (c.folder != hubFolder && c.folder != home) {
            EXPECT_EQ(snapshotOf(c.folder), before);
        }
    }

    // The legacy import may claim the older backup.
    StorageHub hub = openHub();
    // The same folder was refused above as an older backup. The third argument is what lets this
    // call register it.
    EXPECT_EQ(hub.registerDestination(outside / "Legacy", "Old", true).name, "Old");
}

TEST_F(DestinationRegistrationTest, NeighboursOfTheHubAndOfDestinationsAreAccepted) {
    fs::create_directories(drive / "2024");
    // "Photos2" begins with "Photos", and "Library Hub 2" with "Library Hub". A nesting check that
    // compared paths as plain text prefixes would refuse both, so it has to compare whole path
    // components.
    fs::create_directories(drive.parent_path() / "Photos2");
    fs::create_directories(home / "Pelorin Photos" / "Library Hub 2");
    StorageHub hub = openHub();
    const StorageLocation photoDrive = hub.addDestination(drive, "Photo Drive");
    EXPECT_NO_THROW(hub.addDestination(drive.parent_path() / "Photos2", "Beside"));
    EXPECT_NO_THROW(hub.addDestination(home / "Pelorin Photos" / "Library Hub 2", "Hub sibling"));
    // A destination whose marker is gone no longer counts as where it was.
    fs::remove(drive / ArchiveRoot::markerName);
    EXPECT_NO_THROW(hub.addDestination(drive / "2024", "Year"));
    EXPECT_EQ(hub.destinations().size(), 4u);
}

TEST_F(DestinationRegistrationTest, OpeningAnArchiveProvesTheFolderAndItsCatalog) {
    fs::create_directories(drive);
    StorageHub hub = openHub();
    const StorageLocation added = hub.addDestination(drive, "Photo Drive");
    const UUID id = added.root.identity.destinationID;
    {
        // The block ends the opened archive's life before the catalog and its side files are
        // removed. Otherwise a live connection would still be using the deleted files.
        const OpenedArchive opened = hub.openArchive(id);
        EXPECT_EQ(opened.location, added);
        EXPECT_EQ(opened.catalog->archiveIdentity(), added.root.identity);
    }
    // A deleted archive catalog is made afresh, holds no identity and is refused.
    for (const char* suffix : {"", "-wal", "-shm"})
        fs::remove(drive / (std::string(StorageHub::archiveCatalogPath) + suffix));
    EXPECT_EQ(test::archiveError([&] { hub.openArchive(id); }), ArchiveIdentityError::Kind::mismatch);
    // With the whole folder gone the answer changes from an identity mismatch to an offline
    // destination: a folder that cannot be found is reported as such before its catalog matters.
    fs::rename(drive, drive.parent_path() / "Moved");
    try {
        hub.openArchive(id);
        ADD_FAILURE() << "a moved destination was opened";
    } catch (const NativeStorageError& e) {
        EXPECT_EQ(e, NativeStorageError::destinationOffline("Photo Drive"));
    }
}

TEST_F(DestinationRegistrationTest, ImportingAChunkKeepsTheHubsAnalysisAndNewerRecords) {
    StorageHub hub = openHub();
    test::ChunkFixture f;
    f.source = hub.sourceLibraryID();
    // Item B is dated 100 on the drive and 9000 in the hub below, so the hub's record is the newer
    // one and its title has to survive the import.
    f.assets[1].modificationDate = Date(100);
    BackupChunk chunk = f.planned();
    // A chunk that is planned but not completed is refused, although its source is this hub's
    // library.
    EXPECT_EQ(importError([&] { hub.importIntoHub(chunk); }), BackupChunkError::Code::invalidManifest);
    chunk = f.completed(true);

    AssetRecord analysed = f.verified(0);
    analysed.ocrText = "STOP";
    analysed.labels = {"sign"};
    analysed.perceptualHash = 7;
    analysed.placeName = "Bern";
    analysed.people = {"Ada"};
    AssetRecord newer = f.verified(1);
    newer.modificationDate = Date(9000);
    newer.title = "edited since";
    // The hub's records go in before the import, so the import has to merge. A keeps the hub's
    // analysis but takes its resources from the drive's receipt, B stays as the hub has it, and C,
    // unknown to the hub, is taken whole.
    hub.catalog().upsert({analysed, newer});

    hub.importIntoHub(chunk);
    hub.importIntoHub(chunk);  // again: the same rows
    const AssetRecord a = *hub.catalog().asset("A");
    EXPECT_EQ(a.ocrText, "STOP");
    EXPECT_EQ(a.labels, std::vector<std::string>{"sign"});
    EXPECT_EQ(a.perceptualHash, 7u);
    EXPECT_EQ(a.placeName, "Bern");  // the drive knows no place
    EXPECT_EQ(a.people, std::vector<std::string>{"Ada"});
    EXPECT_EQ(a.resources, chunk.receipts().at("A").resources);
    EXPECT_EQ(hub.catalog().asset("B")->title, "edited since");  // newer in the hub than on the drive
    EXPECT_EQ(hub.catalog().asset("C"), chunk.receipts().at("C"));
    EXPECT_EQ(hub.catalog().count(), 3);
    EXPECT_EQ(hub.catalog().chunk(chunk.id()), chunk);

    // This chunk is complete, but it keeps the fixture's own source library instead of the hub's,
    // so it is refused with the same code as the unfinished one.
    BackupChunk foreign = test::ChunkFixture().completed(true);
    EXPECT_EQ(importError([&] { hub.importIntoHub(foreign); }), BackupChunkError::Code::invalidManifest);
}

/// In a child with a private mount table, `alias` shows `folder` again under
/// another path without any link, as another spelling of a path does on a
/// case-insensitive drive. Returns the child's exit status; 77 when the
/// system allows no private mount table.
int inPrivateMountTable(const fs::path& folder, const fs::path& alias, const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        // The order matters. The child first gets its own mount table, then marks every mount in
        // it private so that nothing spreads back to the parent, and only then binds the folder to
        // its alias. Any step failing, for instance for lack of privilege, ends in 77, which
        // callers turn into a skip.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(folder.c_str(), alias.c_str(), nullptr, MS_BIND, nullptr) != 0)
            ::_exit(77);
        int status = 3;
        // No exception may travel up into the test runner's frames, which the child has a copy of;
        // it becomes status 4 instead. The child then leaves through _exit, so exit handlers and
        // static destructors run in the parent alone.
        try {
            status = body();
        } catch (...) {
            status = 4;
        }
        ::_exit(status);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child ended by a signal has no exit status and is reported as 5. That keeps a crash apart
    // from the body's own results, from 4 for an exception and from 77 for a skip.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 5;
}

TEST_F(DestinationRegistrationTest, AnotherSpellingOfTheSameFolderCannotSlipPastTheNestingChecks) {
    fs::create_directories(drive / "2024");
    openHub().addDestination(drive, "Photo Drive");  // no connection stays open across the fork
    const fs::path driveAlias = volumes.mountPoint("A") / "Alias";
    const fs::path homeAlias = volumes.mountPoint("A") / "Home alias";
    fs::create_directories(driveAlias);
    fs::create_directories(homeAlias);

    // Builds the body to run in the child. The path and name are copied because they are
    // parameters that end when this lambda returns, before the body runs. The body gives 0 for the
    // right nesting refusal, 10 for another storage error and 11 when the folder was accepted.
    const auto refusedAs = [&](const fs::path& chosen, const std::string& named) {
        return [&, chosen, named] {
            StorageHub hub = openHub();
            try {
                hub.addDestination(chosen, "Chosen");
            } catch (const NativeStorageError& e) {
                return e == NativeStorageError::nestedDestination(named) ? 0 : 10;
            }
            return 11;
        };
    };
    // The chosen path, Alias/2024, shares no text with the drive's path beyond the volume, yet it
    // is the drive's own 2024 folder. Only a check that recognises the folder itself can find the
    // destination around it.
    const int inside = inPrivateMountTable(drive, driveAlias, refusedAs(driveAlias / "2024", "Photo Drive"));
    if (inside == 77) GTEST_SKIP() << "no private mount table here";
    EXPECT_EQ(inside, 0);
    // The opposite direction: the chosen folder, seen through the alias, contains the hub's folder
    // instead of lying inside it.
    EXPECT_EQ(inPrivateMountTable(home, homeAlias, refusedAs(homeAlias / "Pelorin Photos", "Pelorin internal data")),
              0);
    EXPECT_FALSE(fs::exists(drive / "2024" / ArchiveRoot::markerName));
}

TEST_F(DestinationRegistrationTest, ADriveThatCannotBeWrittenOrReachedIsToldSoNotThatItsCatalogIsDamaged) {
    // A drive mounted read-only (as a system mounts one with a dirty file
    // system), and a catalog whose path is longer than SQLite opens.
    fs::path deep = volumes.mountPoint("A") / "Deep";
    while (deep.string().size() < 560) deep /= std::string(60, 'd');
    // Each added name is 60 characters, short enough for a single folder name, and names are added
    // until the path has at least 560. The file system can therefore create the folder, and it is
    // the catalog's path that is too long.
    for (const fs::path& folder : {drive, deep}) fs::create_directories(folder);
    std::map<std::string, UUID> ids;
    {
        StorageHub hub = openHub();
        ids["Photo Drive"] = hub.addDestination(drive, "Photo Drive").root.identity.destinationID;
        putChunkOnDrive(hub, drive, ids["Photo Drive"]);
    }
    // A name found in ids is a registered drive, whose chunks are read; another name is added as a
    // new destination at the deep folder. The result is 0 only when the whole sentence matches, 10
    // for another refused input, 12 for another exception and 11 for no error.
    const auto toldAs = [&](const std::string& name, const std::string& problem) {
        return [&, name, problem] {
            StorageHub hub = openHub();
            try {
                if (ids.contains(name)) hub.destinationChunks(ids[name]);
                else hub.addDestination(deep, name);
            } catch (const RefusedInputError& e) {
                const std::string expected = RefusedInputError(RefusedInputError::Subject::drive, name, problem).what();
                if (e.what() == expected) return 0;
                // Only the exit status comes back from a child process, so the unexpected text is
                // printed here or it would be lost.
                std::fprintf(stderr, "%s\n", e.what());
                return 10;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "%s\n", e.what());
                return 12;
            }
            return 11;
        };
    };
    const int readOnly = inPrivateMountTable(drive, drive, [&] {
        // The drive was bound onto itself, which makes it a mount of its own. Remounting that bind
        // read-only affects the drive alone, so the hub on the same volume can still be written.
        if (::mount(nullptr, drive.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) return 77;
        return toldAs("Photo Drive", RefusedInputError::notWritable)();
    });
    if (readOnly == 77) GTEST_SKIP() << "no private mount table here";
    EXPECT_EQ(readOnly, 0);
    EXPECT_EQ(toldAs("Deep", "the path to its catalog is too long to open")(), 0);
    // Refused before anything was written: the folder stays as it was, and
    // no hub knows it.
    EXPECT_TRUE(test::namesIn(deep).empty());
    EXPECT_EQ(openHub().destinations().size(), 1u);
}

// A folder refused while it is being added says what the registration had
// written to it: nothing, when the refusal came first; the identity marker of
// a folder new to Pelorin Photos, when its catalog then could not be opened;
// the record of a known drive begun in its catalog, when a chunk record in it
// could not be read.
TEST_F(DestinationRegistrationTest, ARefusedRegistrationSaysWhatItHadWrittenToTheFolder) {
    const fs::path outside = volumes.mountPoint("A") / "Elsewhere";
    const fs::path fresh = volumes.mountPoint("A") / "Fresh";
    const fs::path damaged = volumes.mountPoint("A") / "Damaged";
    for (const fs::path& folder : {outside, drive, damaged}) fs::create_directories(folder);
    {
        StorageHub hub = openHub();
        // Forgetting leaves the marker and catalog on the drive, so the hub starts without the
        // destination while the folder is still recognised as one registered before.
        hub.forgetDestination(hub.addDestination(drive, "Photo Drive").root.identity.destinationID);
        hub.forgetDestination(hub.addDestination(damaged, "Damaged").root.identity.destinationID);
    }
    // A record in this drive's catalog that is not JSON.
    SQLiteDatabase(damaged / StorageHub::archiveCatalogPath, SQLiteDatabase::Options{.untrustedFile = false})
        .execute("INSERT INTO backupChunk (id, record) VALUES ('X', '{')");
    // The known drive's catalog folder is a link to a folder elsewhere; the
    // new folder holds a catalog that is not a database.
    fs::remove_all(drive / ".pelorin");
    fs::create_directory_symlink(outside, drive / ".pelorin");
    fs::create_directories(fresh / ".pelorin");
    std::ofstream(fresh / StorageHub::archiveCatalogPath) << "not a database";

    struct Case {
        fs::path folder;
        std::string name;
        std::string sentence;
        std::vector<std::string> namesAfter;
    };
    // The namesIn calls run while this table is built, before any registration, so those two rows
    // demand an unchanged top level. The Fresh row instead lists the marker that the refused
    // registration leaves behind.
    const Case cases[] = {
        {drive, "Photo Drive",
         "The backup on \u201CPhoto Drive\u201D can't be used: its catalog, or a file beside it, is not a plain "
         "file. Nothing on it was changed.",
         test::namesIn(drive)},
        {fresh, "Fresh",
         "The backup on \u201CFresh\u201D can't be used: its catalog is damaged or is not a Pelorin catalog. "
         "Pelorin Photos had added its identity marker to it.",
         {std::string(ArchiveRoot::markerName), ".pelorin"}},
        {damaged, "Damaged",
         "The backup on \u201CDamaged\u201D can't be used: its catalog holds damaged or oversized records. Pelorin "
         "Photos had begun to record it in its catalog; nothing else on it was changed.",
         test::namesIn(damaged)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string sentence = "no error";
        try {
            openHub().addDestination(c.folder, c.name);
        } catch (const std::exception& e) {
            sentence = e.what();
        }
        EXPECT_EQ(sentence, c.sentence);
        std::vector<std::string> expected = c.namesAfter;
        // The lists are compared in order, and the Fresh row is written out by hand, so it is
        // sorted first.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(test::namesIn(c.folder), expected);
    }
    EXPECT_TRUE(test::namesIn(outside).empty()) << "nothing was written through the link";
}

TEST_F(DestinationRegistrationTest, ARegistrationKilledAnywhereIsCompletedByTheNextOne) {
    // How many file calls one registration makes, on a folder of its own.
    int calls = 0;
    {
        fs::create_directories(volumes.mountPoint("A") / "Counted");
        StorageHub hub = openHub();
        // Counting starts after the hub is open, so the total covers the registration alone. The
        // killed runs reset at the same point, which makes their call numbers mean the same.
        files.resetCounts();
        hub.addDestination(volumes.mountPoint("A") / "Counted", "Counted");
        calls = files.callCount();
    }
    ASSERT_GT(calls, 10);
    // Spreads the kills over the whole registration in a limited number of rounds. With 100 calls
    // the step is 6 and the kills fall at 1, 7, 13 and so on up to 97, which is 17 rounds; with 12
    // calls 12 / 16 is 0, so the step is raised to 1.
    const int step = std::max(1, calls / 16);
    for (int killAt = 1; killAt <= calls; killAt += step) {
        SCOPED_TRACE("killed at file call " + std::to_string(killAt));
        const fs::path folder = volumes.mountPoint("A") / ("Killed " + std::to_string(killAt));
        fs::create_directories(folder);
        const bool killed = test::killWhenReady([&](int ready) {
            StorageHub hub = openHub();
            // The hook runs before the call it is told about, so a kill at call n leaves the first
            // n - 1 calls done and the nth not made.
            files.beforeEachCall([&](test::FaultInjectingFileSystem::Call, int n) {
                if (n == killAt) test::reportReadyAndWait(ready);
            });
            files.resetCounts();
            hub.addDestination(folder, "Drive");
        });
        // A registration that finished without reaching the chosen call would prove nothing about
        // recovery, so the kill itself is checked.
        EXPECT_TRUE(killed);

        StorageHub hub = openHub();
        std::optional<ArchiveIdentity> marker;
        // Read before registering again, because that call writes a marker where there is none. A
        // run killed before its marker was written leaves nothing to adopt, and a new identity is
        // then correct.
        if (fs::exists(folder / ArchiveRoot::markerName)) marker = ArchiveRoot::readMarker(folder, files);
        const StorageLocation location = hub.addDestination(folder, "Drive");
        if (marker) {
            EXPECT_EQ(location.root.identity, *marker);  // adopted, not replaced
        }
        expectInStep(hub, folder, location);
        hub.forgetDestination(location.root.identity.destinationID);  // keep the next round's checks apart
    }
}

} // namespace
} // namespace pelorin
