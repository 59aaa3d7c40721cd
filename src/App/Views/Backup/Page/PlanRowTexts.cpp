/*
 * Turns a stored plan, together with what the page knows about its destination and the current
 * run, into the wording, tones and button rules of its card. Live facts in the context take
 * precedence over the stored state, which may be out of date after an interruption. Nothing is
 * kept between calls, so each function can be called by itself and in any order. Optional results
 * mean that the card has nothing to show in that place.
 */
#include "App/Views/Backup/Page/PlanRowTexts.h"

#include "App/Views/Backup/Shared/DestinationNaming.h"

namespace pelorin {

using PlanState = BackupPlan::State;
using SlotState = BackupPlan::Slot::State;

// The context is asked before the stored state: a plan stored as running but not being executed
// here reads "Interrupted", not "Running". If both flags were set, running would win.
ToneText planStateBadge(const BackupPlan& plan, const PlanRowContext& context) {
    if (context.running) return {QStringLiteral("Running"), StatusTone::indigo};
    if (context.interrupted) return {QStringLiteral("Interrupted"), StatusTone::orange};
    switch (plan.state) {
    case PlanState::ready: return {QStringLiteral("Not started"), StatusTone::secondary};
    case PlanState::running: return {QStringLiteral("Running"), StatusTone::indigo};
    case PlanState::paused: return {QStringLiteral("Paused"), StatusTone::orange};
    case PlanState::failed: return {QStringLiteral("Stopped"), StatusTone::red};
    case PlanState::complete: return {QStringLiteral("Complete"), StatusTone::green};
    case PlanState::driveFull: return {QStringLiteral("Drive full"), StatusTone::orange};
    case PlanState::continued: return {QStringLiteral("Continued on another drive"), StatusTone::green};
    }
    // Reached only by a value that matches none of the cases. Leaving out a default lets compilers
    // warn when a new state is not handled.
    return {};
}

// A running plan offers Pause and nothing else. Any other plan can be removed, and it gets a start
// button only while it is open.
PlanRowButtons planRowButtons(const BackupPlan& plan, const PlanRowContext& context) {
    PlanRowButtons buttons;
    if (context.running) {
        buttons.showsPause = true;
        return buttons;
    }
    buttons.showsRemove = true;
    if (!plan.isOpen()) return buttons;
    // Tested before the stored state, since an interrupted plan is still stored as running and
    // would otherwise get the plain "Resume".
    if (context.interrupted) {
        buttons.startTitle = QStringLiteral("Resume interrupted backup");
    } else if (plan.state == PlanState::driveFull) {
        buttons.startTitle = QStringLiteral("Resume on this drive");
    } else if (plan.state != PlanState::ready) {
        buttons.startTitle = QStringLiteral("Resume");
    } else {
        buttons.startTitle = QStringLiteral("Start");
    }
    // The title is set even when starting is impossible, so the button can be shown disabled. It
    // needs that no plan is being executed and that the destination is both registered and online.
    buttons.startEnabled = context.canStart && context.destination && context.destination->isOnline;
    return buttons;
}

QString planTitle(const BackupPlan& plan, const PlanRowContext& context) {
    const QString name = QString::fromStdString(plan.name);
    // Without a registered destination there is no current name to put in, so the stored name is
    // shown unchanged.
    if (!context.destination) return name;
    return withDestinationName(name, QString::fromStdString(context.destination->location.name));
}

QString planScopeLine(const BackupPlan& plan, const PlanRowContext& context, const LocaleFormats& formats) {
    const QString where = context.destination ? QString::fromStdString(context.destination->location.name)
                                              : QStringLiteral("Unregistered destination");
    return scopeText(plan.selection(), formats) + QStringLiteral(" → ") + where;
}

std::optional<QString> planUndatedNote(const BackupPlan& plan, const PlanRowContext& context,
                                       const LocaleFormats& formats) {
    if (plan.state != BackupPlan::State::complete || plan.selection().includeUndated()) return std::nullopt;
    const int64_t undated = context.libraryUndated.value_or(0);
    if (undated < 1) return std::nullopt;
    return formats.count(undated) +
           (undated == 1 ? QStringLiteral(" item without a capture date was left out of this backup.")
                         : QStringLiteral(" items without a capture date were left out of this backup.")) +
           QStringLiteral(" To back them up, make a New Backup with \u201CInclude items with no capture date\u201D "
                          "ticked.");
}

// The singular follows the total, not the finished months: "1 of 14 months done", but "1 of 1
// month done". The item count chooses its own wording separately.
QString planCountLine(const BackupPlan& plan, const LocaleFormats& formats) {
    const auto months = static_cast<qlonglong>(plan.slots.size());
    const int64_t items = plan.plannedAssetCount();
    return QString::number(plan.finishedSlots()) + QStringLiteral(" of ") + QString::number(months) +
           (months == 1 ? QStringLiteral(" month done · ") : QStringLiteral(" months done · ")) +
           formats.count(items) + (items == 1 ? QStringLiteral(" item planned") : QStringLiteral(" items planned"));
}

std::optional<QString> planOfflineNote(const BackupPlan& plan, const PlanRowContext& context) {
    // An unregistered destination gets no note here; planScopeLine already says so. A plan that is
    // no longer open has nothing to continue, so its offline drive is not mentioned.
    if (context.destination && !context.destination->isOnline && plan.isOpen()) {
        return QStringLiteral("Destination offline. Reconnect it to continue.");
    }
    return std::nullopt;
}

SlotLook slotLook(SlotState state) {
    switch (state) {
    case SlotState::pending: return {"circle", StatusTone::secondary};
    case SlotState::running: return {"arrow.down.circle", StatusTone::indigo};
    case SlotState::paused: return {"pause.circle", StatusTone::orange};
    case SlotState::failed: return {"exclamationmark.circle", StatusTone::red};
    case SlotState::complete: return {"checkmark.circle.fill", StatusTone::green};
    // Looks the same as a completed month. Without an error, the hover text from slotHelpText
    // shows the stored state name.
    case SlotState::alreadyStored: return {"checkmark.circle.fill", StatusTone::green};
    case SlotState::empty: return {"minus.circle", StatusTone::secondary};
    }
    return {};
}

QString slotCountText(const BackupPlan::Slot& slot) {
    return QString::number(slot.backedUpAssetCount.value_or(slot.plannedAssetCount));
}

QString slotHelpText(const BackupPlan::Slot& slot) {
    if (slot.lastError) return QString::fromStdString(*slot.lastError);
    const std::string_view name = BackupPlan::Slot::rawValue(slot.state);
    // A string_view need not end in a null character, so the length is passed along with the
    // pointer.
    return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}

// Either bound missing means no date limit is shown. The wording for all dates is prepared first
// because two exits use it, and it already says whether undated items belong.
QString scopeText(const BackupSelection& selection, const LocaleFormats& formats) {
    const QString allDates = selection.includeUndated() ? QStringLiteral("All dates, including undated")
                                                        : QStringLiteral("All dated items");
    if (!selection.start() || !selection.endExclusive()) return allDates;
    const std::string& zone = selection.timeZoneIdentifier();
    const Date start = *selection.start();
    // The selection ends before endExclusive, so the last day included is the one before: an end
    // of 1 March 2024 shows 29 February 2024. If that day cannot be worked out, the end itself is
    // shown. Dates are read in the selection's own time zone, which may differ from the
    // computer's.
    const Date lastDay = formats.dayBefore(*selection.endExclusive(), zone).value_or(*selection.endExclusive());
    // A start in 1900 gives the wording for all dates, while one in 1901 is shown as a range.
    if (formats.gregorianYear(start, zone) < 1901) return allDates;
    QString text = formats.abbreviatedDate(start, zone) + QStringLiteral(" – ") + formats.abbreviatedDate(lastDay, zone);
    if (selection.includeUndated()) text += QStringLiteral(" + undated");
    return text;
}

} // namespace pelorin
