/*
 * Tests merging scanned photo records into a catalog and walking them back page by page. A merge
 * takes a batch of at most 500 records in one write, compares them with the stored ones and sets
 * an export job to pending when its record is new or changed, or when the job is missing. An
 * unchanged record keeps the job it has. Records come mainly from scanned, while jobOf and
 * expectQueryError check the outcome. A batch that is invalid, cancelled or meets an undecodable
 * row must leave the catalog as it was.
 */
#include "CatalogTestSupport.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Catalog/CatalogQueryError.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <functional>

namespace pelorin {
namespace {

using test::makeAsset;

// Padding to five digits makes text order equal number order, as in item-00009 before item-00010,
// which the walk through the pages is compared against.
std::string idOf(int i) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "item-%05d", i);
    return buffer;
}

std::vector<AssetRecord> scanned(int from, int count) {
    std::vector<AssetRecord> batch;
    for (int i = from; i < from + count; ++i) batch.push_back(makeAsset(idOf(i), 1600000000.0 + i));
    return batch;
}

void expectQueryError(const std::function<void()>& call, CatalogQueryError::Kind kind) {
    try {
        call();
        ADD_FAILURE() << "no error";
    } catch (const CatalogQueryError& e) {
        EXPECT_EQ(e.kind(), kind);
    }
}

// Asks for jobs due by Date(4e9), which lies in 2096, then looks among the failed ones. A verified
// job is in neither list, so nullopt can mean verified as well as no job at all.
std::optional<ExportJob> jobOf(Catalog& catalog, const std::string& id) {
    for (const auto& j : catalog.dueJobs(-1, Date(4e9), std::set<std::string>{id})) return j;
    for (const auto& j : catalog.failedJobs())
        if (j.assetID == id) return j;
    return std::nullopt;
}

// SQLite calls this before each commit; returning 0 lets the commit go on, any other value would
// turn it into a rollback.
int commitHook(void* counter) {
    ++*static_cast<int*>(counter);
    return 0;
}

TEST(ScanBatch, FullBatchMergesInOneWriteAndTheWalkReturnsEachItemOnce) {
    Catalog catalog;
    catalog.mergeScanBatch(scanned(0, 500));
    int commits = 0;
    catalog.db().withConnection([&](SQLiteDatabase& db) { sqlite3_commit_hook(db.handle(), commitHook, &commits); });
    // 499 new records and one known one make a full batch of 500, and 500 + 499 = 999 items in
    // all.
    auto second = scanned(500, 499);
    second.push_back(makeAsset(idOf(0), 1));  // an existing item, changed
    catalog.mergeScanBatch(second);
    EXPECT_EQ(commits, 1);
    // The catalog is destroyed after the counter, so the hook must not stay set with a pointer to
    // it.
    catalog.db().withConnection([](SQLiteDatabase& db) { sqlite3_commit_hook(db.handle(), nullptr, nullptr); });

    EXPECT_EQ(catalog.count(), 999);
    EXPECT_EQ(catalog.jobCounts(), (std::map<ExportState, int64_t>{{ExportState::pending, 999}}));

    std::vector<std::string> walked;
    std::optional<std::string> cursor;
    int pages = 0;
    do {
        const auto page = catalog.assetRecords(cursor, 128);
        for (const auto& r : page.items) walked.push_back(r.id);
        cursor = page.nextCursor;
        ++pages;
    } while (cursor);
    // 999 items at 128 a page: seven full pages hold 896, the eighth the last 103.
    EXPECT_EQ(pages, 8);
    ASSERT_EQ(walked.size(), 999u);
    for (int i = 0; i < 999; ++i) EXPECT_EQ(walked[static_cast<size_t>(i)], idOf(i));
}

