/*
 * Checks how a backup chunk's manifest is built, validated, read and written. Members are chosen
 * by the selection and sorted by the constructor; reading enforces the manifest rules again on
 * whatever the JSON holds, and the tests break or stretch those rules by editing golden files.
 * Malformed values end in decoding errors, broken rules in invalidManifest. The later tests hold
 * the record-at-a-time reader and the batched writer against the decoder and encoder that work on
 * a whole tree, which serve as the reference for results and refusals alike. The size tests tie
 * the length of a completed manifest to its member count.
 */
#include "PelorinCore/Backup/BackupChunk.h"
#include "PelorinCore/Backup/BackupChunkError.h"
#include "PelorinCore/Foundation/Calendar.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Foundation/Cancellation.h"
#include "Platform/Foundation/IdentifierSource.h"

#include "BackupFixtures.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

using namespace pelorin;
using namespace pelorin::test;
using Code = BackupChunkError::Code;

namespace {


// Keeps the order the chunk holds its members in, so that sorting can be checked as well as the
// choice.
std::vector<std::string> idsOf(const BackupChunk& chunk) {
    std::vector<std::string> ids;
    for (const auto& m : chunk.members()) ids.push_back(m.id);
    return ids;
}

// Parses the file anew on each call, so a case can edit its tree without touching the next one's.
Json golden(const char* name) { return Json::parse(readFile(dataDir() / "chunk" / name)); }

// Turns the edited tree back into text first, so it takes the same way in as a manifest read from
// a file.
BackupChunk decodeChunk(const Json& j) { return JSONDecoder::pelorin().decode<BackupChunk>(j.dump()); }


} // namespace

// ---- building

TEST(BackupChunk, BuildsSortedMembersFromTheItemsInsideItsSelection) {
    // The dates sit on the edges of the selection. c falls on the first instant of 1 March and b
    // on the last second of 31 March, so both outer days count in full. april comes one second
    // after b and is left out; undated is left out too, unless the selection asks for undated
    // items.
    const auto a = plannedAsset("A/L0/001", at("2024-03-05T10:00:00Z"));
    const auto b = plannedAsset("B/L0/001", at("2024-03-31T23:59:59Z"));
    const auto c = plannedAsset("C/L0/001", at("2024-03-01T00:00:00Z"));
    const auto april = plannedAsset("D/L0/001", at("2024-04-01T00:00:00Z"));
    const auto undated = plannedAsset("E/L0/001", std::nullopt);

    const BackupChunk first(library, drive, "March", march(), {c, undated, a, april, b}, at("2024-04-02T00:00:00Z"),
                            identifiers);
    // The same items in another order must give the same members, because the constructor sorts
    // them by id.
    const BackupChunk second(library, drive, "March", march(), {b, a, april, c, undated}, at("2024-04-02T00:00:00Z"),
                             identifiers);
    EXPECT_EQ(idsOf(first), (std::vector<std::string>{"A/L0/001", "B/L0/001", "C/L0/001"}));
    EXPECT_TRUE(first.members() == second.members());
    EXPECT_EQ(first.assetIDs(), (std::set<std::string>{"A/L0/001", "B/L0/001", "C/L0/001"}));

    const BackupChunk withUndated(library, drive, "March", march(true), {undated, a}, at("2024-04-02T00:00:00Z"),
                                  identifiers);
    EXPECT_EQ(idsOf(withUndated), (std::vector<std::string>{"A/L0/001", "E/L0/001"}));
}

TEST(BackupChunk, ANewManifestIsPlannedAndSurvivesARoundTrip) {
    // A double near 1.7 billion resolves about a quarter of a microsecond, so the last decimals
    // are already rounded in the literal. What must survive the round trip is that rounded value,
    // bit for bit.
    const Date now(1712000000.123456789);
    const BackupChunk chunk(library, drive, "  March 2024 \n", march(), {plannedAsset("A", at("2024-03-05T10:00:00Z"))},
                            now, identifiers);
    EXPECT_EQ(chunk.state(), BackupChunk::State::planned);
    EXPECT_EQ(chunk.revision(), 0);
    EXPECT_EQ(chunk.schemaVersion(), 1);
    EXPECT_EQ(chunk.name(), "  March 2024 \n");  // stored untrimmed
    EXPECT_TRUE(chunk.receipts().empty());
    EXPECT_FALSE(chunk.metadataSnapshotPath() || chunk.metadataSnapshot() || chunk.completedAt());
    EXPECT_EQ(chunk.sourceLibraryID(), library);
    EXPECT_EQ(chunk.destinationID(), drive);

    const auto text = JSONEncoder::pelorin().encode(chunk);
    const auto json = Json::parse(text);
    // Empty optional fields are left out of the text, not written as null, while receipts are
    // written even when there are none, because reading requires them.
    for (const char* absent : {"metadataSnapshotPath", "metadataSnapshot", "completedAt"})
        EXPECT_FALSE(json.contains(absent)) << absent;
    EXPECT_TRUE(json["receipts"].is_object() && json["receipts"].empty());

    const auto back = JSONDecoder::pelorin().decode<BackupChunk>(text);
    EXPECT_TRUE(back == chunk);
    EXPECT_TRUE(back.hasSameScope(chunk));

    // The arguments are the same, but the chunk draws a new id. Two chunks planned alike are
    // therefore different plans and do not share a scope.
    const BackupChunk again(library, drive, "  March 2024 \n", march(), {plannedAsset("A", at("2024-03-05T10:00:00Z"))},
                            now, identifiers);
    EXPECT_NE(again.id(), chunk.id());
    EXPECT_FALSE(again.hasSameScope(chunk));
}

