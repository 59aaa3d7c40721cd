/*
 * Paints a capsule badge and measures it from the same numbers, so the layout's size and the drawn
 * contents agree. setLook stores text, tone and symbol and asks for a new layout and a repaint;
 * sizeHint and paintEvent then read those fields. The pill maps a connection flag to a look and
 * passes it through setLook.
 */
#include "App/Views/Backup/Shared/StatusBadge.h"

#include "App/Views/Backup/Page/DestinationCardTexts.h"
#include "App/Views/Backup/Shared/BackupStyle.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

namespace pelorin {

namespace {

constexpr int kSidePadding = 8;
constexpr int kEndPadding = 3;
constexpr int kIconGap = 4;

} // namespace

StatusBadge::StatusBadge(const QString& objectName, QWidget* parent) : QWidget(parent) {
    setObjectName(objectName);
    setFont(styledFont(TextStyle::caption, QFont::DemiBold));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void StatusBadge::setLook(const QString& text, StatusTone tone, const std::string& symbol) {
    if (text == text_ && tone == tone_ && symbol == symbol_) return;
    text_ = text;
    tone_ = tone;
    symbol_ = symbol;
    // The size policy is fixed and the hint depends on text and symbol, so without this the layout
    // would keep the old width.
    updateGeometry();
    update();
}

int StatusBadge::iconSize() const { return QFontMetrics(font()).height(); }

// With a text 40 wide, a font height of 14 and a symbol, the width is 40 + 16 + 14 + 4 = 74 and
// the height 14 + 6 = 20.
QSize StatusBadge::sizeHint() const {
    const QFontMetrics metrics(font());
    int width = metrics.horizontalAdvance(text_) + 2 * kSidePadding;
    if (!symbol_.empty()) width += iconSize() + kIconGap;
    return {width, metrics.height() + 2 * kEndPadding};
}

void StatusBadge::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor colour = toneColor(tone_, palette());
    QColor fill = colour;
    fill.setAlphaF(0.14f);
    // Half a pixel in on each side keeps the antialiased edge inside the widget.
    const QRectF capsule = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(capsule, capsule.height() / 2, capsule.height() / 2);
    painter.fillPath(path, fill);

    int x = kSidePadding;
    if (!symbol_.empty()) {
        const int size = iconSize();
        painter.drawPixmap(QRect(x, (height() - size) / 2, size, size),
                           tintedSymbol(QString::fromStdString(symbol_), size, colour));
        x += size + kIconGap;
    }
    painter.setPen(colour);
    painter.setFont(font());
    painter.drawText(QRect(x, 0, width() - x - kSidePadding + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, text_);
}

StatusPill::StatusPill(bool online, QWidget* parent) : StatusBadge(QStringLiteral("statusPill"), parent) {
    online_ = !online;  // forces the first look
    setOnline(online);
}

void StatusPill::setOnline(bool online) {
    if (online == online_) return;
    online_ = online;
    const SymbolLine look = statusPill(online);
    setLook(look.text, look.tone, look.symbol);
}

} // namespace pelorin
