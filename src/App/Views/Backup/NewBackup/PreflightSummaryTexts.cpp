/*
 * Turns one space check result into the words the summary shows, without touching widgets or
 * keeping state. The capacity's fit picks the badge and decides which explanation, warning and
 * switch follow, while the figure rows are built for each verdict alike. A result with no month
 * slots overrides the verdict and returns early, so the later steps can assume that something is
 * left to copy.
 */
#include "App/Views/Backup/NewBackup/PreflightSummaryTexts.h"
#include "App/Model/ScreenWording.h"

#include <QStringList>

namespace pelorin {

namespace {

// Each verdict has its own colour and symbol as well as its own words. The switch has no default,
// which lets a compiler warn when a new Fit value is not handled.
SymbolLine fitBadge(BackupCapacity::Fit fit) {
    switch (fit) {
    case BackupCapacity::Fit::fitsKnownResources:
        return {QStringLiteral("Fits (all sizes known)"), StatusTone::green, "checkmark.seal.fill"};
    case BackupCapacity::Fit::uncertain:
        return {QStringLiteral("Size partly unknown"), StatusTone::orange, "questionmark.circle.fill"};
    case BackupCapacity::Fit::insufficient:
        return {QStringLiteral("Not enough space"), StatusTone::red, "xmark.octagon.fill"};
    }
    // Reached only by a value outside the enumerators handled above; it gives an empty badge.
    return {};
}

} // namespace

PreflightSummaryTexts preflightSummaryTexts(const BackupPreflight& preflight, const LocaleFormats& formats) {
    const BackupCapacity& capacity = preflight.capacity;
    const BackupCapacity::Fit fit = capacity.fit();

    PreflightSummaryTexts texts;
    texts.badge = fitBadge(fit);
    // There is one slot for each month that has something to copy, so 14 slots read "14 months".
    texts.monthCount = QStringLiteral("%1 months").arg(static_cast<qlonglong>(preflight.slots.size()));

    auto& rows = texts.rows;
    rows.push_back({QStringLiteral("Items to copy"), formats.count(capacity.assetCount())});
    rows.push_back({onScreen("Files (originals, edits, Live Photo video…)"), formats.count(capacity.resourceCount())});
    // This count and the two after it appear only from 1 upwards; a zero row would tell the user
    // nothing. The rows for items, files and known size stay even at zero.
    if (preflight.alreadyStoredCount >= 1) {
        rows.push_back({QStringLiteral("Already on this destination"), formats.count(preflight.alreadyStoredCount)});
    }
    if (preflight.undatedCount >= 1) {
        rows.push_back({QStringLiteral("Undated items included"), formats.count(preflight.undatedCount)});
    }
    if (preflight.skippedWithoutResources >= 1) {
        rows.push_back({onScreen("Skipped (Photos lists no files)"), formats.count(preflight.skippedWithoutResources)});
    }
    rows.push_back({QStringLiteral("Known size to copy"), formats.bytes(capacity.knownRemainingBytes())});
    // The estimate is nested here because it speaks of the files in the row above. With 3 files of
    // unknown size and no estimate, the count appears alone.
    if (capacity.unknownResourceCount() >= 1) {
        rows.push_back({QStringLiteral("Files of unknown size"), formats.count(capacity.unknownResourceCount())});
        if (preflight.estimatedUnknownBytes) {
            rows.push_back({QStringLiteral("Estimate for those"),
                            QStringLiteral("≈ ") + formats.bytes(*preflight.estimatedUnknownBytes)});
        }
    }
    rows.push_back({QStringLiteral("Catalog and metadata overhead"), formats.bytes(capacity.overheadBytes())});
    rows.push_back({QStringLiteral("Safety reserve"), formats.bytes(capacity.reserveBytes())});
    rows.push_back({QStringLiteral("Minimum needed"), formats.bytes(capacity.minimumRequiredBytes()), true});
    // Free space is optional: a destination that reports none reads "Unknown", which is different
    // from a full drive that reports 0 bytes.
    rows.push_back({QStringLiteral("Free on destination"),
                    capacity.freeBytes() ? formats.bytes(*capacity.freeBytes()) : QStringLiteral("Unknown")});

    if (!preflight.sharesVolumeWith.empty()) {
        QStringList names;
        for (const std::string& name : preflight.sharesVolumeWith) names << QString::fromStdString(name);
        texts.sharedVolumeNote = QStringLiteral("This drive's free space is shared with ") +
                                 names.join(QStringLiteral(", ")) + QLatin1Char('.');
    }
    if (preflight.slots.empty()) {
        // Nothing is left to copy: a verdict on space would contradict it
        // (a drive below its reserve would read "Not enough space" for 0
        // items), so the note stands alone.
        texts.badge = {QStringLiteral("Nothing to copy"), StatusTone::green, "checkmark.seal.fill"};
        texts.nothingToCopyNote = QStringLiteral("Everything in this range is already on this destination.");
        return texts;
    }
    // Missing free space is tested first because it is enough by itself to leave the verdict open.
    // When free space is known, the doubt is put down to the originals' sizes.
    if (fit == BackupCapacity::Fit::uncertain) {
        texts.uncertaintyExplanation =
            capacity.freeBytes()
                ? onScreen("Photos doesn't report the size of originals stored in iCloud before they're "
                           "downloaded, so the total can't be known in advance.")
                : QStringLiteral("This destination doesn't report free space (common for network shares).");
    }
    if (fit == BackupCapacity::Fit::insufficient) {
        texts.insufficientWarning = QStringLiteral(
            "Not enough space on this drive for everything, including the reserve. Pick a shorter range or a bigger "
            "drive, or fill this drive and continue on another one.");
    }
    // Both the uncertain and the insufficient verdict offer the switch, since in either case the
    // drive may fill before the end. The early return above leaves it false when nothing is to be
    // copied.
    texts.showsSpanSwitch = fit != BackupCapacity::Fit::fitsKnownResources;
    return texts;
}

} // namespace pelorin
