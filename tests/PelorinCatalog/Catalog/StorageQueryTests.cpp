// Which stored copy of an item can be read, and what each destination holds:
// a hub catalog with two destinations on fake volumes, the one with the lower
// identifier disconnected unless a case plugs it back in.

#include "ArchiveTestSupport.h"
#include "ChunkTestSupport.h"
#include "PelorinCatalog/Archives/ArchiveWriter.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCore/Backup/BackupChunkError.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Foundation/Crypto.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;

namespace pelorin {
namespace {

using test::archiveError;

using Kind = ArchiveIdentityError::Kind;

// Builds the bytes that stand behind one stored resource, from the item identifier and the
// position alone, so the same text can be worked out again when sizes, digests and read results
// are checked. For item A at index 1 it gives "bytes of A #1", 13 bytes; item and index both
// appear, so no two resources share a digest.
std::string contentOf(const std::string& assetID, size_t index) {
    return "bytes of " + assetID + " #" + std::to_string(index);
}

/// The fixture's items with real contents, sizes and digests.
std::vector<AssetRecord> itemsWithContents(std::vector<AssetRecord> items) {
    // Works on its own copy of the list and sets path, size and digest of each resource together.
    // Size and digest come from the same string that SetUp later writes to the drives; if they
    // drifted apart, a verified read would refuse an untouched file.
    for (AssetRecord& item : items) {
        for (size_t i = 0; i < item.resources.size(); ++i) {
            const std::string content = contentOf(item.id, i);
            // Identifier and index are both in the path, so resources of one archive never
            // overwrite each other: A at index 1 goes to "resources/A/1.jpg".
            item.resources[i].relativePath = "resources/" + item.id + "/" + std::to_string(i) + ".jpg";
            item.resources[i].byteSize = static_cast<int64_t>(content.size());
            item.resources[i].sha256 = crypto::sha256Hex(content);
        }
    }
    return items;
}

// Runs the call and turns a BackupChunkError into its code; no value means the call went through.
// Other exceptions are not caught here and end the test, so a cancellation or a busy archive
// cannot pass for a chunk error.
std::optional<BackupChunkError::Code> chunkError(const std::function<void()>& call) {
    try {
        call();
    } catch (const BackupChunkError& e) {
        return e.code();
    }
    return std::nullopt;
}

// SetUp puts the same items on both drives, each with its own archive identity, chunk and registry
// row, and ends with drive A disconnected. The cases then change one thing at a time: the wanted
// resource, a mounted volume, a live writer or a registry row.
class StorageQueryTest : public ::testing::Test {
protected:
    test::FakeVolumes volumes;
    FolderBookmarks folders = volumes.folders();
    ArchiveRoot::Access access{test::systemFiles(), test::systemIdentifiers(), folders};
    UUID source = test::randomUUID();
    UUID low, high;                        // destination identifiers, low < high as text
    std::map<UUID, StorageLocation> registered;
    std::map<UUID, BackupChunk> chunks;    // the complete chunk on each destination
    Catalog hub;
    std::vector<AssetRecord> items;

    void SetUp() override {
        low = test::randomUUID();
        high = test::randomUUID();
        // The identifiers are random, so they are put in text order here. Drive A then always
        // belongs to the lower one, and expectations about order hold on every run.
        if (high.uuidString() < low.uuidString()) std::swap(low, high);
        for (const auto& [destination, volume] : {std::pair{low, "A"}, std::pair{high, "B"}}) {
            const fs::path folder = volumes.mountPoint(volume) / "Backups";
            fs::create_directories(folder);
            const ArchiveRoot root = ArchiveRoot::registerFolder(folder, {source, destination}, access);
            registered[destination] = StorageLocation{std::string("Drive ") + volume, root};
            test::ChunkFixture f;
            f.source = source;
            f.destination = destination;
            f.assets = itemsWithContents(f.assets);
            // Both passes assign this, so the list kept is that of the high destination's chunk,
            // the same one stored() reads from.
            items = f.assets;
            // The assets already carry their real paths, sizes and digests at this point, because
            // the receipts made here decide where the files below go and what they must contain.
            const BackupChunk chunk = f.completed(true);
            chunks.emplace(destination, chunk);
            // Puts each file at the path its receipt names. The writer lives only for this
            // callback; one still open would make later reads of the destination report
            // writerBusy.
            withArchiveWriter(root, access, {}, [&](ArchiveWriter& writer) {
                for (const auto& [id, receipt] : chunk.receipts())
                    for (size_t i = 0; i < receipt.resources.size(); ++i)
                        writer.write(crypto::bytesOf(contentOf(id, i)), *receipt.resources[i].relativePath);
            });
            registerLocation(registered[destination]);
            hub.importChunk(chunk);
        }
        // Gives the catalog the same item versions that the chunks recorded, so the stored copies
        // start out as current.
        hub.upsert(items);
        // Comes last, as the folder had to be reachable while it was registered and filled.
        volumes.unmount("A");  // the low destination is disconnected
    }

