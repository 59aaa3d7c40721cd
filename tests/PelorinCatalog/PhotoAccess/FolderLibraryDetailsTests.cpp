// The folder photo library's index is laid out as the photo database the
// details reader knows: read in place or through a private copy, it must give
// the same details, and those must be the facts the library scanned.

#include "FolderPhotoLibrary/Library/FolderPhotoLibrary.h"
#include "PelorinCatalog/PhotoAccess/PhotoDatabaseSnapshot.h"
#include "PelorinCatalog/PhotoAccess/PhotoKitBackupSource.h"
#include "PelorinCatalog/PhotoAccess/PhotosDatabaseDetailsReader.h"
#include "TestSupport.h"

#include "PhotoAccess/PhotoAccessTestSupport.h"
#include <gtest/gtest.h>

#include <fstream>
#include <map>

using namespace pelorin;
using test::NoSpaceInfo;

namespace {

// Stands in for reading real pictures. Facts are looked up by file name alone, so 2024/lake.jpg is
// found as "lake.jpg", and a file without an entry gets empty facts.
class ScriptedFacts final : public MediaFactsReader {
public:
    std::map<std::string, MediaFacts> byName;
    MediaFacts read(const std::filesystem::path& file) const override {
        const auto it = byName.find(file.filename().string());
        return it == byName.end() ? MediaFacts{} : it->second;
    }
};

TEST(FolderLibraryDetails, TheIndexAnswersTheReaderExactlyAsACopiedPhotoDatabase) {
    test::TempDir dir;
    const auto root = dir.path() / "Pictures";
    std::filesystem::create_directories(root / "2024");
    auto facts = std::make_shared<ScriptedFacts>();
    MediaFacts lake;
    // 2024-01-01 09:06:40 UTC. The offset of 7200 seconds is two hours, which must come back below
    // as the zone name GMT+0200.
    lake.creationDate = Date(1'704'100'000);
    lake.timeZoneOffsetSeconds = 7200;
    lake.pixelWidth = 16;
    lake.pixelHeight = 12;
    lake.title = "Lake";
    lake.caption = "Morning at the lake";
    // Out of order and with "water" twice. The reader must answer {"Alps", "water"}, sorted and
    // without the repeat; the people are unsorted for the same reason.
    lake.keywords = {"water", "Alps", "water"};
    lake.people = {"Bob", "Ann"};
    facts->byName["lake.jpg"] = lake;
    MediaFacts plain;
    plain.pixelWidth = 16;
    plain.pixelHeight = 12;
    facts->byName["plain.jpg"] = plain;
    // The files need only exist, since the scripted reader looks at the name and never opens them.
    for (const char* name : {"2024/lake.jpg", "plain.jpg"}) std::ofstream(root / name) << "not decoded here";

    ScriptedWallClock clock;
    FolderPhotoLibrary::Options options;
    options.factsReader = facts;
    options.scanWorkers = 1;
    FolderPhotoLibrary library(test::systemFiles(), root, clock, test::systemIdentifiers(), options);

    photos::FetchOptions everything;
    everything.includeHiddenAssets = true;
    everything.includeAllBurstAssets = true;
    std::vector<PhotosDetailsRequest> requests;
    std::string lakeID;
    for (const auto& asset : library.fetchAssets(everything)) {
        // Each request carries the item's own modification date, so the details are asked for the
        // version the library has just listed. The dereference relies on the library giving every
        // item such a date.
        requests.push_back({asset.localIdentifier, Date(*asset.modificationDate)});
        // Only lake.jpg was given a creation date, so having one tells the two items apart.
        if (asset.creationDate) lakeID = asset.localIdentifier;
    }
    ASSERT_EQ(requests.size(), 2u);

    const auto index = root / FolderPhotoLibrary::stateFolderName / "Photos.sqlite";
    const auto copy = dir.path() / "staging" / "copy.sqlite";
    // Copied while the library object is still alive, so the index is captured from under its
    // owner and not from a library that has been shut down.
    PhotoDatabaseSnapshot::capture(test::systemFiles(), test::systemIdentifiers(), index, copy);
    PhotosDatabaseDetailsReader inPlace(index);
    PhotosDatabaseDetailsReader copied(copy);
    // Stops here if the index lacks something the reader needs; comparing two refusals below would
    // prove nothing.
    ASSERT_EQ(inPlace.schemaProblem(), std::nullopt);
    const auto answer = copied.details(requests);
    // One reader works on the live index and the other on the copy. The checks that follow look
    // only at the copy's answer, and this equality extends them to the index.
    EXPECT_EQ(inPlace.details(requests), answer);

    const PhotosDetails& d = answer.at(lakeID);
    EXPECT_TRUE(d.isCaptured()) << d.reason.value_or("");
    EXPECT_EQ(d.title, "Lake");
    EXPECT_EQ(d.caption, "Morning at the lake");
    EXPECT_EQ(d.keywords, (std::vector<std::string>{"Alps", "water"}));
    EXPECT_EQ(d.people, (std::vector<std::string>{"Ann", "Bob"}));
    EXPECT_TRUE(d.peopleCaptured);
    EXPECT_EQ(d.timeZoneOffsetSeconds, 7200);
    EXPECT_EQ(d.timeZoneName, "GMT+0200");
    EXPECT_EQ(d.libraryScope, PhotosDetails::LibraryScope::personal);
    // plain.jpg has no title, caption, keywords or people, yet it must count as captured: having
    // nothing to tell is not a failure to read.
    for (const auto& r : requests) EXPECT_TRUE(answer.at(r.id).isCaptured()) << r.id;

    // And through the backup source, as a backup reads the library.
    NoSpaceInfo space;
    PhotosDatabaseDetailsService::Environment env{test::systemFiles(), test::systemIdentifiers(), clock, space};
    PhotoKitBackupSource source(library, env, test::randomUUID(), dir.path() / "staging");
    // Points the source at the index file itself, since this library is a plain folder and not a
    // package with a database inside.
    source.setDetailsService(PhotosDatabaseDetailsService::forDatabase(env, index, dir.path() / "staging", 60, 0));
    const auto records = source.scan({lakeID});
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].title, "Lake");
    EXPECT_EQ(records[0].people, (std::vector<std::string>{"Ann", "Bob"}));
}

} // namespace
