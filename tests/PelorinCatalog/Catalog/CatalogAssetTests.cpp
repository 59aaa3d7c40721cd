/*
 * Tests how the catalog stores items, by comparing what its calls return with what plain SQL finds
 * in its tables. Each item has a JSON record, and beside it columns, tags, export paths and search
 * terms that must agree with that record; upsert and storeExported write them, and asset,
 * allAssets and page read the record back. Several tests change rows by SQL between two calls, to
 * act as another program using the same file. The last suite pads stored records beyond the size
 * cap and expects reads to refuse them. Tests build their own Catalog objects, so their order does
 * not matter.
 */
#include "Platform/Foundation/IdentifierSource.h"
#include "CatalogTestSupport.h"
#include "ChunkTestSupport.h"
#include "PelorinCore/Backup/BackupChunkError.h"
#include "PelorinCore/Backup/ChunkRecordLimitError.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace pelorin {
namespace {

using test::identifiers;


using test::makeAsset;

// Returns the first column of the first row. No row gives T{}, that is 0 or an empty string, so a
// count of 0 and a missing row look alike for integers. A NULL read as text comes back as the word
// NULL. An empty `arg` means that nothing is bound, so an empty string can't be passed as a
// parameter.
template <class T>
T scalar(Catalog& catalog, const std::string& sql, const std::string& arg = {}) {
    return catalog.db().read([&](SQLiteDatabase& db) {
        auto s = db.prepare(sql);
        if (!arg.empty()) s.bind(1, arg);
        if (!s.step()) return T{};
        // The branch that doesn't fit T is discarded at compile time, so all the returns have the
        // same type and the lambda's return type can be deduced.
        if constexpr (std::is_same_v<T, std::string>)
            return s.isNull(0) ? std::string("NULL") : s.text(0);
        else
            return static_cast<T>(s.int64(0));
    });
}

TEST(CatalogAssets, ColumnsTagsAndPathsFollowTheRecord) {
    Catalog catalog;
    auto a = makeAsset("A", 1700000000.25);
    // Trip is listed twice, but the tag table holds one row per name, so the count below is 2 and
    // not 3.
    a.albums = {"Trip", "Trip", "Home"};
    a.people = {"Ann"};
    a.placeName = "Oslo";
    a.isFavorite = true;
    // Starts as a copy of the first resource and so keeps its digest; the sha256 check below holds
    // whichever of the two the column follows. Its 500 bytes are part of the 1500 expected in the
    // bytes column, which is the total over the resources.
    ResourceFile second = a.resources[0];
    second.role = ResourceRole::edited;
    second.relativePath = "photos/A-edit.jpg";
    second.byteSize = 500;
    a.resources.push_back(second);
    catalog.upsert({a});

    // The date is stored as UTC text with milliseconds: 1700000000.25 seconds after 1970 ends in
    // 20.250. Text in this form sorts in the order of time.
    EXPECT_EQ(scalar<std::string>(catalog, "SELECT creationDate FROM asset WHERE id='A'"), "2023-11-14 22:13:20.250");
    EXPECT_EQ(scalar<int64_t>(catalog, "SELECT bytes FROM asset WHERE id='A'"), 1500);
    EXPECT_EQ(scalar<int64_t>(catalog, "SELECT isFavorite FROM asset WHERE id='A'"), 1);
    EXPECT_EQ(scalar<std::string>(catalog, "SELECT sha256 FROM asset WHERE id='A'"), std::string(64, 'a'));
    EXPECT_EQ(scalar<int64_t>(catalog, "SELECT COUNT(*) FROM assetTag WHERE kind='album'"), 2);
    EXPECT_EQ(scalar<int64_t>(catalog, "SELECT COUNT(*) FROM exportPath"), 2);
    EXPECT_EQ(catalog.asset("A"), a);

    // A second upsert of the same id replaces what was derived from the first: Trip's tag goes,
    // leaving one album, the date column follows the record, and there is still a single row.
    a.albums = {"Home"};
    a.creationDate = Date(1600000000);
    catalog.upsert({a});
    EXPECT_EQ(scalar<int64_t>(catalog, "SELECT COUNT(*) FROM assetTag WHERE kind='album'"), 1);
    EXPECT_EQ(scalar<std::string>(catalog, "SELECT creationDate FROM asset WHERE id='A'"), "2020-09-13 12:26:40.000");
    EXPECT_EQ(scalar<int64_t>(catalog, "SELECT COUNT(*) FROM asset"), 1);
}

TEST(CatalogAssets, RecordWithoutResourcesHasNoDigestBytesOrPaths) {
    Catalog catalog;
    auto a = makeAsset("A", std::nullopt);
    a.resources.clear();
    catalog.upsert({a});
    // A missing digest or date must be SQL NULL. An empty string in the column would come back
    // from scalar as empty and fail here.
    EXPECT_EQ(scalar<std::string>(catalog, "SELECT sha256 FROM asset"), "NULL");
    EXPECT_EQ(scalar<std::string>(catalog, "SELECT creationDate FROM asset"), "NULL");
    EXPECT_EQ(scalar<int64_t>(catalog, "SELECT bytes FROM asset"), 0);
    EXPECT_EQ(scalar<int64_t>(catalog, "SELECT COUNT(*) FROM exportPath"), 0);
}

TEST(CatalogAssets, PathsDifferingOnlyInCaseOrCompositionAreOneRow) {
    Catalog catalog;
    auto a = makeAsset("A", 1);
    a.resources[0].relativePath = "Photos/Caf\xC3\xA9.jpg";   // composed é
    auto b = makeAsset("B", 2);
    b.resources[0].relativePath = "photos/CAFE\xCC\x81.JPG";  // E + combining acute
    catalog.upsert({a, b});
    // The two paths differ in the case of their letters and in how the é is encoded, yet share one
    // key. A's spelling stays because it came first; the later path does not overwrite the row.
    EXPECT_EQ(scalar<int64_t>(catalog, "SELECT COUNT(*) FROM exportPath"), 1);
    EXPECT_EQ(scalar<std::string>(catalog, "SELECT path FROM exportPath"), "Photos/Caf\xC3\xA9.jpg");
}

TEST(CatalogAssets, UpsertKeepsTheEventMembershipOfTheColumn) {
    Catalog catalog;
    catalog.upsert({makeAsset("A", 100)});
    // The membership is written to the column alone and the record is left as it was. The next
    // upsert must therefore keep the column's value, or re-scanning an item would drop it from its
    // event.
    catalog.db().write([](SQLiteDatabase& db) { db.execute("UPDATE asset SET eventID='E1' WHERE id='A'"); });
    auto again = makeAsset("A", 200);
    again.title = "Re-scanned";
    catalog.upsert({again});
    EXPECT_EQ(scalar<std::string>(catalog, "SELECT eventID FROM asset WHERE id='A'"), "E1");
    // E1 was written nowhere but the column, so finding the item shows that the filter goes by the
    // column and not by the record.
    auto page = catalog.page(Catalog::Filter{.event = "E1"}, std::nullopt, 10);
    ASSERT_EQ(page.items.size(), 1u);
    // A new item takes the event its record names.
    auto b = makeAsset("B", 300);
    b.eventID = "E2";
    catalog.upsert({b});
    EXPECT_EQ(scalar<std::string>(catalog, "SELECT eventID FROM asset WHERE id='B'"), "E2");
}

TEST(CatalogAssets, FailedUpsertWritesNothing) {
    Catalog catalog;
    auto bad = makeAsset("B", 2);
    bad.duration = std::nan("");  // cannot be written as JSON
    // A is valid and comes first, so its row would remain if upsert committed item by item.
    // Finding no rows shows that the call succeeds or fails as a whole.
    EXPECT_ANY_THROW(catalog.upsert({makeAsset("A", 1), bad}));
    EXPECT_EQ(scalar<int64_t>(catalog, "SELECT COUNT(*) FROM asset"), 0);
    EXPECT_EQ(scalar<int64_t>(catalog, "SELECT COUNT(*) FROM exportPath"), 0);
}

TEST(CatalogAssets, AllAssetsNewestFirstUndatedLastHiddenOnRequest) {
    Catalog catalog;
    // 500 is the newest date here. With hidden items included, H must come first; without them it
    // must be gone and not merely moved to the end.
    auto hidden = makeAsset("H", 500);
    hidden.isHidden = true;
    catalog.upsert({makeAsset("Old", 100), makeAsset("Undated", std::nullopt), makeAsset("New", 300), hidden});
    std::vector<std::string> ids;
    for (const auto& r : catalog.allAssets(false)) ids.push_back(r.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"New", "Old", "Undated"}));
    EXPECT_EQ(catalog.allAssets(true).size(), 4u);
    EXPECT_EQ(catalog.allAssets(true).front().id, "H");
}

