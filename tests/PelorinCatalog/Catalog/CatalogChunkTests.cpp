#include "ChunkTestSupport.h"
#include "PelorinCatalog/Catalog/CatalogQueryError.h"
#include "PelorinCatalog/Catalog/DatabaseQueue.h"
#include "PelorinCore/Foundation/SQLiteDatabase.h"
#include "PelorinCatalog/Catalog/StoredRecord.h"
#include "PelorinCore/Backup/BackupChunkError.h"
#include "PelorinCore/Backup/ChunkRecordLimitError.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Foundation/Crypto.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <thread>
#include <atomic>
#include <vector>

namespace pelorin {
namespace {

using test::ChunkFixture;
using test::expectReplicasInStep;
using Code = BackupChunkError::Code;

/// Encodes, edits the JSON and decodes again (the manifest rules still apply),
/// for manifests the state machine itself would never produce.
BackupChunk edited(const BackupChunk& chunk, const std::function<void(Json&)>& edit) {
    Json json = toJson(chunk);
    edit(json);
    try {
        return JsonCoding<BackupChunk>::decode(JsonReader(json));
    } catch (...) {
        ADD_FAILURE() << "edited manifest is invalid: " << json.dump();
        throw;
    }
}

std::optional<Code> saveOutcome(Catalog& catalog, const BackupChunk& c, bool* stepRan = nullptr) {
    try {
        catalog.saveChunk(c, [&] {
            if (stepRan) *stepRan = true;
        });
        return std::nullopt;
    } catch (const BackupChunkError& e) {
        return e.code();
    }
}

TEST(CatalogChunks, TransitionsAndRevisionsAsTable) {
    ChunkFixture f;
    const auto planned = f.planned();
    auto running = planned;
    running.begin();
    auto oneReceipt = running;
    oneReceipt.recordVerified(f.verified(0));
    auto replaced = oneReceipt;
    replaced.recordVerified(f.verified(0, 7));
    auto twoReceipts = oneReceipt;
    twoReceipts.recordVerified(f.verified(1));
    auto allReceipts = twoReceipts;
    allReceipts.recordVerified(f.verified(2));
    auto paused = allReceipts;
    paused.pause();
    auto failed = oneReceipt;
    failed.fail();
    auto complete = allReceipts;
    complete.complete("metadata/snapshot.json", Date(2000));

    auto bump = [](const BackupChunk& c, const std::function<void(Json&)>& more = {}) {
        return edited(c, [&](Json& j) {
            j["revision"] = j["revision"].get<int64_t>() + 1;
            if (more) more(j);
        });
    };
    auto receiptJson = [&](size_t i) { return toJson(f.verified(i)); };

    struct Case {
        const char* what;
        std::vector<BackupChunk> history;  // saved first, each must be accepted
        BackupChunk candidate;
        std::optional<Code> expected;
    };
    const std::vector<Case> cases{
        {"first save planned at 0", {}, planned, std::nullopt},
        {"first save at revision 1", {}, running, Code::staleRevision},
        {"same revision again", {planned}, planned, std::nullopt},
        {"planned to running", {planned}, running, std::nullopt},
        {"skipping a revision", {planned}, oneReceipt, Code::staleRevision},
        {"older revision", {planned, running}, planned, Code::staleRevision},
        {"add one receipt", {planned, running}, oneReceipt, std::nullopt},
        {"replace one receipt", {planned, running, oneReceipt}, replaced, std::nullopt},
        {"add two receipts at once", {planned, running, oneReceipt},
         bump(oneReceipt, [&](Json& j) {
             j["receipts"]["B"] = receiptJson(1);
             j["receipts"]["C"] = receiptJson(2);
         }),
         Code::invalidTransition},
        {"remove a receipt", {planned, running, oneReceipt},
         bump(oneReceipt, [](Json& j) { j["receipts"] = Json::object(); }), Code::invalidTransition},
        {"replace one, add another", {planned, running, oneReceipt},
         bump(replaced, [&](Json& j) {
             j["revision"] = j["revision"].get<int64_t>() - 1;
             j["receipts"]["B"] = receiptJson(1);
         }),
         Code::invalidTransition},
        {"running to paused", {planned, running, oneReceipt}, bump(oneReceipt, [](Json& j) { j["state"] = "paused"; }),
         std::nullopt},
        {"pause carrying a receipt", {planned, running},
         bump(oneReceipt, [](Json& j) {
             j["state"] = "paused";
             j["revision"] = j["revision"].get<int64_t>() - 1;
         }),
         Code::invalidTransition},
        {"failed to running", {planned, running, oneReceipt, failed},
         bump(failed, [](Json& j) { j["state"] = "running"; }), std::nullopt},
        {"running to complete", {planned, running, oneReceipt, twoReceipts, allReceipts}, complete, std::nullopt},
        {"complete to running", {planned, running, oneReceipt, twoReceipts, allReceipts, complete},
         bump(allReceipts, [](Json& j) { j["revision"] = 6; }), Code::invalidTransition},
        {"paused to complete", {planned, running, oneReceipt, twoReceipts, allReceipts, paused},
         bump(complete), Code::invalidTransition},
        {"planned to complete", {planned}, edited(complete, [](Json& j) { j["revision"] = 1; }),
         Code::invalidTransition},
        {"planned to paused", {planned}, edited(planned, [](Json& j) {
             j["revision"] = 1;
             j["state"] = "paused";
         }),
         Code::invalidTransition},
        {"renamed", {planned, running}, bump(running, [](Json& j) { j["name"] = "Other"; }), Code::changedScope},
        {"renamed at the same revision", {planned}, edited(planned, [](Json& j) { j["name"] = "Other"; }),
         Code::changedScope},
        {"other creation time", {planned, running}, bump(running, [](Json& j) { j["createdAt"] = 999; }),
         Code::changedScope},
    };
    for (const auto& c : cases) {
        Catalog catalog;
        for (const auto& h : c.history) ASSERT_EQ(saveOutcome(catalog, h), std::nullopt) << c.what;
        const auto before = catalog.chunk(c.candidate.id());
        bool stepRan = false;
        EXPECT_EQ(saveOutcome(catalog, c.candidate, &stepRan), c.expected) << c.what;
        const auto after = catalog.chunk(c.candidate.id());
        if (c.expected) {
            EXPECT_FALSE(stepRan) << c.what;
            EXPECT_EQ(before.has_value(), after.has_value()) << c.what;
            if (before && after) {
                EXPECT_TRUE(*before == *after) << c.what;
            }
        } else {
            ASSERT_TRUE(after) << c.what;
            EXPECT_TRUE(*after == c.candidate) << c.what;
            const bool wroteSomething = !before || !(*before == c.candidate);
            EXPECT_EQ(stepRan, wroteSomething && before.has_value()) << c.what;
        }
        expectReplicasInStep(catalog, c.candidate.id());
    }
}

TEST(CatalogChunks, ReplicaRowsFollowEveryStoredRevision) {
    for (bool snapshotReceipt : {false, true}) {
        ChunkFixture f;
        Catalog catalog;
        auto c = f.planned();
        catalog.saveChunk(c);
        expectReplicasInStep(catalog, c.id());
        c.begin();
        catalog.saveChunk(c);
        for (size_t i = 0; i < f.assets.size(); ++i) {
            c.recordVerified(f.verified(i));
            catalog.saveChunk(c);
            expectReplicasInStep(catalog, c.id());
            EXPECT_TRUE(test::replicaRows(catalog, c.id()).empty());
        }
        if (snapshotReceipt)
            c.complete(MetadataSnapshotReceipt("metadata/snapshot.json", 10, std::string(64, 'b')), Date(2000));
        else
            c.complete("metadata/snapshot.json", Date(2000));
        catalog.saveChunk(c);
        expectReplicasInStep(catalog, c.id());
        const auto rows = test::replicaRows(catalog, c.id());
        EXPECT_EQ(rows.size(), 4u);  // A has two files, B and C one each
        const auto replicas = catalog.replicas("A", f.source, 500);
        ASSERT_EQ(replicas.size(), 2u);
        EXPECT_EQ(replicas[0].resourceIndex, 0);
        EXPECT_EQ(replicas[1].resourceIndex, 1);
        EXPECT_EQ(replicas[0].metadataBytesBound, snapshotReceipt);
        EXPECT_EQ(replicas[0].revision, c.revision());
        EXPECT_TRUE(catalog.replicas("A", test::randomUUID(), 500).empty());
        EXPECT_EQ(catalog.replicas("A", f.source, 1).size(), 1u);
        EXPECT_THROW(catalog.replicas("A", f.source, 0), CatalogQueryError);
        EXPECT_THROW(catalog.replicas("A", f.source, 501), CatalogQueryError);

        // Imported into another catalog, the chunk brings its replica rows.
        Catalog hub;
        const auto stored = *catalog.chunk(c.id());
        hub.importChunk(stored);
        hub.importChunk(stored);
        expectReplicasInStep(hub, c.id());
        EXPECT_EQ(hub.chunks().size(), 1u);
        EXPECT_THROW(hub.importChunk(edited(stored, [](Json& j) { j["revision"] = 99; })), BackupChunkError);
        expectReplicasInStep(hub, c.id());
    }
}

TEST(CatalogChunks, FailingOrReenteringStepLeavesTheRevision) {
    ChunkFixture f;
    Catalog catalog;
    auto c = f.planned();
    catalog.saveChunk(c);
    c.begin();
    EXPECT_THROW(catalog.saveChunk(c, [] { throw std::runtime_error("publish failed"); }), std::runtime_error);
    EXPECT_EQ(catalog.chunk(c.id())->revision(), 0);
    EXPECT_THROW(catalog.saveChunk(c, [&] { catalog.chunks(); }), CatalogReentrancyError);
    EXPECT_EQ(catalog.chunk(c.id())->state(), BackupChunk::State::planned);
    catalog.saveChunk(c);
    EXPECT_EQ(catalog.chunk(c.id())->revision(), 1);
}

TEST(CatalogChunks, IdentityChecks) {
    ChunkFixture f;
    auto bindArchive = [](Catalog& catalog, const ArchiveIdentity& identity) {
        catalog.db().write([&](SQLiteDatabase& db) {
            auto s = db.prepare("INSERT INTO archiveIdentity (id, record) VALUES (1, ?)");
            s.bind(1, JSONEncoder::pelorin().encode(identity));
            s.run();
        });
    };
    auto pinSource = [](Catalog& catalog, const UUID& library) {
        MetadataLibrarySource source;
        source.sourceLibraryID = library;
        source.bookmark = {1, 2, 3};
        catalog.setMeta(MetadataLibrarySource::metaKey, JSONEncoder::pelorin().encode(source));
    };
    {
        Catalog catalog;  // neither identity: the checks pass
        EXPECT_NO_THROW(catalog.saveChunk(f.planned()));
        EXPECT_FALSE(catalog.archiveIdentity());
        EXPECT_FALSE(catalog.metadataSource());
    }
    {
        Catalog catalog;
        bindArchive(catalog, {f.source, f.destination});
        pinSource(catalog, f.source);
        EXPECT_EQ(catalog.archiveIdentity(), (ArchiveIdentity{f.source, f.destination}));
        EXPECT_EQ(catalog.metadataSource()->bookmark, (std::vector<uint8_t>{1, 2, 3}));
        EXPECT_NO_THROW(catalog.saveChunk(f.planned()));
    }
    {
        Catalog catalog;
        bindArchive(catalog, {f.source, test::randomUUID()});
        try {
            catalog.saveChunk(f.planned());
            ADD_FAILURE();
        } catch (const ArchiveIdentityError& e) {
            EXPECT_EQ(e.kind(), ArchiveIdentityError::Kind::mismatch);
        }
        EXPECT_THROW(catalog.importChunk(f.completed(false)), ArchiveIdentityError);
        EXPECT_TRUE(catalog.chunks().empty());
    }
    {
        Catalog catalog;
        pinSource(catalog, test::randomUUID());
        bindArchive(catalog, {test::randomUUID(), f.destination});
        try {
            catalog.importChunk(f.completed(false));  // the library is checked first
            ADD_FAILURE();
        } catch (const MetadataSourceError& e) {
            EXPECT_EQ(e.kind(), MetadataSourceError::Kind::conflict);
        }
        EXPECT_TRUE(catalog.chunks().empty());
    }
}

TEST(CatalogChunks, AJournalledReceiptTakesTheTextJustStoredForItsItemButNeverALongerOneReadFromTheFile) {
    ChunkFixture f;
    Catalog catalog;
    auto c = f.begunIn(catalog);
    const auto storedText = [&](const char* sql, const std::string& id) {
        return catalog.db().read([&](SQLiteDatabase& db) {
            auto s = db.prepare(sql);
            s.bind(1, id);
            EXPECT_TRUE(s.step());
            return s.text(0);
        });
    };
    const auto journalText = [&](const std::string& id) {
        return storedText("SELECT record FROM backupChunkReceipt WHERE assetID=? ORDER BY revision DESC", id);
    };
    const auto rowText = [&](const std::string& id) { return storedText("SELECT record FROM asset WHERE id=?", id); };
    // Stored by this handle: the receipt's row holds that very text.
    const AssetRecord a = catalog.storeExported(f.verified(0),
                                                ExportJob{"A", ExportState::verified, 0, std::nullopt, std::nullopt});
    c.recordVerified(a);
    catalog.saveChunk(c);
    EXPECT_EQ(journalText("A"), rowText("A"));

    // Rewritten by another tool with padding, then read: the receipt's row
    // is encoded afresh rather than carrying the padding along.
    catalog.upsert({f.verified(1)});
    catalog.db().write([](SQLiteDatabase& db) {
        db.execute("UPDATE asset SET record = record || '" + std::string(4096, ' ') + "' WHERE id='B'");
    });
    const std::optional<AssetRecord> b = catalog.asset("B");
    ASSERT_TRUE(b);
    c.recordVerified(*b);
    catalog.saveChunk(c);
    EXPECT_EQ(journalText("B"), JSONEncoder::pelorin().encode(*b));
    EXPECT_TRUE(*catalog.chunk(c.id()) == c);
}

TEST(CatalogChunks, ReceiptsAreJournalledAndFoldedWithoutChangingWhatIsRead) {
    ChunkFixture f;
    Catalog catalog;
    auto c = f.begunIn(catalog);
    auto journalRows = [&] {
        return catalog.db().read([](SQLiteDatabase& db) {
            auto s = db.prepare("SELECT COUNT(*) FROM backupChunkReceipt");
            s.step();
            return s.int64(0);
        });
    };
    for (int64_t round = 0; round < 150; ++round) {
        c.recordVerified(f.verified(static_cast<size_t>(round % 3), round));
        catalog.saveChunk(c);
        EXPECT_LE(journalRows(), 64);
        if (round % 37 == 0) {
            const auto stored = catalog.chunk(c.id());
            ASSERT_TRUE(stored);
            EXPECT_TRUE(*stored == c);
        }
    }
    EXPECT_TRUE(*catalog.chunk(c.id()) == c);
    EXPECT_EQ(catalog.chunks().size(), 1u);
    c.pause();
    catalog.saveChunk(c);
    EXPECT_EQ(journalRows(), 0);
    EXPECT_TRUE(*catalog.chunk(c.id()) == c);
}

TEST(CatalogChunks, ASharedChunkStaysAsItWasReadWhileLaterSavesMoveTheCatalogOn) {
    ChunkFixture f;
    Catalog catalog;
    auto c = f.begunIn(catalog);
    EXPECT_EQ(catalog.sharedChunk(test::randomUUID()), nullptr);
    // Taken before a receipt step (the handle's copy advances in place), a
    // state change (the copy is replaced) and a read by another handle.
    std::vector<std::pair<std::shared_ptr<const BackupChunk>, BackupChunk>> taken;
    const auto take = [&] {
        const auto shared = catalog.sharedChunk(c.id());
        ASSERT_TRUE(shared);
        EXPECT_TRUE(*shared == c);
        taken.emplace_back(shared, c);
    };
    take();
    c.recordVerified(f.verified(0));
    catalog.saveChunk(c);
    take();
    EXPECT_EQ(catalog.sharedChunk(c.id()), taken.back().first) << "shared, not copied, while nothing changed";
    c.recordVerified(f.verified(1));
    catalog.saveChunk(c);
    take();
    c.pause();
    catalog.saveChunk(c);
    take();
    for (const auto& [shared, asTaken] : taken) {
        EXPECT_TRUE(*shared == asTaken);
        EXPECT_EQ(shared->revision(), asTaken.revision());
        EXPECT_EQ(shared->receipts().size(), asTaken.receipts().size());
    }
    EXPECT_TRUE(*catalog.sharedChunk(c.id()) == c);
    EXPECT_TRUE(*catalog.chunk(c.id()) == c);
}

// A run hands the catalog its month's chunk rather than a copy once it is
// done with it. The catalog may take it only after the save committed: a
// save refused or undone leaves the caller's chunk whole (a failed run
// still reads it), and what the catalog then keeps is what the file holds.
TEST(CatalogChunks, AChunkHandedToASaveIsTakenOnlyOnceTheSaveCommitted) {
    ChunkFixture f;
    struct Case {
        const char* name;
        std::function<BackupChunk(Catalog&)> prepare;  // the chunk to save, its revision before stored
        bool publishingFails;
        std::optional<Code> refused;
    };
    const auto completed = [&](Catalog& catalog) {
        auto c = f.begunIn(catalog);
        for (std::size_t i = 0; i < f.assets.size(); ++i) {
            c.recordVerified(f.verified(i));
            catalog.saveChunk(c);
        }
        c.complete("metadata/snapshot.json", Date(2000));
        return c;
    };
    const std::vector<Case> cases = {
        {"planned, stored whole", [&](Catalog&) { return f.planned(); }, false, std::nullopt},
        {"completed, stored whole", completed, false, std::nullopt},
        {"one receipt, journalled",
         [&](Catalog& catalog) {
             auto c = f.begunIn(catalog);
             c.recordVerified(f.verified(0));
             return c;
         },
         false, std::nullopt},
        {"a revision skipped", [&](Catalog& catalog) {
             auto c = f.begunIn(catalog);
             c.recordVerified(f.verified(0));
             c.recordVerified(f.verified(1));
             return c;
         },
         false, Code::staleRevision},
        {"completed, its publishing fails", completed, true, std::nullopt},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.name);
        Catalog catalog;
        BackupChunk handed = one.prepare(catalog);
        const BackupChunk asMade = handed;
        const std::optional<BackupChunk> before = catalog.chunk(asMade.id());
        std::string published;
        bool failed = false;
        try {
            catalog.saveChunkPublishing(std::move(handed), [&](const std::string& manifest) {
                if (one.publishingFails) throw std::runtime_error("the drive went away");
                published = manifest;
            });
        } catch (const BackupChunkError& e) {
            failed = true;
            EXPECT_EQ(std::optional<Code>(e.code()), one.refused);
        } catch (const std::runtime_error&) {
            failed = true;
            EXPECT_TRUE(one.publishingFails);
        }
        EXPECT_EQ(failed, one.refused.has_value() || one.publishingFails);
        // Read from the file, not from what the handle keeps.
        const auto stored = [&]() -> std::optional<BackupChunk> {
            for (BackupChunk& c : catalog.chunks())
                if (c.id() == asMade.id()) return std::move(c);
            return std::nullopt;
        }();
        if (failed) {
            EXPECT_TRUE(handed == asMade) << "a save that did not commit leaves the chunk whole";
            EXPECT_EQ(handed.revision(), asMade.revision());
            EXPECT_EQ(stored.has_value(), before.has_value());
            if (stored && before) {
                EXPECT_TRUE(*stored == *before);
            }
            if (before) {
                EXPECT_TRUE(*catalog.chunk(asMade.id()) == *before);
            }
            continue;
        }
        ASSERT_TRUE(stored);
        EXPECT_TRUE(*stored == asMade);
        EXPECT_TRUE(*catalog.chunk(asMade.id()) == asMade);
        const Catalog::ChunkWithManifest kept = catalog.sharedChunkWithManifest(asMade.id());
        ASSERT_TRUE(kept.chunk);
        EXPECT_TRUE(*kept.chunk == asMade);
        EXPECT_EQ(kept.chunk->revision(), asMade.revision());
        if (!published.empty()) {
            ASSERT_TRUE(kept.manifest);
            EXPECT_EQ(*kept.manifest, published);
            EXPECT_EQ(published, JsonCoding<BackupChunk>::encodeText(asMade));
        }
        // The next revision is judged against what was kept.
        if (asMade.state() == BackupChunk::State::running) {
            BackupChunk next = asMade;
            next.pause();
            catalog.saveChunk(next);
            EXPECT_TRUE(*catalog.chunk(asMade.id()) == next);
        } else if (asMade.state() == BackupChunk::State::planned) {
            BackupChunk next = asMade;
            next.begin();
            catalog.saveChunk(std::move(next));
            EXPECT_EQ(catalog.chunk(asMade.id())->state(), BackupChunk::State::running);
            EXPECT_EQ(catalog.chunk(asMade.id())->revision(), asMade.revision() + 1);
        }
    }
}

TEST(CatalogChunks, ACompletionCountsOnlyOnceItsPublishingHasEndedAndIsSeenWholeOrNotAtAll) {
    // A completion's rows are written while it publishes: whatever its
    // publishing meets, nothing of the completion shows before the commit.
    ChunkFixture f;
    struct Case {
        const char* name;
        std::function<void(Catalog& self)> publishing;
        bool reentry;  // refused as a catalog operation inside another
        bool fails;
    };
    const std::vector<Case> cases = {
        {"published", [](Catalog&) {}, false, false},
        {"published slowly", [](Catalog&) { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }, false,
         false},
        {"its publishing fails", [](Catalog&) { throw std::runtime_error("the drive went away"); }, false, true},
        {"its publishing reads this handle", [](Catalog& self) { self.chunks(); }, true, true},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.name);
        test::TempDir dir;
        const std::filesystem::path file = dir.path() / "archive.sqlite";
        Catalog catalog(test::systemFiles(), file);
        BackupChunk c = f.begunIn(catalog);
        for (std::size_t i = 0; i < f.assets.size(); ++i) {
            c.recordVerified(f.verified(i));
            catalog.saveChunk(c);
        }
        const BackupChunk running = *catalog.chunk(c.id());
        c.complete("metadata/snapshot.json", Date(2000));
        bool reentered = false, failed = false;
        try {
            catalog.saveChunkPublishing(c, [&](const std::string&) { one.publishing(catalog); });
        } catch (const CatalogReentrancyError&) {
            reentered = true;
        } catch (const std::runtime_error&) {
            failed = true;
        }
        EXPECT_EQ(reentered, one.reentry);
        EXPECT_EQ(failed || reentered, one.fails);
        const BackupChunk expected = one.fails ? running : c;
        const std::optional<BackupChunk> stored = Catalog(test::systemFiles(), file).chunk(c.id());
        ASSERT_TRUE(stored);
        EXPECT_TRUE(*stored == expected);
        EXPECT_EQ(test::replicaRows(catalog, c.id()), test::expectedReplicaRows(expected));
        // The handle goes on: its connection was handed back whole, and a
        // completion that failed is saved again as a run's next try saves it.
        if (one.fails) catalog.saveChunk(c);
        EXPECT_TRUE(*catalog.chunk(c.id()) == c);
        EXPECT_TRUE(*Catalog(test::systemFiles(), file).chunk(c.id()) == c);
        EXPECT_EQ(test::replicaRows(catalog, c.id()), test::expectedReplicaRows(c));
    }
}

