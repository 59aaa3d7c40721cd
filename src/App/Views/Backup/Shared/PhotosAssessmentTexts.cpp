#include "App/Views/Backup/Shared/PhotosAssessmentTexts.h"
#include "App/Model/ScreenWording.h"

namespace pelorin {

SymbolLine describePhotosAssessment(const PhotosStorageAssessment& assessment, const LocaleFormats& formats) {
    using Risk = PhotosStorageAssessment::Risk;
    const QString sampled = QString::number(assessment.sampled());
    const QString inICloud = QString::number(assessment.inICloudOnly());
    const QString note = onScreen("macOS doesn't let apps read the Photos storage setting, so this is an estimate "
                                  "from a sample of %1 photos.")
                             .arg(sampled);

    if (assessment.sampled() < PhotosStorageAssessment::minimumSample) {
        return {onScreen("Pelorin couldn't tell where Photos keeps your originals. The free-space pause above "
                         "protects this Mac either way."),
                StatusTone::secondary, "questionmark.circle"};
    }
    if (assessment.inICloudOnly() == 0) {
        return {onScreen("Every sampled original is already on this Mac, so the backup won't download them. ") + note,
                StatusTone::secondary, "checkmark.circle"};
    }
    if (assessment.risk() == Risk::high) {
        const std::optional<int64_t> download = assessment.estimatedDownloadBytes();
        const QString amount = download ? QStringLiteral("about ") + formats.bytes(*download)
                                        : onScreen("more than this Mac can hold");
        return {onScreen("%1 of %2 sampled originals are only in iCloud; reading them means downloading %3, more "
                         "than this Mac's free space. That works only with Optimize Mac Storage on. ")
                        .arg(inICloud, sampled, amount) +
                    note,
                StatusTone::orange, "exclamationmark.triangle.fill"};
    }
    return {onScreen("%1 of %2 sampled originals are only in iCloud and will be downloaded one at a time. ")
                    .arg(inICloud, sampled) +
                note,
            StatusTone::secondary, "icloud"};
}

std::optional<SymbolLine> photosAssessmentLine(const std::optional<PhotosStorageAssessment>& assessment,
                                               bool checking, const LocaleFormats& formats) {
    if (checking) {
        return SymbolLine{onScreen("Checking where Photos keeps your originals…"), StatusTone::secondary,
                          "magnifyingglass"};
    }
    if (assessment) return describePhotosAssessment(*assessment, formats);
    return std::nullopt;
}

} // namespace pelorin
