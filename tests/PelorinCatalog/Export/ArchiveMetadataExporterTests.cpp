// The database snapshot exporter against a real archive and a library
// package: the published copy, the existing-file policy, the proofs that the
// adopted library is still the one copied, and what every failure leaves.

#include "PelorinCatalog/Export/ArchiveMetadataExporter.h"

#include "Export/ExportTestSupport.h"
#include "FaultInjectingFileSystem.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stop_token>

namespace fs = std::filesystem;

namespace pelorin {
namespace {

using Policy = ArchiveWriter::ExistingFilePolicy;
using test::outcomeOf;

// Gives each test a small library package whose database holds three rows, next to the archive,
// writer settings and staging folder inherited from the base. The tests run the exporter through a
// real ArchiveWriter, then look at the disk itself: the published copy, the archive's temporaries
// and whatever remains in staging.
class MetadataExportTest : public test::ExportTest {
protected:
    // canonical() throws on a path that doesn't exist, so only the existing temporary folder is
    // resolved and the package name is appended afterwards; SetUp creates the package later. The
    // next member is built from this one, so their order of declaration matters.
    fs::path library = fs::canonical(mac.path()) / "Photos Library.photoslibrary";
    fs::path database = library / "database" / "Photos.sqlite";
    FolderBookmarks libraryBookmarks;

