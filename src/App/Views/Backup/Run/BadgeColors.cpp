/*
 * Gives widgets a text colour by tone and keeps it right when the palette changes. setToneColor
 * attaches one ToneFollower to a widget, or retunes the one it has; the follower watches the
 * widget's events and asks badgeColor for the colour again.
 */
#include "App/Views/Backup/Run/BadgeColors.h"

#include "App/Views/Components/LabelColours.h"

#include <QEvent>
#include <QWidget>

namespace pelorin {

namespace {

/// Keeps a widget's text in its tone when the palette changes (light to
/// dark): the secondary tone is derived from the palette's text colour.
class ToneFollower final : public QObject {
public:
    // Being a child of the widget, the follower is deleted along with it.
    ToneFollower(QWidget& widget, PhaseBadge::Tone tone) : QObject(&widget), tone_(tone) {
        widget.installEventFilter(this);
        apply(widget);
    }
    void setTone(QWidget& widget, PhaseBadge::Tone tone) {
        tone_ = tone;
        apply(widget);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // A new parent can bring another palette, so it counts as a change too. Returning false
        // lets the widget handle the event as well.
        if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange)
            apply(static_cast<QWidget&>(*watched));
        return false;
    }

private:
    void apply(QWidget& widget) {
        // The base is what the widget would inherit, not its own override.
        const QPalette inherited = widget.parentWidget() ? widget.parentWidget()->palette() : QPalette();
        const QColor color = badgeColor(tone_, inherited);
        // Setting a palette raises another PaletteChange, which comes back through eventFilter;
        // this test ends that loop.
        if (widget.palette().color(QPalette::WindowText) == color) return;
        QPalette palette = widget.palette();
        palette.setColor(QPalette::WindowText, color);
        widget.setPalette(palette);
    }

    PhaseBadge::Tone tone_;
};

} // namespace

QColor badgeColor(PhaseBadge::Tone tone, const QPalette& palette) {
    using Tone = PhaseBadge::Tone;
    switch (tone) {
    case Tone::red: return QColor(0xFF, 0x3B, 0x30);
    case Tone::orange: return QColor(0xFF, 0x95, 0x00);
    case Tone::blue: return QColor(0x00, 0x7A, 0xFF);
    case Tone::indigo: return QColor(0x58, 0x56, 0xD6);
    case Tone::green: return QColor(0x34, 0xC7, 0x59);
    case Tone::secondary: break;
    }
    // The opacity replaces the old alpha instead of multiplying it, so repeated calls do not fade
    // the text further.
    QColor secondary = palette.color(QPalette::WindowText);
    secondary.setAlphaF(kSecondaryTextOpacity);
    return secondary;
}

QColor cyanColor() { return QColor(0x32, 0xAD, 0xE6); }

void setToneColor(QWidget& widget, PhaseBadge::Tone tone) {
    // Looks for an existing follower first, because two with different tones would keep overriding
    // each other's colour.
    for (QObject* child : widget.children()) {
        if (auto* follower = dynamic_cast<ToneFollower*>(child)) {
            follower->setTone(widget, tone);
            return;
        }
    }
    new ToneFollower(widget, tone);
}

} // namespace pelorin
