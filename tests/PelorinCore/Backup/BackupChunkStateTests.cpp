/*
 * Drives backup chunks through their life cycle and checks what each step accepts, changes and
 * refuses. A table pairs fixtures, built only through the public operations, with a map of named
 * operations, and compares state, revision and receipts before and after. Further tests cover the
 * order of the checks, the conditions for completion, the revision limit, and how one manifest is
 * recognised as the successor of another. The steps build on each other: a chunk must begin before
 * it records receipts, and needs a receipt for each member before it completes. A refused step
 * must leave the chunk equal to what it was.
 */
#include "PelorinCore/Backup/BackupChunk.h"
#include "PelorinCore/Backup/BackupChunkError.h"
#include "PelorinCore/Foundation/Calendar.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "Platform/Foundation/IdentifierSource.h"

#include "BackupFixtures.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <optional>

using namespace pelorin;
using namespace pelorin::test;
using Code = BackupChunkError::Code;
using State = BackupChunk::State;

namespace {

const Date created = at("2024-04-02T00:00:00Z");
const AssetRecord memberA = plannedAsset("A/L0/001", at("2024-03-05T10:00:00Z"));
const AssetRecord memberB = plannedAsset("B/L0/001", at("2024-03-06T10:00:00Z"));

// A fresh chunk with two members, both dated inside the March selection, so neither is filtered
// out. They are handed over in reverse order of their ids. The two fixed UUIDs are the library and
// the destination; the chunk's own id comes from identifiers.
BackupChunk planned() {
    return BackupChunk(*UUID::parse("11111111-2222-4333-8444-555555555555"),
                       *UUID::parse("66666666-7777-4888-9999-AAAAAAAAAAAA"), "March",
                       BackupSelection::days(at("2024-03-01T00:00:00Z"), at("2024-03-31T00:00:00Z"),
                                             Calendar::gregorianUTC(), false),
                       {memberB, memberA}, created, identifiers);
}


/// Each starting point of the table, reached only through the operations.
BackupChunk fixture(const std::string& name) {
    // Each step adds one to the revision: begin gives 1 and the first receipt 2. From there pause
    // or fail gives 3, or the second receipt gives 3 and completion 4. The revisionBefore column
    // of the table repeats these numbers, so a change to the steps here must be carried over
    // there.
    auto c = planned();
    if (name == "planned") return c;
    c.begin();
    c.recordVerified(verifiedCopy(memberA));
    if (name == "running, one receipt") return c;
    if (name == "paused") { c.pause(); return c; }
    if (name == "failed") { c.fail(); return c; }
    c.recordVerified(verifiedCopy(memberB));
    if (name == "running, all receipts") return c;
    // A name that matches none of the returns above ends here as well, so a misspelt row shows up
    // as a chunk at revision 4 with two receipts.
    c.complete("metadata/2024-03.json", created.adding(3600));
    return c;  // "complete"
}

// Built during static initialisation, so it has to meet the receipt's own checks: a relative path,
// a size above zero and 64 lower-case hexadecimal digits. An exception here would end the program
// before any test ran.
const MetadataSnapshotReceipt snapshot("metadata/2024-03.json", 2048, std::string(64, '0'));

// The arguments are acceptable in themselves, so a refusal in the table comes from the state or
// from a missing receipt. memberB is the one recorded because the fixtures with one receipt
// already hold memberA: there the call adds a receipt, while with all receipts present it replaces
// one by an equal copy.
const std::map<std::string, std::function<void(BackupChunk&)>> operations = {
    {"begin", [](BackupChunk& c) { c.begin(); }},
    {"pause", [](BackupChunk& c) { c.pause(); }},
    {"fail", [](BackupChunk& c) { c.fail(); }},
    {"recordVerified", [](BackupChunk& c) { c.recordVerified(verifiedCopy(memberB)); }},
    {"complete(path)", [](BackupChunk& c) { c.complete("metadata/2024-03.json", created.adding(60)); }},
    {"complete(receipt)", [](BackupChunk& c) { c.complete(snapshot, created.adding(60)); }},
};

} // namespace