    void registerLocation(const StorageLocation& location) {
        // Writes the row straight into the table and so skips the folder checks of
        // registerStorage. That is what lets a case register a destination that has no folder at
        // all.
        hub.db().write([&](SQLiteDatabase& db) {
            auto s = db.prepare("INSERT INTO storageLocation (id, sourceID, record) VALUES (?, ?, ?)");
            s.bindAll(location.root.identity.destinationID.uuidString(), source.uuidString(),
                      JSONEncoder::pelorin().encode(location));
            s.run();
        });
    }
    void forget(const UUID& destination) {
        // Deletes the registry row and nothing else. Chunks and their index stay, unlike with
        // forgetStorage, so the cases can see how each query treats copies whose destination is no
        // longer registered.
        hub.db().write([&](SQLiteDatabase& db) {
            auto s = db.prepare("DELETE FROM storageLocation WHERE id=?");
            s.bind(1, destination.uuidString());
            s.run();
        });
    }
    const AssetRecord& item(const std::string& id) const {
        // The identifier must be one of the fixture's items, as the search result is dereferenced
        // directly. The reference points into items and lasts only while that list is unchanged.
        return *std::find_if(items.begin(), items.end(), [&](const AssetRecord& r) { return r.id == id; });
    }
    /// The stored copy's record as the receipts hold it.
    ResourceFile stored(const std::string& id, size_t index) const {
        // Returns a copy, so a case can edit the record without touching the chunk. An unknown
        // item or index throws from at().
        return chunks.at(high).receipts().at(id).resources.at(index);
    }
};

TEST_F(StorageQueryTest, CandidatesAreCurrentCopiesOnRegisteredDestinationsConnectedFirst) {
    const auto candidates = hub.replicaCandidates(item("A"), stored("A", 1), source, access);
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[0].replica.destinationID, high);  // connected, though its identifier sorts later
    EXPECT_TRUE(candidates[0].isOnline);
    EXPECT_EQ(candidates[0].location.name, "Drive B");
    EXPECT_EQ(candidates[1].replica.destinationID, low);
    EXPECT_FALSE(candidates[1].isOnline);
    EXPECT_EQ(candidates[0].replica.resourceIndex, 1);

