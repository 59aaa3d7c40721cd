/*
 * Lays cards out in a grid whose column count follows the widget's width, and provides a card base
 * that signals a click. Adding a card and resizing both lead to the same arranging step, which
 * does nothing while the column count stays the same.
 */
#include "App/Views/Library/CardGrid.h"

#include <QGridLayout>
#include <QMouseEvent>

#include <algorithm>

namespace pelorin {

CardGrid::CardGrid(int minimumWidth, int columnSpacing, int rowSpacing, int padding, QWidget* parent)
    : QWidget(parent), minimumWidth_(minimumWidth), padding_(padding) {
    grid_ = new QGridLayout(this);
    grid_->setContentsMargins(padding, padding, padding, padding);
    grid_->setHorizontalSpacing(columnSpacing);
    grid_->setVerticalSpacing(rowSpacing);
    grid_->setAlignment(Qt::AlignTop);
}

void CardGrid::addCard(QWidget* card) {
    card->setParent(this);
    cards_.push_back(card);
    // Forces a new arrangement: arrange() returns early on an unchanged count, and the card would
    // not be placed.
    columns_ = 0;
    arrange();
}

void CardGrid::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    arrange();
}

void CardGrid::arrange() {
    const int spacing = grid_->horizontalSpacing();
    const int available = std::max(1, width() - 2 * padding_);
    // n columns need n widths and n - 1 gaps, hence the one spacing added: 700 available with
    // width 160 and spacing 16 gives 716 / 176 = 4 columns, which take 688.
    const int columns = std::max(1, (available + spacing) / (minimumWidth_ + spacing));
    if (columns == columns_) return;
    columns_ = columns;
    for (QWidget* card : cards_) grid_->removeWidget(card);
    // QGridLayout keeps its column count when cards leave, so old stretches would hold space for
    // empty columns.
    for (int i = 0; i < grid_->columnCount(); ++i) grid_->setColumnStretch(i, 0);
    for (std::size_t i = 0; i < cards_.size(); ++i)
        grid_->addWidget(cards_[i], static_cast<int>(i) / columns, static_cast<int>(i) % columns);
    for (int i = 0; i < columns; ++i) grid_->setColumnStretch(i, 1);
}

ChoosableCard::ChoosableCard(QWidget* parent) : QFrame(parent) { setCursor(Qt::PointingHandCursor); }

void ChoosableCard::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) Q_EMIT chosen();
}

} // namespace pelorin
