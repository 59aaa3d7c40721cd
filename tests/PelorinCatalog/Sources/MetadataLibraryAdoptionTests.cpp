/*
 * Checks how a photo library package is bound to the files it was adopted from. The fixture builds
 * a small package around a SQLite file; adoption turns its path into a source, which later
 * resolves back to the database path through the same bookmarks object. The tests swap files
 * behind such a source, reach the package through links, send its numbers through JSON and offer
 * it to catalogs. Refusals are told apart by kind: changed when the files do not fit, conflict
 * when a catalog is tied to something else.
 */
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Sources/MetadataLibrarySource.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Foundation/SQLiteDatabase.h"
#include "TestSupport.h"

#include "CatalogTestSupport.h"
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

using namespace pelorin;
using test::libraryID;
namespace fs = std::filesystem;

namespace {

const UUID otherID = *UUID::parse("0D5E3F9A-1B2C-4D3E-8F40-5A6B7C8D9E0F");

class AdoptionTest : public ::testing::Test {
protected:
    test::TempDir dir;
    // The temporary directory is made canonical first: on some systems it lies behind a symbolic
    // link, and adopt refuses a library reached through one.
    fs::path library = fs::canonical(dir.path()) / "Photos Library.photoslibrary";
    FolderBookmarks bookmarks;

    void SetUp() override {
        fs::create_directories(library / "database");
        // Creating a table makes SQLite write the file, since a database that is opened but never
        // written stays empty.
        SQLiteDatabase(library / "database" / "Photos.sqlite").execute("CREATE TABLE ZASSET (Z_PK INTEGER PRIMARY KEY)");
    }
    MetadataLibrarySource adopt(const fs::path& at, UUID id = libraryID) {
        return MetadataLibrarySource::adopt(test::systemFiles(), bookmarks, at, id);
    }
};

// Passes only when f throws a MetadataSourceError of kind changed. A normal return is recorded as
// a failure, and an exception of another type leaves the helper and fails the test.
void expectChanged(const std::function<void()>& f, const char* name) {
    try {
        f();
        ADD_FAILURE() << name << ": no error";
    } catch (const MetadataSourceError& e) {
        EXPECT_EQ(e.kind(), MetadataSourceError::Kind::changed) << name;
    }
}

TEST_F(AdoptionTest, AnAdoptedLibraryResolvesToItsDatabaseUntilItsFilesAreReplaced) {
    const MetadataLibrarySource source = adopt(library);
    EXPECT_EQ(source.resolveDatabase(test::systemFiles(), bookmarks), library / "database" / "Photos.sqlite");

    struct Case {
        const char* name;
        std::function<void()> change;
        std::function<void()> undo;
    };
    const fs::path db = library / "database" / "Photos.sqlite";
    const fs::path aside = dir.path() / "aside";
    // Each change parks the original under aside by renaming, which keeps the file's identity, so
    // undo can bring back the very file that was adopted.
    const std::vector<Case> cases = {
        {"database file replaced by a copy",
         [&] {
             fs::rename(db, aside);
             // The copy has the same path and the same bytes, so comparing those alone would not
             // notice the replacement.
             fs::copy_file(aside, db);
         },
         [&] { fs::rename(aside, db); }},
        {"database file replaced by a folder",
         [&] {
             fs::rename(db, aside);
             fs::create_directory(db);
         },
         [&] {
             fs::remove(db);
             fs::rename(aside, db);
         }},
        {"database folder replaced by a file",
         [&] {
             fs::rename(library / "database", aside);
             std::ofstream(library / "database") << "x";
         },
         [&] {
             fs::remove(library / "database");
             fs::rename(aside, library / "database");
         }},
    };
    for (const Case& c : cases) {
        c.change();
        expectChanged([&] { source.resolveDatabase(test::systemFiles(), bookmarks); }, c.name);
        c.undo();
        // Resolving again shows that the refusal did not spoil the source and that the next case
        // starts from intact files.
        EXPECT_NO_THROW(source.resolveDatabase(test::systemFiles(), bookmarks)) << c.name;
    }
}

TEST_F(AdoptionTest, ALibraryReachedThroughALinkIsRefused) {
    // Here the package itself is a real folder and only its parent is a link, so looking at the
    // last path component alone would miss it.
    fs::create_directory_symlink(library.parent_path(), dir.path() / "link");
    expectChanged([&] { adopt(dir.path() / "link" / library.filename()); }, "parent link");
    fs::create_directory_symlink(library, dir.path() / "package-link");
    expectChanged([&] { adopt(dir.path() / "package-link"); }, "package link");
    // Comes last because the link cases need a complete library, to be refused for the link alone.
    fs::remove(library / "database" / "Photos.sqlite");
    expectChanged([&] { adopt(library); }, "no database");
}

TEST(MetadataLibrarySourceCoding, DeviceNumbersBeyondThirtyTwoBitsSurvive) {
    MetadataLibrarySource source;
    source.sourceLibraryID = libraryID;
    source.bookmark = {1, 2, 3};
    // 2^40 needs more than 32 bits, -5 needs a signed first number, and 2^63 exceeds the largest
    // int64_t, so the second must stay unsigned.
    source.package = {int64_t{1} << 40, 12};
    source.directory = {-5, 13};
    source.database = {7, uint64_t{1} << 63};
    const std::string json = JSONEncoder::pelorin().encode(source);
    EXPECT_EQ(JSONDecoder::pelorin().decode<MetadataLibrarySource>(json), source);
}

TEST_F(AdoptionTest, ACatalogRecordsOneSourceAndRefusesDataOfAnotherLibrary) {
    const MetadataLibrarySource source = adopt(library);
    Catalog catalog(test::systemFiles(), dir.path() / "catalog.sqlite");
    catalog.adoptMetadataSource(source, test::systemFiles(), bookmarks);
    EXPECT_NO_THROW(catalog.adoptMetadataSource(adopt(library), test::systemFiles(), bookmarks))
        << "the same files adopted again are the same source";
    EXPECT_EQ(catalog.metadataSource(), source);

    // The files are the same and only the ID differs, so the conflict cannot come from replaced
    // files.
    const MetadataLibrarySource other = adopt(library, otherID);
    try {
        catalog.adoptMetadataSource(other, test::systemFiles(), bookmarks);
        ADD_FAILURE() << "adopted a second source";
    } catch (const MetadataSourceError& e) {
        EXPECT_EQ(e.kind(), MetadataSourceError::Kind::conflict);
    }

    Catalog destinations(test::systemFiles(), dir.path() / "destinations.sqlite");
    destinations.db().write([&](SQLiteDatabase& db) {
        // A destination row ties a catalog to a library even without a recorded source. The row
        // spells the source's own ID in lower case, and that spelling must count as a conflict.
        db.prepare("INSERT INTO storageLocation (id, sourceID, record) VALUES ('d', ?, '{}')")
            .bindAll([] { auto t = libraryID.uuidString(); for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c))); return t; }())
            .run();
    });
    try {
        destinations.adoptMetadataSource(source, test::systemFiles(), bookmarks);
        ADD_FAILURE() << "a destination of lower-case text passed";
    } catch (const MetadataSourceError& e) {
        EXPECT_EQ(e.kind(), MetadataSourceError::Kind::conflict);
    }
    EXPECT_FALSE(destinations.metadataSource());
}

} // namespace
