#pragma once
// A plain-text label in one of the cards' text styles and tones. It keeps
// its tone rather than a fixed colour, so that it follows the palette when
// the appearance changes between light and dark.
//
// Main thread; owned by its parent (Qt parenting).

#include "App/Views/Backup/Shared/BackupStyle.h"

#include <QLabel>

namespace pelorin {

class ToneLabel : public QLabel {
    Q_OBJECT

public:
    ToneLabel(const QString& objectName, TextStyle style, StatusTone tone, QWidget* parent,
              QFont::Weight weight = QFont::Normal);

    StatusTone tone() const { return tone_; }
    void setTone(StatusTone tone);
    /// Sets the text and the tone at once.
    void display(const ToneText& text);

protected:
    void changeEvent(QEvent* event) override;

private:
    void recolour();

    StatusTone tone_;
};

} // namespace pelorin
