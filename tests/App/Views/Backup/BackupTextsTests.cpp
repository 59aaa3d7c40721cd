// The words, numbers and colours of the Backup page's cards, computed without
// a window: every rule table of the cards is walked with real engine values.

#include "App/Views/Backup/DestinationCardTexts.h"
#include "App/Views/Backup/HowBackupWorksTexts.h"
#include "App/Views/Backup/LegacyAdoptionTexts.h"
#include "App/Views/Backup/MacDiskTexts.h"
#include "App/Views/Backup/PhotosAssessmentTexts.h"
#include "App/Views/Backup/PlanRowTexts.h"
#include "App/Views/Backup/PreflightSummaryTexts.h"
#include "BackupTextSupport.h"

#include <gtest/gtest.h>

namespace pelorin {
namespace {

using test::english;
using Tone = StatusTone;

// ---- numbers, byte amounts and dates ----------------------------------------

TEST(LocaleFormats, ByteAmountsUseDecimalUnitsWithTheDecimalsOfTheirUnit) {
    // Units step by 1,000. KB is rounded to a whole number, MB keeps up to one decimal, GB up to
    // two, and trailing zeros are dropped. Rounding can move a value into the next unit: 999,499
    // stays at 999 KB, while 999,999 would round to 1,000 KB and so becomes 1 MB.
    const struct {
        int64_t bytes;
        const char* text;
    } cases[] = {
        {0, "Zero KB"},
        {1, "1 byte"},
        {999, "999 bytes"},
        {1'000, "1 KB"},
        {1'499, "1 KB"},
        {1'500, "2 KB"},
        {999'499, "999 KB"},
        {999'999, "1 MB"},  // never "1,000 KB"
        {1'500'000, "1.5 MB"},
        {1'000'000'000, "1 GB"},
        {1'234'567'890, "1.23 GB"},
        {35'000'000'000, "35 GB"},
        {120'000'000'000, "120 GB"},
        {2'500'000'000'000, "2.5 TB"},
        {-1'500'000, "-1.5 MB"},
    };
    for (const auto& c : cases) EXPECT_EQ(english().bytes(c.bytes), QString::fromUtf8(c.text)) << c.bytes;
}

TEST(LocaleFormats, CountsAndDecimalsFollowTheLocale) {
    EXPECT_EQ(english().count(12'480), "12,480");
    EXPECT_EQ(english().count(0), "0");
    // The German format swaps the separators, so the same 12,480 is grouped with a point and 1.5
    // MB gets a decimal comma.
    const LocaleFormats german("de_DE", "UTC");
    EXPECT_EQ(german.count(12'480), "12.480");
    EXPECT_EQ(german.bytes(1'500'000), "1,5 MB");
}

TEST(LocaleFormats, DatesAreAbbreviatedOnTheDayOfTheirZone) {
    // Half past eleven at night in UTC is 08:30 the next morning in Tokyo, nine hours ahead, so
    // one instant gives two dates.
    const Date lateUTC = test::utc("2024-01-01T23:30:00Z");
    EXPECT_EQ(english().abbreviatedDate(lateUTC, "UTC"), "Jan 1, 2024");
    EXPECT_EQ(english().abbreviatedDate(lateUTC, "Asia/Tokyo"), "Jan 2, 2024");
    EXPECT_EQ(english().abbreviatedDate(lateUTC, "Not/AZone"), "Jan 1, 2024") << "falls back to the formats' zone";
    // Berlin is one hour ahead, so 23:00 UTC on New Year's Eve is exactly midnight there and
    // already belongs to 1901.
    EXPECT_EQ(english().gregorianYear(test::utc("1900-12-31T23:00:00Z"), "UTC"), 1900);
    EXPECT_EQ(english().gregorianYear(test::utc("1900-12-31T23:00:00Z"), "Europe/Berlin"), 1901);
}

// ---- the Photos assessment line ---------------------------------------------

TEST(PhotosAssessmentTexts, EachEstimateGetsItsSentenceToneAndSymbol) {
    // The sample size is part of the sentence, so each expected text below has to end with the
    // note that matches its own sample.
    const QString note8 = "macOS doesn't let apps read the Photos storage setting, so this is an estimate from a "
                          "sample of 8 photos.";
    const QString note40 = "macOS doesn't let apps read the Photos storage setting, so this is an estimate from a "
                           "sample of 40 photos.";
    // Library of 240 GB, this Mac 50 GB free over a 30 GB floor: 20 of 40
    // only in iCloud means 120 GB to download, more than the Mac holds.
    const PhotosStorageAssessment high(40, 20, 1'000, 240'000'000'000, 50'000'000'000, 30'000'000'000);
    // The risk is asserted before the wording, so that a change in the estimate's rules fails here
    // and is not mistaken for a wrong sentence.
    ASSERT_EQ(high.risk(), PhotosStorageAssessment::Risk::high);
    ASSERT_EQ(high.estimatedDownloadBytes(), 120'000'000'000);
    // 3 of 40 applied to 8 GB is about 0.6 GB to download, tiny beside 900 GB free.
    const PhotosStorageAssessment low(40, 3, 1'000, 8'000'000'000, 900'000'000'000, 30'000'000'000);
    ASSERT_EQ(low.risk(), PhotosStorageAssessment::Risk::low);
    // The same sample with neither a library size nor a free-space figure: nothing can be
    // compared, and the risk settles at watch.
    const PhotosStorageAssessment watch(40, 3, 1'000, std::nullopt, std::nullopt, 30'000'000'000);
    ASSERT_EQ(watch.risk(), PhotosStorageAssessment::Risk::watch);

    // Under eight samples there is no estimate, even when all seven are in iCloud. From eight on,
    // a sample with none in iCloud gets the reassuring sentence. Low and watch read the same; only
    // high adds the download size and the warning colour.
    const struct {
        const char* what;
        PhotosStorageAssessment assessment;
        QString text;
        Tone tone;
        const char* symbol;
    } cases[] = {
        {"7 sampled, whatever else", PhotosStorageAssessment(7, 7, 1'000, 1, 1, 30'000'000'000),
         "Pelorin couldn't tell where Photos keeps your originals. The free-space pause above protects this Mac "
         "either way.",
         Tone::secondary, "questionmark.circle"},
        {"8 sampled, none in iCloud", PhotosStorageAssessment(8, 0, 1'000, std::nullopt, std::nullopt, 1),
         "Every sampled original is already on this Mac, so the backup won't download them. " + note8,
         Tone::secondary, "checkmark.circle"},
        {"risk low", low,
         "3 of 40 sampled originals are only in iCloud and will be downloaded one at a time. " + note40,
         Tone::secondary, "icloud"},
        {"risk watch", watch,
         "3 of 40 sampled originals are only in iCloud and will be downloaded one at a time. " + note40,
         Tone::secondary, "icloud"},
        {"risk high", high,
         "20 of 40 sampled originals are only in iCloud; reading them means downloading about 120 GB, more than "
         "this Mac's free space. That works only with Optimize Mac Storage on. " + note40,
         Tone::orange, "exclamationmark.triangle.fill"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describePhotosAssessment(c.assessment, english()), (SymbolLine{c.text, c.tone, c.symbol})) << c.what;
    }
}

TEST(PhotosAssessmentTexts, CheckingWinsOverAnEstimateAndNothingShowsWithoutEither) {
    // A valid estimate that would produce a line of its own, so the first check shows that the
    // checking flag takes precedence over it.
    const PhotosStorageAssessment some(8, 0, 10, std::nullopt, std::nullopt, 1);
    const auto checking = photosAssessmentLine(some, true, english());
    ASSERT_TRUE(checking);
    EXPECT_EQ(*checking, (SymbolLine{"Checking where Photos keeps your originals…", Tone::secondary, "magnifyingglass"}));
    EXPECT_EQ(photosAssessmentLine(some, false, english()), describePhotosAssessment(some, english()));
    EXPECT_FALSE(photosAssessmentLine(std::nullopt, false, english()));
}

// ---- the preflight summary ----------------------------------------------------

BackupPreflight preflightWith(BackupCapacity capacity, size_t slotCount = 14) {
    // Only the number of slots matters to these tests, as it becomes the month count; their
    // contents are placeholders.
    std::vector<BackupPlan::Slot> slots;
    for (size_t i = 0; i < slotCount; ++i) slots.emplace_back("m" + std::to_string(i), "m", BackupSelection::all(), 1);
    // Counts start at zero, with no estimate and no neighbouring drives. A test that needs them
    // sets the fields on the returned value.
    return BackupPreflight{test::uuidOf(1), BackupSelection::all(), std::move(slots), std::move(capacity), 0, 0, 0,
                           std::nullopt, {}};
}

// Reduces the rows to their labels, for tests that care which rows appear and in what order but
// not about the figures.
std::vector<QString> labels(const PreflightSummaryTexts& texts) {
    std::vector<QString> out;
    for (const auto& row : texts.rows) out.push_back(row.label);
    return out;
}

TEST(PreflightSummaryTexts, EachVerdictShowsItsBadgeExplanationWarningAndSwitches) {
    const QString network = "This destination doesn't report free space (common for network shares).";
    const QString photos = "Photos doesn't report the size of originals stored in iCloud before they're downloaded, "
                           "so the total can't be known in advance.";
    // Minimum needed is 1,000 + 100 + 50 = 1,150 bytes throughout.
    const struct {
        // A known shortfall decides first: 10 bytes free is too little whatever the unknown files
        // add. Next comes unknown free space, whose explanation wins over that of unknown file
        // sizes. The limit is inclusive, so 1,150 bytes free fits and 1,149 does not. The span
        // switch shows in every case except a certain fit.
        const char* what;
        int64_t unknownFiles;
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
        // The item and file counts stay fixed; between the cases only the unknown files and the
        // free space change.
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
    // All counts are zero and there are no slots. The rows for stored, undated, skipped and
    // unknown files disappear, while the item and file counts stay even at zero.
    auto bare = preflightWith(test::capacityOf(0, 0, 0, 0, 4'000, 2'000'000'000, std::nullopt), 0);
    const auto empty = preflightSummaryTexts(bare, english());
    EXPECT_EQ(labels(empty), (std::vector<QString>{"Items to copy", "Files (originals, edits, Live Photo video…)",
                                                   "Known size to copy", "Catalog and metadata overhead",
                                                   "Safety reserve", "Minimum needed", "Free on destination"}));
    EXPECT_EQ(empty.rows[0].value, "0");
    // Free space is the last row, and it is kept with a word in place of a figure when the drive
    // reports none.
    EXPECT_EQ(empty.rows.back().value, "Unknown");
    EXPECT_EQ(empty.monthCount, "0 months");
    EXPECT_EQ(empty.nothingToCopyNote, "Everything in this range is already on this destination.");
    EXPECT_FALSE(empty.sharedVolumeNote);

    // The minimum is 1,500,000 + 4,000 + 2,000,000,000 = 2,001,504,000 bytes, which rounds to 2 GB
    // at two decimals.
    auto full = preflightWith(test::capacityOf(12'480, 13'002, 7, 1'500'000, 4'000, 2'000'000'000, 9'000'000'000));
    full.alreadyStoredCount = 1'204;
    full.undatedCount = 3;
    full.skippedWithoutResources = 1;
    // Set apart from the capacity, so these 35 MB get a row of their own and do not raise the
    // minimum needed.
    full.estimatedUnknownBytes = 35'000'000;
    full.sharesVolumeWith = {"Travel SSD", "Photo Drive"};
    const auto texts = preflightSummaryTexts(full, english());
    // Order and values are compared together. The minimum is the only row with its third field
    // set.
    const std::vector<PreflightFigureRow> expected{
        {"Items to copy", "12,480"},
        {"Files (originals, edits, Live Photo video…)", "13,002"},
        {"Already on this destination", "1,204"},
        {"Undated items included", "3"},
        {"Skipped (Photos lists no files)", "1"},
        {"Known size to copy", "1.5 MB"},
        {"Files of unknown size", "7"},
        {"Estimate for those", "≈ 35 MB"},
        {"Catalog and metadata overhead", "4 KB"},
        {"Safety reserve", "2 GB"},
        {"Minimum needed", "2 GB", true},
        {"Free on destination", "9 GB"},
    };
    EXPECT_EQ(texts.rows, expected);
    EXPECT_EQ(texts.sharedVolumeNote, "This drive's free space is shared with Travel SSD, Photo Drive.");
    EXPECT_FALSE(texts.nothingToCopyNote);

    // The estimate's row hangs on this value alone: the seven files of unknown size are still
    // listed when it is gone.
    full.estimatedUnknownBytes.reset();
    const auto withoutEstimate = labels(preflightSummaryTexts(full, english()));
    EXPECT_NE(std::find(withoutEstimate.begin(), withoutEstimate.end(), "Files of unknown size"), withoutEstimate.end());
    EXPECT_EQ(std::find(withoutEstimate.begin(), withoutEstimate.end(), "Estimate for those"), withoutEstimate.end());
}

// ---- destination cards ----------------------------------------------------------

TEST(DestinationCardTexts, TheVolumeSymbolLineAndSpaceFollowTheStatus) {
    auto online = test::destinationStatus("Archive", true);
    online.volumeName = "Photo Drive";
    // A total of 1,000 turns the free figures below into tenths of a percent: 100 is exactly one
    // tenth.
    online.totalBytes = 1'000;

    // The bar turns orange strictly below a tenth free, so 100 of 1,000 is still indigo and 99 is
    // not. A drive whose internal flag is unknown is drawn as external, and without a free figure
    // there is no bar.
    const struct {
        const char* what;
        std::optional<bool> internal;
        std::optional<int64_t> available;
        const char* symbol;
        std::optional<Tone> barTone;
    } cases[] = {
        {"internal, a tenth free", true, 100, "internaldrive.fill", Tone::indigo},
        {"external, under a tenth free", false, 99, "externaldrive.fill", Tone::orange},
        {"internal flag unknown", std::nullopt, 500, "externaldrive.fill", Tone::indigo},
        {"no free figure", false, std::nullopt, "externaldrive.fill", std::nullopt},
    };
    for (const auto& c : cases) {
        // Each case changes its own copy, so no flag or figure carries over to the next one.
        auto status = online;
        status.isInternal = c.internal;
        status.availableBytes = c.available;
        const auto texts = destinationCardTexts(status, std::nullopt, {}, english());
        EXPECT_EQ(texts.volumeSymbol, c.symbol) << c.what;
        EXPECT_TRUE(texts.volumeSymbolTinted) << c.what;
        EXPECT_EQ(texts.volumeLine, "Photo Drive") << c.what;
        EXPECT_FALSE(texts.reconnectAdvice) << c.what;
        // Has to stop the test on a mismatch, because the block below dereferences the expected
        // tone and the free figure whenever a bar is present.
        ASSERT_EQ(texts.space.has_value(), c.barTone.has_value()) << c.what;
        if (texts.space) {
            EXPECT_EQ(texts.space->tone, *c.barTone) << c.what;
            // Used space is derived from the other two figures: 1,000 - 99 gives 901 in the orange
            // case.
            EXPECT_EQ(texts.space->usedBytes, 1'000 - *c.available) << c.what;
            EXPECT_EQ(texts.space->totalBytes, 1'000) << c.what;
        }
    }

    auto empty = online;
    empty.totalBytes = 0;
    empty.availableBytes = 0;
    EXPECT_FALSE(destinationCardTexts(empty, std::nullopt, {}, english()).space) << "a capacity of 0 shows no bar";

    auto roomy = online;
    roomy.totalBytes = 2'000'000'000'000;
    roomy.availableBytes = 1'500'000'000'000;
    EXPECT_EQ(destinationCardTexts(roomy, std::nullopt, {}, english()).space->text, "1.5 TB free of 2 TB");

    // The destination is still marked online here; the line follows the volume's name alone, and
    // without one it reads as not connected.
    auto unnamed = online;
    unnamed.volumeName.reset();
    EXPECT_EQ(destinationCardTexts(unnamed, std::nullopt, {}, english()).volumeLine, "Not connected");
}

TEST(DestinationCardTexts, AnOfflineDestinationKeepsItsTotalsAndAsksToReconnect) {
    auto offline = test::destinationStatus("Archive", false);
    offline.totalBytes = 1'000;  // stale figures must not draw a bar
    offline.availableBytes = 10;
    // The totals come from the summary and not from the drive, which is why they can still be
    // shown while it is away.
    StorageDestinationSummary summary;
    summary.assetCount = 12'480;
    summary.storedBytes = 120'000'000'000;
    const auto texts = destinationCardTexts(offline, summary, {}, english());
    EXPECT_EQ(texts.volumeSymbol, "externaldrive.badge.xmark");
    EXPECT_FALSE(texts.volumeSymbolTinted);
    EXPECT_FALSE(texts.space);
    EXPECT_EQ(texts.reconnectAdvice, "Reconnect this drive to back up to it or open full-size originals stored only "
                                     "here. Its photos stay in your library.");
    EXPECT_EQ(texts.itemCount, "12,480 items");
    EXPECT_EQ(texts.storedBytes, "120 GB");
    // The pill depends on nothing but the online flag.
    EXPECT_EQ(statusPill(false), (SymbolLine{"Offline", Tone::orange, "bolt.horizontal.circle"}));
    EXPECT_EQ(statusPill(true), (SymbolLine{"Connected", Tone::green, "checkmark.circle.fill"}));
}

TEST(DestinationCardTexts, ItemWordAndMissingSummary) {
    const auto status = test::destinationStatus("Archive", true);
    // A missing summary reads the same as one with zero items and zero bytes.
    const auto none = destinationCardTexts(status, std::nullopt, {}, english());
    EXPECT_EQ(none.itemCount, "0 items");
    EXPECT_EQ(none.storedBytes, "Zero KB");
    // The singular is used for exactly 1; zero, checked above, takes the plural.
    for (const auto& [count, text] : std::vector<std::pair<int64_t, QString>>{{1, "1 item"}, {2, "2 items"}}) {
        StorageDestinationSummary summary;
        summary.assetCount = count;
        EXPECT_EQ(destinationCardTexts(status, summary, {}, english()).itemCount, text);
    }
}

TEST(DestinationCardTexts, DestinationsOnOneVolumeNameEachOther) {
    auto a = test::destinationStatus("Archive", true, 1);
    auto b = test::destinationStatus("Travel SSD", true, 2);
    auto c = test::destinationStatus("Photo Drive", false, 3);
    // Without an identifier there is nothing to compare, so this destination shares with none.
    auto d = test::destinationStatus("NAS", true, 4);  // no volume identifier
    a.volumeUUID = b.volumeUUID = c.volumeUUID = "AAAA-1111";
    const std::vector<DestinationStatus> statuses{a, b, c, d};
    // The names follow the order of the list and leave out the destination itself. Photo Drive is
    // offline and is named all the same, since only the volume identifier counts.
    EXPECT_EQ(destinationsSharingVolume(statuses, 0), (std::vector<std::string>{"Travel SSD", "Photo Drive"}));
    EXPECT_EQ(destinationsSharingVolume(statuses, 2), (std::vector<std::string>{"Archive", "Travel SSD"}));
    EXPECT_TRUE(destinationsSharingVolume(statuses, 3).empty());
    EXPECT_EQ(destinationCardTexts(a, std::nullopt, destinationsSharingVolume(statuses, 0), english()).sharesNote,
              "Shares free space with Travel SSD, Photo Drive");
    EXPECT_FALSE(destinationCardTexts(d, std::nullopt, {}, english()).sharesNote);

    StorageDestinationSummary ofB;
    ofB.id = b.id().uuidString();
    ofB.assetCount = 5;
    // The unrelated summary placed first shows that the match is made by destination id and not by
    // position.
    EXPECT_EQ(summaryOf(b, {StorageDestinationSummary{}, ofB}), ofB);
    EXPECT_FALSE(summaryOf(a, {ofB}));
}

// ---- the adoption card --------------------------------------------------------------

TEST(LegacyAdoptionTexts, RunningSuccessAndFailureEachSaySo) {
    using State = NativeStorageController::LegacyImportState;
    // The fields are the name, the items checked, the total, whether it is running, the report and
    // the error. The quotation marks inside the name must come through unchanged within the curly
    // ones.
    const State started{"Old \"Backup\"", 0, 0, true, std::nullopt, std::nullopt};
    const auto running = legacyAdoptionTexts(started, english());
    EXPECT_EQ(running.title, "Adopting your existing backup “Old \"Backup\"”");
    // The bar's total is raised from 0 to 1, while the sentence below still says 0 of 0.
    EXPECT_EQ(running.progress, (std::pair<int64_t, int64_t>(0, 1))) << "an empty total still draws a bar";
    EXPECT_EQ(running.body, (ToneText{"Checking 0 of 0 items against their recorded SHA-256. Files are not copied, "
                                      "moved or changed.",
                                      Tone::secondary}));

    const auto midway = legacyAdoptionTexts(State{"Old", 1'200, 24'000, true, std::nullopt, std::nullopt}, english());
    EXPECT_EQ(midway.progress, (std::pair<int64_t, int64_t>(1'200, 24'000)));
    EXPECT_TRUE(midway.body->text.startsWith("Checking 1,200 of 24,000 items"));

    // Not running, no report, but an error: that combination is a failure. The partial count of 5
    // of 10 no longer draws a bar.
    const auto failed =
        legacyAdoptionTexts(State{"Old", 5, 10, false, std::nullopt, "The drive was disconnected."}, english());
    EXPECT_EQ(failed.title, "Couldn't adopt your existing backup “Old”");
    EXPECT_NE(failed.title, "Existing backup adopted");
    EXPECT_FALSE(failed.progress);
    EXPECT_EQ(failed.body, (ToneText{"The drive was disconnected.", Tone::red}));
    EXPECT_FALSE(failed.skippedNote);
}

TEST(LegacyAdoptionTexts, TheReportCountsPhonesAndSkippedItems) {
    // The note appears as soon as either skipped count is above zero, and then it names both. The
    // adopted items are grouped as 1,234, but the skipped ones are not, hence 1500. One phone is
    // singular; none is plural.
    const struct {
        int64_t imported, devices, unverified, mismatch;
        const char* body;
        const char* skipped;
    } cases[] = {
        {1'234, 1, 0, 0, "1,234 items now in your library from this folder, in place. 1 paired iPhone kept.", nullptr},
        {0, 0, 0, 1, "0 items now in your library from this folder, in place. 0 paired iPhones kept.",
         "Not adopted: 0 never finished backing up, 1 whose file is missing or changed. Back those dates up again to "
         "include them."},
        {5, 2, 1'500, 0, "5 items now in your library from this folder, in place. 2 paired iPhones kept.",
         "Not adopted: 1500 never finished backing up, 0 whose file is missing or changed. Back those dates up again "
         "to include them."},
    };
    for (const auto& c : cases) {
        LegacyImportReport report(test::uuidOf(1));
        report.importedAssets = c.imported;
        report.importedDevices = c.devices;
        report.skippedUnverified = c.unverified;
        report.skippedMismatch = c.mismatch;
        // A report with the running flag off means success, whose body is in the primary tone and
        // not the red of a failure.
        const auto texts = legacyAdoptionTexts({"Old", 9, 9, false, report, std::nullopt}, english());
        EXPECT_EQ(texts.title, "Existing backup adopted");
        EXPECT_EQ(texts.body, (ToneText{c.body, Tone::primary}));
        // A null text in the table stands for no note at all, which differs from an empty one.
        EXPECT_EQ(texts.skippedNote, c.skipped ? std::optional<QString>(c.skipped) : std::nullopt) << c.body;
    }
}

// ---- how backups work ----------------------------------------------------------------

TEST(HowBackupWorksTexts, TheFloorAndTheCleanupToolPersonaliseThePoints) {
    const auto plain = howBackupWorksPoints(15, false);
    // Stops here on a wrong count, because the checks below index the points directly up to 6.
    ASSERT_EQ(plain.size(), 7u);
    std::vector<std::string> symbols;
    for (const auto& point : plain) symbols.push_back(point.symbol);
    EXPECT_EQ(symbols, (std::vector<std::string>{"checkmark.shield.fill", "externaldrive.fill",
                                                 "arrow.up.left.and.arrow.down.right", "icloud.and.arrow.down",
                                                 "pause.circle.fill", "externaldrive.badge.plus",
                                                 "arrow.clockwise.circle.fill"}));
    EXPECT_TRUE(plain[0].detail.endsWith("and never removes files from your drives."));
    EXPECT_TRUE(plain[4].detail.startsWith("If your Mac's free space drops below 15 GB, Pelorin waits"));

    // Only two points depend on the arguments: the first on the cleanup tool, the fifth on the
    // floor.
    const auto withCleanup = howBackupWorksPoints(1000, true);
    EXPECT_TRUE(withCleanup[0].detail.endsWith(
        "from your drives. Removing items from iCloud is a separate tool, Free Up iCloud Space, that only acts when "
        "you ask and confirm."));
    EXPECT_TRUE(withCleanup[4].detail.contains("drops below 1000 GB,")) << "no digit grouping";
    for (size_t i = 1; i < 7; ++i) {
        // Index 0 is outside the loop and 4 is skipped, as those two carry the personalised text;
        // the other five must not change with either argument.
        if (i != 4) {
            EXPECT_EQ(withCleanup[i], plain[i]);
        }
    }
    for (size_t i = 0; i < 7; ++i) {
        // Starting at i + 1 compares each pair once, 21 pairs for seven points.
        for (size_t j = i + 1; j < 7; ++j) EXPECT_NE(plain[i].title, plain[j].title);
    }
}

// ---- plan rows -------------------------------------------------------------------------

BackupPlan planIn(BackupPlan::State state) {
    // The plan is built as ready and its state set afterwards, so a test can reach each stored
    // state without running a backup.
    auto plan = test::planWithSlots({test::monthSlot("2024-01", "2024-01-01T00:00:00Z", "2024-01-31T00:00:00Z", 3)});
    plan.state = state;
    return plan;
}

TEST(PlanRowTexts, TheBadgeFollowsTheRunThenTheStoredState) {
    using S = BackupPlan::State;
    // The running flag wins over everything, even over an interrupted mark or a stored pause.
    // Interrupted comes next, and the stored state decides only when both flags are off. A plan
    // stored as running with neither flag still reads "Running".
    const struct {
        S state;
        bool running, interrupted;
        ToneText badge;
    } cases[] = {
        {S::paused, true, false, {"Running", Tone::indigo}},
        {S::running, true, true, {"Running", Tone::indigo}},
        {S::running, false, true, {"Interrupted", Tone::orange}},
        {S::ready, false, false, {"Not started", Tone::secondary}},
        {S::running, false, false, {"Running", Tone::indigo}},
        {S::paused, false, false, {"Paused", Tone::orange}},
        {S::failed, false, false, {"Stopped", Tone::red}},
        {S::complete, false, false, {"Complete", Tone::green}},
        {S::driveFull, false, false, {"Drive full", Tone::orange}},
        {S::continued, false, false, {"Continued on another drive", Tone::green}},
    };
    for (const auto& c : cases) {
        // The destination is left unset, so these badges are shown to hold without one.
        PlanRowContext context;
        context.running = c.running;
        context.interrupted = c.interrupted;
        EXPECT_EQ(planStateBadge(planIn(c.state), context), c.badge) << BackupPlan::rawValue(c.state);
    }
}

TEST(PlanRowTexts, ButtonRules) {
    using S = BackupPlan::State;
    const auto online = test::destinationStatus("Archive", true);
    const auto offline = test::destinationStatus("Archive", false);
    // Stands for a plan whose destination is no longer registered, which is a different input from
    // one that is registered but offline.
    const std::optional<DestinationStatus> none;
    // The expected buttons read in order: pause shown, start title, start enabled, remove shown.
    // Starting needs both the canStart flag and a registered destination that is online. If either
    // is missing, the title stays and the button is disabled. An empty title means no start
    // button.
    const struct {
        const char* what;
        S state;
        std::optional<DestinationStatus> destination;
        bool running, interrupted, canStart;
        PlanRowButtons buttons;
    } cases[] = {
        // Running: only Pause, whatever the stored state.
        {"running, stored paused", S::paused, online, true, false, false, {true, {}, false, false}},
        {"running, stored complete", S::complete, online, true, false, false, {true, {}, false, false}},
        // Open plans: the start title by rule, enabled only when startable.
        {"ready", S::ready, online, false, false, true, {false, "Start", true, true}},
        {"paused", S::paused, online, false, false, true, {false, "Resume", true, true}},
        {"failed", S::failed, online, false, false, true, {false, "Resume", true, true}},
        {"stored running", S::running, online, false, false, true, {false, "Resume", true, true}},
        {"interrupted", S::running, online, false, true, true, {false, "Resume interrupted backup", true, true}},
        {"interrupted, another runs", S::running, online, false, true, false,
         {false, "Resume interrupted backup", false, true}},
        {"drive full", S::driveFull, online, false, false, true, {false, "Resume on this drive", true, true}},
        {"another plan runs", S::ready, online, false, false, false, {false, "Start", false, true}},
        {"destination offline", S::paused, offline, false, false, true, {false, "Resume", false, true}},
        {"destination unregistered", S::ready, none, false, false, true, {false, "Start", false, true}},
        // Closed plans: only Remove.
        {"complete", S::complete, online, false, false, true, {false, {}, false, true}},
        {"continued", S::continued, online, false, false, true, {false, {}, false, true}},
        {"complete, offline", S::complete, offline, false, false, true, {false, {}, false, true}},
    };
    for (const auto& c : cases) {
        // The fields are given by position: destination, running, interrupted, canStart. Swapping
        // two of the flags would still compile.
        const PlanRowContext context{c.destination, c.running, c.interrupted, c.canStart};
        EXPECT_EQ(planRowButtons(planIn(c.state), context), c.buttons) << c.what;
    }
}

TEST(PlanRowTexts, ScopeCountAndOfflineNote) {
    // The planned counts add up to 1,200 + 34 + 0 = 1,234.
    auto plan = test::planWithSlots({test::monthSlot("a", "2024-01-01T00:00:00Z", "2024-01-31T00:00:00Z", 1'200),
                                     test::monthSlot("b", "2024-02-01T00:00:00Z", "2024-02-29T00:00:00Z", 34),
                                     test::monthSlot("c", "2024-03-01T00:00:00Z", "2024-03-31T00:00:00Z", 0)});
    plan.slots[0].state = BackupPlan::Slot::State::complete;
    // A month with nothing in it counts as done, so together with the complete one it makes 2 of
    // 3; the middle slot keeps its initial state and does not count.
    plan.slots[2].state = BackupPlan::Slot::State::empty;
    EXPECT_EQ(planCountLine(plan, english()), "2 of 3 months done · 1,234 items planned");
    EXPECT_EQ(planCountLine(test::planWithSlots({}), english()), "0 of 0 months done · 0 items planned");

    // Starts without a destination, which the scope line has to name as unregistered.
    PlanRowContext context;
    EXPECT_EQ(planScopeLine(plan, context, english()), "All dates, including undated → Unregistered destination");
    EXPECT_FALSE(planOfflineNote(plan, context)) << "no note without a registered destination";
    context.destination = test::destinationStatus("Archive", false);
    EXPECT_EQ(planScopeLine(plan, context, english()), "All dates, including undated → Archive");
    EXPECT_EQ(planOfflineNote(plan, context), "Destination offline. Reconnect it to continue.");
    // The destination is still offline, but a finished plan has nothing to continue, so the note
    // goes away.
    plan.state = BackupPlan::State::complete;
    EXPECT_FALSE(planOfflineNote(plan, context));
}

TEST(PlanRowTexts, MonthCells) {
    using S = BackupPlan::Slot::State;
    // Complete and already stored look identical on purpose of the table: both mean the month is
    // on the drive. Pending and empty share a tone and differ only in the symbol.
    const struct {
        S state;
        SlotLook look;
    } cases[] = {
        {S::pending, {"circle", Tone::secondary}},
        {S::running, {"arrow.down.circle", Tone::indigo}},
        {S::paused, {"pause.circle", Tone::orange}},
        {S::failed, {"exclamationmark.circle", Tone::red}},
        {S::complete, {"checkmark.circle.fill", Tone::green}},
        {S::alreadyStored, {"checkmark.circle.fill", Tone::green}},
        {S::empty, {"minus.circle", Tone::secondary}},
    };
    for (const auto& c : cases) EXPECT_EQ(slotLook(c.state), c.look) << BackupPlan::Slot::rawValue(c.state);

    auto slot = test::monthSlot("a", "2024-01-01T00:00:00Z", "2024-01-31T00:00:00Z", 1'200);
    // Cells print the count without digit grouping, unlike the plan's count line.
    EXPECT_EQ(slotCountText(slot), "1200");
    EXPECT_EQ(slotHelpText(slot), "pending");
    slot.state = S::alreadyStored;
    EXPECT_EQ(slotHelpText(slot), "alreadyStored");
    // The count is optional, so a stored zero has to be told apart from no count; testing it for
    // truth by value would show 1200 here.
    slot.backedUpAssetCount = 0;
    EXPECT_EQ(slotCountText(slot), "0") << "a backed-up count of 0 wins over the planned count";
    // Without an error the help text is the state's raw name; with one recorded on a failed month,
    // the error's own words replace it.
    slot.state = S::failed;
    slot.lastError = "The drive was disconnected.";
    EXPECT_EQ(slotHelpText(slot), "The drive was disconnected.");
}

TEST(PlanRowTexts, ScopeTextOfSelections) {
    const Calendar utc = Calendar::gregorianUTC();
    const Calendar tokyo(*TimeZone::named("Asia/Tokyo"));
    // Noon UTC is 21:00 the same day in Tokyo, so both calendars select the same January dates and
    // the two texts can be compared.
    const auto january = [](const Calendar& calendar, bool undated) {
        return BackupSelection::days(test::utc("2024-01-01T12:00:00Z"), test::utc("2024-01-31T12:00:00Z"), calendar,
                                     undated);
    };
    // A range starting in 1900 is not printed as dates but as all dated items. It differs from the
    // full selection, which also includes undated ones and says so.
    const struct {
        const char* what;
        BackupSelection selection;
        const char* text;
    } cases[] = {
        {"all, with undated", BackupSelection::all(), "All dates, including undated"},
        {"January", january(utc, false), "Jan 1, 2024 – Jan 31, 2024"},
        {"January + undated", january(utc, true), "Jan 1, 2024 – Jan 31, 2024 + undated"},
        {"January in Tokyo days", january(tokyo, false), "Jan 1, 2024 – Jan 31, 2024"},
        {"from 1900", BackupSelection::days(test::utc("1900-06-01T00:00:00Z"), test::utc("2024-01-01T00:00:00Z"), utc,
                                            false),
         "All dated items"},
    };
    for (const auto& c : cases) EXPECT_EQ(scopeText(c.selection, english()), QString::fromUtf8(c.text)) << c.what;

    // Tokyo's January read with a New York fallback still cuts days in Tokyo.
    EXPECT_EQ(scopeText(january(tokyo, false), LocaleFormats("en_US", "America/New_York")),
              "Jan 1, 2024 – Jan 31, 2024");
}

// ---- this computer's disk and the space wait ------------------------------------------

TEST(MacDiskTexts, PillAndFreeSpaceLine) {
    // One floor for the whole table, so each case differs only in its readings and in whether a
    // wait is on.
    const int64_t floor = 30'000'000'000;
    // Waiting wins over any reading, and otherwise only a reading strictly below the floor changes
    // the pill. One byte under 30 GB still prints as 30 GB after rounding, so the pill alone tells
    // the difference. A disk is named only when there are several; the smallest reading is chosen,
    // and the first one on a tie.
    const struct {
        const char* what;
        std::vector<VolumeReading> disks;
        bool waiting;
        ToneText pill;
        const char* line;
    } cases[] = {
        {"no readings", {}, false, {"Room to work", Tone::green}, "Free space unknown"},
        {"one volume, roomy", {{"This Mac", 80'000'000'000}}, false, {"Room to work", Tone::green}, "80 GB free"},
        {"exactly the floor", {{"This Mac", floor}}, false, {"Room to work", Tone::green}, "30 GB free"},
        {"below the floor", {{"This Mac", floor - 1}}, false, {"Below pause point", Tone::orange}, "30 GB free"},
        {"waiting", {{"This Mac", 80'000'000'000}}, true, {"Waiting for space", Tone::orange}, "80 GB free"},
        {"two, the fullest named", {{"Home", 90'000'000'000}, {"Photos", 40'000'000'000}}, false,
         {"Room to work", Tone::green}, "40 GB free on the fullest disk (Photos)"},
        {"equal readings, the first", {{"Home", 40'000'000'000}, {"Photos", 40'000'000'000}}, false,
         {"Room to work", Tone::green}, "40 GB free on the fullest disk (Home)"},
    };
    for (const auto& c : cases) {
        // The third value is the gap between pausing and resuming; it affects neither the pill nor
        // the free-space line.
        const auto texts = macDiskTexts({c.disks, floor, 5'000'000'000, c.waiting}, english());
        EXPECT_EQ(texts.pill, c.pill) << c.what;
        EXPECT_EQ(texts.freeSpaceLine, c.line) << c.what;
    }
}

TEST(MacDiskTexts, TheExplanationNamesTheResumePoint) {
    // The resume point is the floor plus the gap. The 35 GB in the text below is 30 GB plus the
    // default gap of 5 GB.
    const InternalDiskPolicy policy(30 * InternalDiskPolicy::gigabyte, InternalDiskPolicy::defaultHysteresisBytes, 1, 1);
    const auto texts = macDiskTexts({{}, policy.floorBytes, policy.hysteresisBytes, false}, english());
    EXPECT_EQ(texts.explanation,
              "Photos downloads each iCloud original to this Mac before Pelorin copies it to your drive; with Optimize "
              "Mac Storage on, macOS clears those copies again. Below this point Pelorin waits between files and "
              "resumes on its own above 35 GB. A backup never deletes anything.");
    // The argument is in whole gigabytes, not bytes, and is printed without digit grouping.
    EXPECT_EQ(macFloorValueText(1000), "1000 GB free");
}

TEST(MacDiskTexts, AWaitShowsTwoLinesAndAdviceOnceStalled) {
    // The three amounts are the free space, the pause point and the resume point, in the order in
    // which the summary names them. The last field is the stalled flag, off at first.
    SpaceWait wait{"This Mac", 12'300'000'000, 30'000'000'000, 35'000'000'000, Date(0), false};
    const auto calm = spaceWaitTexts(wait, english());
    EXPECT_EQ(calm.summary, "This Mac has 12.3 GB free. Pelorin pauses below 30 GB and continues by itself above 35 GB.");
    EXPECT_EQ(calm.clearing, "Photos is clearing originals it downloaded for the backup. Nothing is deleted from your "
                             "library or iCloud.");
    EXPECT_TRUE(calm.stalledAdvice.isEmpty());

    // Only the flag changes between the two texts, so the advice can have no other cause.
    wait.stalled = true;
    const auto stalled = spaceWaitTexts(wait, english());
    // Stops the test on a wrong number of lines, since the last one is read by index: a lead-in
    // followed by three more lines.
    ASSERT_EQ(stalled.stalledAdvice.size(), 4);
    EXPECT_EQ(stalled.stalledAdvice[0], "Free space hasn't grown for a while. You can:");
    EXPECT_TRUE(stalled.stalledAdvice[3].startsWith("• Lower the pause point on this page (not below 15 GB)"));
}

} // namespace
} // namespace pelorin
