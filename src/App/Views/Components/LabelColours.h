#pragma once
// Text colours of labels, set through the palette so a theme change repaints
// them. GUI thread only; the label stays owned by its parent.

#include <QColor>

class QLabel;

namespace pelorin {

/// How much of the text colour secondary lines keep: enough for a contrast
/// of 4.5:1 on the window in the light and the dark look.
inline constexpr float kSecondaryTextOpacity = 0.7f;

void setLabelColour(QLabel* label, const QColor& colour);
/// The palette's text colour at kSecondaryTextOpacity, for secondary lines;
/// it follows later palette changes.
void setSecondaryLabel(QLabel* label);

} // namespace pelorin