TEST(CatalogAssets, AnalysisAppliesOnlyToTheSameVersionOfTheItem) {
    Catalog catalog;
    auto stored = makeAsset("A", 100);
    stored.modificationDate = Date(150);
    stored.location = GeoLocation{59.9, 10.7, std::nullopt};
    stored.placeName = "Oslo";
    stored.title = "Kept";
    stored.labels = {"old"};
    catalog.upsert({stored});

    auto analysed = stored;
    analysed.title = "Ignored";
    analysed.labels = {};
    analysed.ocrText = "EXIT";
    analysed.placeName = "Oslo sentrum";
    // The result is the stored record with the analysis merged in. Labels, recognised text and
    // place name are taken from the argument, while the title stays as stored. An empty label list
    // counts as a result and clears "old".
    auto result = catalog.applyAnalysis(analysed);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->title, "Kept");
    EXPECT_TRUE(result->labels.empty());
    EXPECT_EQ(result->ocrText, "EXIT");
    EXPECT_EQ(result->placeName, "Oslo sentrum");
    EXPECT_EQ(catalog.asset("A"), result);
    EXPECT_EQ(scalar<std::string>(catalog, "SELECT placeName FROM asset"), "Oslo sentrum");

    struct Stale {
        const char* what;
        void (*change)(AssetRecord&);
    };
    // An analysis belongs to a version of an item, known by its id, modification date and display
    // digest. Each entry breaks one of these, and having no date differs from having one.
    const Stale stale[] = {
        {"other modification date", [](AssetRecord& r) { r.modificationDate = Date(151); }},
        {"no modification date", [](AssetRecord& r) { r.modificationDate.reset(); }},
        {"other display digest", [](AssetRecord& r) { r.resources[0].sha256 = std::string(64, 'b'); }},
        {"no such item", [](AssetRecord& r) { r.id = "missing"; }},
    };
    for (const auto& s : stale) {
        // Starts from the record that was accepted above, with new text, so the single change made
        // next is the only possible reason for the refusal. The row must still read EXIT
        // afterwards.
        auto a = analysed;
        a.ocrText = "changed";
        s.change(a);
        EXPECT_FALSE(catalog.applyAnalysis(a)) << s.what;
        EXPECT_EQ(catalog.asset("A")->ocrText, "EXIT") << s.what;
    }

    // The version matches but the location does not: the row has latitude 59.9, the analysis 60.0.
    // The text depends on the picture alone and is taken; the place name was found for other
    // coordinates, so the stored one stays.
    auto moved = analysed;
    moved.location = GeoLocation{60.0, 10.7, std::nullopt};
    moved.placeName = "Somewhere else";
    moved.ocrText = "MOVED";
    result = catalog.applyAnalysis(moved);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->ocrText, "MOVED");
    EXPECT_EQ(result->placeName, "Oslo sentrum");
}

