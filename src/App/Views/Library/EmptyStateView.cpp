/*
 * Builds a centred column of symbol, title, sentence and button, and keeps all of them for the
 * life of the widget. Later calls only change texts and visibility, and the symbol stays the one
 * given at construction.
 */
#include "App/Views/Library/EmptyStateView.h"

#include "App/Views/Components/SymbolIcons.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace pelorin {

EmptyStateView::EmptyStateView(const QString& symbol, const QString& title, const QString& description,
                               QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("emptyState"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 80, 24, 24);
    column->setSpacing(10);
    auto* icon = new QLabel(this);
    icon->setPixmap(SymbolIcons::icon(symbol).pixmap(48, 48));
    icon->setAlignment(Qt::AlignHCenter);
    title_ = new QLabel(title, this);
    title_->setObjectName(QStringLiteral("emptyStateTitle"));
    QFont font = title_->font();
    // The title is 1.4 times the inherited size, so 10 points become 14.
    font.setPointSizeF(font.pointSizeF() * 1.4);
    font.setBold(true);
    title_->setFont(font);
    title_->setAlignment(Qt::AlignHCenter);
    description_ = new QLabel(description, this);
    description_->setObjectName(QStringLiteral("emptyStateDescription"));
    description_->setWordWrap(true);
    description_->setAlignment(Qt::AlignHCenter);
    description_->setForegroundRole(QPalette::PlaceholderText);
    // An empty sentence is hidden, so the layout leaves no gap for it.
    description_->setVisible(!description.isEmpty());
    column->addWidget(icon);
    column->addWidget(title_);
    column->addWidget(description_);
    action_ = new QPushButton(this);
    action_->setObjectName(QStringLiteral("emptyStateAction"));
    // Hidden until setAction gives it a title.
    action_->hide();
    column->addWidget(action_, 0, Qt::AlignHCenter);
    // Takes the spare height, which keeps the rest near the top instead of spreading it out.
    column->addStretch(1);
}

// Returns the same button on each call, so a screen that calls this again to change the title must
// not connect its action a second time.
QPushButton* EmptyStateView::setAction(const QString& title) {
    action_->setText(title);
    action_->setVisible(!title.isEmpty());
    return action_;
}

void EmptyStateView::setTexts(const QString& title, const QString& description) {
    title_->setText(title);
    description_->setText(description);
    description_->setVisible(!description.isEmpty());
}

QString EmptyStateView::title() const { return title_->text(); }
QString EmptyStateView::description() const { return description_->text(); }

} // namespace pelorin
