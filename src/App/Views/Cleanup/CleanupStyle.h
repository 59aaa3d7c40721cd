#pragma once
// The Free Up iCloud Space screen's own pieces of style: a push button filled
// with a tone (the red destructive actions, the indigo Check), and the
// banner that shows an error or a warning on a light tint of its colour.
// Both follow the palette between light and dark.
//
// Main thread; owned by their parents (Qt parenting).

#include "App/Views/Backup/Shared/StatusTone.h"

#include <QFrame>
#include <QPushButton>

namespace pelorin {

class SymbolView;
class ToneLabel;

/// A push button filled with `tone`, its label white.
class FilledButton final : public QPushButton {
    Q_OBJECT

public:
    FilledButton(const QString& objectName, const QString& symbol, StatusTone tone, QWidget* parent);

protected:
    void changeEvent(QEvent* event) override;

private:
    void recolour();
    StatusTone tone_;
};

/// A warning symbol and a text in one tone, on an 8% tint of it.
class Banner final : public QFrame {
    Q_OBJECT

public:
    Banner(const QString& objectName, StatusTone tone, QWidget* parent);
    void setText(const QString& text);
    QString text() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    StatusTone tone_;
    SymbolView* symbol_ = nullptr;
    ToneLabel* text_ = nullptr;
};

} // namespace pelorin
