#pragma once
// What the run card shows, worked out from the storage controller's report,
// plan list and running flag alone: the ring's counts, the phase badge, the
// plan's name, the detail line, the time left, the month order and which of
// Pause and Resume is offered. A plain value built by one pure function, so
// every rule is tested without a widget; the card only draws it.

#include "PelorinCatalog/Execution/BackupProgress.h"
#include "PelorinCore/Backup/BackupPlan.h"
#include "PelorinCore/Backup/SpaceWait.h"
#include "PelorinCore/Foundation/UUID.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace pelorin {

/// The coloured label of one run phase.
struct PhaseBadge {
    /// The platform's named colours the badges use; "secondary" is the
    /// palette's secondary text colour.
    enum class Tone { red, orange, secondary, blue, indigo, green };
    QString text;
    QString symbol;  ///< a symbol name of the icon map
    Tone tone;
    friend bool operator==(const PhaseBadge&, const PhaseBadge&) = default;
};

PhaseBadge phaseBadge(BackupProgress::Phase::Kind phase);

struct RunCardContent {
    enum class Button { none, pause, resume };

    int64_t finished = 0;
    /// Never below 1.
    int64_t total = 1;
    double fraction = 0;
    PhaseBadge badge;
    /// The run's plan, when the list still holds it.
    std::optional<UUID> planID;
    std::optional<QString> planName;
    /// Shown in place of the detail line while the run waits for this
    /// computer's disk.
    std::optional<SpaceWait> spaceWait;
    /// "<month>: 3 of 10 files copied and verified" while a month is copied.
    std::optional<QString> detailLine;
    int64_t bytesWritten = 0;
    /// "About 2 hours, 5 minutes left at this pace".
    std::optional<QString> timeLeft;
    /// "Newest first by month" / "Oldest first by month", with a plan.
    std::optional<QString> orderText;
    Button button = Button::none;

    friend bool operator==(const RunCardContent&, const RunCardContent&) = default;

    /// `etaSeconds` is the runner's estimate for `progress`; `locale` an ICU
    /// locale identifier for the time-left text.
    static RunCardContent make(const BackupProgress& progress, const std::vector<BackupPlan>& plans, bool isRunning,
                               std::optional<double> etaSeconds, std::string_view locale);
};

} // namespace pelorin