// The text a handle offers with a chunk is its own encoding of the revision
// it stored whole, byte for byte what the row holds; a chunk advanced by
// journal rows, or read from the file, comes without one. Imported with that
// text, the chunk is stored exactly as an import that encodes it.
TEST(CatalogChunks, AManifestTextIsOfferedOnlyForARevisionThisHandleStoredWhole) {
    test::TempDir dir;
    const auto path = dir.path() / "archive.sqlite";
    ChunkFixture f;
    Catalog writer(test::systemFiles(), path);
    const auto rowText = [&](const UUID& id) {
        return writer.db().read([&](SQLiteDatabase& db) {
            auto s = db.prepare("SELECT record FROM backupChunk WHERE id=?");
            s.bind(1, id.uuidString());
            s.step();
            return s.text(0);
        });
    };
    const auto expectOwnText = [&](const BackupChunk& c, const char* when) {
        const Catalog::ChunkWithManifest got = writer.sharedChunkWithManifest(c.id());
        ASSERT_TRUE(got.chunk) << when;
        EXPECT_TRUE(*got.chunk == c) << when;
        ASSERT_TRUE(got.manifest) << when;
        EXPECT_EQ(*got.manifest, JSONEncoder::pelorin().encode(c)) << when;
        EXPECT_EQ(*got.manifest, rowText(c.id())) << when;
    };
    EXPECT_FALSE(writer.sharedChunkWithManifest(test::randomUUID()).chunk);

    auto c = f.planned();
    writer.saveChunk(c);
    expectOwnText(c, "planned");
    c.begin();
    writer.saveChunk(c);
    expectOwnText(c, "begun");
    for (size_t i = 0; i < f.assets.size(); ++i) {
        c.recordVerified(f.verified(i));
        writer.saveChunk(c);
        const Catalog::ChunkWithManifest got = writer.sharedChunkWithManifest(c.id());
        ASSERT_TRUE(got.chunk);
        EXPECT_TRUE(*got.chunk == c);
        EXPECT_FALSE(got.manifest) << "a journalled receipt leaves the row's text behind";
    }
    c.complete("metadata/snapshot.json", Date(2000));
    writer.saveChunk(c);
    expectOwnText(c, "complete");
    EXPECT_TRUE(writer.sharedChunkWithManifest(c.id()).manifest) << "an unchanged save keeps it";
    writer.saveChunk(c);
    EXPECT_TRUE(writer.sharedChunkWithManifest(c.id()).manifest);

    // Another handle reads the drive's text: outside input, never offered as ours.
    Catalog reader(test::systemFiles(), path);
    const Catalog::ChunkWithManifest read = reader.sharedChunkWithManifest(c.id());
    ASSERT_TRUE(read.chunk);
    EXPECT_TRUE(*read.chunk == c);
    EXPECT_FALSE(read.manifest);

    const Catalog::ChunkWithManifest done = writer.sharedChunkWithManifest(c.id());
    Catalog encoded;
    Catalog reused;
    EXPECT_TRUE(encoded.importChunk(*done.chunk));
    EXPECT_TRUE(reused.importChunk(*done.chunk, *done.manifest));
    EXPECT_FALSE(reused.importChunk(*done.chunk, *done.manifest)) << "held already";
    EXPECT_FALSE(reused.importChunk(*done.chunk));
    for (Catalog* hub : {&encoded, &reused}) {
        hub->setMeta("mark", "1");
        EXPECT_TRUE(hub->holdsStoredChunk(c.id(), *done.manifest, "mark")) << "stored as exactly that text";
        ASSERT_TRUE(hub->chunk(c.id()));
        EXPECT_TRUE(*hub->chunk(c.id()) == c);
        expectReplicasInStep(*hub, c.id());
    }
    EXPECT_EQ(encoded.replicas("A", f.source, 500).size(), reused.replicas("A", f.source, 500).size());
}

