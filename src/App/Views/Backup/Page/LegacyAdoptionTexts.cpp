/*
 * Maps the state of an adoption to the wording of its card. The states are tested in a fixed
 * order, running, report, error, and the first that applies returns at once. Parts that don't
 * belong to that state stay absent, which LegacyAdoptionCard shows as hidden widgets.
 */
#include "App/Views/Backup/Page/LegacyAdoptionTexts.h"
#include "App/Model/ScreenWording.h"

#include <algorithm>

namespace pelorin {

LegacyAdoptionTexts legacyAdoptionTexts(const NativeStorageController::LegacyImportState& state,
                                        const LocaleFormats& formats) {
    LegacyAdoptionTexts texts;
    const QString folder = QString::fromStdString(state.folder);
    // Tested first, so a report or an error that is also set in the state is ignored while an
    // adoption runs.
    if (state.running) {
        texts.title = QStringLiteral("Adopting your existing backup “") + folder + QStringLiteral("”");
        // The bar never gets a total of zero: with done 0 and total 0 it receives 0 of 1, while
        // the sentence below still uses the real total.
        texts.progress = std::pair<int64_t, int64_t>(state.done, std::max<int64_t>(state.total, 1));
        texts.body = ToneText{QStringLiteral("Checking ") + formats.count(state.done) + QStringLiteral(" of ") +
                                  formats.count(state.total) +
                                  QStringLiteral(" items against their recorded SHA-256. Files are not copied, moved "
                                                 "or changed."),
                              StatusTone::secondary};
        return texts;
    }
    if (state.report) {
        const LegacyImportReport& report = *state.report;
        texts.title = QStringLiteral("Existing backup adopted");
        // The plural depends on the device count being exactly 1: 1 gives "1 paired iPhone kept.",
        // while 0 and 2 give "0 paired iPhones kept." and "2 paired iPhones kept."
        texts.body = ToneText{formats.count(report.importedAssets) +
                                  QStringLiteral(" items now in your library from this folder, in place. ") +
                                  QString::number(report.importedDevices) + onScreen(" paired iPhone") +
                                  (report.importedDevices == 1 ? QString() : QStringLiteral("s")) +
                                  QStringLiteral(" kept."),
                              StatusTone::primary};
        // One skipped item of either kind is enough for the note, and both numbers are then
        // written. With 3 unverified and 0 mismatched it reads "3 never finished backing up, 0
        // whose file is missing or changed".
        if (report.skippedUnverified + report.skippedMismatch >= 1) {
            texts.skippedNote = QStringLiteral("Not adopted: ") + QString::number(report.skippedUnverified) +
                                QStringLiteral(" never finished backing up, ") +
                                QString::number(report.skippedMismatch) +
                                QStringLiteral(" whose file is missing or changed. Back those dates up again to "
                                               "include them.");
        }
        return texts;
    }
    if (state.error) {
        // A failure must not read as a success: the title says the backup
        // was not adopted, and names the folder so the user knows which.
        texts.title = QStringLiteral("Couldn't adopt your existing backup “") + folder + QStringLiteral("”");
        texts.body = ToneText{QString::fromStdString(*state.error), StatusTone::red};
        return texts;
    }
    // Reached when nothing runs and there is neither a report nor an error. The title then stands
    // alone and the card hides its other three widgets.
    texts.title = QStringLiteral("Existing backup adopted");
    return texts;
}

} // namespace pelorin