TEST(CatalogAssets, UndecodableRecordFailsReads) {
    Catalog catalog;
    catalog.upsert({makeAsset("A", 1)});
    // This is valid JSON, but the id is a number where the record needs a string, so decoding
    // fails. One such row makes the listing calls throw as a whole instead of leaving the item
    // out.
    catalog.db().write([](SQLiteDatabase& db) { db.execute("UPDATE asset SET record='{\"id\":1}' WHERE id='A'"); });
    EXPECT_ANY_THROW(catalog.asset("A"));
    EXPECT_ANY_THROW(catalog.allAssets(true));
    EXPECT_ANY_THROW(catalog.page({}, std::nullopt, 10));
}

TEST(CatalogAssets, AReadGivesTheStoredTextWhateverWroteItLast) {
    Catalog catalog;
    auto a = makeAsset("A", 1);
    a.title = "One";
    catalog.upsert({a});
    // This read would fill a cache of decoded records if the catalog kept one. The rewrite that
    // follows then shows whether a later read still goes by the text in the row.
    ASSERT_EQ(catalog.asset("A")->title, std::optional<std::string>("One"));
    // Another tool (or connection) rewrites the row behind this handle.
    catalog.db().write([](SQLiteDatabase& db) {
        db.execute("UPDATE asset SET record=json_set(record,'$.title','Two') WHERE id='A'");
    });
    EXPECT_EQ(catalog.asset("A")->title, std::optional<std::string>("Two"));

    ResourceFile copied = a.resources[0];
    copied.relativePath = "photos/A-stored.jpg";
    a.resources = {copied};
    // The same check again after a store, since a handle could also hold on to the record it has
    // just written.
    catalog.storeExported(a, ExportJob{"A", ExportState::verified, 0, std::nullopt, std::nullopt});
    catalog.db().write([](SQLiteDatabase& db) {
        db.execute("UPDATE asset SET record=json_set(record,'$.title','Three') WHERE id='A'");
    });
    EXPECT_EQ(catalog.asset("A")->title, std::optional<std::string>("Three"));
    catalog.db().write([](SQLiteDatabase& db) { db.execute("DELETE FROM asset WHERE id='A'"); });
    // A deleted row reads as no item, even though this handle stored and read it before.
    EXPECT_EQ(catalog.asset("A"), std::nullopt);
}

