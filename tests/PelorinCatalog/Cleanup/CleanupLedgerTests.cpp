#include "CleanupRecordTestSupport.h"
#include "CodingSupport.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

namespace pelorin {
namespace {

using LedgerState = CleanupEntryState;

CleanupRun run(double startedAt) {
    CleanupRun r;
    r.id = test::randomUUID();
    r.previewID = test::randomUUID();
    r.startedAt = Date(startedAt);
    return r;
}

std::vector<std::string> assets(const std::vector<CleanupLedgerEntry>& entries) {
    std::vector<std::string> ids;
    for (const auto& e : entries) ids.push_back(e.assetID);
    return ids;
}

TEST(CleanupLedgerCatalog, RunsAreReplacedAndListedNewestFirst) {
    Catalog catalog;
    auto first = run(100), second = run(300), tie = run(300);
    for (const auto& r : {first, second, tie}) catalog.saveCleanupRun(r);
    first.state = CleanupRunState::finished;
    first.finishedAt = Date(200);
    first.deleted = 4;
    catalog.saveCleanupRun(first);
    const auto runs = catalog.cleanupRuns();
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[2], first);
    EXPECT_EQ(runs[0].startedAt, Date(300));
    EXPECT_EQ(runs[1].startedAt, Date(300));
}

TEST(CleanupLedgerCatalog, FiltersAndOrderOfEntries) {
    Catalog catalog;
    const UUID a = test::randomUUID(), b = test::randomUUID();
    catalog.saveLedger({test::ledgerEntry(a, "x/L0/001", LedgerState::pending, 10),
                        test::ledgerEntry(a, "y/L0/001", LedgerState::deleted, 10),
                        test::ledgerEntry(a, "z", LedgerState::deleted, 5),
                        test::ledgerEntry(b, "x/L0/001", LedgerState::pending, 20)});
    EXPECT_EQ(assets(catalog.ledgerEntries()), (std::vector<std::string>{"x/L0/001", "y/L0/001", "x/L0/001", "z"}));
    EXPECT_EQ(assets(catalog.ledgerEntries(LedgerState::pending)), (std::vector<std::string>{"x/L0/001", "x/L0/001"}));
    EXPECT_EQ(catalog.ledgerEntries(LedgerState::pending, std::nullopt, a).size(), 1u);
    EXPECT_EQ(assets(catalog.ledgerEntries(std::nullopt, std::vector<std::string>{"z", "y/L0/001"})),
              (std::vector<std::string>{"y/L0/001", "z"}));
    EXPECT_TRUE(catalog.ledgerEntries(std::nullopt, std::vector<std::string>{}).empty());
    // An id with "/" is the whole asset id after the run's.
    EXPECT_EQ(catalog.ledgerEntries(std::nullopt, std::vector<std::string>{"x/L0/001"}, b).at(0).id(),
              b.uuidString() + "/x/L0/001");

    // A new state replaces the row of its run and item.
    auto entry = test::ledgerEntry(a, "x/L0/001", LedgerState::deleted, 10);
    entry.deletedAt = Date(11);
    catalog.saveLedger({entry});
    EXPECT_EQ(catalog.ledgerEntries(std::nullopt, std::nullopt, a).size(), 3u);
    EXPECT_EQ(catalog.ledgerEntries(LedgerState::deleted, std::vector<std::string>{"x/L0/001"}).at(0), entry);
}

TEST(CleanupLedgerCatalog, ASaveIsAllOrNothingAndBadRowsFailReads) {
    Catalog catalog;
    const UUID a = test::randomUUID();
    auto bad = test::ledgerEntry(a, "c", LedgerState::pending, 3);
    bad.candidate.creationDate = Date(std::numeric_limits<double>::infinity());
    EXPECT_THROW(catalog.saveLedger({test::ledgerEntry(a, "a", LedgerState::pending, 1),
                                     test::ledgerEntry(a, "b", LedgerState::pending, 2), bad}),
                 EncodingError);
    EXPECT_TRUE(catalog.ledgerEntries().empty());

    catalog.saveLedger({test::ledgerEntry(a, "a", LedgerState::pending, 1)});
    catalog.db().write([&](SQLiteDatabase& db) {
        db.execute("UPDATE cleanupLedger SET record = json_set(record, '$.state', 'lost')");
    });
    EXPECT_THROW(catalog.ledgerEntries(), DecodingError);
}

TEST(CleanupLedgerCoding, RequiredListsOptionalFieldsAndFileForm) {
    const auto r = run(7);
    Json json = toJson(r);
    EXPECT_FALSE(json.contains("finishedAt"));
    EXPECT_FALSE(json.contains("lastError"));
    EXPECT_EQ(JsonCoding<CleanupRun>::decode(JsonReader(json)), r);
    json.erase("skippedAtDeletion");
    EXPECT_THROW(JsonCoding<CleanupRun>::decode(JsonReader(json)), DecodingError);

    auto entryJson = toJson(test::ledgerEntry(r.id, "a", LedgerState::pending, 1));
    entryJson.erase("outcomeWrittenTo");
    EXPECT_THROW(JsonCoding<CleanupLedgerEntry>::decode(JsonReader(entryJson)), DecodingError);

    const CleanupLedgerFile file{1, "pending", r.id, 0, test::randomUUID(), Date(12.5),
                                 {test::ledgerEntry(r.id, "a", LedgerState::pending, 1)}};
    const std::string text = test::encoded(file);
    EXPECT_LT(text.find("\"batch\""), text.find("\"entries\""));
    EXPECT_NE(text.find("\"writtenAt\": 12.5"), std::string::npos);
    EXPECT_NE(text.find("\"runID\": \"" + r.id.uuidString() + "\""), std::string::npos);
    EXPECT_EQ(test::decoded<CleanupLedgerFile>(text), file);
}

} // namespace
} // namespace pelorin