// Every state against every operation. An accepted step advances the revision
// by one, keeps the scope and survives a JSON round trip; a refused step
// throws and leaves every field as it was.
TEST(BackupChunkStateMachine, EveryStateAgainstEveryOperation) {
    // One cell of the grid. The two before columns check the fixture, so a wrong starting point is
    // not mistaken for a wrong step. An accepted row fills to and leaves error empty; a refused
    // row does the reverse, and the loop reads error only when to is empty.
    struct Row {
        const char* from;
        int64_t revisionBefore;
        size_t receiptsBefore;
        const char* operation;
        std::optional<State> to;  // nothing: refused
        std::optional<Code> error;
        size_t receiptsAfter;
    };
    const auto refused = [](Code c) { return std::optional<Code>(c); };
    const std::optional<Code> ok;
    const auto invalid = refused(Code::invalidTransition);
    const std::vector<Row> table = {
        {"planned", 0, 0, "begin", State::running, ok, 0},
        {"planned", 0, 0, "pause", {}, invalid, 0},
        {"planned", 0, 0, "fail", {}, invalid, 0},
        {"planned", 0, 0, "recordVerified", {}, invalid, 0},
        {"planned", 0, 0, "complete(path)", {}, invalid, 0},
        {"planned", 0, 0, "complete(receipt)", {}, invalid, 0},

        {"running, one receipt", 2, 1, "begin", {}, invalid, 1},
        {"running, one receipt", 2, 1, "pause", State::paused, ok, 1},
        {"running, one receipt", 2, 1, "fail", State::failed, ok, 1},
        {"running, one receipt", 2, 1, "recordVerified", State::running, ok, 2},
        {"running, one receipt", 2, 1, "complete(path)", {}, refused(Code::incomplete), 1},
        {"running, one receipt", 2, 1, "complete(receipt)", {}, refused(Code::incomplete), 1},

        {"running, all receipts", 3, 2, "begin", {}, invalid, 2},
        {"running, all receipts", 3, 2, "pause", State::paused, ok, 2},
        {"running, all receipts", 3, 2, "fail", State::failed, ok, 2},
        {"running, all receipts", 3, 2, "recordVerified", State::running, ok, 2},  // replaced
        {"running, all receipts", 3, 2, "complete(path)", State::complete, ok, 2},
        {"running, all receipts", 3, 2, "complete(receipt)", State::complete, ok, 2},

        {"paused", 3, 1, "begin", State::running, ok, 1},
        {"paused", 3, 1, "pause", {}, invalid, 1},
        {"paused", 3, 1, "fail", {}, invalid, 1},
        {"paused", 3, 1, "recordVerified", {}, invalid, 1},
        {"paused", 3, 1, "complete(path)", {}, invalid, 1},
        {"paused", 3, 1, "complete(receipt)", {}, invalid, 1},

        {"failed", 3, 1, "begin", State::running, ok, 1},
        {"failed", 3, 1, "pause", {}, invalid, 1},
        {"failed", 3, 1, "fail", {}, invalid, 1},
        {"failed", 3, 1, "recordVerified", {}, invalid, 1},
        {"failed", 3, 1, "complete(path)", {}, invalid, 1},
        {"failed", 3, 1, "complete(receipt)", {}, invalid, 1},

        {"complete", 4, 2, "begin", {}, invalid, 2},
        {"complete", 4, 2, "pause", {}, invalid, 2},
        {"complete", 4, 2, "fail", {}, invalid, 2},
        {"complete", 4, 2, "recordVerified", {}, invalid, 2},
        {"complete", 4, 2, "complete(path)", {}, invalid, 2},
        {"complete", 4, 2, "complete(receipt)", {}, invalid, 2},
    };
    // Six starting points times six operations make 36 rows. An operation added to the map without
    // its six rows stops the test here.
    ASSERT_EQ(table.size(), 6u * operations.size());

    for (const auto& row : table) {
        SCOPED_TRACE(std::string(row.from) + " / " + row.operation);
        const BackupChunk before = fixture(row.from);
        ASSERT_EQ(before.revision(), row.revisionBefore);
        ASSERT_EQ(before.receipts().size(), row.receiptsBefore);
        // The operation works on a copy, which leaves before intact for comparing the scope after
        // success and the whole value after a refusal.
        BackupChunk chunk = before;
        if (row.to) {
            ASSERT_NO_THROW(operations.at(row.operation)(chunk));
            EXPECT_EQ(chunk.state(), *row.to);
            // Holds even when a receipt is replaced by an equal one: with all receipts present,
            // recordVerified goes from revision 3 to 4 while the count stays at 2.
            EXPECT_EQ(chunk.revision(), row.revisionBefore + 1);
            EXPECT_EQ(chunk.receipts().size(), row.receiptsAfter);
            EXPECT_TRUE(chunk.hasSameScope(before));
            // Decoding applies the manifest rules for the state, so this also shows that the step
            // left a chunk that can be read again.
            EXPECT_TRUE(roundTrip(chunk) == chunk);
        } else {
            EXPECT_CHUNK_ERROR_CODE(operations.at(row.operation)(chunk), *row.error);
            // Equality takes in the revision and the receipts, so a step that changed something
            // before throwing would fail here.
            EXPECT_TRUE(chunk == before);
            EXPECT_EQ(chunk.receipts().size(), row.receiptsAfter);
        }
    }
}