TEST(CatalogAssets, AnExportedItemKeepsItsStoredDetailsTakesItsCopiesAndReadsBackAsStored) {
    Catalog catalog;
    AssetRecord stored = makeAsset("A", 100);
    stored.title = "Harbour at dawn";
    stored.keywords = {"boats"};
    stored.albums = {"Trip"};
    // The stored item has no copy yet, so it has neither path nor digest; the export has to supply
    // them.
    stored.resources[0].relativePath.reset();
    stored.resources[0].sha256.reset();
    catalog.upsert({stored});
    // Queues a job for the item. storeExported must turn this job into the verified one, since
    // jobCounts below expects a single entry with a count of 1.
    catalog.enqueue({"A"});

    // The export knows the library's record (no title) and the stored copy;
    // its metadata tree, null, is stored as absent.
    AssetRecord exported = makeAsset("A", 100);
    exported.albums = {"Trip"};
    exported.resources[0].relativePath = "resources/A/0/A.jpg";
    exported.resources[0].embeddedMetadata = MetadataValue::null();
    exported.photoKitMetadata = MetadataValue::null();
    const AssetRecord recorded =
        catalog.storeExported(exported, ExportJob{"A", ExportState::verified, 0, std::nullopt, std::nullopt});

    // Given back exactly as a fresh read of the file decodes it.
    const std::vector<AssetRecord> all = catalog.allAssets(true);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(recorded, all[0]);
    EXPECT_EQ(catalog.asset("A"), all[0]);
    EXPECT_EQ(recorded.title, std::optional<std::string>("Harbour at dawn"));
    EXPECT_EQ(recorded.keywords, std::vector<std::string>{"boats"});
    EXPECT_EQ(recorded.resources[0].relativePath, std::optional<std::string>("resources/A/0/A.jpg"));
    EXPECT_EQ(recorded.photoKitMetadata, std::nullopt);
    EXPECT_EQ(catalog.jobCounts(), (std::map<ExportState, int64_t>{{ExportState::verified, 1}}));
    // Its words, tags and stored path are those of the record stored.
    EXPECT_EQ(catalog.keywordPage("harbour", std::nullopt, 10).items.size(), 1u);
    // The words of the title and the keyword were set on the stored record alone, so finding them
    // shows that the search entry is built from the merged record and not from the export's.
    EXPECT_EQ(catalog.keywordPage("boats", std::nullopt, 10).items.size(), 1u);
    EXPECT_EQ(scalar<int64_t>(catalog, "SELECT COUNT(*) FROM assetTag WHERE kind='album' AND name='Trip'"), 1);
    EXPECT_EQ(scalar<int64_t>(catalog, "SELECT COUNT(*) FROM exportPath WHERE path='resources/A/0/A.jpg'"), 1);

    // An item without a row is stored as exported.
    const AssetRecord fresh = catalog.storeExported(makeAsset("B", 200),
                                                    ExportJob{"B", ExportState::verified, 0, std::nullopt, std::nullopt});
    EXPECT_EQ(fresh, makeAsset("B", 200));
    EXPECT_EQ(catalog.asset("B"), fresh);
}