// A receipt recorded again, whether equal to the stored one or replacing it,
// is one journal row like an added one: the stored manifest is not rewritten
// until the journal folds.
TEST(CatalogChunks, ARepeatedOrReplacedReceiptLeavesTheStoredManifestAlone) {
    ChunkFixture f;
    Catalog catalog;
    auto c = f.begunIn(catalog);
    c.recordVerified(f.verified(0));
    catalog.saveChunk(c);
    const auto stored = [&] {
        return catalog.db().read([](SQLiteDatabase& db) {
            auto s = db.prepare("SELECT record, (SELECT COUNT(*) FROM backupChunkReceipt) FROM backupChunk");
            s.step();
            return std::make_pair(s.text(0), s.int64(1));
        });
    };
    const auto [manifest, rows] = stored();
    struct Case {
        const char* what;
        AssetRecord receipt;
    };
    const std::vector<Case> cases{{"an equal receipt", f.verified(0)},
                                  {"a replaced receipt", f.verified(0, 7)},
                                  {"the replaced one again", f.verified(0, 7)}};
    int64_t expectedRows = rows;
    for (const auto& step : cases) {
        SCOPED_TRACE(step.what);
        c.recordVerified(step.receipt);
        catalog.saveChunk(c);
        const auto [after, afterRows] = stored();
        EXPECT_EQ(after, manifest);
        EXPECT_EQ(afterRows, ++expectedRows);
        EXPECT_TRUE(*catalog.chunk(c.id()) == c);
    }
}

