#pragma once
// What the "This Mac" disk card and the space-wait block say: the pill, the
// free-space line and the floor explanation of the card; the lines of one
// wait for free space. Pure functions of their inputs; any thread.

#include "App/Views/Backup/Shared/LocaleFormats.h"
#include "App/Views/Backup/Shared/StatusTone.h"
#include "PelorinCore/Backup/InternalDiskGuard.h"
#include "PelorinCore/Backup/SpaceWait.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

namespace pelorin {

/// The floor stepper's bounds and step, in whole gigabytes.
inline constexpr int kMacFloorMinimumGB = 15;
inline constexpr int kMacFloorMaximumGB = 500;
inline constexpr int kMacFloorStepGB = 5;

struct MacDiskInputs {
    std::vector<VolumeReading> disks;
    int64_t floorBytes = 0;
    int64_t hysteresisBytes = 0;
    /// The run's phase waits for space and a run is active.
    bool waiting = false;
};

struct MacDiskTexts {
    ToneText pill;
    QString freeSpaceLine;
    QString explanation;
};

/// The reading with the least free space, the first of equals; none for an
/// empty list.
std::optional<VolumeReading> lowestReading(const std::vector<VolumeReading>& disks);
MacDiskTexts macDiskTexts(const MacDiskInputs& inputs, const LocaleFormats& formats);
/// "30 GB free", the stepper's value text.
QString macFloorValueText(int64_t floorGB);

struct SpaceWaitTexts {
    QString summary;
    QString clearing;
    /// The four lines of advice once the wait has stalled (the first bold);
    /// empty otherwise.
    QStringList stalledAdvice;
};
SpaceWaitTexts spaceWaitTexts(const SpaceWait& wait, const LocaleFormats& formats);

} // namespace pelorin
