#include "App/Views/Backup/Shared/PhotosAssessmentTexts.h"

namespace pelorin {

SymbolLine describePhotosAssessment(const PhotosStorageAssessment& assessment, const LocaleFormats& formats) {
    using Risk = PhotosStorageAssessment::Risk;
    const QString sampled = QString::number(assessment.sampled());
    const QString inICloud = QString::number(assessment.inICloudOnly());
    const QString note = QStringLiteral(
                             "macOS doesn't let apps read the Photos storage setting, so this is an estimate from a "
                             "sample of ") +
                         sampled + QStringLiteral(" photos.");

    if (assessment.sampled() < PhotosStorageAssessment::minimumSample) {
        return {QStringLiteral("Pelorin couldn't tell where Photos keeps your originals. The free-space pause above "
                               "protects this Mac either way."),
                StatusTone::secondary, "questionmark.circle"};
    }
    if (assessment.inICloudOnly() == 0) {
        return {QStringLiteral("Every sampled original is already on this Mac, so the backup won't download them. ") +
                    note,
                StatusTone::secondary, "checkmark.circle"};
    }
    if (assessment.risk() == Risk::high) {
        const std::optional<int64_t> download = assessment.estimatedDownloadBytes();
        const QString amount = download ? QStringLiteral("about ") + formats.bytes(*download)
                                        : QStringLiteral("more than this Mac can hold");
        return {inICloud + QStringLiteral(" of ") + sampled +
                    QStringLiteral(" sampled originals are only in iCloud; reading them means downloading ") + amount +
                    QStringLiteral(", more than this Mac's free space. That works only with Optimize Mac Storage on. ") +
                    note,
                StatusTone::orange, "exclamationmark.triangle.fill"};
    }
    return {inICloud + QStringLiteral(" of ") + sampled +
                QStringLiteral(" sampled originals are only in iCloud and will be downloaded one at a time. ") + note,
            StatusTone::secondary, "icloud"};
}

std::optional<SymbolLine> photosAssessmentLine(const std::optional<PhotosStorageAssessment>& assessment,
                                               bool checking, const LocaleFormats& formats) {
    if (checking) {
        return SymbolLine{QStringLiteral("Checking where Photos keeps your originals…"), StatusTone::secondary,
                          "magnifyingglass"};
    }
    if (assessment) return describePhotosAssessment(*assessment, formats);
    return std::nullopt;
}

} // namespace pelorin
