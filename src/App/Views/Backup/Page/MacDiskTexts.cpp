/*
 * Words the free-space card and the notice shown while a backup waits for space. macDiskTexts
 * reduces the volume readings to the lowest one and derives both the pill and the free-space line
 * from it, so the two speak about the same disk. spaceWaitTexts instead takes its figures
 * ready-made from the wait.
 */
#include "App/Views/Backup/Page/MacDiskTexts.h"
#include "App/Model/ScreenWording.h"

namespace pelorin {

std::optional<VolumeReading> lowestReading(const std::vector<VolumeReading>& disks) {
    std::optional<VolumeReading> lowest;
    for (const VolumeReading& reading : disks) {
        // The comparison is strict, so of two disks with equal free space the first in the list is
        // kept. An empty list gives nullopt.
        if (!lowest || reading.freeBytes < lowest->freeBytes) lowest = reading;
    }
    return lowest;
}

MacDiskTexts macDiskTexts(const MacDiskInputs& inputs, const LocaleFormats& formats) {
    const std::optional<VolumeReading> lowest = lowestReading(inputs.disks);
    MacDiskTexts texts;
    // Waiting is tested first, because a waiting backup resumes only above the floor plus the
    // hysteresis. Free space can already be over the floor while the backup still waits, and the
    // pill must not turn green then.
    if (inputs.waiting) {
        texts.pill = {QStringLiteral("Waiting for space"), StatusTone::orange};
    } else if (lowest && lowest->freeBytes < inputs.floorBytes) {
        texts.pill = {QStringLiteral("Below pause point"), StatusTone::orange};
    } else {
        texts.pill = {QStringLiteral("Room to work"), StatusTone::green};
    }

    if (lowest) {
        texts.freeSpaceLine = formats.bytes(lowest->freeBytes) + QStringLiteral(" free");
        // The disk is named only when there are several to tell apart.
        if (inputs.disks.size() >= 2) {
            texts.freeSpaceLine +=
                QStringLiteral(" on the fullest disk (") + onScreen(lowest->label.c_str()) + QLatin1Char(')');
        }
    } else {
        texts.freeSpaceLine = QStringLiteral("Free space unknown");
    }

    // The resume point lies above the pause point: a floor of 30 GB with a hysteresis of 5 GB
    // gives 35 GB here. The gap keeps a backup from switching between pausing and resuming around
    // one value.
    texts.explanation =
        onScreen("Photos downloads each iCloud original to this Mac before Pelorin copies it to your drive; with "
                 "Optimize Mac Storage on, macOS clears those copies again. Below this point Pelorin waits between "
                 "files and resumes on its own above %1. A backup never deletes anything.")
            .arg(formats.bytes(inputs.floorBytes + inputs.hysteresisBytes));
    return texts;
}

// Ends in the same words as the suffix of the stepper in MacDiskCard, which spells them out
// itself, so change both together.
QString macFloorValueText(int64_t floorGB) { return QString::number(floorGB) + QStringLiteral(" GB free"); }

SpaceWaitTexts spaceWaitTexts(const SpaceWait& wait, const LocaleFormats& formats) {
    SpaceWaitTexts texts;
    texts.summary = onScreen(wait.volumeLabel.c_str()) + QStringLiteral(" has ") + formats.bytes(wait.freeBytes) +
                    QStringLiteral(" free. Pelorin pauses below ") + formats.bytes(wait.floorBytes) +
                    QStringLiteral(" and continues by itself above ") + formats.bytes(wait.resumeAtBytes) +
                    QLatin1Char('.');
    texts.clearing = onScreen(
        "Photos is clearing originals it downloaded for the backup. Nothing is deleted from your library or iCloud.");
    // The advice is added only for a stalled wait; otherwise stalledAdvice keeps its default. The
    // first entry introduces the bullets after it, so the order matters.
    if (wait.stalled) {
        texts.stalledAdvice = {
            QStringLiteral("Free space hasn't grown for a while. You can:"),
            onScreen("• Check Photos › Settings › iCloud is set to “Optimize Mac Storage”. With “Download "
                     "Originals”, macOS never clears them."),
            onScreen("• Free space on this Mac yourself (Apple menu › System Settings › General › Storage)."),
            QStringLiteral("• Lower the pause point on this page (not below 15 GB), or Pause and come back later."),
        };
    }
    return texts;
}

} // namespace pelorin
