// The New Backup sheet's space check: each verdict's badge, explanation and
// rows as a table, then a real check shown in the summary widget.

#include "App/Views/Backup/NewBackup/PreflightSummary.h"
#include "App/Views/Backup/NewBackup/PreflightSummaryTexts.h"
#include "App/Views/Backup/Shared/SymbolView.h"
#include "App/Views/Backup/Shared/ToneLabel.h"
#include "Backup/BackupEngineSupport.h"
#include "Backup/BackupTextSupport.h"
#include "Backup/BackupWidgetSupport.h"
#include "ScreenGrab.h"

#include <QCheckBox>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

namespace pelorin {
namespace {

using test::english;
using Tone = StatusTone;
using test::allChildren;
using test::child;
using test::grabAt;
using test::textOf;
using test::BackupEngine;

// ---- the preflight summary ----------------------------------------------------

BackupPreflight preflightWith(BackupCapacity capacity, size_t slotCount = 14) {
    // Numbered ids (m0, m1 and so on) keep the slots distinct though they share one title. The
    // tests read only how many there are, so the default of 14 shows as "14 months".
    std::vector<BackupPlan::Slot> slots;
    for (size_t i = 0; i < slotCount; ++i) slots.emplace_back("m" + std::to_string(i), "m", BackupSelection::all(), 1);
    // Positional order matters here: after the capacity come three item counts, undated first,
    // then the estimate for files of unknown size and the names of drives on the same volume. They
    // start out empty, so a test sets just the fields it is about.
    return BackupPreflight{test::uuidOf(1), BackupSelection::all(), std::move(slots), std::move(capacity), 0, 0, 0,
                           std::nullopt, {}};
}

// Keeps the rows' order, so comparing the result checks both which rows are there and where they
// stand.
std::vector<QString> labels(const PreflightSummaryTexts& texts) {
    std::vector<QString> out;
    for (const auto& row : texts.rows) out.push_back(row.label);
    return out;
}

// The free-space boundary is inclusive: 1,150 free bytes against a minimum of 1,150 fit, 1,149 do
// not. A certain shortage outranks unknown sizes, because the known bytes alone already exceed 10
// free. A missing free-space figure outranks them too, so that case explains the network share and
// not the photos.
TEST(PreflightSummaryTexts, EachVerdictShowsItsBadgeExplanationWarningAndSwitches) {
    const QString network = "This destination doesn't report free space (common for network shares).";
    const QString photos = "Some originals are not on this computer and don't report their size before they're "
                           "fetched, so the total can't be known in advance.";
    // Minimum needed is 1,000 + 100 + 50 = 1,150 bytes throughout.
    const struct {
        const char* what;
        int64_t unknownFiles;
        // Empty means the destination reports no figure, which differs from zero free bytes: the
        // first is uncertain, while zero would be a shortage.
        std::optional<int64_t> freeBytes;
        SymbolLine badge;
        std::optional<QString> explanation;
        bool warning;
        bool spanSwitch;
    } cases[] = {
        {"fits exactly", 0, 1'150, {"Fits (all sizes known)", Tone::green, "checkmark.seal.fill"}, {}, false, false},
        {"free space unknown", 0, {}, {"Size partly unknown", Tone::orange, "questionmark.circle.fill"}, network,
         false, true},
        {"free unknown and sizes unknown", 3, {}, {"Size partly unknown", Tone::orange, "questionmark.circle.fill"},
         network, false, true},
        {"sizes unknown", 3, 5'000, {"Size partly unknown", Tone::orange, "questionmark.circle.fill"}, photos, false,
         true},
        {"one byte short", 0, 1'149, {"Not enough space", Tone::red, "xmark.octagon.fill"}, {}, true, true},
        {"too small and sizes unknown", 3, 10, {"Not enough space", Tone::red, "xmark.octagon.fill"}, {}, true, true},
    };
    for (const auto& c : cases) {
        // The figures go in as items, files, files of unknown size, known bytes, catalog overhead,
        // reserve and free bytes.
        const auto texts = preflightSummaryTexts(
            preflightWith(test::capacityOf(10, 12, c.unknownFiles, 1'000, 100, 50, c.freeBytes)), english());
        EXPECT_EQ(texts.badge, c.badge) << c.what;
        EXPECT_EQ(texts.uncertaintyExplanation, c.explanation) << c.what;
        EXPECT_EQ(texts.insufficientWarning.has_value(), c.warning) << c.what;
        EXPECT_EQ(texts.showsSpanSwitch, c.spanSwitch) << c.what;
        EXPECT_EQ(texts.monthCount, "14 months");
    }
}

TEST(PreflightSummaryTexts, RowsOfZeroCountsAreLeftOutAndTheFiguresAreFormatted) {
    // There are no items, yet overhead and reserve still add up to 2,000,004,000 bytes, and the
    // destination reports no free space.
    auto bare = preflightWith(test::capacityOf(0, 0, 0, 0, 4'000, 2'000'000'000, std::nullopt), 0);
    const auto empty = preflightSummaryTexts(bare, english());
    // Five rows drop out: already stored, undated, skipped, files of unknown size and their
    // estimate. The counts of items and files stay even at zero, as the first value below shows.
    EXPECT_EQ(labels(empty), (std::vector<QString>{"Items to copy", "Files (originals, edits, live photo videos…)",
                                                   "Known size to copy", "Catalog and metadata overhead",
                                                   "Safety reserve", "Minimum needed", "Free on destination"}));
    EXPECT_EQ(empty.rows[0].value, "0");
    EXPECT_EQ(empty.rows.back().value, "Unknown");
    EXPECT_EQ(empty.monthCount, "0 months");
    EXPECT_EQ(empty.nothingToCopyNote, "Everything in this range is already on this destination.");
    EXPECT_FALSE(empty.sharedVolumeNote);

    // Nothing to copy gives no verdict on space, whatever the drive has
    // free: never "Not enough space" for 0 items beside "already there".
    for (const std::optional<int64_t> free : {std::optional<int64_t>(), std::optional<int64_t>(10)}) {
        // Both ordinary verdicts would mislead here: without a free figure the check would say
        // partly unknown, and 10 free bytes against a reserve of 1,000 would say not enough space.
        // The empty copy has to take precedence over both.
        const auto nothing =
            preflightSummaryTexts(preflightWith(test::capacityOf(0, 0, 0, 0, 0, 1'000, free), 0), english());
        EXPECT_EQ(nothing.badge, (SymbolLine{"Nothing to copy", Tone::green, "checkmark.seal.fill"}));
        EXPECT_FALSE(nothing.insufficientWarning);
        EXPECT_FALSE(nothing.uncertaintyExplanation);
        EXPECT_FALSE(nothing.showsSpanSwitch);
        EXPECT_TRUE(nothing.nothingToCopyNote);
    }

    // The minimum is 1,500,000 + 4,000 + 2,000,000,000 = 2,001,504,000 bytes, which rounds to "2
    // GB" in the table below, the same text as the reserve alone. Sizes use decimal units:
    // 1,500,000 bytes read as 1.5 MB.
    auto full = preflightWith(test::capacityOf(12'480, 13'002, 7, 1'500'000, 4'000, 2'000'000'000, 9'000'000'000));
    full.alreadyStoredCount = 1'204;
    full.undatedCount = 3;
    full.skippedWithoutResources = 1;
    full.estimatedUnknownBytes = 35'000'000;
    full.sharesVolumeWith = {"Travel SSD", "Photo Drive"};
    const auto texts = preflightSummaryTexts(full, english());
    const std::vector<PreflightFigureRow> expected{
        {"Items to copy", "12,480"},
        {"Files (originals, edits, live photo videos…)", "13,002"},
        {"Already on this destination", "1,204"},
        {"Undated items included", "3"},
        {"Skipped (no files found)", "1"},
        {"Known size to copy", "1.5 MB"},
        {"Files of unknown size", "7"},
        {"Estimate for those", "≈ 35 MB"},
        {"Catalog and metadata overhead", "4 KB"},
        {"Safety reserve", "2 GB"},
        {"Minimum needed", "2 GB", true},
        {"Free on destination", "9 GB"},
    };
    // Compares label, value and the third field, in order. That field is set for the minimum
    // alone, the row the widget test below expects in bold.
    EXPECT_EQ(texts.rows, expected);
    EXPECT_EQ(texts.sharedVolumeNote, "This drive's free space is shared with Travel SSD, Photo Drive.");
    EXPECT_FALSE(texts.nothingToCopyNote);

    // Seven files of unknown size remain without an estimate, so their count row has to stay while
    // the estimate row goes; a missing estimate must not show up as a figure.
    full.estimatedUnknownBytes.reset();
    const auto withoutEstimate = labels(preflightSummaryTexts(full, english()));
    EXPECT_NE(std::find(withoutEstimate.begin(), withoutEstimate.end(), "Files of unknown size"), withoutEstimate.end());
    EXPECT_EQ(std::find(withoutEstimate.begin(), withoutEstimate.end(), "Estimate for those"), withoutEstimate.end());
}

// ---- the preflight summary ----------------------------------------------------

TEST(PreflightSummaryView, ShowsARealSpaceCheckAndKeepsItsWidgetsForTheNext) {
    test::BackupEngine engine;
    const BackupPreflight real = engine.hub->preflight(engine.destination, BackupSelection::all(), engine.library(),
                                                       1'000'000'000, Calendar::gregorianUTC(), "en_US", {});
    // Stops the test here if the engine's drive does not fit, since the checks below assume that
    // verdict.
    ASSERT_EQ(real.capacity.fit(), BackupCapacity::Fit::fitsKnownResources);

    PreflightSummary summary(english());
    summary.setPreflight(real);
    // A snapshot of the child widgets before further checks arrive. Comparing against it later
    // shows that setPreflight updates the widgets in place, which also keeps the checkbox pointers
    // taken below usable across those calls.
    const auto kids = allChildren(summary);
    EXPECT_EQ(textOf(summary, "preflightVerdict"), "Fits (all sizes known)");
    EXPECT_EQ(child<ToneLabel>(summary, "preflightVerdict")->tone(), Tone::green);
    EXPECT_EQ(child<SymbolView>(summary, "preflightVerdictSymbol")->symbol(), "checkmark.seal.fill");
    EXPECT_EQ(textOf(summary, "preflightMonths"), QStringLiteral("%1 months").arg(real.slots.size()));
    EXPECT_EQ(summary.rowValue("Items to copy")->text(), "24");
    EXPECT_FALSE(summary.rowValue("Items to copy")->isHidden());
    EXPECT_EQ(summary.rowValue("Safety reserve")->text(), "1 GB");
    EXPECT_EQ(summary.rowValue("Free on destination")->text(), english().bytes(BackupEngine::kTerabyte / 2));
    // A row with a zero count still has its widgets, but label and value must both be hidden or a
    // lone caption would remain. isHidden reads the widget's own flag, so the answer does not
    // depend on the parent being on screen.
    EXPECT_TRUE(summary.rowValue("Undated items included")->isHidden());
    EXPECT_TRUE(summary.rowLabel("Undated items included")->isHidden());
    EXPECT_TRUE(summary.rowValue("Minimum needed")->font().bold());
    for (const char* name : {"acceptUncertaintyToggle", "spanDrivesToggle"}) {
        EXPECT_TRUE(child<QCheckBox>(summary, name)->isHidden()) << name;
    }
    grabAt(summary, "preflight-summary-fits", 460);

    // A network share that reports no free space, on the same widgets.
    auto share = test::capacityOf(24, 24, 0, 1'000, 10, 5, std::nullopt);
    summary.setPreflight(BackupPreflight{engine.destination, BackupSelection::all(), real.slots, share, 2, 0, 0,
                                         std::nullopt, {"Travel SSD"}});
    EXPECT_EQ(allChildren(summary), kids);
    EXPECT_EQ(textOf(summary, "preflightVerdict"), "Size partly unknown");
    EXPECT_EQ(summary.rowValue("Free on destination")->text(), "Unknown");
    EXPECT_EQ(summary.rowValue("Undated items included")->text(), "2");
    EXPECT_FALSE(summary.rowValue("Undated items included")->isHidden());
    EXPECT_EQ(textOf(summary, "preflightUncertainty"),
              "This destination doesn't report free space (common for network shares).");
    EXPECT_EQ(textOf(summary, "preflightSharedVolume"), "This drive's free space is shared with Travel SSD.");
    auto* accept = child<QCheckBox>(summary, "acceptUncertaintyToggle");
    auto* span = child<QCheckBox>(summary, "spanDrivesToggle");
    EXPECT_FALSE(accept->isHidden());
    EXPECT_FALSE(span->isHidden());
    EXPECT_TRUE(child(summary, "preflightInsufficient")->isHidden());
    grabAt(summary, "preflight-summary-uncertain", 460);

    // The sheet hears the user's switches, and its own settings are silent.
    QSignalSpy accepted(&summary, &PreflightSummary::acceptUncertaintyChanged);
    QSignalSpy spanned(&summary, &PreflightSummary::spanDrivesChanged);
    accept->click();
    ASSERT_EQ(accepted.count(), 1);
    EXPECT_TRUE(accepted[0][0].toBool());
    // The switch's long text wraps to the summary's width, and a click on
    // the text works the switch.
    auto* spanText = child<QLabel>(summary, "spanDrivesToggleText");
    EXPECT_TRUE(spanText->wordWrap());
    EXPECT_FALSE(spanText->isHidden());
    EXPECT_LE(spanText->width(), summary.width());
    // The text is a separate label beside the box, so a click on it has to be passed on; the
    // signal and the checked state below show that it arrives as one change.
    QTest::mouseClick(spanText, Qt::LeftButton);
    ASSERT_EQ(spanned.count(), 1);
    EXPECT_TRUE(span->isChecked());
    // Both switches are on by now, so these calls really change them. The total stays at 2, one
    // for each click, because setting from code must not be reported back as a user's choice.
    summary.setAcceptUncertainty(false);
    summary.setSpanDrives(false);
    EXPECT_FALSE(accept->isChecked() || span->isChecked());
    EXPECT_EQ(accepted.count() + spanned.count(), 2);

    // A drive too small: the red warning and the span switch, no acceptance.
    summary.setPreflight(BackupPreflight{engine.destination, BackupSelection::all(), real.slots,
                                         test::capacityOf(24, 24, 3, 1'000, 10, 5, 100), 0, 0, 0, std::nullopt, {}});
    // The known minimum of 1,000 + 10 + 5 = 1,015 bytes already exceeds the 100 free, so three
    // files of unknown size cannot soften the verdict.
    EXPECT_EQ(textOf(summary, "preflightVerdict"), "Not enough space");
    EXPECT_EQ(child<ToneLabel>(summary, "preflightInsufficient")->tone(), Tone::red);
    EXPECT_FALSE(child(summary, "preflightInsufficient")->isHidden());
    // Accepting uncertainty would not help with a certain shortage, so the switch that the share
    // had brought up must go again.
    EXPECT_TRUE(accept->isHidden());
    EXPECT_TRUE(child(summary, "preflightUncertainty")->isHidden());
    EXPECT_FALSE(span->isHidden());
    EXPECT_TRUE(child(summary, "preflightNothingToCopy")->isHidden());
    EXPECT_TRUE(child(summary, "preflightSharedVolume")->isHidden());
    EXPECT_EQ(allChildren(summary), kids);

    // The same drive when nothing is left to copy: the note alone, no verdict
    // on space.
    summary.setPreflight(BackupPreflight{engine.destination, BackupSelection::all(), {},
                                         test::capacityOf(0, 0, 0, 0, 10, 5, 100), 0, 0, 0, std::nullopt, {}});
    EXPECT_EQ(textOf(summary, "preflightMonths"), "0 months");
    EXPECT_EQ(textOf(summary, "preflightVerdict"), "Nothing to copy");
    EXPECT_FALSE(child(summary, "preflightNothingToCopy")->isHidden());
    // The warning and the span switch were showing a moment ago, so this catches anything left
    // over from the last check.
    EXPECT_TRUE(child(summary, "preflightInsufficient")->isHidden());
    EXPECT_TRUE(span->isHidden());
    EXPECT_EQ(allChildren(summary), kids);
}

} // namespace
} // namespace pelorin
