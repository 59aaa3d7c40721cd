#pragma once
// What a plan row says and offers for one stored backup plan: its state
// badge, scope line, count line, notes, button rules and the look of each
// month cell; and the one-line text of a date selection. Pure functions of
// their inputs; any thread.

#include "App/Views/Backup/Shared/LocaleFormats.h"
#include "App/Views/Backup/Shared/StatusTone.h"
#include "PelorinCatalog/Hub/DestinationStatus.h"
#include "PelorinCore/Backup/BackupPlan.h"
#include "PelorinCore/Backup/BackupSelection.h"

#include <QString>

#include <optional>
#include <string>

namespace pelorin {

/// What the row is told besides the plan itself.
struct PlanRowContext {
    /// Live status of the plan's destination; absent when none is registered.
    std::optional<DestinationStatus> destination;
    /// This plan is the one being executed now.
    bool running = false;
    /// Stored as running but not being executed here.
    bool interrupted = false;
    /// No plan is being executed.
    bool canStart = false;
};

/// The buttons of the count line.
struct PlanRowButtons {
    /// "Pause", only while this plan runs.
    bool showsPause = false;
    /// The start or resume button's title; absent when there is none.
    std::optional<QString> startTitle;
    bool startEnabled = false;
    /// "Remove from list", whenever this plan is not running.
    bool showsRemove = false;
    friend bool operator==(const PlanRowButtons&, const PlanRowButtons&) = default;
};

ToneText planStateBadge(const BackupPlan& plan, const PlanRowContext& context);
PlanRowButtons planRowButtons(const BackupPlan& plan, const PlanRowContext& context);

/// The plan's name. A name ending in " → <drive>", as suggested when the
/// plan was made, names the destination as it is called now: a drive
/// renamed since shows its new name.
QString planTitle(const BackupPlan& plan, const PlanRowContext& context);
/// "<scope> → <destination name>" ("Unregistered destination" without one).
QString planScopeLine(const BackupPlan& plan, const PlanRowContext& context, const LocaleFormats& formats);
/// "2 of 14 months done · 1,234 items planned".
QString planCountLine(const BackupPlan& plan, const LocaleFormats& formats);
/// The orange note of an open plan on an offline destination.
std::optional<QString> planOfflineNote(const BackupPlan& plan, const PlanRowContext& context);

/// The state symbol and tone of a month cell.
struct SlotLook {
    std::string symbol;
    StatusTone tone = StatusTone::secondary;
    friend bool operator==(const SlotLook&, const SlotLook&) = default;
};
SlotLook slotLook(BackupPlan::Slot::State state);
/// The count a cell shows: the backed-up count when known (0 included),
/// else the planned count.
QString slotCountText(const BackupPlan::Slot& slot);
/// The cell's hover text: the slot's error, else its state's stored name.
QString slotHelpText(const BackupPlan::Slot& slot);

/// "All dates, including undated", "All dated items", or the first and last
/// day as abbreviated dates joined by an en dash, with " + undated" when
/// undated items belong. A selection starting before 1901 counts as all
/// dates.
QString scopeText(const BackupSelection& selection, const LocaleFormats& formats);

} // namespace pelorin