TEST(BackupChunk, ConstructorRefusesBrokenManifests) {
    const auto a = plannedAsset("A", at("2024-03-05T10:00:00Z"));
    auto noResources = plannedAsset("B", at("2024-03-06T10:00:00Z"));
    noResources.resources.clear();
    const auto unnamed = plannedAsset("", at("2024-03-06T10:00:00Z"));
    // One item written precomposed and decomposed is one item.
    const auto composed = plannedAsset("caf\xC3\xA9", at("2024-03-06T10:00:00Z"));
    // The two ids differ in bytes and the records differ in date, so comparing bytes or whole
    // records would not find the duplicate.
    const auto decomposed = plannedAsset("cafe\xCC\x81", at("2024-03-07T10:00:00Z"));
    const Date now = at("2024-04-02T00:00:00Z");
    struct Case {
        const char* what;
        std::string name;
        std::vector<AssetRecord> assets;
        Date now;
    };
    // Each case spoils one argument. The blank name includes U+2003, an em space, so trimming
    // ASCII white space alone would not empty it. 1 April at midnight is the first instant outside
    // March, which leaves that chunk without members. NaN and infinity are refused as creation
    // times.
    const std::vector<Case> cases = {
        {"blank name", " \n\t\u2003", {a}, now},
        {"empty name", "", {a}, now},
        {"nothing inside the selection", "March", {plannedAsset("X", at("2024-04-01T00:00:00Z"))}, now},
        {"no assets", "March", {}, now},
        {"same id twice", "March", {a, a}, now},
        {"canonically equal ids", "March", {composed, decomposed}, now},
        {"empty id", "March", {a, unnamed}, now},
        {"no resources", "March", {a, noResources}, now},
        {"now is NaN", "March", {a}, Date(std::nan(""))},
        {"now is infinite", "March", {a}, Date(std::numeric_limits<double>::infinity())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_CHUNK_ERROR(BackupChunk(library, drive, c.name, march(), c.assets, c.now, identifiers), invalidManifest);
    }
}

TEST(BackupChunk, MemberThatCannotBeWrittenFailsWithTheEncoderError) {
    auto a = plannedAsset("A", at("2024-03-05T10:00:00Z"));
    // JSON has no way to write infinity. The error comes from the constructor itself, so such a
    // chunk never exists to fail later when it is saved.
    a.duration = std::numeric_limits<double>::infinity();
    EXPECT_THROW(BackupChunk(library, drive, "March", march(), {a}, at("2024-04-02T00:00:00Z"), identifiers), EncodingError);
}

// ---- predicates

TEST(BackupChunk, SafeRelativePath) {
    // Only the whole components . and .. are special. Three dots, dots inside a name and a leading
    // dot are ordinary file names.
    for (const char* safe : {"Library/2024/2024-03-05/0001_L0_001.heic", "a", ".hidden/x", "a/.../b", "a/b..c"})
        EXPECT_TRUE(BackupChunk::safeRelativePath(safe)) << safe;
    using namespace std::string_view_literals;
    // These literals carry their length, which the last case needs: read as a C string, the path
    // with a NUL inside would end after its first letter and pass as the acceptable path a.
    for (std::string_view unsafe : {""sv, "/Library/a.jpg"sv, "a//b"sv, "a/b/"sv, "./a"sv, "a/./b"sv, "a/../b"sv,
                                    ".."sv, "a\\b"sv, "\\"sv, "a\0/b.jpg"sv})
        EXPECT_FALSE(BackupChunk::safeRelativePath(unsafe)) << unsafe;
}

TEST(BackupChunk, VerifiedRecordNeedsEveryStoredCopyField) {
    auto live = plannedAsset("A", at("2024-03-05T10:00:00Z"));
    // A second resource is added and most edits below spoil that one, so a check that looked only
    // at the first would be found out.
    ResourceFile video = live.resources[0];
    video.role = ResourceRole::pairedVideo;
    video.originalFilename = "IMG_1.MOV";
    live.resources.push_back(video);
    const auto good = verifiedCopy(live);
    EXPECT_TRUE(BackupChunk::hasVerifiedResources(good));

    using Edit = std::function<void(AssetRecord&)>;
    // Each edit removes or bends one field that a verified copy needs. The digest cases cover
    // length, letter case and alphabet separately: 63 characters, A in place of a, and g, which is
    // no hexadecimal digit. A size of 0 counts as no stored file.
    const std::vector<std::pair<const char*, Edit>> edits = {
        {"no photo-library metadata", [](AssetRecord& r) { r.photoKitMetadata.reset(); }},
        {"no resources", [](AssetRecord& r) { r.resources.clear(); }},
        {"second path absent", [](AssetRecord& r) { r.resources[1].relativePath.reset(); }},
        {"second path unsafe", [](AssetRecord& r) { r.resources[1].relativePath = "a/../b"; }},
        {"size absent", [](AssetRecord& r) { r.resources[1].byteSize.reset(); }},
        {"size 0", [](AssetRecord& r) { r.resources[1].byteSize = 0; }},
        {"digest absent", [](AssetRecord& r) { r.resources[1].sha256.reset(); }},
        {"digest 63 characters", [](AssetRecord& r) { r.resources[1].sha256 = std::string(63, 'a'); }},
        {"digest upper-case", [](AssetRecord& r) { r.resources[1].sha256 = std::string(64, 'A'); }},
        {"digest not hexadecimal", [](AssetRecord& r) { r.resources[1].sha256 = std::string(64, 'g'); }},
        {"no embedded metadata", [](AssetRecord& r) { r.resources[1].embeddedMetadata.reset(); }},
    };
    for (const auto& [what, edit] : edits) {
        // Each edit starts from a fresh good record, so the answer depends on that one change.
        auto record = good;
        edit(record);
        EXPECT_FALSE(BackupChunk::hasVerifiedResources(record)) << what;
    }
    // Whatever value the metadata trees hold, their presence is what counts.
    auto nullTrees = good;
    nullTrees.photoKitMetadata = MetadataValue::null();
    EXPECT_TRUE(BackupChunk::hasVerifiedResources(nullTrees));
}

TEST(BackupChunk, MatchesSourceComparesOnlyTheItemsIdentity) {
    auto member = plannedAsset("A", at("2024-03-05T10:00:00Z"));
    // Two resources that differ in role, name and type are needed for the cases that swap them or
    // change just one of them.
    ResourceFile edited = member.resources[0];
    edited.role = ResourceRole::edited;
    edited.originalFilename = "FullSizeRender.jpg";
    edited.uti = "public.jpeg";
    member.resources.push_back(edited);
    const BackupChunk chunk(library, drive, "March", march(), {member}, at("2024-04-02T00:00:00Z"), identifiers);

    // The stored copy gains the fields of a finished backup, and its title, keywords and location
    // are changed on top. None of these takes part in the match, so editing them in the library
    // does not make a planned item count as changed.
    auto stored = verifiedCopy(member);
    stored.title = "Lunch";
    stored.keywords = {"food"};
    stored.location = GeoLocation{1, 2, std::nullopt};
    EXPECT_TRUE(chunk.matchesSource(stored));

    using Edit = std::function<void(AssetRecord&)>;
    // Dates are compared without tolerance, so a millisecond is enough. The resources are compared
    // in order and in number: swapping the two or repeating one breaks the match. An id that is
    // not in the chunk gives false and does not throw.
    const std::vector<std::pair<const char*, Edit>> changes = {
        {"modified a millisecond later", [](AssetRecord& r) { r.modificationDate = r.modificationDate->adding(0.001); }},
        {"creation date removed", [](AssetRecord& r) { r.creationDate.reset(); }},
        {"kind", [](AssetRecord& r) { r.kind = MediaKind::livePhoto; }},
        {"resources reordered", [](AssetRecord& r) { std::swap(r.resources[0], r.resources[1]); }},
        {"one resource type changed", [](AssetRecord& r) { r.resources[1].uti = "public.png"; }},
        {"one type removed", [](AssetRecord& r) { r.resources[1].uti.reset(); }},
        {"file renamed", [](AssetRecord& r) { r.resources[0].originalFilename = "IMG_2.HEIC"; }},
        {"resource type number", [](AssetRecord& r) { r.resources[0].photoKitResourceType = 2; }},
        {"resource added", [](AssetRecord& r) { r.resources.push_back(r.resources[0]); }},
        {"unknown id", [](AssetRecord& r) { r.id = "Z"; }},
    };
    for (const auto& [what, edit] : changes) {
        auto record = member;
        edit(record);
        EXPECT_FALSE(chunk.matchesSource(record)) << what;
    }
}

TEST(MetadataSnapshotReceipt, RefusesWhatCannotDescribeAStoredFile) {
    const std::string digest(64, 'c');
    // One byte is the smallest size accepted, which sets the edge for the refusals of 0 and -5
    // below.
    const MetadataSnapshotReceipt good("metadata/2024-03.json", 1, digest);
    EXPECT_EQ(good.byteSize(), 1);
    EXPECT_TRUE(good == MetadataSnapshotReceipt("metadata/2024-03.json", 1, digest));
    EXPECT_FALSE(good == MetadataSnapshotReceipt("metadata/2024-03.json", 2, digest));

    EXPECT_CHUNK_ERROR(MetadataSnapshotReceipt("metadata/a.json", 0, digest), invalidManifest);
    EXPECT_CHUNK_ERROR(MetadataSnapshotReceipt("metadata/a.json", -5, digest), invalidManifest);
    EXPECT_CHUNK_ERROR(MetadataSnapshotReceipt("../a.json", 10, digest), invalidManifest);
    // A single upper-case digit among 64 is enough for a refusal, so each character has to be
    // looked at.
    EXPECT_CHUNK_ERROR(MetadataSnapshotReceipt("metadata/a.json", 10, "A" + std::string(63, 'c')), invalidManifest);
    EXPECT_CHUNK_ERROR(MetadataSnapshotReceipt("metadata/a.json", 10, std::string(63, 'c')), invalidManifest);

    // Decoding goes through the same checks.
    EXPECT_TRUE(JSONDecoder::pelorin().decode<MetadataSnapshotReceipt>(JSONEncoder::pelorin().encode(good)) == good);
    EXPECT_CHUNK_ERROR(JSONDecoder::pelorin().decode<MetadataSnapshotReceipt>(
                           R"({"relativePath":"a.json","byteSize":0,"sha256":")" + digest + "\"}"),
                       invalidManifest);
    // A missing field is a different failure from a bad value: the decoder reports it as
    // DecodingError, while a size of 0 above reaches the receipt's own check and gives
    // invalidManifest.
    EXPECT_THROW(JSONDecoder::pelorin().decode<MetadataSnapshotReceipt>(R"({"relativePath":"a.json","byteSize":3})"),
                 DecodingError);
}