    void SetUp() override {
        ExportTest::SetUp();
        fs::create_directories(library / "database");
        SQLiteDatabase db(database);
        // Three rows here are the 3 that rowsIn must find in an intact copy.
        db.execute("CREATE TABLE ZASSET (Z_PK INTEGER PRIMARY KEY, ZUUID TEXT);"
                   "INSERT INTO ZASSET (ZUUID) VALUES ('A'), ('B'), ('C');");
    }
    // Adoption fixes which database file later exports are held to, so call this while the file is
    // in the state the test wants as its baseline. A file swapped in afterwards is reported as
    // "changed".
    MetadataLibrarySource adopted(UUID id) {
        return MetadataLibrarySource::adopt(test::systemFiles(), libraryBookmarks, library, id);
    }
    // Uses the overload that takes a bare database path, so no adopted library is checked here.
    // The exporter always gets the real file system; a test that wants failing writes puts them
    // into the writer instead.
    std::string capture(ArchiveWriter& writer, const std::string& path, Policy policy = Policy::refuse,
                        std::stop_token stop = {}) {
        return ArchiveMetadataExporter::capture(test::systemFiles(), test::systemIdentifiers(), database, path,
                                                writer, staging, policy, stop);
    }
    // Opens the published file as a database of its own and has SQLite check its structure before
    // counting, so a copy that merely exists or has a plausible size doesn't pass.
    static int64_t rowsIn(const fs::path& copy) {
        SQLiteDatabase db(copy);
        SQLiteStatement check = db.prepare("PRAGMA quick_check");
        EXPECT_TRUE(check.step());
        EXPECT_EQ(check.text(0), "ok");
        SQLiteStatement count = db.prepare("SELECT count(*) FROM ZASSET");
        EXPECT_TRUE(count.step());
        return count.int64(0);
    }
};

TEST_F(MetadataExportTest, TheCopyIsPublishedAtTheCallersPathAndStagingIsCleared) {
    ArchiveWriter writer(root, false, access, driveOptions());
    EXPECT_EQ(capture(writer, "metadata/Photos.sqlite"), "metadata/Photos.sqlite");
    EXPECT_EQ(rowsIn(archive / "metadata/Photos.sqlite"), 3);
    EXPECT_TRUE(stagingLeftovers().empty());
    EXPECT_TRUE(archiveTemporaries().empty());

    const MetadataLibrarySource source = adopted(sourceLibrary);
    EXPECT_EQ(ArchiveMetadataExporter::capture(test::systemFiles(), test::systemIdentifiers(), libraryBookmarks,
                                               source, "metadata/adopted.sqlite", writer, staging, Policy::refuse),
              "metadata/adopted.sqlite");
    EXPECT_EQ(rowsIn(archive / "metadata/adopted.sqlite"), 3);
    EXPECT_TRUE(stagingLeftovers().empty());
}

// Each case has its own path and makes its own first copy, so the row added by one case can't
// disturb another. The reuse case also relies on two snapshots of an unchanged database being byte
// for byte equal.
TEST_F(MetadataExportTest, ASecondCopyToThePathIsAcceptedOnlyUnderReuseAndOnlyWithTheSameBytes) {
    struct Case {
        const char* name;
        Policy policy;
        bool changeDatabase;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"unchanged, reused", Policy::reuseIfIdentical, false, "ok"},
        {"unchanged, refused", Policy::refuse, false, "errno EEXIST"},
        {"changed, reused", Policy::reuseIfIdentical, true, "errno EEXIST"},
    };
    ArchiveWriter writer(root, false, access, driveOptions());
    int n = 0;
    for (const Case& c : cases) {
        const std::string path = "twice/" + std::to_string(n++) + ".sqlite";
        capture(writer, path);
        const std::string first = test::readFile(archive / path);
        if (c.changeDatabase) SQLiteDatabase(database).execute("INSERT INTO ZASSET (ZUUID) VALUES ('D')");
        EXPECT_EQ(outcomeOf([&] { capture(writer, path, c.policy); }), c.expected) << c.name;
        // Comparing with the bytes read before the second attempt shows that a refused copy didn't
        // overwrite the first.
        EXPECT_EQ(test::readFile(archive / path), first) << c.name;
        EXPECT_TRUE(stagingLeftovers().empty()) << c.name;
    }
}

TEST_F(MetadataExportTest, TheAdoptedLibraryMustBelongToTheArchiveAndStayTheSameAcrossTheCopy) {
    const fs::path aside = mac.path() / "aside.sqlite";
    // The replacement has the same path and the same bytes but is another file: the original still
    // exists under the aside name, so the two can't share an inode. Comparing contents alone would
    // miss this swap.
    const auto replaceDatabase = [&] {
        fs::rename(database, aside);
        fs::copy_file(aside, database);
    };
    struct Case {
        const char* name;
        UUID library;
        std::function<void()> before;        // before the export starts
        std::function<void()> onFirstRename; // when the copy is moved into its staging place
        std::string expected;
        // Tells an early refusal from a late one: the first two cases must fail before any folder
        // is made, the third only after staging exists.
        bool makesStaging;
    };
    const std::vector<Case> cases = {
        {"another library's archive", test::randomUUID(), [] {}, [] {}, "conflict", false},
        {"replaced before the export", sourceLibrary, replaceDatabase, [] {}, "changed", false},
        {"replaced between the copy and the publish", sourceLibrary, [] {}, replaceDatabase, "changed", true},
    };
    for (const Case& c : cases) {
        // Puts the original file back if an earlier case swapped it, so that the adoption below
        // starts from the same file each time.
        if (fs::exists(aside)) {
            fs::remove(database);
            fs::rename(aside, database);
        }
        const MetadataLibrarySource source = adopted(c.library);
        c.before();
        test::FaultInjectingFileSystem files(test::systemFiles());
        bool renamed = false;
        // The swap must happen once, hence the flag. It calls std::filesystem directly and not
        // through this wrapper, so its own rename doesn't trigger the hook again.
        files.beforeEachCall([&](test::FaultInjectingFileSystem::Call call, int) {
            if (call == test::FaultInjectingFileSystem::Call::rename && !renamed) {
                renamed = true;
                c.onFirstRename();
            }
        });
        ArchiveWriter writer(root, false, access, driveOptions());
        EXPECT_EQ(outcomeOf([&] {
                      ArchiveMetadataExporter::capture(files, test::systemIdentifiers(), libraryBookmarks, source,
                                                       "adopted.sqlite", writer, staging, Policy::refuse);
                  }),
                  c.expected)
            << c.name;
        EXPECT_EQ(files.callCount(test::FaultInjectingFileSystem::Call::makeFolder) > 0, c.makesStaging) << c.name;
        EXPECT_FALSE(fs::exists(archive / "adopted.sqlite")) << c.name;
        EXPECT_TRUE(stagingLeftovers().empty()) << c.name;
    }
}

TEST_F(MetadataExportTest, EveryFailureLeavesNoStagingFolderAndNothingNewInTheArchive) {
    const fs::path garbage = mac.path() / "garbage.sqlite";
    // The file needs content, because SQLite opens an empty file as a valid empty database. The
    // temporary stream closes at the end of the statement, so the bytes are on disk before a case
    // reads them.
    std::ofstream(garbage) << std::string(8192, 'x');
    std::stop_source stopped;
    // Requested before any case runs, so the export receives a token that is already stopped.
    stopped.request_stop();
    struct Case {
        const char* name;
        fs::path source;
        fs::path stagingParent;
        std::stop_token stop;
        bool endLease;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"a missing staging parent", database, mac.path() / "missing", {}, false, "errno ENOENT"},
        {"a relative staging parent", database, "staging", {}, false, "invalidIdentity"},
        {"a relative database path", "Photos.sqlite", staging, {}, false, "invalidIdentity"},
        {"a file that is no database", garbage, staging, {}, false, "database error"},
        {"a missing database", mac.path() / "none.sqlite", staging, {}, false, "database error"},
        {"a cancelled task", database, staging, stopped.get_token(), false, "cancelled"},
        {"an ended lease", database, staging, {}, true, "rootChanged"},
    };
    for (const Case& c : cases) {
        ArchiveWriter writer(root, false, access, driveOptions());
        if (c.endLease) writer.end();
        EXPECT_EQ(outcomeOf([&] {
                      ArchiveMetadataExporter::capture(test::systemFiles(), test::systemIdentifiers(), c.source,
                                                       "failed.sqlite", writer, c.stagingParent, Policy::refuse,
                                                       c.stop);
                  }),
                  c.expected)
            << c.name;
        EXPECT_FALSE(fs::exists(archive / "failed.sqlite")) << c.name;
        EXPECT_TRUE(stagingLeftovers().empty()) << c.name;
    }
    // A missing staging parent is an error for the caller; the exporter must not create it.
    EXPECT_FALSE(fs::exists(mac.path() / "missing"));
}