TEST(CatalogAssets, WorkDoneAheadOfAStoreIsTakenOnlyWhileTheRowStillHoldsItsText) {
    // Two catalogs in the same state: one stores each item at once, the other
    // with its work done ahead, while another writer rewrites one row between.
    Catalog direct;
    Catalog ahead;
    AssetRecord a = makeAsset("A", 100);
    a.title = "Harbour";
    a.resources[0].relativePath.reset();
    AssetRecord c = makeAsset("C", 300);
    c.title = "Old title";
    for (Catalog* catalog : {&direct, &ahead}) catalog->upsert({a, c});

    std::vector<AssetRecord> exported;
    for (const auto& [id, seconds] : std::vector<std::pair<std::string, double>>{{"A", 100}, {"B", 200}, {"C", 300}}) {
        AssetRecord r = makeAsset(id, seconds);
        r.resources[0].relativePath = "resources/" + id + "/0/" + id + ".jpg";
        exported.push_back(r);
    }
    // A duration that cannot be written fails the same way on both paths.
    AssetRecord broken = makeAsset("D", 400);
    broken.duration = std::nan("");
    exported.push_back(broken);

    // The preparation runs before the rows are rewritten, so the work done for C rests on the text
    // that holds "Old title".
    std::vector<Catalog::PreparedExport> prepared = ahead.prepareExported(exported);
    ASSERT_EQ(prepared.size(), 4u);
    // `ready` tells whether the record could be prepared, and `basis` is set when a row already
    // existed. A has a row, B has none, and D can't be encoded, so its entry is not ready.
    EXPECT_TRUE(prepared[0].ready && prepared[0].basis);
    EXPECT_TRUE(prepared[1].ready && !prepared[1].basis);
    EXPECT_FALSE(prepared[3].ready);
    const auto retitle = [](SQLiteDatabase& db) {
        db.execute("UPDATE asset SET record=json_set(record,'$.title','New title') WHERE id='C'");
    };
    // Both catalogs get the same rewrite, so their results stay comparable. In `ahead`, C's basis
    // no longer matches its row, and the store has to work from the row as it now stands; using
    // the prepared record would bring back "Old title".
    for (Catalog* catalog : {&direct, &ahead}) catalog->db().write(retitle);

    for (std::size_t i = 0; i < exported.size(); ++i) {
        const ExportJob job{exported[i].id, ExportState::verified, 0, std::nullopt, std::nullopt};
        // Index 3 is D, the record that can't be written. The direct store runs first to supply
        // the message, and the assertion after it makes sure that it did throw. The prepared store
        // must then fail with the same text, so callers see no difference between the two ways.
        if (i == 3) {
            std::string directError;
            try {
                direct.storeExported(exported[i], job);
            } catch (const std::exception& e) {
                directError = e.what();
            }
            ASSERT_FALSE(directError.empty());
            try {
                ahead.storeExported(std::move(prepared[i]), job);
                ADD_FAILURE() << "stored a record that cannot be written";
            } catch (const std::exception& e) {
                EXPECT_EQ(e.what(), directError);
            }
            continue;
        }
        const AssetRecord one = direct.storeExported(exported[i], job);
        // The prepared entry is moved in and so is used up; it must not be passed to a second
        // store.
        const AssetRecord other = ahead.storeExported(std::move(prepared[i]), job);
        EXPECT_EQ(one, other) << exported[i].id;
        EXPECT_EQ(ahead.asset(exported[i].id), other) << exported[i].id;
    }
    // The export of A brought no such title, so "Harbour" comes from the stored record, while C's
    // title comes from the rewrite made after the preparation.
    EXPECT_EQ(ahead.asset("A")->title, std::optional<std::string>("Harbour"));
    EXPECT_EQ(ahead.asset("C")->title, std::optional<std::string>("New title"));
    EXPECT_EQ(ahead.asset("D"), std::nullopt);
    EXPECT_EQ(ahead.allAssets(true), direct.allAssets(true));
}

