#include "App/Views/Components/LabelColours.h"

#include <QLabel>
#include <QPalette>

namespace pelorin {

void setLabelColour(QLabel* label, const QColor& colour) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
}

void setSecondaryLabel(QLabel* label) {
    QColor secondary = label->palette().color(QPalette::WindowText);
    secondary.setAlphaF(0.6);
    setLabelColour(label, secondary);
}

} // namespace pelorin