TEST_F(MetadataExportTest, AFullDriveSaysSoAndLeavesNothingBehind) {
    SQLiteDatabase db(database);
    db.execute("CREATE TABLE ZBULK (ZDATA BLOB)");
    // About 2.4 MB of random data makes the copy large enough to need more than one write.
    for (int i = 0; i < 24; ++i) db.execute("INSERT INTO ZBULK VALUES (randomblob(100000))");
    using Call = test::FaultInjectingFileSystem::Call;
    // Fails the first write, then the second, and so on, until nth is beyond the last write and
    // the copy succeeds. With five writes, rounds 1 to 5 report a full drive and round 6 ends the
    // loop.
    for (int nth = 1;; ++nth) {
        test::FaultInjectingFileSystem files(test::systemFiles());
        // Only the writer gets the failing file system, so the error strikes while the archive is
        // written, not while the snapshot is staged. A new wrapper and a new path each round keep
        // earlier rounds from affecting the count or causing EEXIST.
        ArchiveWriter writer(root, false, {files, test::systemIdentifiers(), folders}, driveOptions());
        files.failCall(Call::write, nth, ENOSPC);
        const std::string path = "full/" + std::to_string(nth) + ".sqlite";
        const std::string outcome = outcomeOf([&] { capture(writer, path); });
        if (outcome == "ok") {
            EXPECT_GT(nth, 2) << "the copy needs several writes";
            break;
        }
        EXPECT_EQ(outcome, "drive full") << nth;
        EXPECT_FALSE(fs::exists(archive / path)) << nth;
        EXPECT_TRUE(archiveTemporaries().empty()) << nth;
        EXPECT_TRUE(stagingLeftovers().empty()) << nth;
    }
}

} // namespace
} // namespace pelorin
