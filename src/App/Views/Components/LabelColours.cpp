#include "App/Views/Components/LabelColours.h"

#include <QEvent>
#include <QLabel>
#include <QPalette>

namespace pelorin {

void setLabelColour(QLabel* label, const QColor& colour) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
}

namespace {

/// Keeps its label's text colour at the secondary share of the palette's
/// text colour, whenever the palette changes (the desktop switching between
/// light and dark while the screen is open).
class SecondaryColour final : public QObject {
public:
    explicit SecondaryColour(QLabel* label) : QObject(label) { label->installEventFilter(this); }

    static void apply(QLabel* label) {
        // From Text: WindowText is the label's own colour, set here before.
        QColor secondary = label->palette().color(QPalette::Text);
        secondary.setAlphaF(kSecondaryTextOpacity);
        if (label->palette().color(QPalette::WindowText) != secondary) setLabelColour(label, secondary);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
            apply(static_cast<QLabel*>(watched));
        return false;
    }
};

} // namespace

void setSecondaryLabel(QLabel* label) {
    if (!label->findChild<SecondaryColour*>(QString(), Qt::FindDirectChildrenOnly)) new SecondaryColour(label);
    SecondaryColour::apply(label);
}

} // namespace pelorin