// Receipts saved in one group are one transaction: a save refused inside it
// undoes only itself, and a group whose commit fails leaves no saved state
// behind that a later save could build on.
TEST(CatalogChunks, ReceiptsSavedInOneGroupCommitTogetherOrNotAtAll) {
    ChunkFixture f;
    Catalog catalog;
    auto c = f.begunIn(catalog);
    const auto stale = c;
    {
        DatabaseQueue::Group group(catalog.db());
        for (size_t i = 0; i < 2; ++i) {
            c.recordVerified(f.verified(i));
            catalog.saveChunk(c);
        }
        EXPECT_TRUE(*catalog.chunk(c.id()) == c) << "the group reads its own writes";
        EXPECT_EQ(saveOutcome(catalog, stale), Code::staleRevision);
        EXPECT_THROW(catalog.db().read([&](SQLiteDatabase&) { return catalog.chunk(c.id()); }),
                     CatalogReentrancyError);
        group.commit();
    }
    EXPECT_TRUE(*catalog.chunk(c.id()) == c);

    const auto committed = c;
    {
        DatabaseQueue::Group group(catalog.db());
        c.recordVerified(f.verified(2));
        catalog.saveChunk(c);
        // A row whose owner is missing is only refused at the commit.
        catalog.db().write([](SQLiteDatabase& db) {
            db.execute("PRAGMA defer_foreign_keys = ON; INSERT INTO assetTag VALUES ('nobody', 'k', 'n')");
        });
        EXPECT_THROW(group.commit(), SQLiteError);
    }
    EXPECT_TRUE(*catalog.chunk(c.id()) == committed);
    // The next receipt builds on the rolled-back one: refused, not stored on a stale copy.
    c.recordVerified(f.verified(0, 5));
    EXPECT_EQ(saveOutcome(catalog, c), Code::staleRevision);
    auto next = committed;
    next.recordVerified(f.verified(2));
    EXPECT_EQ(saveOutcome(catalog, next), std::nullopt);
    EXPECT_TRUE(*catalog.chunk(c.id()) == next);
}

