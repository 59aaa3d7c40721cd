#pragma once
// Plan and backup names as the screens show them. A plan is named after its
// drive when it is made ("Everything → Photo Drive") and each of its backups
// after the plan ("Everything → Photo Drive · 2024"); the drive may be
// renamed since, and a screen should call it by its name of today. Pure;
// any thread.

#include <QString>

namespace pelorin {

/// `name` with the drive after its last " → " (up to a following " · ", or to
/// the end) replaced by `destination`. A name without the arrow is the
/// user's own and is returned as it is, as is one with nothing after it.
QString withDestinationName(const QString& name, const QString& destination);

} // namespace pelorin
