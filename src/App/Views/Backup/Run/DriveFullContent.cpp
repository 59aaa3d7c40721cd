/*
 * Derives all the card shows from a plan and the current destination statuses, without keeping
 * state between calls. make() sums up the unfinished slots, words the two texts and lists the
 * other destinations. The two small queries then answer which choice to preselect and whether a
 * target can be used now.
 */
#include "App/Views/Backup/Run/DriveFullContent.h"

#include <algorithm>

namespace pelorin {

namespace {

// The result points into the caller's vector, so it holds only while that vector is unchanged.
// Null means the destination has no status.
const DestinationStatus* statusOf(const std::vector<DestinationStatus>& statuses, const UUID& id) {
    const auto found =
        std::find_if(statuses.begin(), statuses.end(), [&](const DestinationStatus& s) { return s.id() == id; });
    return found == statuses.end() ? nullptr : &*found;
}

} // namespace

DriveFullContent DriveFullContent::make(const BackupPlan& plan, const std::vector<DestinationStatus>& statuses,
                                        const Formats& formats) {
    DriveFullContent content;
    // Finished slots are skipped. If two slots remain with 120 and 80 planned items, the text
    // speaks of 2 months and 200 items.
    for (const BackupPlan::Slot& slot : plan.slots) {
        if (BackupPlan::Slot::isFinished(slot.state)) continue;
        ++content.remainingMonths;
        content.remainingItems += slot.plannedAssetCount;
    }

    const DestinationStatus* full = statusOf(statuses, plan.destinationID());
    const QString fullName = full ? QString::fromStdString(full->location.name) : QString();
    // All four values go into one arg() call, which replaces the markers in a single pass. A drive
    // name that itself contains "%2" is thus shown as it is.
    content.explanation =
        QStringLiteral("“%1” reached the space you asked Pelorin to keep free. Everything copied so far stays on it. "
                       "%2 %3 (%4 items) still need a home.")
            .arg(full ? fullName : QStringLiteral("The destination"), formats.count(content.remainingMonths),
                 content.remainingMonths == 1 ? QStringLiteral("month") : QStringLiteral("months"),
                 formats.count(content.remainingItems));
    content.hint = QStringLiteral("Or free space on “%1” and choose Resume on this drive below. You can quit now; "
                                  "this choice waits for you.")
                       .arg(full ? fullName : QStringLiteral("the drive"));

    // Keeps the order of the statuses, on which firstOnlineChoice() depends. Offline drives are
    // listed too, and canContinue() is what rejects them.
    for (const DestinationStatus& status : statuses) {
        if (status.id() == plan.destinationID()) continue;
        const QString name = QString::fromStdString(status.location.name);
        QString text;
        // Tested first, so an offline drive never shows an amount of free space, even if its
        // status has one.
        if (!status.isOnline)
            text = name + QStringLiteral(" · offline");
        else if (status.availableBytes)
            text = name + QStringLiteral(" · ") + formats.bytes(*status.availableBytes) + QStringLiteral(" free");
        else
            text = name + QStringLiteral(" · free space unknown");
        content.choices.push_back({status.id(), text, status.isOnline});
    }
    return content;
}

std::optional<UUID> DriveFullContent::firstOnlineChoice() const {
    const auto found = std::find_if(choices.begin(), choices.end(), [](const Choice& c) { return c.isOnline; });
    if (found == choices.end()) return std::nullopt;
    return found->destinationID;
}

bool DriveFullContent::canContinue(const std::optional<UUID>& target, const std::vector<DestinationStatus>& statuses) {
    if (!target) return false;
    const DestinationStatus* status = statusOf(statuses, *target);
    return status && status->isOnline;
}

} // namespace pelorin
