/*
 * Turns a progress report, the plan list and the running flag into plain values, without touching
 * a widget. `make` looks up the run's plan first, because the counts, the name, the order text and
 * the offer to resume depend on it. The badge follows the phase alone, while the detail line, the
 * space wait and the time left also need a run in progress.
 */
#include "App/Views/Backup/Run/RunCardContent.h"
#include "App/Model/ScreenWording.h"

#include "App/Views/Backup/Run/DurationText.h"

#include <algorithm>

namespace pelorin {

PhaseBadge phaseBadge(BackupProgress::Phase::Kind phase) {
    using Kind = BackupProgress::Phase::Kind;
    // With no default case, a compiler can warn when a phase is added without a badge; a value
    // outside the cases gets the Ready badge below.
    switch (phase) {
    case Kind::failed: return {"Stopped", "xmark.octagon.fill", PhaseBadge::Tone::red};
    case Kind::driveFull: return {"Drive full", "externaldrive.badge.exclamationmark", PhaseBadge::Tone::orange};
    case Kind::idle: return {"Ready", "circle", PhaseBadge::Tone::secondary};
    case Kind::preparing: return {"Preparing month", "calendar", PhaseBadge::Tone::blue};
    case Kind::copying: return {"Copying originals", "arrow.down.circle.fill", PhaseBadge::Tone::indigo};
    case Kind::paused: return {"Paused", "pause.circle.fill", PhaseBadge::Tone::orange};
    case Kind::complete: return {"Complete", "checkmark.circle.fill", PhaseBadge::Tone::green};
    case Kind::waitingForSpace: return {onScreen("Waiting for macOS to free space"), "hourglass", PhaseBadge::Tone::orange};
    }
    return {"Ready", "circle", PhaseBadge::Tone::secondary};
}

RunCardContent RunCardContent::make(const BackupProgress& progress, const std::vector<BackupPlan>& plans,
                                    bool isRunning, std::optional<double> etaSeconds, std::string_view locale) {
    RunCardContent content;
    // Points into `plans`, and stays null when the report names no plan or the list no longer
    // holds it.
    const BackupPlan* plan = nullptr;
    if (progress.planID) {
        const auto found =
            std::find_if(plans.begin(), plans.end(), [&](const BackupPlan& p) { return p.id() == *progress.planID; });
        if (found != plans.end()) plan = &*found;
    }

    content.finished = plan ? plan->finishedSlots() : 0;
    // At least 1, so the division below is defined even for a plan without slots. With 3 of 12
    // slots finished the fraction is 0.25.
    content.total = std::max<int64_t>(plan ? static_cast<int64_t>(plan->slots.size()) : progress.slotCount, 1);
    content.fraction = static_cast<double>(content.finished) / static_cast<double>(content.total);
    content.badge = phaseBadge(progress.phase.kind);
    if (plan) {
        content.planID = plan->id();
        content.planName = QString::fromStdString(plan->name);
        content.orderText = plan->order == BackupOrder::newestFirst ? QStringLiteral("Newest first by month")
                                                                    : QStringLiteral("Oldest first by month");
    }

    // Both lines belong to a run in progress; once it ended they would only
    // repeat a moment that is over.
    if (isRunning && progress.spaceWait) {
        content.spaceWait = progress.spaceWait;
    } else if (isRunning && progress.slotTitle) {
        // The total never reads lower than the files done: 5 done of a reported 4 shows as 5 of 5.
        content.detailLine = QStringLiteral("%1: %2 of %3 files copied and verified")
                                 .arg(QString::fromStdString(*progress.slotTitle))
                                 .arg(progress.resourcesDone)
                                 .arg(std::max(progress.resourcesTotal, progress.resourcesDone));
    }
    content.bytesWritten = progress.bytesWritten;
    if (etaSeconds && isRunning && !progress.spaceWait)
        content.timeLeft = QStringLiteral("About %1 left at this pace").arg(durationText(*etaSeconds, locale));

    // Pause needs only the running flag, even if the plan has left the list; Resume needs a plan
    // that is still open.
    if (isRunning)
        content.button = Button::pause;
    else if (plan && plan->isOpen())
        content.button = Button::resume;
    return content;
}

} // namespace pelorin