TEST(CatalogAssets, AStoreLeavesTheRowItsTagsAndItsSearchEntryAsAWholeRewriteWould) {
    // A store most often changes only the stored copies and writes little
    // more; whatever else changed, in the record or in the row behind our
    // back, ends as a whole rewrite of the stored record leaves it.
    struct Case {
        const char* name;
        // Applied after the path and digest of the copy have been set, so the first case, which
        // does nothing here, is the one where the stored copies alone differ.
        std::function<void(AssetRecord&)> change; // made to the exported record
        const char* tamper;                       // SQL run on the stored row first, if any
    };
    const std::vector<Case> cases{
        {"only the stored copies", [](AssetRecord&) {}, nullptr},
        {"columns another tool changed", [](AssetRecord&) {},
         "UPDATE asset SET isFavorite=1, placeName='Elsewhere', creationDate=NULL WHERE id='A'"},
        {"a new title", [](AssetRecord& r) { r.title = "Fjord at dusk"; }, nullptr},
        {"another album", [](AssetRecord& r) { r.albums = {"Trip", "Boats"}; }, nullptr},
        {"another person", [](AssetRecord& r) { r.people = {"Bo"}; }, nullptr},
        {"a new date and favourite", [](AssetRecord& r) { r.creationDate = Date(1600000000); r.isFavorite = true; },
         nullptr},
    };
    // Dumps four tables as text in a fixed order, so equal contents give equal strings and a
    // mismatch shows the rows. The search table's rowid is included, because an entry with the
    // right terms under another row would point to the wrong item. The record column is left out
    // here and compared through asset() instead.
    const auto tables = [](Catalog& catalog) {
        return catalog.db().read([](SQLiteDatabase& db) {
            std::string out;
            for (const char* sql : {"SELECT id, kind, creationDate, isFavorite, isHidden, sha256, placeName, bytes "
                                    "FROM asset ORDER BY id",
                                    "SELECT assetID, kind, name FROM assetTag ORDER BY 1, 2, 3",
                                    "SELECT rowid, terms FROM assetSearch ORDER BY rowid",
                                    "SELECT pathKey, path FROM exportPath ORDER BY pathKey"}) {
                auto s = db.prepare(sql);
                while (s.step()) {
                    for (int i = 0; i < s.columnCount(); ++i) out += (s.isNull(i) ? "NULL" : s.text(i)) + "|";
                    out += "\n";
                }
            }
            return out;
        });
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AssetRecord stored = makeAsset("A", 100);
        stored.title = "Harbour";
        stored.placeName = "Oslo";
        stored.albums = {"Trip"};
        stored.people = {"Ann"};
        stored.resources[0].relativePath.reset();
        AssetRecord exported = stored;
        exported.resources[0].relativePath = "resources/A/0/A.jpg";
        exported.resources[0].sha256 = std::string(64, 'b');
        c.change(exported);

        Catalog storing;
        Catalog rewriting;
        for (Catalog* catalog : {&storing, &rewriting}) {
            catalog->upsert({stored});
            // The tampering changes columns but not the record. A store that compared records
            // alone would find nothing to repair and leave 'Elsewhere' as the place, where a whole
            // rewrite puts Oslo back.
            if (c.tamper) catalog->db().write([&](SQLiteDatabase& db) { db.execute(c.tamper); });
        }
        const ExportJob job{"A", ExportState::verified, 0, std::nullopt, std::nullopt};
        std::vector<Catalog::PreparedExport> prepared = storing.prepareExported({exported});
        ASSERT_EQ(prepared.size(), 1u);
        const AssetRecord kept = storing.storeExported(std::move(prepared[0]), job);
        // upsert derives everything from the record it is given, so writing the kept record with
        // it produces the state the shorter store has to match.
        rewriting.upsert({kept});
        EXPECT_EQ(tables(storing), tables(rewriting));
        EXPECT_EQ(storing.asset("A"), kept);
    }
}

