#pragma once
// The colours of the backup screens' badges, lines and ring, in light and
// dark appearance alike: the named accent colours are fixed, "secondary" is
// the palette's text colour at reduced opacity. Main thread only.

#include "App/Views/Backup/Run/RunCardContent.h"

#include <QColor>
#include <QPalette>

namespace pelorin {

QColor badgeColor(PhaseBadge::Tone tone, const QPalette& palette);
/// The far end of the indigo-to-cyan gradient of card icons and the ring.
QColor cyanColor();
/// A label coloured for `tone` (its text colour through its palette).
void setToneColor(class QWidget& widget, PhaseBadge::Tone tone);

} // namespace pelorin