// Pausing must not cost finished work. The revisions run 1 for begin, 2 for the receipt, 3 for
// pause and 4 for the second begin, and the receipt recorded at 2 is still there at 4, unchanged.
TEST(BackupChunkStateMachine, ARestartedChunkKeepsItsReceipts) {
    auto chunk = planned();
    chunk.begin();
    EXPECT_EQ(chunk.revision(), 1);
    chunk.recordVerified(verifiedCopy(memberA));
    chunk.pause();
    EXPECT_EQ(chunk.revision(), 3);
    chunk.begin();
    EXPECT_EQ(chunk.state(), State::running);
    EXPECT_EQ(chunk.revision(), 4);
    ASSERT_EQ(chunk.receipts().count(memberA.id), 1u);
    EXPECT_TRUE(chunk.receipts().at(memberA.id) == verifiedCopy(memberA));
}

TEST(BackupChunkStateMachine, RecordingChecksTheMatchBeforeTheCopy) {
    auto chunk = fixture("running, one receipt");
    const auto before = chunk;

    // The record breaks two rules at once: it was modified a second later than planned, and it
    // lacks the stored-copy fields. Only the error code shows which check ran first, and
    // sourceChanged has to win over incomplete.
    auto changedAndUnverified = memberB;  // no stored copy at all
    changedAndUnverified.modificationDate = changedAndUnverified.modificationDate->adding(1);
    EXPECT_CHUNK_ERROR(chunk.recordVerified(changedAndUnverified), sourceChanged);
    // An id outside the plan is reported as a changed source too, even though the stored copy is
    // complete.
    EXPECT_CHUNK_ERROR(chunk.recordVerified(verifiedCopy(plannedAsset("Z", at("2024-03-07T00:00:00Z")))),
                       sourceChanged);

    auto noDigest = verifiedCopy(memberB);
    noDigest.resources[0].sha256.reset();
    EXPECT_CHUNK_ERROR(chunk.recordVerified(noDigest), incomplete);
    // The length is right and A is a hexadecimal digit, so only the rule for lower case can refuse
    // it.
    auto upperCase = verifiedCopy(memberB);
    upperCase.resources[0].sha256 = std::string(64, 'A');
    EXPECT_CHUNK_ERROR(chunk.recordVerified(upperCase), incomplete);
    EXPECT_TRUE(chunk == before);
}

TEST(BackupChunkStateMachine, RecordingTheSameMemberTwiceKeepsTheSecondReceipt) {
    auto chunk = fixture("running, one receipt");
    // Digest and title may differ from the first copy, because neither is part of what must match
    // the planned member. The revision goes from 2 to 3 although the number of receipts stays at
    // 1.
    auto second = verifiedCopy(memberA);
    second.resources[0].sha256 = std::string(64, 'b');
    second.title = "Edited title";
    // The returned reference points into the chunk's own receipts, so it must not be used after
    // the chunk is gone.
    const AssetRecord& stored = chunk.recordVerified(second);
    EXPECT_EQ(chunk.revision(), 3);
    EXPECT_EQ(chunk.receipts().size(), 1u);
    EXPECT_TRUE(chunk.receipts().at(memberA.id) == second);
    EXPECT_EQ(&stored, &chunk.receipts().at(memberA.id));  // the copy a caller may persist on its own
}

TEST(BackupChunkStateMachine, RefusesARecordWhoseStoredCopyWouldNotReadBack) {
    // A metadata tree holding the null value is written as null and read back
    // as absent; such a receipt would make the whole manifest unreadable.
    auto chunk = fixture("running, one receipt");
    const auto before = chunk;
    // An unaltered verified copy of memberB is accepted from this same starting point, so the null
    // tree is the one reason for refusal. BackupChunk::hasVerifiedResources counts such a tree as
    // present, which means recordVerified has to check for it separately.
    auto nullLibraryMetadata = verifiedCopy(memberB);
    nullLibraryMetadata.photoKitMetadata = MetadataValue::null();
    auto nullEmbedded = verifiedCopy(memberB);
    nullEmbedded.resources[0].embeddedMetadata = MetadataValue::null();
    EXPECT_CHUNK_ERROR(chunk.recordVerified(nullLibraryMetadata), incomplete);
    EXPECT_CHUNK_ERROR(chunk.recordVerified(nullEmbedded), incomplete);
    EXPECT_TRUE(chunk == before);
}