// A write inside a group that throws undoes exactly its own rows, whether it
// is the group's first write or comes after kept ones, and the group goes on
// to commit the writes around it.
TEST(CatalogChunks, AWriteThatThrowsInAGroupUndoesOnlyItselfWhereverItComes) {
    struct Case {
        const char* what;
        bool keptWriteFirst;
    };
    for (const Case& c : {Case{"the group's first write fails", false}, Case{"a later write fails", true}}) {
        SCOPED_TRACE(c.what);
        Catalog catalog;
        {
            DatabaseQueue::Group group(catalog.db());
            EXPECT_FALSE(catalog.asset("kept-before")) << "a read before any write";
            if (c.keptWriteFirst) catalog.upsert({makeAsset("kept-before", 100)});
            EXPECT_THROW(catalog.db().write([](SQLiteDatabase& db) {
                Catalog::upsert({makeAsset("undone-1", 200), makeAsset("undone-2", 300)}, db);
                throw std::runtime_error("refused halfway");
            }),
                         std::runtime_error);
            EXPECT_FALSE(catalog.asset("undone-1")) << "the group reads without the undone write";
            catalog.upsert({makeAsset("kept-after", 400)});
            group.commit();
        }
        EXPECT_EQ(catalog.asset("kept-before").has_value(), c.keptWriteFirst);
        EXPECT_FALSE(catalog.asset("undone-1"));
        EXPECT_FALSE(catalog.asset("undone-2"));
        EXPECT_TRUE(catalog.asset("kept-after"));
        const int64_t searchRows = catalog.db().read([](SQLiteDatabase& db) {
            auto count = db.prepare("SELECT COUNT(*) FROM assetSearch");
            count.step();
            return count.int64(0);
        });
        EXPECT_EQ(searchRows, c.keptWriteFirst ? 2 : 1) << "search rows follow the kept items only";
    }
}

// A decode kept between reads is handed out again only while the manifest
// and every journal row are stored byte for byte as they were: each change
// below keeps the other part (and, where it can, the length) as it was.
TEST(CatalogChunks, AKeptDecodeIsUsedOnlyWhileTheStoredBytesAreTheSame) {
    ChunkFixture f;
    Catalog catalog;
    auto c = f.begunIn(catalog);
    c.recordVerified(f.verified(0));
    catalog.saveChunk(c);  // one journal row
    Catalog::DecodedChunks decoded;
    const auto first = catalog.chunk(c.id(), decoded);
    ASSERT_TRUE(first);
    EXPECT_TRUE(*first == c);
    EXPECT_EQ(catalog.chunk(c.id(), decoded), first) << "the same bytes are not decoded again";

    const auto sql = [&](const std::string& statement) {
        catalog.db().write([&](SQLiteDatabase& db) { db.execute(statement); });
    };
    struct Case {
        const char* what;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"another receipt journalled, the manifest unchanged",
         [&] {
             c.recordVerified(f.verified(1));
             catalog.saveChunk(c);
         }},
        {"one byte of a journal row", [&] { sql("UPDATE backupChunkReceipt SET record=replace(record, 'variant 0', 'variant 9')"); }},
        {"one byte of the manifest", [&] { sql("UPDATE backupChunk SET record=replace(record, '\"Month\"', '\"Mont_\"')"); }},
        {"a journal row's revision", [&] { sql("UPDATE backupChunkReceipt SET revision=revision+100 WHERE assetID='B'"); }},
    };
    auto previous = first;
    for (const auto& step : cases) {
        SCOPED_TRACE(step.what);
        step.change();
        const auto read = catalog.chunk(c.id(), decoded);
        const auto fresh = catalog.chunk(c.id());
        ASSERT_TRUE(read && fresh);
        EXPECT_NE(read, previous);
        EXPECT_FALSE(*read == *previous);
        EXPECT_TRUE(*read == *fresh);
        previous = read;
    }

    // A manifest that no longer decodes fails as a fresh read fails, and
    // leaves nothing behind to be handed out once it is put back.
    const std::string manifest = catalog.db().read([](SQLiteDatabase& db) {
        auto s = db.prepare("SELECT record FROM backupChunk");
        s.step();
        return s.text(0);
    });
    sql("UPDATE backupChunk SET record='{\"name\":\" \"}'");
    EXPECT_ANY_THROW(catalog.chunk(c.id(), decoded));
    EXPECT_EQ(decoded.size(), 0u);
    catalog.db().write([&](SQLiteDatabase& db) {
        auto s = db.prepare("UPDATE backupChunk SET record=?");
        s.bind(1, manifest);
        s.run();
    });
    const auto restored = catalog.chunk(c.id(), decoded);
    ASSERT_TRUE(restored);
    EXPECT_TRUE(*restored == *previous);
    EXPECT_NE(restored, previous);

    sql("DELETE FROM backupChunkReceipt; DELETE FROM backupChunk");
    EXPECT_EQ(catalog.chunk(c.id(), decoded), nullptr);
    EXPECT_EQ(decoded.size(), 0u);
}

// Many chunks read at once give what one read each gives, whichever way the
// manifests are decoded: side by side for those stored whole, in the read for
// a journalled one; a broken or missing chunk gives nothing and is not kept.
TEST(CatalogChunks, ManyChunksReadAtOnceAreEachAsReadAlone) {
    ChunkFixture f;
    Catalog catalog;
    // Saved as a run saves it: the last save folds the journal away.
    const auto completeIn = [&](Catalog& into) {
        BackupChunk c = f.begunIn(into);
        for (size_t i = 0; i < f.assets.size(); ++i) {
            c.recordVerified(f.verified(i));
            into.saveChunk(c);
        }
        c.complete(MetadataSnapshotReceipt("metadata/snapshot.json", 10, std::string(64, 'b')), Date(2000));
        into.saveChunk(c);
        return c;
    };
    const BackupChunk completeOne = completeIn(catalog);
    const BackupChunk completeTwo = completeIn(catalog);
    BackupChunk journalled = f.begunIn(catalog);
    journalled.recordVerified(f.verified(0));
    catalog.saveChunk(journalled);  // one journal row
    const BackupChunk broken = completeIn(catalog);
    catalog.db().write([&](SQLiteDatabase& db) {
        auto s = db.prepare("UPDATE backupChunk SET record='{\"name\":\" \"}' WHERE id=?");
        s.bind(1, broken.id().uuidString());
        s.run();
    });
    const UUID missing = test::randomUUID();
    const std::vector<const BackupChunk*> readable{&completeOne, &completeTwo, &journalled};

    std::atomic<int> calls{0};
    const Catalog::ForEachIndex sideBySide = [&](size_t count, const std::function<void(size_t)>& work) {
        std::vector<std::jthread> threads;
        for (size_t i = 0; i < count; ++i) threads.emplace_back([&, i] {
            ++calls;
            work(i);
        });
    };
    const std::vector<UUID> ids{completeOne.id(), journalled.id(), broken.id(), missing, completeTwo.id(),
                                completeOne.id()};
    Catalog::DecodedChunks decoded;
    const auto first = catalog.chunks(ids, decoded, sideBySide);
    EXPECT_EQ(calls.load(), 3) << "the three manifests stored whole, each once";
    ASSERT_EQ(first.size(), 5u);
    for (const BackupChunk* expected : readable) {
        const auto read = first.at(expected->id());
        ASSERT_TRUE(read);
        EXPECT_TRUE(*read == *expected);
        EXPECT_TRUE(*read == *catalog.chunk(expected->id()));
    }
    EXPECT_EQ(first.at(broken.id()), nullptr);
    EXPECT_EQ(first.at(missing), nullptr);
    EXPECT_EQ(decoded.size(), 3u);
    EXPECT_EQ(decoded.decodes(), 4);

    // Read again: nothing changed is decoded again, by either path.
    calls = 0;
    const auto again = catalog.chunks(ids, decoded, sideBySide);
    EXPECT_EQ(calls.load(), 1) << "only the broken one is tried again";
    EXPECT_EQ(decoded.decodes(), 5);
    for (const BackupChunk* kept : readable)
        EXPECT_EQ(again.at(kept->id()), first.at(kept->id()));
    // The single read shares the same memo.
    EXPECT_EQ(catalog.chunk(completeTwo.id(), decoded), first.at(completeTwo.id()));
}

