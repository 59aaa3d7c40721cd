/*
 * Recolours a label by copying its palette, replacing the WindowText role alone and setting it
 * back, so the label's other colours stay.
 */
#include "App/Views/Components/LabelColours.h"

#include "App/Views/Backup/Run/BadgeColors.h"

#include <QLabel>
#include <QPalette>

namespace pelorin {

void setLabelColour(QLabel* label, const QColor& colour) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
}

void setSecondaryLabel(QLabel* label) { setToneColor(*label, PhaseBadge::Tone::secondary); }

} // namespace pelorin
