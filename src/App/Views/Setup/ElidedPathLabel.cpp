#include "App/Views/Setup/ElidedPathLabel.h"

#include <QFocusEvent>
#include <QResizeEvent>
#include <QStyle>
#include <QStyleOptionFrame>

namespace pelorin {

ElidedPathLabel::ElidedPathLabel(QWidget* parent) : QLineEdit(parent) {
    setReadOnly(true);
    setFrame(false);
    // Reads as a label: no field background, the text in the window's colour.
    // Through the palette, not a style sheet: a style sheet fixes the text
    // colour when it polishes the line, and a switch between light and dark
    // would leave the path in the old look.
    QPalette own = palette();
    own.setColor(QPalette::Base, Qt::transparent);
    setPalette(own);
    // Focus only when clicked for selecting: a window's first focus must not
    // land here and show the unshortened text.
    setFocusPolicy(Qt::ClickFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setMinimumWidth(40);
}

void ElidedPathLabel::setFullText(const QString& text) {
    fullText_ = text;
    setToolTip(text);
    if (hasFocus()) {
        setText(fullText_);
    } else {
        showElided();
    }
}

void ElidedPathLabel::resizeEvent(QResizeEvent* event) {
    QLineEdit::resizeEvent(event);
    if (!hasFocus()) showElided();
}

void ElidedPathLabel::focusInEvent(QFocusEvent* event) {
    // Selecting and copying must get the real path, never the shortened one.
    setText(fullText_);
    QLineEdit::focusInEvent(event);
}

void ElidedPathLabel::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    // A context menu takes the focus for a moment; keep the full text for its Copy.
    if (event->reason() != Qt::PopupFocusReason) showElided();
}

void ElidedPathLabel::showElided() {
    // The room the line edit leaves for text, margins and frame taken off.
    QStyleOptionFrame option;
    initStyleOption(&option);
    const QRect textRect = style()->subElementRect(QStyle::SE_LineEditContents, &option, this);
    const QMargins margins = textMargins();
    const int room = textRect.width() - margins.left() - margins.right() - 4;
    setText(fontMetrics().elidedText(fullText_, Qt::ElideMiddle, std::max(room, 0)));
    setCursorPosition(0);
}

} // namespace pelorin
