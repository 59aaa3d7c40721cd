#include "CleanupRecordTestSupport.h"
#include "CodingSupport.h"
#include "PelorinCatalog/Cleanup/CleanupRecords.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <set>

namespace pelorin {
namespace {

TEST(CleanupPolicyTest, DerivedValuesBoundWhatIsStored) {
    struct Case {
        int64_t minimum;
        bool risk;
        int64_t batch;
        int64_t required;
        int64_t effective;
    };
    for (const Case c : {Case{0, false, 0, 2, 1}, Case{1, true, 1000, 1, 500}, Case{3, true, 100, 3, 100},
                         Case{2, true, -5, 2, 1}, Case{1, false, 500, 2, 500}}) {
        const CleanupPolicy p{c.minimum, c.risk, c.batch};
        EXPECT_EQ(p.requiredCopies(), c.required) << c.minimum << c.risk;
        EXPECT_EQ(p.effectiveBatchSize(), c.effective) << c.batch;
    }
    // What a run records is the choice as made, not the bounded values.
    EXPECT_EQ(test::encoded(CleanupPolicy{0, true, -5}),
              "{\n  \"acceptSingleCopyRisk\": true,\n  \"batchSize\": -5,\n  \"minimumCopies\": 0\n}");
    EXPECT_EQ(test::encoded(CleanupPolicy::recommended()),
              "{\n  \"acceptSingleCopyRisk\": false,\n  \"batchSize\": 100,\n  \"minimumCopies\": 2\n}");
}

TEST(CleanupSkipReasonTest, StoredTextsAndTheirOwnHeadings) {
    // The texts saved runs and previews hold, in the order the screen lists
    // the groups of skips.
    const std::vector<std::string> stored{"notBackedUp",        "notInLibrary",      "alreadyDeleted",
                                          "pendingFromInterruptedRun", "changedSinceBackup", "sharedAlbum",
                                          "sharedLibrary",      "libraryScopeUnknown", "syncedFromComputer",
                                          "cannotDelete",       "notRebuildable",    "tooFewCopies",
                                          "copyNotVerified",    "burstIncomplete",   "ambiguous"};
    ASSERT_EQ(allCleanupSkipReasons.size(), stored.size());
    std::set<std::string_view> headings;
    for (size_t i = 0; i < stored.size(); ++i) {
        const std::string json = R"({"assetID":"a","reason":")" + stored[i] + R"("})";
        const auto skip = test::decoded<CleanupSkip>(json);
        EXPECT_EQ(skip.reason, allCleanupSkipReasons[i]) << stored[i];
        EXPECT_NE(test::encoded(skip).find("\"" + stored[i] + "\""), std::string::npos) << stored[i];
        headings.insert(title(skip.reason));
    }
    // Each group of skips gets a heading of its own.
    EXPECT_EQ(headings.size(), stored.size());
    EXPECT_THROW(test::decoded<CleanupSkip>(R"({"assetID":"a","reason":"NotBackedUp"})"), DecodingError);
    EXPECT_EQ(title(CleanupSkipReason::changedSinceBackup), "Changed since the backup \u2014 back up again first");
    EXPECT_EQ(title(CleanupSkipReason::cannotDelete), "Photos doesn't allow deleting it");
}

TEST(CleanupRecordCoding, OptionalKeysUnknownKeysAndBadRawTexts) {
    const CleanupSkip bare{"a", CleanupSkipReason::notInLibrary, std::nullopt};
    EXPECT_EQ(test::encoded(bare).find("detail"), std::string::npos);
    EXPECT_EQ(test::decoded<CleanupSkip>(R"({"assetID":"a","reason":"notInLibrary"})"), bare);
    EXPECT_EQ(test::decoded<CleanupSkip>(R"({"assetID":"a","reason":"notInLibrary","detail":null})"), bare);
    EXPECT_THROW(test::decoded<CleanupSkip>(R"({"assetID":"a","reason":"gone"})"), DecodingError);

    const auto candidate = test::cleanupCandidate("x/1", {test::cleanupCopy(test::randomUUID(), "disk1")}, "B");
    Json json = toJson(candidate);
    json["somethingNew"] = 1;
    EXPECT_EQ(JsonCoding<CleanupCandidate>::decode(JsonReader(json)), candidate);
    json["kind"] = "panorama";
    EXPECT_THROW(JsonCoding<CleanupCandidate>::decode(JsonReader(json)), DecodingError);
}

CleanupPreview previewOf(int eligible, CleanupPolicy policy = CleanupPolicy::recommended()) {
    CleanupPreview p;
    p.id = test::randomUUID();
    p.policy = policy;
    for (int i = 0; i < eligible; ++i) p.eligible.push_back(test::cleanupCandidate("item" + std::to_string(i)));
    return p;
}

TEST(CleanupConfirmationTest, MatchesOnlyTheExactPhraseAndAcknowledgements) {
    const auto three = previewOf(3);
    const auto single = previewOf(3, CleanupPolicy{1, true, 100});
    const auto good = [](const CleanupPreview& p) {
        return CleanupConfirmation{p.id, p.confirmationPhrase(), true, true, false};
    };
    EXPECT_EQ(three.confirmationPhrase(), "DELETE 3");
    EXPECT_EQ(previewOf(0).confirmationPhrase(), "DELETE 0");

    struct Case {
        const char* name;
        std::function<void(CleanupConfirmation&)> change;
        bool matches;
    };
    const std::vector<Case> cases{
        {"as is", [](CleanupConfirmation&) {}, true},
        {"spaces and a line break around", [](CleanupConfirmation& c) { c.typedPhrase = "  DELETE 3\n"; }, true},
        {"lower case", [](CleanupConfirmation& c) { c.typedPhrase = "delete 3"; }, false},
        {"another count", [](CleanupConfirmation& c) { c.typedPhrase = "DELETE 4"; }, false},
        {"inner space doubled", [](CleanupConfirmation& c) { c.typedPhrase = "DELETE  3"; }, false},
        {"another preview", [](CleanupConfirmation& c) { c.previewID = test::randomUUID(); }, false},
        {"no sync acknowledgement", [](CleanupConfirmation& c) { c.understandsSyncsToAllDevices = false; }, false},
        {"no Recently Deleted acknowledgement", [](CleanupConfirmation& c) { c.understandsRecentlyDeleted = false; },
         false},
    };
    for (const auto& c : cases) {
        auto confirmation = good(three);
        c.change(confirmation);
        EXPECT_EQ(confirmation.matches(three), c.matches) << c.name;
    }
    EXPECT_FALSE(good(single).matches(single));
    auto acknowledged = good(single);
    acknowledged.understandsSingleCopyRisk = true;
    EXPECT_TRUE(acknowledged.matches(single));
    // The risk flag alone does not ask for it while two copies are required.
    const auto riskTwo = previewOf(3, CleanupPolicy{2, true, 100});
    EXPECT_TRUE(good(riskTwo).matches(riskTwo));
}

TEST(CleanupPreviewTest, HistogramCountsDevicesNotDestinations) {
    auto p = previewOf(0);
    const UUID a = test::randomUUID(), b = test::randomUUID(), c = test::randomUUID();
    p.eligible.push_back(test::cleanupCandidate(
        "two disks, three folders", {test::cleanupCopy(a, "disk1"), test::cleanupCopy(b, "disk1"), test::cleanupCopy(c, "disk2")}));
    p.eligible.push_back(test::cleanupCandidate(
        "unknown twice", {test::cleanupCopy(a, "unknown-device"), test::cleanupCopy(b, "unknown-device")}));
    p.eligible.push_back(test::cleanupCandidate("two", {test::cleanupCopy(a, "disk1"), test::cleanupCopy(c, "disk2")}));
    EXPECT_EQ(p.copiesHistogram(), (std::map<int64_t, int64_t>{{1, 1}, {2, 2}}));
    EXPECT_EQ(p.eligibleBytes(), 30);
    p.skipped = {{"s1", CleanupSkipReason::tooFewCopies, {}}, {"s2", CleanupSkipReason::tooFewCopies, {}}};
    EXPECT_EQ(p.skippedCount(CleanupSkipReason::tooFewCopies), 2);
    EXPECT_EQ(p.skippedCount(CleanupSkipReason::ambiguous), 0);
    EXPECT_TRUE(previewOf(0).copiesHistogram().empty());
}

TEST(CleanupErrorTest, SentencesCarryTheirReason) {
    EXPECT_STREQ(CleanupError::ledgerWriteFailed("drive not locked").what(),
                 "Pelorin couldn't record the deletion on every drive (drive not locked), so it stopped before "
                 "deleting anything in this batch.");
    EXPECT_STREQ(CleanupError::declinedByUser("The change was declined.").what(),
                 "Photos didn't delete the batch (The change was declined.). Stopped; nothing more will be deleted.");
    EXPECT_EQ(CleanupError(CleanupError::Code::busy), CleanupError(CleanupError::Code::busy));
    EXPECT_FALSE(CleanupError::declinedByUser("a") == CleanupError::declinedByUser("b"));
    EXPECT_THROW(CleanupError(CleanupError::Code::declinedByUser), std::invalid_argument);
}

} // namespace
} // namespace pelorin
