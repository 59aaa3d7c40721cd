#pragma once
// The honest stand-in for a screen this version does not have yet: the
// screen's icon and title and one sentence saying it is not available.
//
// Main thread only.

#include <QWidget>

namespace pelorin {

class PlaceholderScreen : public QWidget {
    Q_OBJECT

public:
    /// `symbol` names the icon (SymbolIcons), `title` the screen.
    PlaceholderScreen(const QString& symbol, const QString& title, QWidget* parent = nullptr);

    /// "<title> is not available yet in this version of Pelorin Photos."
    static QString message(const QString& title);
};

} // namespace pelorin