    // Each case changes one field of A's second resource and counts the copies that still match.
    // Digest, size, name, role and type must all agree; path and embedded metadata do not matter,
    // so those edits still find both copies, the disconnected one included.
    struct Case {
        const char* label;
        std::function<void(ResourceFile&)> edit;
        size_t expected;
    };
    const Case cases[] = {
        {"no digest", [](ResourceFile& r) { r.sha256.reset(); }, 0},
        {"another digest", [](ResourceFile& r) { r.sha256 = std::string(64, 'e'); }, 0},
        {"another size", [](ResourceFile& r) { r.byteSize = 1; }, 0},
        {"another name", [](ResourceFile& r) { r.originalFilename = "other.jpg"; }, 0},
        {"another role", [](ResourceFile& r) { r.role = ResourceRole::original; }, 0},
        {"another type", [](ResourceFile& r) { r.uti = "public.png"; }, 0},
        {"another path", [](ResourceFile& r) { r.relativePath = "elsewhere/x.jpg"; }, 2},
        {"other embedded metadata", [](ResourceFile& r) { r.embeddedMetadata.reset(); }, 2},
    };
    for (const Case& c : cases) {
        // Starts afresh from the receipt each time, so the edits do not add up.
        ResourceFile wanted = stored("A", 1);
        c.edit(wanted);
        EXPECT_EQ(hub.replicaCandidates(item("A"), wanted, source, access).size(), c.expected) << c.label;
    }
    // Edited in the photo library since: no chunk holds it as it is now.
    AssetRecord edited = item("A");
    // Only the item changes here, not the wanted resource: a copy with matching bytes is still no
    // candidate when its chunk recorded another version of the item.
    edited.modificationDate = Date(99999);
    EXPECT_TRUE(hub.replicaCandidates(edited, stored("A", 1), source, access).empty());
    // A forgotten destination holds no candidate.
    forget(low);
    // The chunk of the low destination is still in the catalog; losing the registry row alone
    // takes its copy out, which leaves the one on drive B.
    EXPECT_EQ(hub.replicaCandidates(item("A"), stored("A", 1), source, access).size(), 1u);
}

TEST_F(StorageQueryTest, TheReadableReplicaSkipsBusyAndDisconnectedDestinations) {
    const auto found = hub.readableReplica(item("B"), stored("B", 0), source, access, {});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->destinationID, high);
    {
        // A backup writing to the connected destination: nothing readable now.
        ArchiveWriter backup(registered[high].root, false, access);
        // High is busy and low is disconnected, so no copy is left. The answer is an empty result,
        // where withResourceReplica reports writerBusy for a named copy.
        EXPECT_FALSE(hub.readableReplica(item("B"), stored("B", 0), source, access, {}));
        volumes.mount("A", "A");  // the other drive comes back
        // The writer on high is still open, so this result can only come from the drive just
        // reconnected.
        const auto other = hub.readableReplica(item("B"), stored("B", 0), source, access, {});
        ASSERT_TRUE(other);
        EXPECT_EQ(other->destinationID, low);
    }
    {
        // Both connected, the lower identifier is tried first: busy, it
        // gives way to the next copy rather than end the search.
        const auto candidates = hub.replicaCandidates(item("B"), stored("B", 0), source, access);
        // These checks give the last one its meaning: if high came first or were offline, getting
        // it back would not show that the search had gone past a busy destination.
        ASSERT_EQ(candidates.size(), 2u);
        ASSERT_EQ(candidates[0].replica.destinationID, low);
        ASSERT_TRUE(candidates[1].isOnline);
        ArchiveWriter backup(registered[low].root, false, access);
        const auto other = hub.readableReplica(item("B"), stored("B", 0), source, access, {});
        ASSERT_TRUE(other);
        EXPECT_EQ(other->destinationID, high);
    }
    // Both writers are gone and both drives connected, so a copy could be found. The exception
    // therefore comes from the stop request, which is kept apart from an empty result.
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(hub.readableReplica(item("B"), stored("B", 0), source, access, stop.get_token()), CancellationError);
}

TEST_F(StorageQueryTest, AVerifiedReplicaReadGivesTheStoredBytesOnlyWhileTheRowIsCurrent) {
    const ResourceReplica replica = hub.replicas("A", source, 500).back();  // on the high destination
    ASSERT_EQ(replica.destinationID, high);
    std::string read;
    // The handle is passed to the callback only, so the bytes are copied out before it returns.
    hub.withResourceReplica(replica, access, {}, [&](VerifiedArchiveResource& handle) {
        const auto bytes = handle.read(0, handle.byteSize());
        read.assign(bytes.begin(), bytes.end());
    });
    // The expected text follows the row's own index, so the check does not depend on which of A's
    // two resources the row describes.
    EXPECT_EQ(read, contentOf("A", static_cast<size_t>(replica.resourceIndex)));

    // Uses an empty callback, so that an error can only come from the checks around it. No value
    // means the replica was accepted.
    auto refused = [&](const ResourceReplica& r) {
        return chunkError([&] { hub.withResourceReplica(r, access, {}, [](VerifiedArchiveResource&) {}); });
    };
    struct Case {
        const char* label;
        std::function<void(ResourceReplica&)> edit;
    };
    // Each edit makes one field of a good row disagree with the catalog, and each must be refused
    // as invalidManifest. Some of the wrong values exist elsewhere, such as item B or the low
    // destination, so being known is not enough: the fields must fit together. A has two
    // resources, so position 7 lies past its receipt.
    const Case stale[] = {
        {"an older revision", [](ResourceReplica& r) { r.revision -= 1; }},
        {"another destination", [&](ResourceReplica& r) { r.destinationID = low; }},
        {"another item", [](ResourceReplica& r) { r.assetID = "B"; }},
        {"a position past the receipt", [](ResourceReplica& r) { r.resourceIndex = 7; }},
        {"other embedded metadata", [](ResourceReplica& r) { r.resource.embeddedMetadata.reset(); }},
        {"no metadata snapshot", [](ResourceReplica& r) { r.metadataBytesBound = false; }},
        {"an unknown chunk", [](ResourceReplica& r) { r.chunkID = test::randomUUID(); }},
    };
    for (const Case& c : stale) {
        ResourceReplica r = replica;
        c.edit(r);
        EXPECT_EQ(refused(r), BackupChunkError::Code::invalidManifest) << c.label;
    }

    // Busy: a writer holds the destination; the reader never waits.
    {
        ArchiveWriter backup(registered[high].root, false, access);
        // Checked with archiveError because a busy archive is an ArchiveIdentityError, which
        // refused() would let through.
        EXPECT_EQ(archiveError([&] { hub.withResourceReplica(replica, access, {}, [](VerifiedArchiveResource&) {}); }),
                  Kind::writerBusy);
    }
    // Edited on the drive after the backup: the digest no longer holds.
    const fs::path file = volumes.mountPoint("B") / "Backups" / *replica.resource.relativePath;
    const std::string original = test::readFile(file);
    std::string tampered = original;
    // Flips the lowest bit of the first byte, turning the leading "b" into "c". The length stays
    // the same, so a size check would not notice and only the digest can.
    tampered[0] ^= 1;
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the next read.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << tampered;
    // The code differs from that of the stale rows: here the row is still current and the file is
    // what fails.
    EXPECT_EQ(refused(replica), BackupChunkError::Code::incomplete);
    // Puts the good bytes back, so that the refusals below have their own causes and not this one.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << original;

    // Cancelled before the start: nothing is read.
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(hub.withResourceReplica(replica, access, stop.get_token(), [](VerifiedArchiveResource&) {}),
                 CancellationError);
    // A destination forgotten meanwhile.
    forget(high);
    // File and chunk are intact again; the missing registry row alone makes the replica invalid.
    EXPECT_EQ(refused(replica), BackupChunkError::Code::invalidManifest);
}