// A handle gives the chunk it read or stored last again without reading it
// while nothing changed it; whatever changes it, through this handle or
// another connection, the next read sees.
TEST(CatalogChunks, AReadAfterAnyChangeSeesWhatIsStoredNow) {
    test::TempDir dir;
    const auto path = dir.path() / "archive.sqlite";
    ChunkFixture f;
    Catalog mine(test::systemFiles(), path);
    Catalog other(test::systemFiles(), path);
    auto c = f.begunIn(mine);
    const auto sql = [&](const std::string& statement) {
        mine.db().write([&](SQLiteDatabase& db) { db.execute(statement); });
    };
    struct Case {
        const char* what;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"a receipt saved through another connection",
         [&] {
             auto next = *other.chunk(c.id());
             next.recordVerified(f.verified(0));
             other.saveChunk(next);
         }},
        {"items and export jobs recorded through this handle", [&] {
             mine.upsert({f.verified(1)});
             mine.enqueue({"B"});
         }},
        {"a journal row changed by hand through this handle",
         [&] { sql("UPDATE backupChunkReceipt SET record=replace(record, 'variant 0', 'variant 9')"); }},
        {"a receipt saved through this handle", [&] {
             auto next = *mine.chunk(c.id());
             next.recordVerified(f.verified(2));
             mine.saveChunk(next);
         }},
        {"the manifest changed by hand through this handle",
         [&] { sql("UPDATE backupChunk SET record=replace(record, '\"Month\"', '\"Mont_\"')"); }},
        {"the chunk deleted through another connection",
         [&] { other.db().write([](SQLiteDatabase& db) { db.execute("DELETE FROM backupChunkReceipt; DELETE FROM backupChunk"); }); }},
    };
    for (const auto& step : cases) {
        SCOPED_TRACE(step.what);
        mine.chunk(c.id());  // now kept by the handle
        step.change();
        const auto read = mine.chunk(c.id());
        const auto fresh = Catalog(test::systemFiles(), path).chunk(c.id());
        ASSERT_EQ(read.has_value(), fresh.has_value());
        if (read) {
            EXPECT_TRUE(*read == *fresh);
        }
        EXPECT_EQ(mine.chunk(c.id()).has_value(), fresh.has_value()) << "read twice";
    }
}

TEST(CatalogChunks, UndecodableStoredManifestFailsSavesAndReads) {
    ChunkFixture f;
    Catalog catalog;
    auto c = f.planned();
    catalog.saveChunk(c);
    catalog.db().write([](SQLiteDatabase& db) { db.execute("UPDATE backupChunk SET record='{\"name\":\" \"}'"); });
    EXPECT_ANY_THROW(catalog.chunk(c.id()));
    EXPECT_ANY_THROW(catalog.chunks());
    c.begin();
    EXPECT_ANY_THROW(catalog.saveChunk(c));
    EXPECT_ANY_THROW(catalog.importChunk(c));
}

} // namespace
} // namespace pelorin

namespace pelorin {
namespace {

TEST(CatalogChunks, WriterWithAnOlderRevisionIsRefusedAfterAnotherHandleSaved) {
    test::TempDir dir;
    const auto path = dir.path() / "archive.sqlite";
    ChunkFixture f;
    Catalog first(test::systemFiles(), path);
    Catalog second(test::systemFiles(), path);
    auto c = f.planned();
    first.saveChunk(c);
    c.begin();
    first.saveChunk(c);  // this handle now remembers revision 1

    auto other = c;
    other.recordVerified(f.verified(0));
    second.saveChunk(other);  // revision 2 through another connection

    auto mine = c;
    mine.recordVerified(f.verified(1));  // also revision 2, but a different receipt
    try {
        first.saveChunk(mine);
        ADD_FAILURE() << "a stale writer overwrote another handle's revision";
    } catch (const BackupChunkError& e) {
        EXPECT_EQ(e.code(), Code::staleRevision);
    }
    EXPECT_TRUE(*first.chunk(c.id()) == other);

    // After reading what is stored, the first handle continues from it.
    auto next = *first.chunk(c.id());
    next.recordVerified(f.verified(1));
    first.saveChunk(next);
    EXPECT_TRUE(*second.chunk(c.id()) == next);
    // And the other way round, now that the second handle is behind.
    auto third = next;
    third.recordVerified(f.verified(2));
    EXPECT_NO_THROW(second.saveChunk(third));
    auto stale = next;
    stale.pause();
    EXPECT_THROW(first.saveChunk(stale), BackupChunkError);
    EXPECT_TRUE(*first.chunk(c.id()) == third);
}

} // namespace
} // namespace pelorin