/// Pads the stored `record` of the rows `where` selects with spaces (still
/// valid JSON) until it is `bytes` long.
void padRecord(Catalog& catalog, const std::string& table, const std::string& where, size_t bytes) {
    catalog.db().write([&](SQLiteDatabase& db) {
        // Without the cast, SQLite would count characters, while the cap is in bytes; a title with
        // an é would come out one short.
        auto length = db.prepare("SELECT length(CAST(record AS BLOB)) FROM " + table + " WHERE " + where);
        ASSERT_TRUE(length.step());
        const auto now = static_cast<size_t>(length.int64(0));
        // Both numbers are unsigned, so a record already longer than `bytes` would make the
        // subtraction below wrap to a huge padding. A failed assertion leaves this lambda and not
        // the calling test.
        ASSERT_LE(now, bytes);
        // The padding is measured on the first matching row and added to each match, so several
        // rows end at exactly `bytes` only if they began with equal lengths.
        auto pad = db.prepare("UPDATE " + table + " SET record = record || ? WHERE " + where);
        pad.bind(1, std::string(bytes - now, ' '));
        pad.run();
    });
}

// A suite of its own, outside the comma-decimal rerun: it formats no number,
// and each read of a record at the cap parses 64 MiB.
TEST(CatalogRecordSizeCap, StoredRecordsAboveTheCapAreRefused) {
    const size_t cap = Catalog::kMaxRecordBytes;
    {
        Catalog catalog;
        catalog.upsert({makeAsset("A", 1)});
        // The cap is inclusive: a record of exactly this size still reads, and the cases below use
        // one byte more.
        padRecord(catalog, "asset", "id='A'", cap);
        const auto atCap = catalog.asset("A");
        ASSERT_TRUE(atCap);
        EXPECT_EQ(atCap->id, "A");
    }
    struct Case {
        const char* what;
        std::string table;
        std::function<void(Catalog&)> store;
        std::function<void(Catalog&)> read;
    };
    // Each case stores a row of one kind and names the call that reads it back, so that the limit
    // is checked on each way in and not just for items.
    const std::vector<Case> cases = {
        {"item by id", "asset", [](Catalog& c) { c.upsert({makeAsset("A", 1)}); },
         [](Catalog& c) { c.asset("A"); }},
        {"items in a walk", "asset", [](Catalog& c) { c.upsert({makeAsset("A", 1)}); },
         [](Catalog& c) { c.assetRecords(std::nullopt, 10); }},
        {"event", "event",
         [](Catalog& c) { c.replaceEvents({PhotoEvent{"E", "Trip", Date(1), Date(2), {}, std::nullopt}}); },
         [](Catalog& c) { c.events(); }},
        {"plan", "backupPlan",
         [](Catalog& c) {
             c.saveBackupPlan(BackupPlan("Plan", test::randomUUID(), test::randomUUID(), BackupSelection::all(),
                                         {BackupPlan::Slot("s1", "All", BackupSelection::all(), 10)}, false, 0,
                                         BackupOrder::newestFirst, Date(1), identifiers));
         },
         [](Catalog& c) { c.backupPlans(); }},
        {"archive identity", "archiveIdentity",
         [](Catalog& c) {
             c.db().write([](SQLiteDatabase& db) {
                 auto s = db.prepare("INSERT INTO archiveIdentity (id, record) VALUES (1, ?)");
                 s.bind(1, JSONEncoder::pelorin().encode(ArchiveIdentity{test::randomUUID(), test::randomUUID()}));
                 s.run();
             });
         },
         [](Catalog& c) { c.archiveIdentity(); }},
        {"chunk", "backupChunk", [](Catalog& c) { c.importChunk(test::ChunkFixture().completed(true)); },
         [](Catalog& c) { c.chunks(); }},
        {"receipt waiting in the journal", "backupChunkReceipt",
         [](Catalog& c) {
             // Saves the chunk as planned, as begun and after one verified asset. The last save
             // puts a receipt row in the journal, which is the row padded here; the manifest in
             // backupChunk keeps its normal size.
             const test::ChunkFixture fixture;
             BackupChunk chunk = fixture.planned();
             c.saveChunk(chunk);
             chunk.begin();
             c.saveChunk(chunk);
             chunk.recordVerified(fixture.verified(0));
             c.saveChunk(chunk);
         },
         [](Catalog& c) { c.chunks(); }},
    };
    for (const auto& c : cases) {
        Catalog catalog;
        c.store(catalog);
        // The condition 1 is true for each row, so whatever the case stored is padded, without a
        // need to know its key.
        padRecord(catalog, c.table, "1", cap + 1);
        try {
            c.read(catalog);
            ADD_FAILURE() << c.what << ": read";
        } catch (const DecodingError& e) {
            // rfind with position 0 tests for a prefix. It matches backupChunk and
            // backupChunkReceipt but not backupPlan, so the two chunk tables must raise the limit
            // error and the others a decoding error.
            EXPECT_NE(c.table.rfind("backupChunk", 0), 0u) << c.what;
            EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted) << c.what;
        } catch (const ChunkRecordLimitError& e) {
            // A chunk's record is refused as one too large to read.
            EXPECT_EQ(c.table.rfind("backupChunk", 0), 0u) << c.what;
            EXPECT_EQ(e.side(), ChunkRecordLimitError::Side::reading) << c.what;
            EXPECT_EQ(e.limit(), int64_t(cap)) << c.what;
        }
    }
}

