// The cleanup check's reading of a snapshot's description-file list: for
// every text it takes the same entries the whole decoder would give, and it
// refuses what names another chunk or fails to decode.

#include "PelorinCatalog/Cleanup/SnapshotSidecarIndex.h"
#include "PelorinCore/Backup/BackupChunkError.h"
#include "PelorinCore/Coding/JSONCoding.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pelorin {
namespace {

// The two ids differ, so passing one in place of the other is a real mismatch; a test below does
// just that.
const UUID kChunk = *UUID::parse("11111111-2222-3333-4444-555555555555");
const UUID kLibrary = *UUID::parse("66666666-7777-8888-9999-AAAAAAAAAAAA");

// The XMP receipt is one byte larger than the JSON one, so an index that swapped the two would not
// compare equal. The slash in an id such as a/1 ends up in the path as r/a/1.json.
ChunkAssetSidecar entry(const std::string& id, int64_t size) {
    // 64 characters, the length of a SHA-256 digest in hex.
    const std::string digest(64, 'b');
    return ChunkAssetSidecar{id, MetadataSnapshotReceipt("r/" + id + ".json", size, digest),
                             MetadataSnapshotReceipt("r/" + id + ".xmp", size + 1, digest),
                             Rebuildability({RebuildGap::noOriginal}, {})};
}

// nullopt and an empty vector are different inputs: the first stands for a snapshot with no list,
// the second for a list with nothing in it.
std::string snapshotText(std::optional<std::vector<ChunkAssetSidecar>> assets, const UUID& chunk = kChunk) {
    AssetRecord member;
    member.id = "a/1";
    member.title = "a title the check never reads";
    return JSONEncoder::pelorin().encode(ChunkSourceMetadata{chunk, kLibrary, Date(5000), "My Library", {member},
                                                             ChunkSourceMetadata::currentFormat, std::move(assets)});
}

TEST(SnapshotSidecarIndex, GivesTheEntriesTheWholeDecoderGives) {
    struct Case {
        const char* name;
        std::string text;
    };
    // In the repeated-key case, substr(1) drops the opening brace of a valid text, so the result
    // starts with an empty assets list and carries the real one later under the same key.
    const std::vector<Case> cases{
        {"entries", snapshotText(std::vector{entry("a/1", 10), entry("b", 20)})},
        {"an id listed twice: the first counts", snapshotText(std::vector{entry("a/1", 10), entry("a/1", 30)})},
        {"no list", snapshotText(std::nullopt)},
        {"an empty list", snapshotText(std::vector<ChunkAssetSidecar>{})},
        // A key given twice is left to the whole decoder.
        {"a repeated key", "{\"assets\":[]," + snapshotText(std::vector{entry("b", 20)}).substr(1)},
    };
    for (const Case& c : cases) {
        const auto whole = JSONDecoder::pelorin().decode<ChunkSourceMetadata>(c.text);
        const auto index = SnapshotSidecarIndex::fromText(c.text, kChunk, kLibrary);
        // No case lists c, so each one also compares the answer for an id that is absent.
        for (const std::string id : {"a/1", "b", "c"})
            EXPECT_EQ(index->sidecar(id), whole.sidecar(id)) << c.name << ": " << id;
    }
}

TEST(SnapshotSidecarIndex, RefusesAnotherChunkAndEntriesThatDoNotDecode) {
    const std::string valid = snapshotText(std::vector{entry("a/1", 10)});
    // Gives the error's code, or nullopt when the body returns normally. Exceptions of other types
    // pass through and fail the test.
    const auto code = [](const std::function<void()>& body) -> std::optional<BackupChunkError::Code> {
        try {
            body();
        } catch (const BackupChunkError& e) {
            return e.code();
        }
        return std::nullopt;
    };
    EXPECT_EQ(code([&] { SnapshotSidecarIndex::fromText(snapshotText(std::nullopt, UUID{}), kChunk, kLibrary); }),
              BackupChunkError::Code::invalidManifest);
    // The chunk matches here and the library does not, so the library id is checked as well.
    EXPECT_EQ(code([&] { SnapshotSidecarIndex::fromText(valid, kChunk, kChunk); }),
              BackupChunkError::Code::invalidManifest);

    Json tree = Json::parse(valid);
    // The text stays valid JSON and one field has the wrong type, so the refusal must come from
    // decoding the entry and not from the parser.
    tree["assets"][0]["json"]["byteSize"] = "ten";
    const std::string badEntry = tree.dump();
    EXPECT_THROW(SnapshotSidecarIndex::fromText(badEntry, kChunk, kLibrary), DecodingError);
    // Without its last character the text is cut off before the closing brace. Which exception
    // reports this is left open.
    EXPECT_THROW(SnapshotSidecarIndex::fromText(valid.substr(0, valid.size() - 1), kChunk, kLibrary), std::exception);
}

} // namespace
} // namespace pelorin