TEST(BackupChunkStateMachine, CompletionNeedsEveryReceiptASafePathAndATimeAfterCreation) {
    // Both receipts are present, so what remains to be refused is the path or the time.
    const auto ready = fixture("running, all receipts");
    struct Case {
        const char* what;
        std::string path;
        Date now;
    };
    // One millisecond before creation is already too early. NaN and infinity need a check of their
    // own: NaN compares false with every number and infinity is later than any date, so a plain
    // test for now < created would let both through.
    for (const Case& c : std::vector<Case>{
             {"path with ..", "metadata/../x.json", created.adding(1)},
             {"absolute path", "/metadata/x.json", created.adding(1)},
             {"empty path", "", created.adding(1)},
             {"before creation", "metadata/x.json", created.adding(-0.001)},
             {"not a number", "metadata/x.json", Date(std::nan(""))},
             {"infinite", "metadata/x.json", Date(INFINITY)},
         }) {
        SCOPED_TRACE(c.what);
        auto chunk = ready;
        EXPECT_CHUNK_ERROR(chunk.complete(c.path, c.now), incomplete);
        EXPECT_TRUE(chunk == ready);
    }

    auto byPath = ready;
    // The moment of creation itself is the earliest time accepted. Completing with a bare path
    // keeps schema version 1 and leaves the snapshot receipt empty.
    byPath.complete("metadata/2024-03.json", created);
    EXPECT_EQ(byPath.schemaVersion(), 1);
    EXPECT_FALSE(byPath.metadataSnapshot());
    EXPECT_EQ(byPath.completedAt(), created);
    EXPECT_EQ(byPath.metadataSnapshotPath(), "metadata/2024-03.json");

    auto byReceipt = ready;
    // Completing with a receipt raises the schema version to 2. The path is taken from the
    // receipt, so the two agree, as reading such a manifest demands.
    byReceipt.complete(snapshot, created.adding(5));
    EXPECT_EQ(byReceipt.schemaVersion(), 2);
    EXPECT_EQ(byReceipt.revision(), ready.revision() + 1);
    EXPECT_EQ(byReceipt.metadataSnapshotPath(), snapshot.relativePath());
    EXPECT_TRUE(byReceipt.metadataSnapshot() == snapshot);
    EXPECT_TRUE(roundTrip(byReceipt) == byReceipt);
}

TEST(BackupChunkStateMachine, TheRevisionStopsBelowTheLargestInteger) {
    // The limit is too far away to be reached by steps, so the revision is written into the JSON
    // of a valid running chunk and read back.
    auto json = Json::parse(JSONEncoder::pelorin().encode(fixture("running, one receipt")));

    // One below the limit leaves room for a single step: pause takes the chunk to the maximum, and
    // the begin that a paused chunk would otherwise accept is refused with staleRevision.
    json["revision"] = BackupChunk::maximumRevision - 1;
    auto lastStep = JSONDecoder::pelorin().decode<BackupChunk>(json.dump());
    lastStep.pause();
    EXPECT_EQ(lastStep.revision(), BackupChunk::maximumRevision);
    EXPECT_CHUNK_ERROR(lastStep.begin(), staleRevision);
    EXPECT_EQ(lastStep.state(), State::paused);

    json["revision"] = BackupChunk::maximumRevision;
    const auto atLimit = JSONDecoder::pelorin().decode<BackupChunk>(json.dump());
    // The chunk is running and lacks memberB's receipt. begin therefore fails on the state and
    // both forms of complete on the missing receipt, before the revision matters. pause, fail and
    // recordVerified pass their own checks and so are the ones to meet the limit.
    for (const auto& [name, operation] : operations) {
        SCOPED_TRACE(name);
        auto chunk = atLimit;
        try {
            operation(chunk);
            ADD_FAILURE() << "accepted";
        } catch (const BackupChunkError& e) {
            // The state and content checks come first.
            const auto expected = name == "begin"                  ? Code::invalidTransition
                                  : name.starts_with("complete") ? Code::incomplete
                                                                 : Code::staleRevision;
            EXPECT_EQ(e.code(), expected);
        }
        EXPECT_TRUE(chunk == atLimit);
    }
}