namespace pelorin {
namespace {

// Save sequences over two handles of one catalog file. A handle that stored
// the last revision compares the next one through the receipt it changed, so
// each sequence checks that this never lets through what a full comparison
// refuses, nor refuses what it accepts: after every save, what is stored is
// read back and compared in full with the candidate (accepted) or with what
// was stored before (refused or failed).
TEST(CatalogChunks, ReceiptSaveSequencesAsTable) {
    struct World {
        ChunkFixture f;
        test::TempDir dir;
        std::array<std::unique_ptr<Catalog>, 2> handles;
        std::map<std::string, BackupChunk> named;
        World() {
            for (auto& h : handles) h = std::make_unique<Catalog>(test::systemFiles(), dir.path() / "archive.sqlite");
            named.emplace("planned", f.planned());
        }
        BackupChunk stored(int handle) { return *handles[static_cast<size_t>(handle)]->chunk(named.at("planned").id()); }
    };
    using Op = std::function<void(BackupChunk&, const ChunkFixture&)>;
    using Make = std::function<BackupChunk(World&)>;
    const auto rec = [](size_t member, int64_t variant = 0) -> Op {
        return [=](BackupChunk& c, const ChunkFixture& f) { c.recordVerified(f.verified(member, variant)); };
    };
    const Op begin = [](BackupChunk& c, const ChunkFixture&) { c.begin(); };
    const Op pause = [](BackupChunk& c, const ChunkFixture&) { c.pause(); };
    const Op complete = [](BackupChunk& c, const ChunkFixture&) { c.complete("metadata/snapshot.json", Date(2000)); };
    // A named earlier candidate, or what a handle reads back ("@0", "@1"), then the operations.
    const auto from = [](std::string base, std::vector<Op> ops = {}) -> Make {
        return [=](World& w) {
            auto c = base[0] == '@' ? w.stored(base[1] - '0') : w.named.at(base);
            for (const auto& op : ops) op(c, w.f);
            return c;
        };
    };
    // The next revision of a named candidate without one receipt, as no state
    // machine makes it.
    const auto without = [](std::string base, std::string id) -> Make {
        return [=](World& w) {
            return edited(w.named.at(base), [&](Json& j) {
                j["receipts"].erase(id);
                j["revision"] = j["revision"].get<int64_t>() + 1;
            });
        };
    };
    using Before = std::function<void(World&)>;
    const Before failJournalRowsOfB = [](World& w) {
        w.handles[0]->db().write([](SQLiteDatabase& db) {
            db.execute("CREATE TEMP TRIGGER refuseB BEFORE INSERT ON backupChunkReceipt WHEN NEW.assetID = 'B' "
                       "BEGIN SELECT RAISE(ABORT, 'no space'); END");
        });
    };
    const Before dropLastJournalRow = [](World& w) {
        w.handles[0]->db().write([](SQLiteDatabase& db) {
            db.execute("DELETE FROM backupChunkReceipt WHERE revision = (SELECT MAX(revision) FROM backupChunkReceipt)");
        });
    };

    struct Outcome {
        bool accepted;
        std::optional<Code> code;  // refused with this code; neither: failed otherwise
    };
    const Outcome ok{true, std::nullopt};
    const Outcome stale{false, Code::staleRevision};
    const Outcome invalid{false, Code::invalidTransition};
    const Outcome fails{false, std::nullopt};
    struct Step {
        std::string name;  // an accepted candidate is remembered under it
        int handle;
        Make candidate;
        Outcome expected;
        Before before = {};
        bool publishFails = false;
    };
    const std::vector<Step> opening{{"p", 0, from("planned"), ok}, {"r", 0, from("p", {begin}), ok},
                                    {"a", 0, from("r", {rec(0)}), ok}};
    const auto opened = [&](std::vector<Step> more) {
        auto steps = opening;
        steps.insert(steps.end(), more.begin(), more.end());
        return steps;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases{
        {"receipts added one after another, then complete",
         opened({{"b", 0, from("a", {rec(1)}), ok}, {"c", 0, from("b", {rec(2)}), ok},
                 {"done", 0, from("c", {complete}), ok}})},
        {"a receipt replaced by another copy and by an equal one",
         opened({{"a7", 0, from("a", {rec(0, 7)}), ok}, {"a7again", 0, from("a7", {rec(0, 7)}), ok},
                 {"a0", 0, from("a7again", {rec(0)}), ok}, {"b", 0, from("a0", {rec(1)}), ok}})},
        {"regressions refused, then the chunk goes on",
         opened({{"", 0, from("r"), stale},
                 {"", 0, without("a", "A"), invalid},
                 {"", 0, from("r", {rec(1), rec(2)}), invalid},
                 {"", 0, from("r", {rec(1)}), stale},
                 {"", 0, from("a", {rec(1), rec(2)}), stale},
                 {"a", 0, from("a"), ok},
                 {"b", 0, from("a", {rec(1)}), ok},
                 {"", 0, without("b", "B"), invalid}})},
        {"copies of one revision: the first saved wins",
         opened({{"b", 0, from("a", {rec(1)}), ok},
                 {"", 0, from("a", {rec(2)}), stale},
                 {"", 0, from("a", {rec(1, 5)}), stale},
                 {"c", 0, from("b", {rec(2)}), ok}})},
        {"another handle saved in between",
         opened({{"b1", 1, from("@1", {rec(1)}), ok},
                 {"", 0, from("a", {rec(2)}), stale},
                 {"", 0, from("a", {rec(1, 9)}), stale},
                 {"b0", 0, from("a", {rec(1)}), ok},  // what the other handle stored: nothing to do
                 {"c0", 0, from("@0", {rec(2)}), ok},
                 {"", 1, from("b1", {rec(0, 3)}), stale},
                 {"a1", 1, from("@1", {rec(0, 3)}), ok},
                 {"", 0, from("c0", {rec(1, 4)}), stale}})},
        {"another write through the same handle in between",
         opened({{"b", 0, from("a", {rec(1)}), ok},
                 {"", 0, from("b", {rec(2)}), stale, dropLastJournalRow},
                 {"b", 0, from("@0", {rec(1, 2)}), ok}})},
        {"a failed publish stores nothing and the same save succeeds after",
         opened({{"", 0, from("a", {rec(1)}), fails, {}, true},
                 {"b", 0, from("a", {rec(1)}), ok},
                 {"c", 0, from("b", {rec(2)}), ok}})},
        {"a receipt row that cannot be written",
         {{"p", 0, from("planned"), ok, failJournalRowsOfB},
          {"r", 0, from("p", {begin}), ok},
          {"a", 0, from("r", {rec(0)}), ok},
          {"", 0, from("a", {rec(1)}), fails},
          {"a4", 0, from("a", {rec(0, 4)}), ok},
          {"c", 0, from("a4", {rec(2)}), ok}}},
        {"paused and resumed between receipts",
         opened({{"ap", 0, from("a", {pause}), ok},
                 {"", 0, from("a", {rec(1)}), stale},
                 {"ar", 0, from("ap", {begin}), ok},
                 {"b", 0, from("ar", {rec(1)}), ok},
                 {"", 0, from("ap", {begin, rec(2)}), stale}})},
    };
    for (const auto& c : cases) {
        World w;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            const std::string where = std::string(c.what) + ", step " + std::to_string(i + 1);
            if (step.before) step.before(w);
            const BackupChunk candidate = step.candidate(w);
            const auto before = w.handles[0]->chunk(candidate.id());
            Outcome outcome{true, std::nullopt};
            try {
                w.handles[static_cast<size_t>(step.handle)]->saveChunk(candidate, [&] {
                    if (step.publishFails) throw std::runtime_error("publish failed");
                });
            } catch (const BackupChunkError& e) {
                outcome = {false, e.code()};
            } catch (const std::exception&) {
                outcome = {false, std::nullopt};
            }
            EXPECT_EQ(outcome.accepted, step.expected.accepted) << where;
            EXPECT_EQ(outcome.code, step.expected.code) << where;
            const auto after = w.handles[0]->chunk(candidate.id());
            ASSERT_EQ(after.has_value(), outcome.accepted || before.has_value()) << where;
            if (outcome.accepted) {
                EXPECT_TRUE(*after == candidate) << where;
                w.named.insert_or_assign(step.name, candidate);
            } else if (before) {
                EXPECT_TRUE(*after == *before) << where;
            }
            expectReplicasInStep(*w.handles[0], candidate.id());
        }
    }
}

} // namespace
} // namespace pelorin

namespace pelorin {
namespace {

/// Photos from a camera whose clock was never set: no capture date, so all of
/// them fall into the one undated slot. Each receipt carries as many bytes of
/// embedded metadata as a camera's tree takes (about 3 KB), in one text that
/// costs far less to copy than the tree.
struct UndatedSet {
    std::vector<AssetRecord> members;
    std::vector<AssetRecord> receipts;

