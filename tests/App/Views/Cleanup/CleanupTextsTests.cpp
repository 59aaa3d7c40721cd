// The cleanup screen's rules and sentences, without a window.

#include "App/Views/Cleanup/CleanupTexts.h"
#include "Cleanup/CleanupRecordTestSupport.h"
#include "PelorinCore/Records/AssetRecord.h"
#include "VisibleTexts.h"

#include <gtest/gtest.h>

namespace pelorin {
namespace {

// Checks the functions that decide when the cleanup screen's buttons work and what its sentences
// say, without building a widget. Inputs are plain values: previews with a chosen number of
// eligible items, policies, progress, run records and ledger entries. The preview supplies both
// the phrase a user has to type and the rule that compares it. Texts are compared under one fixed
// locale and time zone, so results don't depend on the machine.
const LocaleFormats kEnglish("en_US", "UTC");

// Only the number of eligible items matters to these rules, so resize fills the list with default
// candidates. The phrase follows from that number: previewOf(12) asks for DELETE 12.
CleanupPreview previewOf(size_t eligible, CleanupPolicy policy = CleanupPolicy::recommended()) {
    CleanupPreview preview;
    preview.id = *UUID::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF");
    preview.policy = policy;
    preview.eligible.resize(eligible);
    return preview;
}

// The rows pin how the typed phrase is compared: spaces and tabs at its ends are ignored, but a
// trailing newline, a second inner space, lower case or a grouping comma refuses it. Other rows
// take away one acknowledgement or set running, and each of these blocks Move alone.
TEST(CleanupTextsTest, MoveNeedsBothAcknowledgementsTheExactPhraseAndNothingRunning) {
    const CleanupPreview twelve = previewOf(12);
    // A policy that accepts one copy adds a third acknowledgement: the same twelve items and the
    // same phrase are refused until singleCopy is true too.
    const CleanupPreview single = previewOf(12, CleanupPolicy{1, true, 100});
    const struct {
        const CleanupPreview* preview;
        bool sync, recentlyDeleted, singleCopy;
        const char* typed;
        bool running;
        bool enabled;
    } cases[] = {
        {&twelve, true, true, false, "DELETE 12", false, true},
        {&twelve, true, true, false, "DELETE 12 ", false, true},
        {&twelve, true, true, false, "\t DELETE 12\t", false, true},
        {&twelve, true, true, false, "delete 12", false, false},
        {&twelve, true, true, false, "DELETE 1,2", false, false},
        {&twelve, true, true, false, "DELETE  12", false, false},
        {&twelve, true, true, false, "DELETE 12\n", false, false},
        {&twelve, false, true, false, "DELETE 12", false, false},
        {&twelve, true, false, false, "DELETE 12", false, false},
        {&twelve, true, true, false, "DELETE 12", true, false},
        {&single, true, true, false, "DELETE 12", false, false},
        {&single, true, true, true, "DELETE 12", false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CleanupTexts::moveEnabled(*c.preview, c.sync, c.recentlyDeleted, c.singleCopy, c.typed, c.running),
                  c.enabled)
            << c.typed << " " << c.sync << c.recentlyDeleted << c.singleCopy << c.running;
    }
}

// The first three flags each block the check on their own. The last two are the single-copy choice
// and the acceptance of its risk: the choice without the acceptance blocks, while an acceptance
// without the choice changes nothing.
TEST(CleanupTextsTest, CheckAndItsPolicyFollowTheSingleCopyToggles) {
    EXPECT_TRUE(CleanupTexts::checkEnabled(false, false, false, false, false));
    EXPECT_TRUE(CleanupTexts::checkEnabled(false, false, false, false, true));
    EXPECT_FALSE(CleanupTexts::checkEnabled(false, false, false, true, false));
    EXPECT_TRUE(CleanupTexts::checkEnabled(false, false, false, true, true));
    EXPECT_FALSE(CleanupTexts::checkEnabled(true, false, false, false, false));
    EXPECT_FALSE(CleanupTexts::checkEnabled(false, true, false, false, false));
    EXPECT_FALSE(CleanupTexts::checkEnabled(false, false, true, false, false));

    // Both toggles are needed to leave the recommended policy, so a left-over acceptance can't
    // lower the number of copies by itself.
    EXPECT_EQ(CleanupTexts::policyFor(true, true), (CleanupPolicy{1, true, 100}));
    EXPECT_EQ(CleanupTexts::policyFor(false, true), CleanupPolicy::recommended());
    EXPECT_EQ(CleanupTexts::policyFor(true, false), CleanupPolicy::recommended());
    EXPECT_TRUE(CleanupTexts::isSingleCopy(CleanupPolicy{1, true, 100}));
    EXPECT_FALSE(CleanupTexts::isSingleCopy(CleanupPolicy{1, false, 100}));
    EXPECT_FALSE(CleanupTexts::isSingleCopy(CleanupPolicy::recommended()));
}

TEST(CleanupTextsTest, CountsAndSentences) {
    EXPECT_EQ(CleanupTexts::moveLabel(1, kEnglish), "Move 1 Items to Recently Deleted");
    EXPECT_EQ(CleanupTexts::moveLabel(1234, kEnglish), "Move 1,234 Items to Recently Deleted");
    // The phrase has no grouping comma although the button reads 1,234, so what has to be typed
    // doesn't change with the locale.
    EXPECT_EQ(previewOf(1234).confirmationPhrase(), "DELETE 1234");
    EXPECT_EQ(CleanupTexts::typePrompt("DELETE 12"), "Type <b>DELETE 12</b> to confirm:");

    // The batch size is held between 1 and 500 before it is shown: 100 stays, 0 becomes 1 and 1000
    // becomes 500.
    for (const auto& [size, shown] : std::vector<std::pair<int64_t, const char*>>{{100, "100"}, {0, "1"}, {1000, "500"}}) {
        EXPECT_TRUE(CleanupTexts::batchNote(CleanupPolicy{2, false, size}).contains(QStringLiteral("up to %1 items").arg(shown)))
            << size;
    }

    EXPECT_EQ(CleanupTexts::histogramLine({{1, 3}, {2, 1250}}, kEnglish),
              "1 separate drive: 3 items \u00B7 2 separate drives: 1,250 items");
    EXPECT_EQ(CleanupTexts::histogramLine({}, kEnglish), "");
    EXPECT_EQ(CleanupTexts::unavailableLine({"Drive A", "Drive B"}),
              "Not checked (not connected or busy): Drive A, Drive B. Connect them to count their copies.");

    // The bar counts finished batches, not the one under way: batch 3 of 5 gives 2 out of 5. With
    // no batches yet, 0 of 0 gives 0 out of 1, so the bar has neither a negative value nor an
    // empty range.
    const struct {
        int64_t batch, batchCount;
        double value, total;
    } bars[] = {{1, 1, 0, 1}, {3, 5, 2, 5}, {0, 0, 0, 1}};
    for (const auto& b : bars) {
        CleanupProgress progress;
        progress.batch = b.batch;
        progress.batchCount = b.batchCount;
        EXPECT_EQ(CleanupTexts::runningBar(progress), std::make_pair(b.value, b.total));
    }
    CleanupProgress progress{3, 5, 250, 1, 2, "Verifying copies"};
    EXPECT_EQ(CleanupTexts::runningTitle(progress), "Batch 3 of 5 \u00B7 Verifying copies");
    EXPECT_EQ(CleanupTexts::runningCounts(progress), "250 moved to Recently Deleted \u00B7 1 kept \u00B7 2 skipped");

    CleanupRun run;
    run.deleted = 1200;
    run.notDeleted = 3;
    run.skippedAtDeletion.resize(2);
    EXPECT_EQ(CleanupTexts::lastRunCounts(run, kEnglish),
              "1,200 moved to Recently Deleted \u00B7 3 kept in the library \u00B7 2 skipped at the final check");
    EXPECT_EQ(CleanupTexts::lastRunTitle(CleanupRunState::finished).text, "Done");
    EXPECT_EQ(CleanupTexts::lastRunTitle(CleanupRunState::finished).tone, StatusTone::green);
    EXPECT_EQ(CleanupTexts::lastRunTitle(CleanupRunState::failed).text,
              "Stopped after a problem \u2014 nothing more will be deleted");
    EXPECT_EQ(CleanupTexts::lastRunTitle(CleanupRunState::interrupted).symbol, "pause.circle.fill");

    EXPECT_EQ(CleanupTexts::historyCount(61, kEnglish), "61 items removed from the library by Pelorin");
    EXPECT_EQ(CleanupTexts::historyMore(1), "and 1 more in the record on your drives");
    EXPECT_EQ(CleanupTexts::restoreLabel(0), "Restore 0 to the Library");
    EXPECT_EQ(CleanupTexts::reasonTitle(CleanupSkipReason::sharedLibrary), "In a shared library");
    EXPECT_EQ(CleanupTexts::reasonTitle(CleanupSkipReason::tooFewCopies),
              "Not enough verified copies on separate drives");
    // Every reason a skipped item can show speaks of the library folder.
    for (const CleanupSkipReason reason : allCleanupSkipReasons) {
        const QString title = CleanupTexts::reasonTitle(reason);
        EXPECT_EQ(test::macWordsIn({title}), std::vector<std::string>{});
    }
}

TEST(CleanupTextsTest, HistoryRowsAndItemLabels) {
    CleanupLedgerEntry entry;
    entry.assetID = "A/L0/001";
    entry.state = CleanupEntryState::deleted;
    entry.recordedAt = Date(1'700'000'000);
    entry.candidate.copies = {test::cleanupCopy(test::randomUUID(), "disk-a", "Drive A"),
                              test::cleanupCopy(test::randomUUID(), "disk-b", "Drive B")};
    // With no deletedAt the row falls back to recordedAt: 1,700,000,000 seconds is 22:13:20 UTC on
    // 14 November 2023. A narrow no-break space stands before PM, and an ordinary space would not
    // match it.
    EXPECT_EQ(CleanupTexts::historyDetail(entry, kEnglish),
              "Copies: Drive A, Drive B \u00B7 removed Nov 14, 2023, 10:13\u202FPM");
    // An hour later than recordedAt, so 11:13 instead of 10:13 proves that the deletion time wins
    // when both are present.
    entry.deletedAt = Date(1'700'003'600);
    EXPECT_EQ(CleanupTexts::historyDetail(entry, kEnglish),
              "Copies: Drive A, Drive B \u00B7 removed Nov 14, 2023, 11:13\u202FPM");
    entry.state = CleanupEntryState::restored;
    EXPECT_EQ(CleanupTexts::historyDetail(entry, kEnglish), "Copies: Drive A, Drive B \u00B7 restored to the library");

    // Without a record the label is the id cut to its first 12 characters; a shorter id is used
    // whole.
    EXPECT_EQ(CleanupTexts::itemLabel("0123456789ABCDEF/L0/001", std::nullopt, kEnglish), "0123456789AB");
    EXPECT_EQ(CleanupTexts::itemLabel("short", std::nullopt, kEnglish), "short");
    AssetRecord record;
    record.creationDate = Date(1'700'000'000);
    EXPECT_EQ(CleanupTexts::itemLabel("x", record, kEnglish), "Item \u00B7 Nov 14, 2023");
    ResourceFile file;
    file.originalFilename = "IMG_0001.HEIC";
    record.resources.push_back(file);
    // With the date cleared, the label says so in words instead of dropping that half.
    record.creationDate.reset();
    EXPECT_EQ(CleanupTexts::itemLabel("x", record, kEnglish), "IMG_0001.HEIC \u00B7 Undated");
}

} // namespace
} // namespace pelorin
