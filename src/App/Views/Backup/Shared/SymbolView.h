#pragma once
// One symbol of the cards, drawn at a fixed size either in a tone or with the
// indigo-to-cyan gradient of card icons, and drawn again when the palette
// changes. The symbol's name stays readable for tests.
//
// Main thread; owned by its parent (Qt parenting).

#include "App/Views/Backup/Shared/BackupStyle.h"

#include <QLabel>

#include <optional>
#include <string>

namespace pelorin {

class SymbolView : public QLabel {
    Q_OBJECT

public:
    SymbolView(const QString& objectName, int size, QWidget* parent);

    /// `tone` absent draws the gradient.
    void setSymbol(const std::string& symbol, std::optional<StatusTone> tone);
    const std::string& symbol() const { return symbol_; }
    /// Absent while the gradient is drawn.
    std::optional<StatusTone> tone() const { return tone_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void redraw();

    int size_;
    std::string symbol_;
    std::optional<StatusTone> tone_;
};

} // namespace pelorin