// A later manifest names the one receipt it changed. Made from a copy by one
// recordVerified, it is told by that receipt alone; read back from JSON, by
// comparing every receipt. Both ways must give the same answer, and following
// a manifest must yield one equal to it, receipt for receipt.
TEST(BackupChunkStateMachine, ReceiptAdvanceAgreesWithAFullComparison) {
    // With a third member, two receipts are still open after the first, which the cases with two
    // additions and with siblings need.
    const AssetRecord memberC = plannedAsset("C/L0/001", at("2024-03-07T10:00:00Z"));
    auto base = BackupChunk(*UUID::parse("11111111-2222-4333-8444-555555555555"),
                            *UUID::parse("66666666-7777-4888-9999-AAAAAAAAAAAA"), "March",
                            BackupSelection::days(at("2024-03-01T00:00:00Z"), at("2024-03-31T00:00:00Z"),
                                                  Calendar::gregorianUTC(), false),
                            {memberA, memberB, memberC}, created, identifiers);
    base.begin();
    base.recordVerified(verifiedCopy(memberA));
    // A copy that still matches its member but differs as a stored file. The digit must be 0 to 9
    // or a to f, since recordVerified refuses other digests.
    const auto copyOf = [](const AssetRecord& member, char digit) {
        auto r = verifiedCopy(member);
        r.resources[0].sha256 = std::string(64, digit);
        return r;
    };
    using Make = std::function<BackupChunk()>;
    // Gives back a maker and not a chunk. The records are copied into it, but base and the chunk
    // behind from are only referred to and must outlive it. Each record adds one revision, so
    // starting from base at 2, one record leads to 3 and two lead to 4.
    const auto recorded = [&](std::vector<AssetRecord> records, const BackupChunk* from = nullptr) {
        return [records, from, &base] {
            auto c = from ? *from : base;
            for (const auto& r : records) c.recordVerified(r);
            return c;
        };
    };
    // Both are made at once, by the trailing call. They are siblings: each stands at revision 3,
    // one receipt away from base, and neither descends from the other.
    const auto withB = recorded({verifiedCopy(memberB)})();
    const auto withAb = recorded({copyOf(memberA, 'b')})();

    // from refers to one of the local chunks above, and next is called once per case inside the
    // loop.
    struct Case {
        const char* what;
        const BackupChunk& from;
        Make next;
        bool allowed;
        std::optional<std::string> changedID;
        bool followable;  // the next running revision, reachable by one receipt
    };
    // An advance is allowed while no receipt is lost and at most one differs; following also needs
    // a running chunk exactly one revision ahead. From base at 2, one receipt recorded twice ends
    // at 4: one id differs, so it is allowed but cannot be followed. An equal copy ends at 3: no
    // id differs, yet it can be followed. The sibling with memberC lacks memberB's receipt, so it
    // is not allowed.
    const std::vector<Case> cases{
        {"a copy", base, [&] { return base; }, true, std::nullopt, false},
        {"a receipt added", base, recorded({verifiedCopy(memberB)}), true, memberB.id, true},
        {"a receipt replaced by another copy", base, recorded({copyOf(memberA, 'b')}), true, memberA.id, true},
        {"a receipt replaced by an equal copy", base, recorded({verifiedCopy(memberA)}), true, std::nullopt, true},
        {"two receipts added", base, recorded({verifiedCopy(memberB), verifiedCopy(memberC)}), false, std::nullopt,
         false},
        {"one receipt recorded twice", base, recorded({verifiedCopy(memberB), copyOf(memberB, 'c')}), true, memberB.id,
         false},
        {"a receipt added, then paused", base,
         [&] {
             // The receipt takes the chunk to revision 3 and the pause to 4. memberB is still
             // named as the change, but catching up is refused.
             auto c = recorded({verifiedCopy(memberB)})();
             c.pause();
             return c;
         },
         true, memberB.id, false},
        {"a receipt lost", base,
         [&] {
             // None of the operations takes a receipt away, so the loss is written into the JSON.
             // The revision is raised to 3, so the manifest looks like a proper successor in
             // everything but its receipts.
             Json j = toJson(base);
             j["receipts"] = Json::object();
             j["revision"] = base.revision() + 1;
             return JsonCoding<BackupChunk>::decode(JsonReader(j));
         },
         false, std::nullopt, false},
        {"a sibling's other receipt", withB, recorded({verifiedCopy(memberC)}), false, std::nullopt, false},
        {"a sibling's copy of the same receipt", withAb, recorded({copyOf(memberA, 'c')}), true, memberA.id, false},
        {"an earlier manifest", withB, [&] { return base; }, false, std::nullopt, false},
        {"one ahead of the sibling", withB, recorded({verifiedCopy(memberC)}, &withB), true, memberC.id, true},
    };
    for (const auto& c : cases) {
        const BackupChunk next = c.next();
        // In the middle pair only one side has been through JSON, so the comparison must not rely
        // on both chunks still knowing how they were made.
        const std::vector<std::pair<const char*, std::pair<BackupChunk, BackupChunk>>> ways{
            {"as made", {c.from, next}},
            {"next read back", {c.from, roundTrip(next)}},
            {"both read back", {roundTrip(c.from), roundTrip(next)}},
        };
        for (const auto& [way, pair] : ways) {
            const auto advance = pair.first.receiptAdvance(pair.second);
            EXPECT_EQ(advance.allowed, c.allowed) << c.what << ", " << way;
            // The id is compared only where the advance is allowed; on a refusal this test demands
            // nothing of it.
            if (c.allowed) {
                EXPECT_EQ(advance.changedID, c.changedID) << c.what << ", " << way;
            }

            // Catching up changes the chunk in place, so it runs on a copy. Afterwards the
            // follower must equal its target directly, after a round trip and in its encoded text;
            // when refused, its text must still be that of the starting chunk.
            auto follower = pair.first;
            if (c.followable) {
                follower.catchUp(pair.second);
                EXPECT_TRUE(follower == pair.second) << c.what << ", " << way;
                EXPECT_TRUE(roundTrip(follower) == roundTrip(next)) << c.what << ", " << way;
                EXPECT_TRUE(JSONEncoder::pelorin().encode(follower) == JSONEncoder::pelorin().encode(next))
                    << c.what << ", " << way;
            } else {
                EXPECT_CHUNK_ERROR(follower.catchUp(pair.second), invalidTransition);
                EXPECT_TRUE(JSONEncoder::pelorin().encode(follower) == JSONEncoder::pelorin().encode(c.from))
                    << c.what << ", " << way;
            }
        }
    }
}

