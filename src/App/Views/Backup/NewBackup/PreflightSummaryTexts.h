#pragma once
// What the "Space check" section of the New Backup sheet says about one
// space check: the verdict badge, the month count, the labelled figure rows
// (only those that apply, in screen order), the shared-volume note, and
// which explanation, warning and switches the verdict calls for. A pure
// function of the check; any thread.

#include "App/Views/Backup/Shared/LocaleFormats.h"
#include "App/Views/Backup/Shared/StatusTone.h"
#include "PelorinCatalog/Hub/BackupPreflight.h"

#include <QString>

#include <optional>
#include <vector>

namespace pelorin {

struct PreflightFigureRow {
    QString label;
    QString value;
    /// "Minimum needed" is drawn in bold.
    bool emphasised = false;
    friend bool operator==(const PreflightFigureRow&, const PreflightFigureRow&) = default;
};

struct PreflightSummaryTexts {
    /// The verdict badge; its symbol is a system symbol name.
    SymbolLine badge;
    /// "14 months".
    QString monthCount;
    std::vector<PreflightFigureRow> rows;
    /// "This drive's free space is shared with …", when it is.
    std::optional<QString> sharedVolumeNote;
    /// Why the size is uncertain; present exactly when the verdict is
    /// uncertain, and then the acceptance switch shows below it.
    std::optional<QString> uncertaintyExplanation;
    /// The red warning of a drive too small.
    std::optional<QString> insufficientWarning;
    /// The switch to fill this drive and continue on another.
    bool showsSpanSwitch = false;
    /// The last line when no month has anything to copy.
    std::optional<QString> nothingToCopyNote;
};

PreflightSummaryTexts preflightSummaryTexts(const BackupPreflight& preflight, const LocaleFormats& formats);

} // namespace pelorin
