#pragma once
// Text colours of labels, set through the palette so a theme change repaints
// them. GUI thread only; the label stays owned by its parent.

#include <QColor>

class QLabel;

namespace pelorin {

void setLabelColour(QLabel* label, const QColor& colour);
/// The label's own text colour at 60 % opacity, for secondary lines.
void setSecondaryLabel(QLabel* label);

} // namespace pelorin
