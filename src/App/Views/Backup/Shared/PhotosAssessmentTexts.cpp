/*
 * Chooses the sentence for an estimate by testing cases in a fixed order. A running check comes
 * before any estimate; within an estimate, a small sample or one with nothing only in iCloud is
 * settled first, then high risk, and what remains gets the milder iCloud line. Only the last two
 * carry the note that this is an estimate.
 */
#include "App/Views/Backup/Shared/PhotosAssessmentTexts.h"
#include "App/Model/ScreenWording.h"

namespace pelorin {

SymbolLine describePhotosAssessment(const PhotosStorageAssessment& assessment, const LocaleFormats& formats,
                                    const std::filesystem::path& libraryFolder) {
    using Risk = PhotosStorageAssessment::Risk;
    const QString sampled = QString::number(assessment.sampled());
    const QString inICloud = QString::number(assessment.inICloudOnly());
    // The note's %1 is the sample size, while in the sentences below %1 is the iCloud count. Each
    // text is therefore filled in before the two are joined.
    const QString note = onScreen("macOS doesn't let apps read the Photos storage setting, so this is an estimate "
                                  "from a sample of %1 photos.")
                             .arg(sampled);

    // The originals of a folder library are its files: a sample too small to
    // judge, or one found all here, says no more than where they are read.
    if (assessment.sampled() < PhotosStorageAssessment::minimumSample || assessment.inICloudOnly() == 0) {
        // An empty path would leave a gap in the sentence, so a general phrase takes its place.
        const QString folder = libraryFolder.empty() ? QStringLiteral("your photo library folder")
                                                     : QString::fromStdString(libraryFolder.string());
        return {QStringLiteral("Your originals are files in %1. Pelorin copies each one from there straight to your "
                               "drive, so nothing is fetched first.")
                    .arg(folder),
                StatusTone::secondary, "checkmark.circle"};
    }
    if (assessment.risk() == Risk::high) {
        // The size may be missing even at high risk; the sentence then uses a phrase instead of a
        // number. An estimate of 120,000,000,000 bytes reads "about 120 GB" in English.
        const std::optional<int64_t> download = assessment.estimatedDownloadBytes();
        const QString amount = download ? QStringLiteral("about ") + formats.bytes(*download)
                                        : onScreen("more than this Mac can hold");
        return {onScreen("%1 of %2 sampled originals are only in iCloud; reading them means downloading %3, more "
                         "than this Mac's free space. That works only with Optimize Mac Storage on. ")
                        .arg(inICloud, sampled, amount) +
                    note,
                StatusTone::orange, "exclamationmark.triangle.fill"};
    }
    // Reached with a large enough sample, at least one original only in iCloud and a risk other
    // than high, so the tone stays secondary.
    return {onScreen("%1 of %2 sampled originals are only in iCloud and will be downloaded one at a time. ")
                    .arg(inICloud, sampled) +
                note,
            StatusTone::secondary, "icloud"};
}

std::optional<SymbolLine> photosAssessmentLine(const std::optional<PhotosStorageAssessment>& assessment,
                                               bool checking, const LocaleFormats& formats,
                                               const std::filesystem::path& libraryFolder) {
    // Tested first, so an older estimate is not shown as current while a new one is being made.
    if (checking) {
        return SymbolLine{onScreen("Checking where Photos keeps your originals…"), StatusTone::secondary,
                          "magnifyingglass"};
    }
    if (assessment) return describePhotosAssessment(*assessment, formats, libraryFolder);
    return std::nullopt;
}

} // namespace pelorin
