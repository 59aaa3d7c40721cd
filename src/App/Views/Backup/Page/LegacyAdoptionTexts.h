#pragma once
// What the adoption card says about taking an older folder backup into the
// library in place: a title, then a progress bar and sentence while it runs,
// or the result sentences once it succeeded, or the failure sentence. Pure
// functions of the controller's adoption state; any thread.

#include "App/Controllers/NativeStorageController.h"
#include "App/Views/Backup/Shared/LocaleFormats.h"
#include "App/Views/Backup/Shared/StatusTone.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace pelorin {

struct LegacyAdoptionTexts {
    QString title;
    /// While running: the bar's value and total (the total is at least 1).
    std::optional<std::pair<int64_t, int64_t>> progress;
    /// The progress sentence, the result sentence or the failure sentence
    /// (red); absent when there is nothing to say.
    std::optional<ToneText> body;
    /// After success with skipped items: the orange "Not adopted: " line.
    std::optional<QString> skippedNote;
};

LegacyAdoptionTexts legacyAdoptionTexts(const NativeStorageController::LegacyImportState& state,
                                        const LocaleFormats& formats);

} // namespace pelorin