TEST(ScanBatch, PagesEndWithoutCursorAtTheLastItem) {
    Catalog catalog;
    catalog.mergeScanBatch(scanned(0, 500));
    auto page = catalog.assetRecords(std::nullopt, 500);
    EXPECT_EQ(page.items.size(), 500u);
    // A full page alone doesn't mean that more follows; the cursor is set only when an item is
    // left over.
    EXPECT_FALSE(page.nextCursor.has_value());

    catalog.mergeScanBatch(scanned(500, 1));
    page = catalog.assetRecords(std::nullopt, 500);
    EXPECT_EQ(page.items.size(), 500u);
    // The cursor is the last id handed out, and the next page starts after it.
    EXPECT_EQ(page.nextCursor, idOf(499));
    page = catalog.assetRecords(page.nextCursor, 500);
    ASSERT_EQ(page.items.size(), 1u);
    EXPECT_EQ(page.items[0].id, idOf(500));
    EXPECT_FALSE(page.nextCursor.has_value());

    for (int limit : {0, 501, -1})
        expectQueryError([&] { catalog.assetRecords(std::nullopt, limit); }, CatalogQueryError::Kind::invalidLimit);
}

TEST(ScanBatch, JobsFollowWhetherTheMergedRecordChanged) {
    Catalog catalog;
    catalog.mergeScanBatch({makeAsset("same", 1), makeAsset("fav", 2), makeAsset("failed", 3), makeAsset("lost", 4)});
    for (const char* id : {"same", "fav", "lost"}) catalog.save(ExportJob{id, ExportState::verified, 2, "e", Date(9)});
    catalog.save(ExportJob{"failed", ExportState::failed, 3, "boom", Date(1e10)});
    // Removes the job but keeps the asset, so the unchanged record below needs a new job for
    // another reason than a change.
    catalog.db().write([](SQLiteDatabase& db) { db.execute("DELETE FROM exportJob WHERE assetID='lost'"); });

    auto favourite = makeAsset("fav", 2);
    favourite.isFavorite = true;
    auto renamed = makeAsset("failed", 3);
    renamed.title = "New title";
    catalog.mergeScanBatch({makeAsset("same", 1), favourite, renamed, makeAsset("lost", 4), makeAsset("new", 5)});

    EXPECT_EQ(jobOf(catalog, "same"), std::nullopt);  // still verified, not due
    EXPECT_EQ(catalog.jobCounts().at(ExportState::verified), 1);
    const ExportJob fresh{"", ExportState::pending, 0, std::nullopt, std::nullopt};
    for (const char* id : {"fav", "failed", "lost", "new"}) {
        auto expected = fresh;
        expected.assetID = id;
        EXPECT_EQ(jobOf(catalog, id), expected) << id;
    }
    EXPECT_TRUE(catalog.asset("fav")->isFavorite);
}

TEST(ScanBatch, AnUnchangedRescanKeepsAVerifiedJobWhateverItsMetadataHolds) {
    // Each record is scanned, its job verified, and the same scan merged again.
    struct Case {
        const char* what;
        std::function<void(AssetRecord&)> shape;
    };
    const std::vector<Case> cases = {
        {"no metadata", [](AssetRecord&) {}},
        {"photo-library metadata null", [](AssetRecord& r) { r.photoKitMetadata = MetadataValue::null(); }},
        {"file metadata null", [](AssetRecord& r) { r.resources[0].embeddedMetadata = MetadataValue::null(); }},
        {"both null",
         [](AssetRecord& r) {
             r.photoKitMetadata = MetadataValue::null();
             r.resources[0].embeddedMetadata = MetadataValue::null();
         }},
        {"null inside an object",
         [](AssetRecord& r) { r.photoKitMetadata = MetadataValue::object({{"gone", MetadataValue::null()}}); }},
    };
    for (const auto& c : cases) {
        Catalog catalog;
        auto scan = makeAsset("item", 1);
        c.shape(scan);
        catalog.mergeScanBatch({scan});
        catalog.save(ExportJob{"item", ExportState::verified, 1, std::nullopt, std::nullopt});
        // The same scan is compared with a record that has been through JSON, where a null and an
        // absent value must not count as a change.
        catalog.mergeScanBatch({scan});
        EXPECT_EQ(catalog.jobCounts(), (std::map<ExportState, int64_t>{{ExportState::verified, 1}})) << c.what;

        // A real change still resets the job.
        scan.isFavorite = true;
        catalog.mergeScanBatch({scan});
        EXPECT_EQ(catalog.jobCounts(), (std::map<ExportState, int64_t>{{ExportState::pending, 1}})) << c.what;
    }
}

