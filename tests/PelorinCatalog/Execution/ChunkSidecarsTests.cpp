/*
 * Tests how ChunkSidecarWriter puts a JSON and an XMP sidecar beside each archived item, writes
 * one snapshot per publish under the chunk's metadata folder, and later proves that snapshot
 * against the chunk. The fixture holds one chunk of two members and the receipts that match it. A
 * typical test calls publish, turns the returned path into a completed chunk with completedWith,
 * and passes that to load, which needs the receipt recorded on completion. The large-month test
 * swaps in its own chunk and receipts and writes its snapshot directly.
 */
#include "ExecutionTestSupport.h"

#include "PelorinCore/Backup/ChunkRecordLimitError.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Foundation/Crypto.h"
#include "PelorinCore/Layout/Sidecar.h"
#include "Platform/Files/FileSystemError.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <span>
#include <vector>

namespace fs = std::filesystem;

namespace pelorin {
namespace {

using Code = BackupChunkError::Code;

// The span borrows from the string, so the text must outlive every use of it; callers pass a named
// string, not a temporary.
std::span<const uint8_t> sidecarBytes(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

/// A member stored at `path` as its verified copy.
AssetRecord storedMember(const std::string& id, const std::string& path, double seconds) {
    AssetRecord r = test::makeAsset(id, seconds);
    r.resources[0].originalFilename = fs::path(path).filename().string();
    // This path is what makes the record count as stored: the test for incomplete members resets
    // only this field and gets a refusal.
    r.resources[0].relativePath = path;
    r.resources[0].embeddedMetadata = MetadataValue::object({});
    r.photoKitMetadata = MetadataValue::object({});
    return r;
}

class SidecarTest : public ::testing::Test {
protected:
    test::ArchiveRun r;
    // The order matters to the tests, which expect P1 at index 0 and V1 at index 1 of the
    // snapshot. The stems differ, so the four sidecar names in the shared folder do not clash.
    std::vector<AssetRecord> members{storedMember("P1", "2024/05/IMG_0001.HEIC", 100),
                                     storedMember("V1", "2024/05/clip.mov", 200)};
    // Members are initialised in declaration order, so r and members must stay above the chunk,
    // which is built from them, and receipts must stay below members.
    BackupChunk chunk{r.library, r.destination, "May", BackupSelection::all(), members, Date(1000), test::identifiers};
    std::map<std::string, AssetRecord> receipts{{"P1", members[0]}, {"V1", members[1]}};

    std::string publish(const std::map<std::string, AssetRecord>& verified) {
        std::string path;
        r.withWriter([&](ArchiveWriter& w) {
            // The capture date is fixed so that tests can compare it, while the identifiers give
            // each call a new snapshot name; publishing twice therefore leaves two snapshots.
            path = ChunkSidecarWriter::publish(chunk, verified, "My Library", w, Date(5000), test::systemIdentifiers(),
                                               {});
        });
        return path;
    }

    /// The chunk completed with the snapshot at `path` as its receipt.
    BackupChunk completedWith(const std::string& path) {
        // Works on a copy, so the fixture's chunk stays without a receipt and can still stand for
        // an incomplete one.
        BackupChunk c = chunk;
        c.begin();
        for (const auto& [id, record] : receipts) c.recordVerified(record);
        ArchiveWriter::Published stored;
        // Size and digest come from the file as it lies on disk now. The receipt thus matches
        // whatever is at the path, even another chunk's snapshot, and stops matching once the file
        // is edited.
        r.withWriter([&](ArchiveWriter& w) { stored = w.digest(path); });
        c.complete(MetadataSnapshotReceipt(path, stored.byteSize, stored.sha256), Date(6000));
        return c;
    }

    ChunkSourceMetadata load(const BackupChunk& c) {
        // The result has to leave through the callback. A refusal thrown by load passes out of
        // withWriter, so the dereference below is reached only with a value set.
        std::optional<ChunkSourceMetadata> out;
        r.withWriter([&](ArchiveWriter& w) { out = ChunkSidecarWriter::load(c, w); });
        return *out;
    }

    std::vector<std::string> filesIn(const std::string& folder) { return test::namesIn(r.folder / folder); }
};

TEST_F(SidecarTest, EveryItemGetsItsSidecarsBesideItsPrimaryFileAndTheChunkOneSnapshot) {
    const std::string path = publish(receipts);
    EXPECT_TRUE(std::regex_match(path, std::regex("metadata/" + chunk.id().uuidString() +
                                                  "/source-metadata-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-"
                                                  "[0-9A-F]{12}\\.json")))
        << path;
    // The exact list also shows that no media file is present: publishing works from the receipts
    // and does not need the photos on disk.
    EXPECT_EQ(filesIn("2024/05"), (std::vector<std::string>{"IMG_0001.json", "IMG_0001.xmp", "clip.json", "clip.xmp"}));
    EXPECT_EQ(test::readFile(r.folder / "2024/05/IMG_0001.json"), JSONEncoder::pelorin().encode(members[0]));
    EXPECT_EQ(test::readFile(r.folder / "2024/05/clip.xmp"), Sidecar::xmp(members[1]));

    const ChunkSourceMetadata snapshot = load(completedWith(path));
    EXPECT_EQ(snapshot.format, std::optional<int64_t>(2));
    EXPECT_EQ(snapshot.sourceName, "My Library");
    EXPECT_EQ(snapshot.capturedAt, Date(5000));
    EXPECT_EQ(snapshot.members, chunk.members());
    ASSERT_TRUE(snapshot.assets);
    ASSERT_EQ(snapshot.assets->size(), 2u);
    EXPECT_EQ((*snapshot.assets)[0].assetID, "P1");
    EXPECT_EQ((*snapshot.assets)[0].json.relativePath(), "2024/05/IMG_0001.json");
    EXPECT_EQ((*snapshot.assets)[1].xmp.relativePath(), "2024/05/clip.xmp");
    EXPECT_EQ((*snapshot.assets)[1].rebuildability, Rebuildability::evaluate(members[1], true));
    EXPECT_EQ(snapshot.sidecar("V1"), (*snapshot.assets)[1]);
    EXPECT_EQ(snapshot.sidecar("nobody"), std::nullopt);
}

TEST_F(SidecarTest, PublishingAgainReusesUnchangedSidecarsAndAddsOnlyASnapshot) {
    const std::string first = publish(receipts);
    // An unchanged inode proves the file was left in place; comparing contents could not tell it
    // from a rewritten equal copy.
    const uint64_t inode = test::inodeOf(r.folder / "2024/05/IMG_0001.json");
    const std::string second = publish(receipts);
    EXPECT_NE(first, second);
    EXPECT_EQ(filesIn("2024/05").size(), 4u);
    EXPECT_EQ(test::inodeOf(r.folder / "2024/05/IMG_0001.json"), inode);
    // One snapshot from each publish, although the four sidecars were shared.
    EXPECT_EQ(filesIn("metadata/" + chunk.id().uuidString()).size(), 2u);
}

TEST_F(SidecarTest, AChangedRecordGoesBesideTheOldSidecarUnderItsDigestAndFindsItselfAgain) {
    fs::create_directories(r.folder / "2024/05");
    // Takes the preferred JSON name before publishing, with bytes that differ from the record's
    // encoding.
    std::ofstream(r.folder / "2024/05/IMG_0001.json") << "an older record";
    const std::string path = publish(receipts);
    const std::string json = JSONEncoder::pelorin().encode(members[0]);
    // The fallback name carries the first 12 hex digits of the SHA-256 of the new contents, so the
    // same record leads to the same name each time.
    const std::string expected = "2024/05/IMG_0001-" + crypto::sha256Hex(json).substr(0, 12) + ".json";
    const auto sidecar = load(completedWith(path)).sidecar("P1");
    ASSERT_TRUE(sidecar);
    EXPECT_EQ(sidecar->json.relativePath(), expected);
    // Only the JSON name was taken, so the XMP keeps its plain name; the two are resolved
    // separately.
    EXPECT_EQ(sidecar->xmp.relativePath(), "2024/05/IMG_0001.xmp");
    EXPECT_EQ(test::readFile(r.folder / "2024/05/IMG_0001.json"), "an older record");
    EXPECT_EQ(test::readFile(r.folder / expected), json);

    publish(receipts);
    // The older file, the suffixed JSON, one XMP for P1 and two sidecars for V1 make five. A sixth
    // would mean the second publish failed to recognise its own suffixed file.
    EXPECT_EQ(filesIn("2024/05").size(), 5u);

    // A different file under the suffixed name too: the writer's refusal.
    AssetRecord changed = members[0];
    // Another field value changes the JSON and so its digest, which gives a suffixed name not used
    // above. With a foreign file there and the older record under the plain name, both choices are
    // taken.
    changed.isFavorite = true;
    const std::string changedJSON = JSONEncoder::pelorin().encode(changed);
    std::ofstream(r.folder / ("2024/05/IMG_0001-" + crypto::sha256Hex(changedJSON).substr(0, 12) + ".json"))
        << "squatter";
    try {
        publish({{"P1", changed}, {"V1", members[1]}});
        ADD_FAILURE() << "published over a different file";
    } catch (const FileSystemError& e) {
        EXPECT_EQ(e.code(), EEXIST);
    }
}

TEST(SidecarNames, TheSuffixGoesBeforeTheLastExtensionOfTheName) {
    // 12 plus 52 characters give the 64 of a SHA-256 in hex; the tail of f would show up in the
    // result if more than the first 12 were used.
    const std::string digest = std::string("0123456789ab") + std::string(52, 'f');
    // Only the last extension counts, as in archive.tar.xmp, and a dot in a folder name, as in
    // folder.d, is not taken for one.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"2024/IMG_0001.json", "2024/IMG_0001-0123456789ab.json"},
        {"archive.tar.xmp", "archive.tar-0123456789ab.xmp"},
        {"folder.d/noextension", "folder.d/noextension-0123456789ab"},
        {"plain", "plain-0123456789ab"},
    };
    for (const auto& [preferred, expected] : cases)
        EXPECT_EQ(ChunkSidecarWriter::suffixedPath(preferred, digest), expected) << preferred;
}

TEST_F(SidecarTest, AMemberWithoutAVerifiedRecordFailsAfterTheEarlierSidecars) {
    AssetRecord unstored = members[1];
    unstored.resources[0].relativePath.reset();
    // Two ways to lack a verified record: V1 is absent from the map, or it is there but has no
    // stored path.
    for (const auto& verified : std::vector<std::map<std::string, AssetRecord>>{
             {{"P1", members[0]}}, {{"P1", members[0]}, {"V1", unstored}}}) {
        EXPECT_EQ(test::chunkError([&] { publish(verified); }), Code::incomplete);
    }
    // P1 comes first, so its sidecars are written before V1 fails, and they stay. The second round
    // meets them again and adds nothing.
    EXPECT_EQ(filesIn("2024/05"), (std::vector<std::string>{"IMG_0001.json", "IMG_0001.xmp"}));
    // The snapshot comes after all sidecars, so a failed member leaves no metadata folder behind.
    EXPECT_FALSE(fs::exists(r.folder / "metadata"));
}

TEST_F(SidecarTest, LoadingProvesTheSnapshotAgainstTheChunk) {
    const std::string path = publish(receipts);
    const BackupChunk complete = completedWith(path);
    EXPECT_EQ(test::chunkError([&] { load(chunk); }), Code::incomplete);

    // Another chunk's snapshot under this chunk's receipt.
    BackupChunk other(r.library, r.destination, "May", BackupSelection::all(), members, Date(1000), test::identifiers);
    const std::string otherPath = [&] {
        std::string p;
        r.withWriter([&](ArchiveWriter& w) {
            p = ChunkSidecarWriter::publish(other, receipts, "My Library", w, Date(5000), test::systemIdentifiers(),
                                            {});
        });
        return p;
    }();
    // The receipt has the right size and digest for the file, so a check of the bytes alone would
    // pass; what gives it away is that the snapshot belongs to another chunk.
    BackupChunk misfiled = completedWith(otherPath);
    EXPECT_EQ(test::chunkError([&] { load(misfiled); }), Code::invalidManifest);

    // One byte changed.
    std::string bytes = test::readFile(r.folder / path);
    // Flipping one bit in the middle keeps the length, so only the digest can reveal the change.
    bytes[bytes.size() / 2] ^= 1;
    // Adds write permission first, so that the truncating open below also works on a file stored
    // read-only.
    fs::permissions(r.folder / path, fs::perms::owner_write, fs::perm_options::add);
    std::ofstream(r.folder / path, std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_EQ(test::chunkError([&] { load(complete); }), Code::incomplete);
}

// A month whose snapshot outgrows a small fixed read limit (six thousand
// camera photos and more) loads, so that its items can be freed later; a
// snapshot longer than loading accepts is never written.
class LargeMonthSnapshot : public SidecarTest {};

TEST_F(LargeMonthSnapshot, LoadsAndOneLoadingWouldRefuseIsNotWritten) {
    std::vector<AssetRecord> planned, month;
    std::vector<ChunkAssetSidecar> sidecars;
    for (int i = 0; i < 6'500; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "IMG_%04d", i);
        const std::string stem = "2024/03/" + std::string(name);
        AssetRecord item = storedMember(name, stem + ".HEIC", 1.7e9 + i);
        // Copied before the large metadata is attached, so planned stays light while month carries
        // the full text.
        planned.push_back(item);
        // These receipts name files that do not exist, with made-up sizes and digests. Loading
        // still succeeds, which shows that it proves the snapshot and not the sidecars themselves.
        sidecars.push_back(ChunkAssetSidecar{item.id,
                                             MetadataSnapshotReceipt(stem + ".json", 2'000, std::string(64, 'c')),
                                             MetadataSnapshotReceipt(stem + ".xmp", 1'500, std::string(64, 'd')),
                                             Rebuildability::evaluate(item, true)});
        // As many bytes as a camera's metadata tree takes, in one text: the
        // same snapshot size for far less copying.
        item.photoKitMetadata = MetadataValue::object(
            {{"camera", MetadataValue::string(std::string(2'800, static_cast<char>('a' + i % 26)))}});
        month.push_back(std::move(item));
    }
    // Loading goes by the chunk's member count; the chunk here holds its
    // members without their metadata, and the snapshot is written directly
    // (publishing thirteen thousand sidecars would cost the test minutes).
    chunk = BackupChunk(r.library, r.destination, "March", BackupSelection::all(), planned, Date(1000),
                        test::identifiers);
    // completedWith records whatever receipts holds, so the two original entries must give way to
    // the new chunk's members.
    receipts.clear();
    for (const AssetRecord& member : planned) receipts.emplace(member.id, member);
    const ChunkSourceMetadata written{chunk.id(),  r.library, Date(5000), "My Library",
                                      month,       ChunkSourceMetadata::currentFormat, sidecars};
    const std::string text = JSONEncoder::pelorin().encode(written);
    // 6,500 texts of 2,800 bytes are 18,200,000 bytes, above the 16,777,216 checked here; with
    // fewer items the test would no longer cover the large case.
    ASSERT_GT(text.size(), size_t(16) << 20);
    const std::string path = "metadata/" + chunk.id().uuidString() + "/source-metadata-large.json";
    r.withWriter([&](ArchiveWriter& w) { w.write(sidecarBytes(text), path); });
    EXPECT_EQ(load(completedWith(path)), written);

    // One member whose metadata alone is longer than a one-member snapshot may be.
    AssetRecord huge = storedMember("P9", "2024/06/IMG_0009.HEIC", 100);
    // Taken before the metadata grows, so the receipt is small and only the chunk's own member is
    // oversized.
    const AssetRecord slim = huge;
    huge.photoKitMetadata = MetadataValue::object(
        {{"camera", MetadataValue::string(std::string(size_t(17) << 20, 'x'))}});
    chunk = BackupChunk(r.library, r.destination, "June", BackupSelection::all(), {huge}, Date(1000),
                        test::identifiers);
    // Guards the premise: the one member, with 17,825,792 bytes of text, must by itself exceed the
    // limit for a one-member chunk.
    ASSERT_GT(JSONEncoder::pelorin().encode(huge).size(), size_t(ChunkSidecarWriter::maximumSnapshotBytes(1)));
    // Refused as a record too large to read back, not as a damaged one.
    try {
        // Fails although the receipt is slim, because the snapshot takes its members from the
        // chunk.
        publish({{"P9", slim}});
        ADD_FAILURE() << "a snapshot over its limit was published";
    } catch (const ChunkRecordLimitError& e) {
        EXPECT_EQ(e.side(), ChunkRecordLimitError::Side::writing);
        EXPECT_EQ(e.limit(), ChunkSidecarWriter::maximumSnapshotBytes(1));
        EXPECT_GT(e.bytes(), e.limit());
    }
    // The size is checked before anything is created for the snapshot, so not even its folder
    // appears.
    EXPECT_FALSE(fs::exists(r.folder / "metadata" / chunk.id().uuidString()));
}

} // namespace
} // namespace pelorin
