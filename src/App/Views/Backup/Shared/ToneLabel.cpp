/*
 * Colours a label by writing its tone into its own palette. The constructor, a changed tone and a
 * palette change all end in recolour, which derives the colour anew from the stored tone.
 */
#include "App/Views/Backup/Shared/ToneLabel.h"

#include <QEvent>

namespace pelorin {

ToneLabel::ToneLabel(const QString& objectName, TextStyle style, StatusTone tone, QWidget* parent,
                     QFont::Weight weight)
    : QLabel(parent), tone_(tone) {
    setObjectName(objectName);
    // Keeps Qt from guessing the format, so text that looks like markup is shown literally.
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setFont(styledFont(style, weight));
    recolour();
}

void ToneLabel::setTone(StatusTone tone) {
    if (tone_ == tone) return;
    tone_ = tone;
    recolour();
}

void ToneLabel::display(const ToneText& text) {
    setText(text.text);
    setTone(text.tone);
}

void ToneLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) recolour();
}

void ToneLabel::recolour() {
    // Not from this label's text colour, which is the tone set last time.
    setOwnToneColor(*this, QPalette::WindowText, tone_);
}

} // namespace pelorin