TEST(ScanBatch, InvalidBatchesFailBeforeWriting) {
    Catalog catalog;
    auto repeated = scanned(0, 3);
    repeated.push_back(makeAsset(idOf(1), 7));
    auto blank = scanned(0, 2);
    blank.push_back(makeAsset("", 7));
    // One record too many, a repeated id and an empty id share one error kind. The faulty record
    // comes last in the repeated and blank batches, so the final count of 0 shows that the good
    // ones before it weren't written.
    for (const auto& batch : {scanned(0, 501), repeated, blank})
        expectQueryError([&] { catalog.mergeScanBatch(batch); }, CatalogQueryError::Kind::invalidLimit);
    catalog.mergeScanBatch({});
    EXPECT_EQ(catalog.count(), 0);
    EXPECT_TRUE(catalog.jobCounts().empty());
}

TEST(ScanBatch, AFailureOrCancellationRollsTheWholeBatchBack) {
    Catalog catalog;
    catalog.mergeScanBatch(scanned(0, 2));
    // The merge has to decode this stored record to compare it, so item 1 fails while items 2 to 4
    // would be new. The count stays 2.
    catalog.db().write([&](SQLiteDatabase& db) {
        auto s = db.prepare("UPDATE asset SET record='{}' WHERE id=?");
        s.bind(1, idOf(1));
        s.run();
    });
    EXPECT_THROW(catalog.mergeScanBatch(scanned(0, 5)), DecodingError);
    EXPECT_EQ(catalog.count(), 2);
    EXPECT_EQ(catalog.jobCounts().at(ExportState::pending), 2);

    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(catalog.mergeScanBatch(scanned(10, 3), stop.get_token()), CancellationError);
    EXPECT_THROW(catalog.assetRecords(std::nullopt, 10, stop.get_token()), CancellationError);
    EXPECT_EQ(catalog.count(), 2);
}

} // namespace
} // namespace pelorin

namespace pelorin {
namespace {

TEST(ScanBatch, AnItemSetAsideStaysHiddenWithItsMarkWhenTheLibraryIsScannedAgain) {
    Catalog catalog;
    AssetRecord aside = test::makeAsset("kept-aside", 1600000000.0);
    aside.isHidden = true;
    aside.keywords = {"beach", Catalog::setAsideKeyword};
    AssetRecord plain = test::makeAsset("plain", 1600000001.0);
    plain.isHidden = true; // hidden in the photo library, not set aside
    catalog.upsert({aside, plain});

    // The photo library still shows both, with keywords of its own.
    AssetRecord freshAside = test::makeAsset("kept-aside", 1600000000.0);
    // The scan knows nothing of the mark, brings the new word sea and isn't hidden.
    freshAside.keywords = {"beach", "sea"};
    AssetRecord freshPlain = test::makeAsset("plain", 1600000001.0);
    catalog.mergeScanBatch({freshAside, freshPlain});

    const AssetRecord stored = catalog.asset("kept-aside").value();
    EXPECT_TRUE(stored.isHidden);
    // The library's keywords replace the stored ones, and the mark is added after them.
    EXPECT_EQ(stored.keywords, (std::vector<std::string>{"beach", "sea", Catalog::setAsideKeyword}));
    EXPECT_FALSE(catalog.asset("plain").value().isHidden); // follows the library
}

} // namespace
} // namespace pelorin