    explicit UndatedSet(int count) {
        members.reserve(static_cast<size_t>(count));
        receipts.reserve(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "DSC_%05d", i);
            AssetRecord r = test::makeAsset(name, std::nullopt);
            r.modificationDate = Date(1.7e9 + i);
            r.photoKitMetadata = MetadataValue::object({{"sourceType", MetadataValue::integer(1)}});
            ResourceFile& file = r.resources[0];
            file.originalFilename = std::string(name) + ".JPG";
            file.uti = "public.jpeg";
            file.photoKitResourceType = 1;
            file.byteSize = 4'000'000 + i;
            file.relativePath.reset();
            file.sha256.reset();
            members.push_back(r);
            file.relativePath = "Library/Undated/" + std::string(name) + ".JPG";
            file.sha256 = crypto::sha256Hex(std::string(name));
            file.embeddedMetadata = MetadataValue::object(
                {{"{Exif}", MetadataValue::string(std::string(2'700, static_cast<char>('a' + i % 26)))}});
            receipts.push_back(std::move(r));
        }
    }
};

// A library of twenty thousand undated photos backs up as one chunk: its
// manifest, far beyond the cap of a single item's record, is stored, read
// back and completed.
TEST(CatalogLargeChunks, TwentyThousandUndatedPhotosAreStoredReadAndCompleted) {
    const UndatedSet set(20'004);
    RandomIdentifierSource identifiers;
    const UUID source = test::randomUUID();
    const UUID destination = test::randomUUID();
    BackupChunk chunk(source, destination, "Undated", BackupSelection::all(), set.members, Date(1000), identifiers);
    Catalog catalog;
    catalog.saveChunk(chunk);
    chunk.begin();
    catalog.saveChunk(chunk);
    for (const AssetRecord& receipt : set.receipts) {
        chunk.recordVerified(receipt);
        catalog.saveChunk(chunk);
    }
    // The receipts waiting in the journal take the stored bytes past the cap
    // of any record, which only the member count lifts.
    const size_t journalled = catalog.db().read([&](SQLiteDatabase& db) {
        auto s = db.prepare("SELECT length(CAST(record AS BLOB)) + (SELECT sum(length(CAST(assetID AS BLOB)) + "
                            "length(CAST(backupChunkReceipt.record AS BLOB))) FROM backupChunkReceipt) "
                            "FROM backupChunk WHERE id=?");
        s.bind(1, chunk.id().uuidString());
        return s.step() ? static_cast<size_t>(s.int64(0)) : size_t(0);
    });
    ASSERT_GT(journalled, Catalog::kMaxRecordBytes);
    ASSERT_EQ(catalog.chunk(chunk.id()), chunk);

    chunk.complete(MetadataSnapshotReceipt("metadata/snapshot.json", 10, std::string(64, 'b')), Date(2000));
    catalog.saveChunk(chunk);
    const size_t stored = catalog.db().read([&](SQLiteDatabase& db) {
        auto s = db.prepare("SELECT length(CAST(record AS BLOB)) FROM backupChunk WHERE id=?");
        s.bind(1, chunk.id().uuidString());
        return s.step() ? static_cast<size_t>(s.int64(0)) : size_t(0);
    });
    ASSERT_GT(stored, Catalog::kMaxRecordBytes);
    EXPECT_EQ(catalog.chunk(chunk.id()), chunk);
    EXPECT_NO_THROW(catalog.bindArchive(source, destination));
}

// The cap grows with the member count, never past its ceiling: a manifest
// longer than its members allow is refused before anything is decoded.
TEST(CatalogLargeChunks, TheRecordCapFollowsTheMemberCount) {
    EXPECT_EQ(maxStoredChunkBytes(3), Catalog::kMaxRecordBytes);
    EXPECT_EQ(maxStoredChunkBytes(20'004), size_t(BackupChunk::maximumManifestBytes(20'004)));
    EXPECT_EQ(maxStoredChunkBytes(std::numeric_limits<int64_t>::max()),
              size_t(BackupChunk::maximumManifestBytes(std::numeric_limits<int64_t>::max())));
    // Three members may not carry a manifest longer than any record: refused
    // before it is parsed, also where the catalog is bound to a destination.
    const ChunkFixture fixture;
    Catalog catalog;
    catalog.importChunk(fixture.completed(true));
    catalog.db().write([](SQLiteDatabase& db) {
        db.prepare("UPDATE backupChunk SET record = record || ?")
            .bindAll(std::string(Catalog::kMaxRecordBytes, ' '))
            .run();
    });
    try {
        catalog.bindArchive(fixture.source, fixture.destination);
        ADD_FAILURE() << "a padded manifest was decoded";
    } catch (const ChunkRecordLimitError& e) {
        EXPECT_EQ(e.side(), ChunkRecordLimitError::Side::reading);
        EXPECT_EQ(e.limit(), int64_t(Catalog::kMaxRecordBytes));
        EXPECT_GT(e.bytes(), e.limit());
    }
}

// A chunk's record never grows past what its readers take: the save that
// would take it there is refused and stores nothing, whether the month's
// record is written whole or a receipt would join its journal; the month
// then goes on as it was.
TEST(CatalogLargeChunks, ASaveThatWouldTakeARecordPastItsLimitIsRefusedAndChangesNothing) {
    const ChunkFixture fixture;
    const std::string huge(size_t(17) << 20, 'x');
    const auto withHugeProperties = [&](AssetRecord record) {
        record.photoKitMetadata = MetadataValue::object({{"note", MetadataValue::string(huge)}});
        return record;
    };
    const auto refusal = [](const std::function<void()>& save) -> std::optional<ChunkRecordLimitError> {
        try {
            save();
        } catch (const ChunkRecordLimitError& e) {
            return e;
        }
        return std::nullopt;
    };
    const int64_t limit = BackupChunk::maximumManifestBytes(3);

    // Planned with a member too large: nothing is stored.
    {
        Catalog catalog;
        std::vector<AssetRecord> assets = fixture.assets;
        assets[1] = withHugeProperties(assets[1]);
        RandomIdentifierSource identifiers;
        const BackupChunk planned(fixture.source, fixture.destination, "Month", BackupSelection::all(), assets,
                                  Date(1000), identifiers);
        const auto refused = refusal([&] { catalog.saveChunk(planned); });
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->side(), ChunkRecordLimitError::Side::writing);
        EXPECT_EQ(refused->limit(), limit);
        EXPECT_EQ(std::string(refused->what()).rfind("\u201CMonth\u201D is too large to back up as one record", 0), 0u)
            << refused->what();
        EXPECT_FALSE(catalog.chunk(planned.id()));
    }
    // A receipt too large, on a journal of none and of one receipt.
    for (const size_t before : {size_t(0), size_t(1)}) {
        SCOPED_TRACE(before);
        test::TempDir dir;
        Catalog catalog(test::systemFiles(), dir.path() / "archive.sqlite");
        BackupChunk chunk = fixture.begunIn(catalog);
        for (size_t i = 0; i < before; ++i) {
            chunk.recordVerified(fixture.verified(i));
            catalog.saveChunk(chunk);
        }
        const BackupChunk kept = chunk;
        chunk.recordVerified(withHugeProperties(fixture.verified(2)));
        const auto refused = refusal([&] { catalog.saveChunk(chunk); });
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->side(), ChunkRecordLimitError::Side::writing);
        EXPECT_GT(refused->bytes(), limit);
        EXPECT_EQ(catalog.chunk(chunk.id()), kept);
        // Another handle reads what is stored, not a cache.
        EXPECT_EQ(Catalog(test::systemFiles(), dir.path() / "archive.sqlite").chunk(chunk.id()), kept);

        chunk = kept;
        for (size_t i = before; i < fixture.assets.size(); ++i) {
            chunk.recordVerified(fixture.verified(i));
            catalog.saveChunk(chunk);
        }
        chunk.complete(MetadataSnapshotReceipt("metadata/snapshot.json", 10, std::string(64, 'b')), Date(2000));
        catalog.saveChunk(chunk);
        EXPECT_EQ(catalog.chunk(chunk.id()), chunk);
    }
}

// A drive's manifest longer than any record is judged against its member
// count as it is read: refusing one of 65 MiB reads it from the drive once,
// as a slow drive or a program being quit needs, not once per question asked
// of it.
TEST(CatalogLargeChunks, AnOversizedManifestIsReadFromTheDriveOnceBeforeItIsRefused) {
    const auto bytesRead = [] {
        std::ifstream io("/proc/self/io");
        std::string key;
        uint64_t value = 0;
        while (io >> key >> value)
            if (key == "rchar:") return value;
        return uint64_t(0);
    };
    const ChunkFixture fixture;
    test::TempDir dir;
    const auto path = dir.path() / "archive.sqlite";
    {
        Catalog catalog(test::systemFiles(), path);
        catalog.importChunk(fixture.completed(true));
        catalog.db().write([](SQLiteDatabase& db) {
            db.prepare("UPDATE backupChunk SET record = record || ?")
                .bindAll(std::string(Catalog::kMaxRecordBytes + (1 << 20), ' '))
                .run();
        });
    }
    Catalog catalog(test::systemFiles(), path);
    const uint64_t before = bytesRead();
    EXPECT_THROW(catalog.chunks(), ChunkRecordLimitError);
    const uint64_t read = bytesRead() - before;
    EXPECT_GT(read, Catalog::kMaxRecordBytes);
    EXPECT_LT(read, Catalog::kMaxRecordBytes * 3 / 2);
}

} // namespace
} // namespace pelorin
