/*
 * Builds a column of icon, title and sentence once, in the constructor; the labels are children of
 * the screen and are not changed afterwards, so another title needs another object.
 */
#include "App/Views/Components/PlaceholderScreen.h"

#include "App/Views/Components/SymbolIcons.h"

#include <QLabel>
#include <QVBoxLayout>

namespace pelorin {

PlaceholderScreen::PlaceholderScreen(const QString& symbol, const QString& title, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("placeholderScreen"));
    auto* column = new QVBoxLayout(this);
    // This stretch and the equal one at the end share the spare height, which keeps the three
    // labels together in the vertical middle.
    column->addStretch(1);

    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("placeholderIcon"));
    icon->setPixmap(SymbolIcons::icon(symbol).pixmap(48, 48));
    icon->setAlignment(Qt::AlignCenter);
    column->addWidget(icon);

    auto* heading = new QLabel(title, this);
    heading->setObjectName(QStringLiteral("placeholderTitle"));
    QFont font = heading->font();
    // Scales the inherited size, so a 10-point font gives a 16-point title.
    font.setPointSizeF(font.pointSizeF() * 1.6);
    font.setBold(true);
    heading->setFont(font);
    heading->setAlignment(Qt::AlignCenter);
    column->addWidget(heading);

    auto* text = new QLabel(message(title), this);
    text->setObjectName(QStringLiteral("placeholderMessage"));
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    column->addWidget(text);

    column->addStretch(1);
}

QString PlaceholderScreen::message(const QString& title) {
    return QStringLiteral("%1 is not available yet in this version of Pelorin Photos.").arg(title);
}

} // namespace pelorin
