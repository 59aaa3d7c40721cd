// The hub folder: what opening makes and sweeps, the library identity, and the
// order destinations are listed in.

#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Hub/StorageHub.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace pelorin {
namespace {

// Gives each test a hub path inside a fresh temporary folder, with the access object a hub is
// opened with. Nothing exists at that path until a test opens a hub or makes the folders itself,
// so each test decides what opening finds.
class StorageHubFolderTest : public ::testing::Test {
protected:
    test::TempDir temp;
    FolderBookmarks folders;
    ArchiveRoot::Access access{test::systemFiles(), test::systemIdentifiers(), folders};
    // Two levels below the temporary folder, and neither exists yet, so opening has to make both.
    // Members are initialised in declaration order: temp must stay above this line, and folders
    // above access.
    fs::path hubFolder = temp.path() / "Pelorin Photos" / "Library Hub";

    /// A registry row written as a drive's catalog might hold it, without a
    /// real folder behind it.
    static void addRow(Catalog& catalog, const UUID& library, const UUID& destination, const std::string& name) {
        ArchiveRoot root;
        root.identity = {library, destination};
        root.volumeID = "vol";
        root.inode = 1;
        catalog.db().write([&](SQLiteDatabase& db) {
            // The destination goes into both the id column and the encoded root, and the library
            // into both sourceID and the root, so that the row and its record agree.
            auto s = db.prepare("INSERT INTO storageLocation (id, sourceID, record) VALUES (?, ?, ?)");
            s.bindAll(destination.uuidString(), library.uuidString(),
                      JSONEncoder::pelorin().encode(StorageLocation{name, root}));
            s.run();
        });
    }
};

TEST_F(StorageHubFolderTest, OpeningMakesTheFoldersAndKeepsTheLibraryIdentity) {
    UUID first;
    {
        // The inner block ends this hub before the folder is opened again, so the second hub can
        // know the identity only from what is on disk.
        StorageHub hub(hubFolder, access);
        first = hub.sourceLibraryID();
        EXPECT_EQ(hub.directory(), hubFolder);
        EXPECT_TRUE(fs::is_regular_file(hubFolder / "hub.sqlite"));
        EXPECT_TRUE(fs::is_directory(hub.thumbnailsDirectory()));
        struct stat staging {};
        ASSERT_EQ(::stat(hub.stagingDirectory().c_str(), &staging), 0);
        // The mask keeps the set-id and sticky bits beside the nine permission bits, so nothing
        // but plain owner-only access passes.
        EXPECT_EQ(staging.st_mode & 07777, 0700u);
        EXPECT_EQ(hub.catalog().meta("nativeSourceLibraryID"), first.uuidString());
        EXPECT_EQ(first.uuidString().find_first_of("abcdef"), std::string::npos);  // upper-case form
        // An existing staging folder keeps the permissions it has.
        fs::permissions(hub.stagingDirectory(), fs::perms(0750));
    }
    StorageHub again(hubFolder, access);
    EXPECT_EQ(again.sourceLibraryID(), first);
    struct stat staging {};
    ASSERT_EQ(::stat(again.stagingDirectory().c_str(), &staging), 0);
    EXPECT_EQ(staging.st_mode & 07777, 0750u);
}

TEST_F(StorageHubFolderTest, AnUnreadableIdentityIsReplacedAndWrittenBack) {
    {
        // The comma expression makes the folder first and then yields the file's path, because the
        // catalog is opened inside that folder.
        Catalog catalog(test::systemFiles(), (fs::create_directories(hubFolder), hubFolder / "hub.sqlite"));
        catalog.setMeta("nativeSourceLibraryID", "not a uuid");
    }
    UUID replaced;
    {
        StorageHub hub(hubFolder, access);
        replaced = hub.sourceLibraryID();
        EXPECT_EQ(hub.catalog().meta("nativeSourceLibraryID"), replaced.uuidString());
    }
    // Opens the folder a third time. An identity made anew at each opening would differ here.
    EXPECT_EQ(StorageHub(hubFolder, access).sourceLibraryID(), replaced);
}

TEST_F(StorageHubFolderTest, OpeningSweepsOurLeftoversFromStagingWithoutFollowingLinks) {
    const fs::path staging = hubFolder / "staging";
    const fs::path outside = temp.path() / "outside";
    fs::create_directories(staging / "pelorin-restore-1" / "deep");
    std::ofstream(staging / "pelorin-restore-1" / "deep" / "file.jpg") << "x";
    // This name and the next carry a UUID after their prefix, while pelorin-restore-1 and
    // pelorin-x.sqlite do not. All four must go, so the UUID is not needed where the name starts
    // with pelorin-.
    fs::create_directories(staging / "pelorin-stage-00000000-0000-4000-8000-000000000001");
    fs::create_directories(staging / "pelorin-metadata-00000000-0000-4000-8000-000000000002");
    std::ofstream(staging / "pelorin-x.sqlite") << "x";
    std::ofstream(staging / "keep.txt") << "x";
    // The capital P keeps this file: the prefix is matched with case.
    std::ofstream(staging / "Pelorin-x") << "x";
    // A photo-database copy killed on its way, and its journal.
    std::ofstream(staging / ".0A1B2C3D-0000-4000-8000-000000000003.partial") << "x";
    std::ofstream(staging / ".0A1B2C3D-0000-4000-8000-000000000003.partial-journal") << "x";
    std::ofstream(staging / ".pelorin-write-0A1B2C3D-0000-4000-8000-000000000004") << "x";
    // There is no UUID between the dot and .partial, so this file stays. The next one stays too,
    // since a journal suffix alone does not make a name ours.
    std::ofstream(staging / ".keep.partial") << "x";
    std::ofstream(staging / "notes-journal") << "x";
    fs::create_directories(outside);
    std::ofstream(outside / "precious.jpg") << "x";
    // The link's own name matches the sweep, so the link goes while the folder it points at must
    // stay whole. The next link lies inside a swept folder and puts the same question to the
    // recursive removal.
    fs::create_directory_symlink(outside, staging / "pelorin-link");
    fs::create_directory_symlink(outside, staging / "pelorin-stage-00000000-0000-4000-8000-000000000001" / "in");

    StorageHub hub(hubFolder, access);

    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(staging)) left.insert(entry.path().filename().string());
    // Compared as a set because a directory iterator gives its entries in no fixed order.
    EXPECT_EQ(left, (std::set<std::string>{"keep.txt", "Pelorin-x", ".keep.partial", "notes-journal"}));
    EXPECT_TRUE(fs::exists(outside / "precious.jpg"));
}