TEST_F(StorageQueryTest, ProvenanceAndSummariesPerDestination) {
    auto provenance = hub.storageProvenance("A", source, access);
    ASSERT_EQ(provenance.size(), 2u);
    // For A this is 13 + 13 = 26 bytes.
    const int64_t bytesOfA =
        static_cast<int64_t>(contentOf("A", 0).size() + contentOf("A", 1).size());
    // The disconnected low destination comes first here, whereas replicaCandidates puts the
    // connected one ahead.
    for (const auto& [at, destination, online] : {std::tuple{0, low, false}, std::tuple{1, high, true}}) {
        const AssetStorageLocation& p = provenance[static_cast<size_t>(at)];
        EXPECT_EQ(p.destinationID, destination.uuidString());
        EXPECT_EQ(p.name, registered[destination].name);
        EXPECT_EQ(p.isOnline, online);
        EXPECT_EQ(p.chunkName, "Month");
        EXPECT_EQ(p.backedUpAt, Date(2000));
        EXPECT_EQ(p.resourceCount, 2);
        EXPECT_EQ(p.bytes, bytesOfA);
        EXPECT_TRUE(p.verifiedAtBackup);
        EXPECT_TRUE(p.isCurrentVersion);
    }
    AssetRecord edited = item("A");
    edited.modificationDate = Date(99999);
    // Gives the catalog a newer version of A than the chunks hold, so the stored copies stay
    // listed but no longer count as current.
    hub.upsert({edited});
    forget(low);
    provenance = hub.storageProvenance("A", source, access);
    ASSERT_EQ(provenance.size(), 2u);
    // Provenance is still told from the chunk after the registry row is gone, with a fixed text in
    // place of the lost name. The summaries below leave such a destination out.
    EXPECT_EQ(provenance[0].name, "Unregistered destination");
    EXPECT_FALSE(provenance[0].isOnline);
    EXPECT_FALSE(provenance[1].isCurrentVersion);
    EXPECT_TRUE(hub.storageProvenance("nothing stored", source, access).empty());

    // Summaries: the registered destinations only, with the index's totals;
    // one without rows has zeros.
    const UUID empty = test::randomUUID();
    registerLocation(StorageLocation{"Empty", ArchiveRoot{{source, empty}, {}, "none", 1}});
    const auto summaries = hub.destinationSummaries(source, access);
    std::map<std::string, StorageDestinationSummary> byID;
    // Looked up by identifier because the order of the summaries is not part of this check.
    for (const auto& s : summaries) byID[s.id] = s;
    // Drive B and the empty destination; the low one was forgotten above.
    ASSERT_EQ(summaries.size(), 2u);
    const auto& b = byID.at(high.uuidString());
    EXPECT_EQ(b.name, "Drive B");
    EXPECT_TRUE(b.isOnline);
    // Three items with four resources, two of them A's. A still counts although its catalog item
    // was edited above, because the totals describe what is stored.
    EXPECT_EQ(b.assetCount, 3);
    EXPECT_EQ(b.resourceCount, 4);
    int64_t allBytes = 0;
    for (const AssetRecord& r : items)
        for (size_t i = 0; i < r.resources.size(); ++i) allBytes += static_cast<int64_t>(contentOf(r.id, i).size());
    EXPECT_EQ(b.storedBytes, allBytes);
    EXPECT_EQ(b.completeChunks, 1);
    EXPECT_EQ(b.chunkNames, std::vector<std::string>{"Month"});
    EXPECT_FALSE(b.volumeName || b.totalBytes || b.availableBytes);
    const auto& e = byID.at(empty.uuidString());
    EXPECT_FALSE(e.isOnline);
    EXPECT_EQ(e.assetCount + e.resourceCount + e.storedBytes + e.completeChunks, 0);
    EXPECT_TRUE(e.chunkNames.empty());
}