// A drive's catalog may hold a manifest under the cap with receipts waiting in
// its journal: together they are held to the cap, and the journal to as many
// rows as the fold ever leaves.
TEST(CatalogRecordSizeCap, AChunksJournalIsCappedInSizeAndCountAsAWhole) {
    const test::ChunkFixture fixture;
    // Builds a running chunk and saves it after each verified asset, so the journal holds a
    // receipt for each one. Returns the id by which the chunk is read back.
    const auto runningWithReceipts = [&](Catalog& catalog) {
        BackupChunk chunk = fixture.planned();
        catalog.saveChunk(chunk);
        chunk.begin();
        catalog.saveChunk(chunk);
        for (size_t i = 0; i < fixture.assets.size(); ++i) {
            chunk.recordVerified(fixture.verified(i));
            catalog.saveChunk(chunk);
        }
        return chunk.id();
    };
    {
        // Three receipts, each a third of the cap: every one fits, not all.
        Catalog catalog;
        const UUID id = runningWithReceipts(catalog);
        // With a cap of 64 MiB, or 67108864 bytes, each receipt is padded to 22369622. Three of
        // them make 67108866, two bytes over, although each is far below the cap. A check made row
        // by row would let them through.
        padRecord(catalog, "backupChunkReceipt", "1", Catalog::kMaxRecordBytes / 3 + 1);
        try {
            catalog.chunk(id);
            ADD_FAILURE() << "the receipts were read";
        } catch (const ChunkRecordLimitError& e) {
            EXPECT_EQ(e.side(), ChunkRecordLimitError::Side::reading);
            EXPECT_GT(e.bytes(), e.limit());
        }
    }
    {
        // Journal rows past the fold's limit never come from our writes.
        Catalog catalog;
        const UUID id = runningWithReceipts(catalog);
        // The journal still reads at this point, so the refusal below can come only from the rows
        // added next.
        ASSERT_TRUE(catalog.chunk(id));
        catalog.db().write([&](SQLiteDatabase& db) {
            // The recursive query counts from 1 to 64, and joining it with A's receipt gives 64
            // copies. Adding 1000 and the counter to the revision gives each copy a number of its
            // own, apart from the receipts already there.
            db.execute("INSERT INTO backupChunkReceipt (chunkID, revision, assetID, record) "
                       "SELECT chunkID, revision + 1000 + v, assetID, record FROM backupChunkReceipt, "
                       "(WITH RECURSIVE n(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM n WHERE v < 64) "
                       "SELECT v FROM n) WHERE assetID = 'A'");
        });
        try {
            catalog.chunk(id);
            ADD_FAILURE() << "the journal was read";
        } catch (const BackupChunkError& e) {
            // The added rows are small, so it is their number and not their size that is refused.
            // That makes it an invalid manifest and not a record limit error as above.
            EXPECT_EQ(e.code(), BackupChunkError::Code::invalidManifest);
        }
    }
}

} // namespace
} // namespace pelorin