// ---- reading

TEST(BackupChunk, GoldenManifestsReadAndWriteBackUnchanged) {
    for (const char* name : {"valid-manifest.json", "valid-running-manifest.json"}) {
        SCOPED_TRACE(name);
        const auto json = golden(name);
        const auto chunk = decodeChunk(json);
        // Compared as parsed trees, so the spacing of the golden file does not matter, but a field
        // lost, added or altered on the way would show.
        EXPECT_EQ(Json::parse(JSONEncoder::pelorin().encode(chunk)), json);
        EXPECT_TRUE(roundTrip(chunk) == chunk);
    }
    // Checks fixed values as well, because a round trip alone would not notice reading and writing
    // that err in the same way.
    const auto complete = decodeChunk(golden("valid-manifest.json"));
    EXPECT_EQ(complete.state(), BackupChunk::State::complete);
    EXPECT_EQ(complete.schemaVersion(), 2);
    EXPECT_EQ(complete.revision(), 7);
    EXPECT_EQ(complete.receipts().size(), 2u);
    EXPECT_EQ(complete.createdAt(), Date(1712000000.5));
    ASSERT_TRUE(complete.metadataSnapshot());
    EXPECT_EQ(complete.metadataSnapshot()->byteSize(), 2048);
}

namespace {

using JsonEdit = std::function<void(Json&)>;

// One edit on one golden manifest. The refusal table uses it to break a rule, the acceptance table
// to move a value to the edge of one, and rule names the case in the output.
struct ReadCase {
    const char* rule;
    const char* golden;
    JsonEdit edit;
};

const char* kComplete = "valid-manifest.json";
const char* kRunning = "valid-running-manifest.json";
// The ids of the golden manifests' members, in id order; they are also the keys of the receipts.
const char* kA = "0001/L0/001";
const char* kB = "0002/L0/001";

// Gives a reference into j, so an assignment through it changes the manifest under test.
Json& firstResourceOfReceipt(Json& j) { return j["receipts"][kA]["resources"][0]; }

} // namespace