TEST(ArchiveBinding, BindsOnceAndRefusesWhatContradictsIt) {
    test::ChunkFixture f;
    // Ties a catalog to one photo library by storing a source record under the metadata key,
    // without binding an archive identity.
    auto pinSource = [](Catalog& catalog, const UUID& library) {
        MetadataLibrarySource source;
        source.sourceLibraryID = library;
        source.bookmark = {1};
        catalog.setMeta(MetadataLibrarySource::metaKey, JSONEncoder::pelorin().encode(source));
    };
    // Tells the two refusals apart by exception type: conflict is a MetadataSourceError about the
    // photo library, mismatch an ArchiveIdentityError about the archive identity.
    enum class Outcome { bound, conflict, mismatch };
    struct Case {
        const char* label;
        std::function<void(Catalog&)> prepare;
        UUID library;
        UUID destination;
        Outcome outcome;
    };
    // Binding again to the same pair is accepted. A saved chunk counts as much as an earlier
    // binding: in the fourth case nothing was bound, yet the chunk's destination alone rules out
    // another.
    const Case cases[] = {
        {"an empty catalog", [](Catalog&) {}, f.source, f.destination, Outcome::bound},
        {"bound before to the same", [&](Catalog& c) { c.bindArchive(f.source, f.destination); }, f.source,
         f.destination, Outcome::bound},
        {"bound before to another destination", [&](Catalog& c) { c.bindArchive(f.source, f.destination); },
         f.source, test::randomUUID(), Outcome::mismatch},
        {"holding a chunk of another destination", [&](Catalog& c) { c.saveChunk(f.planned()); }, f.source,
         test::randomUUID(), Outcome::mismatch},
        {"holding its own chunks", [&](Catalog& c) { c.saveChunk(f.planned()); }, f.source, f.destination,
         Outcome::bound},
        {"of another photo library, though bound to another identity too",
         [&](Catalog& c) {
             const UUID other = test::randomUUID();
             // Sets up both contradictions at once, a pinned library and a stored identity that
             // each differ from the request. The expected conflict shows that the library is the
             // one reported.
             pinSource(c, other);
             c.db().write([&](SQLiteDatabase& db) {
                 auto s = db.prepare("INSERT INTO archiveIdentity (id, record) VALUES (1, ?)");
                 s.bind(1, JSONEncoder::pelorin().encode(ArchiveIdentity{other, f.destination}));
                 s.run();
             });
         },
         f.source, f.destination, Outcome::conflict},
    };
    for (const Case& c : cases) {
        Catalog catalog;
        c.prepare(catalog);
        // Taken after the preparation, so it may be empty or already bound; a refused binding must
        // leave either state as it was.
        const auto before = catalog.archiveIdentity();
        try {
            catalog.bindArchive(c.library, c.destination);
            // Reached only when nothing was thrown, so a case that expected a refusal fails here.
            EXPECT_EQ(c.outcome, Outcome::bound) << c.label;
            EXPECT_EQ(catalog.archiveIdentity(), (ArchiveIdentity{c.library, c.destination})) << c.label;
        } catch (const MetadataSourceError& e) {
            EXPECT_EQ(c.outcome, Outcome::conflict) << c.label;
            EXPECT_EQ(catalog.archiveIdentity(), before) << c.label;
        } catch (const ArchiveIdentityError& e) {
            EXPECT_EQ(c.outcome, Outcome::mismatch) << c.label;
            EXPECT_EQ(e.kind(), Kind::mismatch) << c.label;
            EXPECT_EQ(catalog.archiveIdentity(), before) << c.label;
        }
    }
}

} // namespace
} // namespace pelorin