// Members compare through a digest of their stored form; when the digests
// differ, the members are compared in full, so canonically equivalent texts
// still count as the same plan and any real change does not.
TEST(BackupChunkStateMachine, MembersCompareByDigestWithoutLosingCanonicalEquivalence) {
    // Here the accented letter is one code point, U+00E9. The decomposed case below writes a plain
    // e followed by the combining accent U+0301: other bytes and so another digest, but
    // canonically the same text.
    auto titled = memberA;
    titled.title = "Caf\xC3\xA9";  // composed
    const BackupChunk chunk(*UUID::parse("11111111-2222-4333-8444-555555555555"),
                            *UUID::parse("66666666-7777-4888-9999-AAAAAAAAAAAA"), "March",
                            BackupSelection::days(at("2024-03-01T00:00:00Z"), at("2024-03-31T00:00:00Z"),
                                                  Calendar::gregorianUTC(), false),
                            {titled, memberB}, created, identifiers);
    // Goes through JSON because the members of a finished chunk are not edited directly. Index 0
    // is the titled member, since A sorts before B. The chunk's id, revision and dates stay as
    // they were, so the edited member alone decides the comparison.
    const auto edit = [&](const std::function<void(Json&)>& change) {
        Json j = toJson(chunk);
        change(j["members"][0]);
        return JsonCoding<BackupChunk>::decode(JsonReader(j));
    };
    struct Case {
        const char* what;
        BackupChunk other;
        bool same;
    };
    const std::vector<Case> cases{
        {"a copy", chunk, true},
        {"read back", roundTrip(chunk), true},
        {"decomposed title", edit([](Json& m) { m["title"] = "Cafe\xCC\x81"; }), true},
        {"other title", edit([](Json& m) { m["title"] = "Cafe"; }), false},
        {"other width", edit([](Json& m) { m["pixelWidth"] = 4031; }), false},
        {"title dropped", edit([](Json& m) { m.erase("title"); }), false},
    };
    for (const auto& c : cases) {
        // Asked from both sides, because the answer must not depend on which chunk does the
        // comparing.
        EXPECT_EQ(chunk.hasSameScope(c.other), c.same) << c.what;
        EXPECT_EQ(c.other.hasSameScope(chunk), c.same) << c.what;
        EXPECT_EQ(chunk == c.other, c.same) << c.what;
    }
}