TEST(BackupChunk, ReadingRefusesEveryBrokenRule) {
    // The selection runs from 1709251200, 1 March 2024 at midnight UTC, up to but not including
    // 1711929600, 1 April. A member dated half a second before the start or exactly at the end is
    // therefore refused. In most cases one edit breaks one rule. Receipts are checked against
    // their key, their member and the rules for stored copies, and each state sets its own limits
    // on revision, schema version and snapshot fields.
    const std::vector<ReadCase> cases = {
        // 1. version and revision range
        {"schema version 0", kRunning, [](Json& j) { j["schemaVersion"] = 0; }},
        {"schema version 3", kComplete, [](Json& j) { j["schemaVersion"] = 3; }},
        {"revision -1", kRunning, [](Json& j) { j["revision"] = -1; }},
        {"revision 2^63-1", kComplete, [](Json& j) { j["revision"] = std::numeric_limits<int64_t>::max(); }},
        // 2. name
        {"blank name", kRunning, [](Json& j) { j["name"] = " \r\n\t "; }},
        // 3. members
        {"no members", kRunning, [](Json& j) { j["members"] = Json::array(); }},
        // 4. unique ids
        {"member twice", kRunning, [](Json& j) { j["members"].push_back(j["members"][1]); }},
        // 5. each member
        {"member with empty id", kRunning, [](Json& j) { j["members"][1]["id"] = ""; }},
        {"member without resources", kRunning, [](Json& j) { j["members"][1]["resources"] = Json::array(); }},
        {"member after the selection", kRunning, [](Json& j) { j["members"][1]["creationDate"] = 1711929600; }},
        {"member before the selection", kRunning, [](Json& j) { j["members"][1]["creationDate"] = 1709251199.5; }},
        {"undated member outside an undated-free selection", kRunning,
         [](Json& j) { j["members"][1].erase("creationDate"); }},
        // 7. receipts
        {"receipt under another member's key", kRunning,
         [](Json& j) { j["receipts"][kB] = j["receipts"][kA]; j["receipts"].erase(kA); }},
        {"receipt under a key that is no member", kComplete,
         [](Json& j) { j["receipts"]["9999/L0/001"] = j["receipts"][kA]; }},
        {"receipt that no longer matches its member", kRunning,
         [](Json& j) { j["receipts"][kA]["modificationDate"] = 1709300501; }},
        {"receipt digest upper-case", kRunning,
         [](Json& j) { firstResourceOfReceipt(j)["sha256"] = std::string(64, 'F'); }},
        {"receipt digest 63 characters", kRunning,
         [](Json& j) { firstResourceOfReceipt(j)["sha256"] = std::string(63, 'f'); }},
        {"receipt digest absent", kRunning, [](Json& j) { firstResourceOfReceipt(j).erase("sha256"); }},
        {"receipt size 0", kRunning, [](Json& j) { firstResourceOfReceipt(j)["byteSize"] = 0; }},
        {"receipt path unsafe", kRunning, [](Json& j) { firstResourceOfReceipt(j)["relativePath"] = "/etc/passwd"; }},
        {"receipt without embedded metadata", kRunning,
         [](Json& j) { firstResourceOfReceipt(j).erase("embeddedMetadata"); }},
        {"receipt with null embedded metadata", kRunning,
         [](Json& j) { firstResourceOfReceipt(j)["embeddedMetadata"] = nullptr; }},
        {"receipt without photo-library metadata", kRunning,
         [](Json& j) { j["receipts"][kA].erase("photoKitMetadata"); }},
        // 8. by state
        {"planned at revision 2 with a receipt", kRunning, [](Json& j) { j["state"] = "planned"; }},
        {"running at revision 0", kRunning, [](Json& j) { j["revision"] = 0; }},
        {"running with schema version 2", kRunning, [](Json& j) { j["schemaVersion"] = 2; }},
        {"running with a completion time", kRunning, [](Json& j) { j["completedAt"] = 1712003600; }},
        {"running with a snapshot path", kRunning, [](Json& j) { j["metadataSnapshotPath"] = "metadata/a.json"; }},
        {"running with a snapshot receipt", kRunning,
         [](Json& j) {
             // This receipt is well formed in itself, so the refusal comes from the state: a chunk
             // that is still running may not carry a snapshot.
             j["metadataSnapshot"] = {{"relativePath", "metadata/a.json"}, {"byteSize", 1}, {"sha256", std::string(64, 'a')}};
         }},
        {"complete at revision 0", kComplete, [](Json& j) { j["revision"] = 0; }},
        {"complete with schema 1 and a snapshot receipt", kComplete, [](Json& j) { j["schemaVersion"] = 1; }},
        {"complete with schema 2 and no snapshot receipt", kComplete, [](Json& j) { j.erase("metadataSnapshot"); }},
        {"complete with schema 2 and no snapshot path", kComplete, [](Json& j) { j.erase("metadataSnapshotPath"); }},
        {"snapshot receipt for another path", kComplete,
         [](Json& j) { j["metadataSnapshot"]["relativePath"] = "metadata/other.json"; }},
        {"complete with a member lacking its receipt", kComplete, [](Json& j) { j["receipts"].erase(kB); }},
        {"complete without a completion time", kComplete, [](Json& j) { j.erase("completedAt"); }},
        {"completed a second before it was created", kComplete,
         [](Json& j) { j["completedAt"] = j["createdAt"].get<double>() - 1; }},
        {"unsafe snapshot receipt", kComplete, [](Json& j) { j["metadataSnapshot"]["byteSize"] = 0; }},
        {"paused at revision 0", kRunning, [](Json& j) { j["state"] = "paused"; j["revision"] = 0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        auto json = golden(c.golden);
        c.edit(json);
        // The edited text is still valid JSON with readable fields, so the expected error is the
        // manifest's own and not one from the decoder.
        EXPECT_CHUNK_ERROR(decodeChunk(json), invalidManifest);
    }
}

TEST(BackupChunk, ReadingAcceptsTheEdgesOfEveryRule) {
    // The counterparts of the refusals above: the largest revision is still readable, completion
    // may fall on the moment of creation, and the first instant of the selection belongs to it.
    // Null counts as absent for optional fields, and unknown fields are passed over. A completion
    // under schema version 1 needs no snapshot receipt.
    const std::vector<ReadCase> cases = {
        {"largest revision", kComplete, [](Json& j) { j["revision"] = BackupChunk::maximumRevision; }},
        {"completed at its creation time", kComplete, [](Json& j) { j["completedAt"] = j["createdAt"]; }},
        {"members out of id order", kComplete,
         [](Json& j) { std::swap(j["members"][0], j["members"][1]); }},
        {"member exactly at the selection start", kRunning, [](Json& j) { j["members"][1]["creationDate"] = 1709251200; }},
        {"name with spaces around it", kRunning, [](Json& j) { j["name"] = "  March \n"; }},
        {"unknown member ignored", kRunning, [](Json& j) { j["comment"] = "from another version"; }},
        {"optional fields written as null", kRunning,
         [](Json& j) { j["completedAt"] = nullptr; j["metadataSnapshot"] = nullptr; }},
        {"schema 1 completion without snapshot receipt", kComplete,
         [](Json& j) { j["schemaVersion"] = 1; j.erase("metadataSnapshot"); }},
        {"dates as text", kRunning, [](Json& j) { j["createdAt"] = "2024-04-01T19:33:20Z"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        auto json = golden(c.golden);
        c.edit(json);
        EXPECT_NO_THROW(decodeChunk(json));
    }
    // Reading keeps the order found in the text, unlike the constructor, which sorts. The swapped
    // manifest therefore lists its second member first.
    auto swapped = golden(kComplete);
    std::swap(swapped["members"][0], swapped["members"][1]);
    EXPECT_EQ(idsOf(decodeChunk(swapped)), (std::vector<std::string>{kB, kA}));
}

TEST(BackupChunk, MalformedValuesFailWithTheDecodersOwnErrors) {
    // These values have the wrong type or name, so decoding stops before the manifest rules apply.
    // State and kind names are case-sensitive, which is why Running and Photo are unknown.
    const std::vector<std::pair<const char*, JsonEdit>> cases = {
        {"unknown state", [](Json& j) { j["state"] = "Running"; }},
        {"id not a UUID", [](Json& j) { j["id"] = "not-a-uuid"; }},
        {"missing receipts", [](Json& j) { j.erase("receipts"); }},
        {"revision as text", [](Json& j) { j["revision"] = "2"; }},
        {"member kind unknown", [](Json& j) { j["members"][0]["kind"] = "Photo"; }},
    };
    for (const auto& [what, edit] : cases) {
        auto json = golden(kRunning);
        edit(json);
        EXPECT_THROW(decodeChunk(json), DecodingError) << what;
    }
}

// ---- size limit of a completed manifest file

TEST(BackupChunk, ManifestSizeLimitGrowsWithTheItemCountUpToACeiling) {
    // The limit is 16 MiB plus 128 KiB for each member, up to 256 MiB. The 240 MiB in between hold
    // 1,920 shares of 128 KiB, so 1,920 members reach the ceiling exactly and 1,919 stay one share
    // below it.
    constexpr int64_t mib = 1024 * 1024;
    EXPECT_EQ(BackupChunk::maximumManifestBytes(0), 16 * mib);
    EXPECT_EQ(BackupChunk::maximumManifestBytes(1), 16 * mib + 128 * 1024);
    EXPECT_EQ(BackupChunk::maximumManifestBytes(1000), 16 * mib + 1000 * 128 * 1024);
    // The ceiling is one a computer of 2 GiB can read: 1,920 members reach it.
    EXPECT_EQ(BackupChunk::maximumManifestBytes(1919), 256 * mib - 128 * 1024);
    EXPECT_EQ(BackupChunk::maximumManifestBytes(1920), 256 * mib);
    EXPECT_EQ(BackupChunk::maximumManifestBytes(1'000'000), 256 * mib);
    // Multiplying this count by 128 KiB would overflow int64_t, so the ceiling has to apply before
    // the product is formed.
    EXPECT_EQ(BackupChunk::maximumManifestBytes(std::numeric_limits<int64_t>::max()), 256 * mib);
}

// A suite of its own, outside the comma-decimal rerun: building and encoding
// the month takes seconds in the sanitizer build.
TEST(BackupChunkManifestSize, ALargeCompletedMonthFitsItsLimitThoughItExceedsSixteenMebibytes) {
    // 3,000 items whose files carry a few kilobytes of embedded metadata each:
    // the completed manifest is far beyond 16 MiB.
    MetadataValue::Object exif;
    // Six tags of 1,000 characters add about 6,000 bytes to each item. For 3,000 members that is
    // 18 million bytes in the member list alone, already more than the 16,777,216 bytes of 16 MiB.
    for (int i = 0; i < 6; ++i) exif["Tag" + std::to_string(i)] = MetadataValue::string(std::string(1000, 'x'));
    std::vector<AssetRecord> assets;
    for (int i = 0; i < 3000; ++i) {
        // Starting the numbers at 100000 gives ids of equal length, so they sort in the order they
        // are made. The dates lie one second apart and end at 10:49:59 on the same day, which
        // keeps all the items inside March.
        auto a = plannedAsset("item-" + std::to_string(100000 + i), at("2024-03-05T10:00:00Z").adding(i));
        a.resources[0].embeddedMetadata = MetadataValue::object(exif);
        assets.push_back(std::move(a));
    }
    BackupChunk chunk(library, drive, "March", march(), assets, at("2024-04-02T00:00:00Z"), identifiers);
    chunk.begin();
    // Completion needs a receipt for each member, so the finished text holds every item twice:
    // once as planned and once as stored.
    for (const auto& a : assets) chunk.recordVerified(verifiedCopy(a));
    chunk.complete(MetadataSnapshotReceipt("metadata/2024-03.json", 10, std::string(64, 'b')),
                   at("2024-04-02T01:00:00Z"));
    const auto bytes = static_cast<int64_t>(JSONEncoder::pelorin().encode(chunk).size());
    EXPECT_GT(bytes, 16 * 1024 * 1024);
    // 3,000 members are past the 1,920 that reach the ceiling, so the limit that applies here is
    // 256 MiB.
    EXPECT_LE(bytes, BackupChunk::maximumManifestBytes(static_cast<int64_t>(chunk.members().size())));
}

// ---- reading a manifest's text a record at a time

namespace {

/// What reading gives: the chunk's text as written again, or the error.
std::string outcomeOf(const std::function<BackupChunk()>& read) {
    // Puts success and failure into one string, so two readers can be compared with a single
    // equality. The message is part of it: two refusals agree only if they give the same reason,
    // and the prefix keeps a refusal apart from a manifest's text.
    try {
        return JSONEncoder::pelorin().encode(read());
    } catch (const std::exception& e) {
        return std::string("refused: ") + e.what();
    }
}

} // namespace

// The text is read without a tree of the whole (a month of a large library
// would need ten times its bytes), and must read as the tree does: the same
// chunk, or the same refusal, whatever the text holds.
TEST(BackupChunk, ReadingTheTextARecordAtATimeGivesWhatTheTreeGives) {
    struct Case {
        const char* label;
        const char* golden;
        std::function<std::string(Json&)> text;  // edits the golden manifest, gives the text to read
    };
    // Wraps an edit of the tree and writes the result with indentation. The cases that cut or
    // splice the text use the compact form instead, where no spaces stand between a key and its
    // value.
    const auto edited = [](JsonEdit edit) {
        return [edit](Json& j) {
            edit(j);
            return j.dump(2);
        };
    };
    const Case cases[] = {
        {"as written", kComplete, edited([](Json&) {})},
        {"running", kRunning, edited([](Json&) {})},
        {"compact", kComplete, [](Json& j) { return j.dump(); }},
        {"a broken rule", kComplete, edited([](Json& j) { j["receipts"].erase(kB); })},
        {"members out of id order", kComplete, edited([](Json& j) { std::swap(j["members"][0], j["members"][1]); })},
        {"a null member", kRunning, edited([](Json& j) { j["members"][1] = nullptr; })},
        {"a null receipt", kRunning, edited([](Json& j) { j["receipts"][kA] = nullptr; })},
        {"a member that is no record", kRunning, edited([](Json& j) { j["members"][0]["kind"] = "Photo"; })},
        {"members an object", kRunning, edited([](Json& j) { j["members"] = Json::object(); })},
        {"members null", kRunning, edited([](Json& j) { j["members"] = nullptr; })},
        {"receipts an array", kRunning, edited([](Json& j) { j["receipts"] = Json::array(); })},
        {"receipts missing", kRunning, edited([](Json& j) { j.erase("receipts"); })},
        {"a field missing before the members", kRunning, edited([](Json& j) { j.erase("selection"); })},
        {"an unknown member", kRunning, edited([](Json& j) { j["comment"] = Json::array({1, 2, 3}); })},
        {"a receipt given twice, the last counts", kRunning,
         [](Json& j) {
             // The tree built here holds a key only once, so the repetition is spliced into the
             // text. The altered receipt goes in front of the original under the same key, which
             // makes the original the last one. The search includes the colon, so it finds the key
             // of the receipt and not the same id given as a value.
             Json broken = j["receipts"][kA];
             broken["modificationDate"] = 1709300501;
             std::string text = j.dump();
             const std::string key = std::string("\"") + kA + "\":";
             text.replace(text.find(key), key.size(), key + broken.dump() + "," + key);
             return text;
         }},
        {"a member given twice under its key", kComplete,
         [](Json& j) {
             std::string text = j.dump();
             // Position 1 is just behind the opening brace, so the empty list comes first and the
             // real members follow later under the same key.
             text.insert(1, "\"members\":[],");
             return text;
         }},
        {"not JSON", kComplete, [](Json& j) { return j.dump().substr(0, 40); }},
        {"an array", kComplete, [](Json&) { return std::string("[1, 2]"); }},
        {"nested too deeply", kComplete, [](Json&) { return std::string(300, '[') + std::string(300, ']'); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Json json = golden(c.golden);
        const std::string text = c.text(json);
        // The table does not say which texts are accepted. The decoder that builds the whole tree
        // is the reference, and the record-at-a-time reader must match it in result or in message.
        EXPECT_EQ(outcomeOf([&] { return JsonCoding<BackupChunk>::decodeText(text); }),
                  outcomeOf([&] { return JSONDecoder::pelorin().decode<BackupChunk>(text); }));
    }

    // Receipts kept apart (a catalog's journal) replace the stored ones and
    // bring the revision, as if written into the text.
    Json running = golden(kRunning);
    Json receipt = running["receipts"][kA];
    // The journal holds the receipt as JSON text and a revision one above the stored one. The
    // receipt is the one already in the manifest, so this first comparison shows the new revision
    // being taken over.
    JsonCoding<BackupChunk>::LaterReceipts later{running["revision"].get<int64_t>() + 1,
                                                 {{kA, receipt.dump()}}};
    // The reference for the journal: the same changes written straight into the manifest and read
    // through the tree.
    Json merged = running;
    merged["revision"] = later.revision;
    EXPECT_EQ(outcomeOf([&] { return JsonCoding<BackupChunk>::decodeText(running.dump(), &later); }),
              outcomeOf([&] { return decodeChunk(merged); }));
    // A null receipt from the journal must end as a null written in the manifest does, so the
    // reader may not skip it or keep the stored receipt in its place.
    later.receipts[kA] = "null";
    merged["receipts"][kA] = nullptr;
    EXPECT_EQ(outcomeOf([&] { return JsonCoding<BackupChunk>::decodeText(running.dump(), &later); }),
              outcomeOf([&] { return decodeChunk(merged); }));
}

// ---- writing a manifest's text a batch at a time

// A month's text is written without a tree of the whole chunk, and must be
// the very bytes the tree gives, which catalogs compare and hash: at every
// state, across the batches it is written in, with keys and values that need
// escaping; and it heeds a stop.
TEST(BackupChunk, WritingTheTextABatchAtATimeGivesWhatTheTreeGives) {
    // 2,100 members: more than one batch, each written on several threads.
    std::vector<AssetRecord> assets;
    for (int i = 0; i < 2100; ++i) {
        // Every seventh id holds an accented letter and a quotation mark. Ids are also the keys of
        // the receipts, so keys need escaping as well as values; the titles add a line break, a
        // tab and a dash outside ASCII.
        AssetRecord a = plannedAsset((i % 7 == 0 ? "caf\u00E9 \"" : "item ") + std::to_string(10000 + i),
                                     at("2024-03-05T10:00:00Z").adding(i));
        a.title = "line one\nline two\t\u2014 " + std::to_string(i);
        assets.push_back(std::move(a));
    }
    BackupChunk large(library, drive, "March \u201C2024\u201D", march(), assets, at("2024-04-02T00:00:00Z"),
                      identifiers);
    std::vector<std::pair<std::string, BackupChunk>> chunks;
    // The chunk is copied into the list at each stage, because large itself goes on to the next
    // state.
    chunks.emplace_back("planned", large);
    large.begin();
    // Every third member gets a receipt, 700 of 2,100, so receipts and members no longer run in
    // step when the text is written in batches.
    for (std::size_t i = 0; i < assets.size(); i += 3) large.recordVerified(verifiedCopy(assets[i]));
    chunks.emplace_back("running", large);
    // Runs over all the members again: the 700 receipts already there are replaced by equal
    // copies, and the missing 1,400 are added, without which complete would refuse.
    for (const AssetRecord& a : assets) large.recordVerified(verifiedCopy(a));
    large.complete(MetadataSnapshotReceipt("metadata/2024-03.json", 10, std::string(64, 'b')),
                   at("2024-04-02T01:00:00Z"));
    chunks.emplace_back("complete", large);
    // A list of one is the smallest a chunk can have, so it needs no separator between members,
    // and there are no receipts at all.
    chunks.emplace_back("one member", BackupChunk(library, drive, "One", march(), {assets[1]},
                                                  at("2024-04-02T00:00:00Z"), identifiers));
    chunks.emplace_back("golden complete", decodeChunk(golden(kComplete)));
    chunks.emplace_back("golden running", decodeChunk(golden(kRunning)));
    for (const auto& [label, chunk] : chunks) {
        SCOPED_TRACE(label);
        // Compared as text and not as parsed trees, so a difference in key order, spacing or
        // escaping fails too.
        EXPECT_EQ(JsonCoding<BackupChunk>::encodeText(chunk), JSONEncoder::pelorin().encode(chunk));
    }

    // A stop requested ends it between batches.
    std::stop_source quit;
    // The stop is requested before writing starts, so the result does not hang on timing.
    quit.request_stop();
    EXPECT_THROW(JsonCoding<BackupChunk>::encodeText(large, quit.get_token()), CancellationError);
}