TEST_F(StorageHubFolderTest, AHubFolderGivenThroughALinkLivesAtItsTarget) {
    const fs::path target = temp.path() / "real hub";
    fs::create_directories(target);
    fs::create_directory_symlink(target, temp.path() / "linked hub");
    StorageHub hub(temp.path() / "linked hub", access);
    // The hub reports the resolved folder, not the link it was given.
    EXPECT_EQ(hub.directory(), target);
    EXPECT_TRUE(fs::is_regular_file(target / "hub.sqlite"));
    EXPECT_TRUE(fs::is_directory(target / "staging"));
}

TEST_F(StorageHubFolderTest, DestinationsAreListedAsAFileManagerSortsNames) {
    StorageHub hub(hubFolder, access);
    const UUID library = hub.sourceLibraryID();
    // The twins' names differ only in case, so the expected order is that of their ids, 1000...
    // before F000.... Insertion order and byte order would both put "Archive" first.
    const UUID lowTwin = *UUID::parse("10000000-0000-4000-8000-000000000000");
    const UUID highTwin = *UUID::parse("F0000000-0000-4000-8000-000000000000");
    addRow(hub.catalog(), library, *UUID::parse("20000000-0000-4000-8000-000000000000"), "Drive 10");
    addRow(hub.catalog(), library, *UUID::parse("30000000-0000-4000-8000-000000000000"), "drive 2");
    addRow(hub.catalog(), library, highTwin, "Archive");
    addRow(hub.catalog(), library, lowTwin, "archive");  // equal to "Archive" but for case
    // Stored under a random library, this is the fifth row in the table but must not be among the
    // four listed.
    addRow(hub.catalog(), test::randomUUID(), test::randomUUID(), "Another library's");

    std::vector<std::pair<std::string, UUID>> listed;
    for (const auto& d : hub.destinations()) listed.emplace_back(d.name, d.root.identity.destinationID);
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed[0], std::make_pair(std::string("archive"), lowTwin));
    EXPECT_EQ(listed[1], std::make_pair(std::string("Archive"), highTwin));
    // Numbers inside names compare by value, so 2 comes before 10. Character by character, the 1
    // of "10" would sort before the 2.
    EXPECT_EQ(listed[2].first, "drive 2");
    EXPECT_EQ(listed[3].first, "Drive 10");

    EXPECT_EQ(hub.location(highTwin).name, "Archive");
    try {
        hub.location(test::randomUUID());
        // Reached only when the call returns. Without this line a lookup that throws nothing would
        // let the test pass.
        ADD_FAILURE() << "an unknown destination was found";
    } catch (const NativeStorageError& e) {
        EXPECT_EQ(e.code(), NativeStorageError::Code::unknownDestination);
    }
}

TEST_F(StorageHubFolderTest, ARegistryRowThatDoesNotDecodeFailsTheListing) {
    StorageHub hub(hubFolder, access);
    hub.catalog().db().write([&](SQLiteDatabase& db) {
        // Valid JSON of the wrong shape: the name is a number and there is no root. One such row
        // must fail the whole listing instead of being left out of it.
        auto s = db.prepare("INSERT INTO storageLocation (id, sourceID, record) VALUES ('X', ?, '{\"name\":1}')");
        s.bind(1, hub.sourceLibraryID().uuidString());
        s.run();
    });
    EXPECT_THROW(hub.destinations(), DecodingError);
}

} // namespace
} // namespace pelorin
