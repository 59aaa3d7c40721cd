/*
 * Lays out a modal explanation in one column: a header, a scrolling list of points, a divider and
 * a footer with the closing button. The constructor builds it all once from howBackupWorksPoints,
 * and the content is not updated afterwards. Only the button's colours change later: a palette
 * change reaches changeEvent, which calls tintDoneButton again.
 */
#include "App/Views/Backup/Page/HowBackupWorksView.h"

#include "App/Views/Backup/Page/HowBackupWorksTexts.h"
#include "App/Views/Backup/Shared/SymbolView.h"
#include "App/Views/Backup/Shared/ToneLabel.h"
#include "App/Views/Components/Divider.h"

#include <QEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace pelorin {

HowBackupWorksView::HowBackupWorksView(int64_t floorGB, bool cleanupAvailable, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("howBackupWorksSheet"));
    setWindowTitle(QStringLiteral("How backup works"));
    // The size never follows the content, so longer texts scroll inside points_ instead of growing
    // the dialog.
    setFixedSize(kWidth, kHeight);
    setModal(true);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    // No margins or spacing here: header, list and footer bring their own, which lets the divider
    // run from edge to edge.
    column->setSpacing(0);

    auto* header = new QWidget(this);
    auto* headerColumn = new QVBoxLayout(header);
    headerColumn->setContentsMargins(26, 26, 26, 14);
    headerColumn->setSpacing(6);
    QFont titleFont = styledFont(TextStyle::title, QFont::Bold);
    // The factor works on a size in points. Qt reports -1 for a font sized in pixels, so
    // styledFont has to return a point-sized font here.
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
    auto* title = new ToneLabel(QStringLiteral("howBackupWorksTitle"), TextStyle::title, StatusTone::primary, header,
                                QFont::Bold);
    title->setFont(titleFont);
    title->setText(QStringLiteral("How backup works"));
    auto* subtitle =
        new ToneLabel(QStringLiteral("howBackupWorksSubtitle"), TextStyle::body, StatusTone::secondary, header);
    subtitle->setText(QStringLiteral("Your photos stay where they are. Pelorin makes a verified copy on drives you own."));
    headerColumn->addWidget(title);
    headerColumn->addWidget(subtitle);
    column->addWidget(header);

    points_ = new QScrollArea(this);
    points_->setObjectName(QStringLiteral("howBackupWorksPoints"));
    // The list takes the width of the viewport, so with the horizontal scroll bar off the rows are
    // laid out to fit and only the height scrolls.
    points_->setWidgetResizable(true);
    points_->setFrameShape(QFrame::NoFrame);
    points_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* list = new QWidget(points_);
    auto* listColumn = new QVBoxLayout(list);
    listColumn->setContentsMargins(26, 0, 26, 10);
    listColumn->setSpacing(16);
    // Symbols are as tall as a line of title2 text, so they scale with the font.
    const int symbolSize = QFontMetrics(styledFont(TextStyle::title2)).height();
    int index = 0;
    for (const HowBackupWorksPoint& point : howBackupWorksPoints(floorGB, cleanupAvailable)) {
        auto* row = new QWidget(list);
        // Rows are named howBackupWorksPoint0, howBackupWorksPoint1 and so on. The widgets inside
        // them share the same names from row to row, so look one up through its row.
        row->setObjectName(QStringLiteral("howBackupWorksPoint%1").arg(index));
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        rowLayout->setSpacing(14);
        auto* symbol = new SymbolView(QStringLiteral("pointSymbol"), symbolSize, row);
        symbol->setSymbol(point.symbol, std::nullopt);
        auto* symbolFrame = new QWidget(row);
        // A fixed width makes the texts of all rows start at the same left edge, however wide each
        // symbol is. The stretch below the symbol keeps it level with the title when the detail
        // runs over several lines.
        symbolFrame->setFixedWidth(30);
        auto* symbolLayout = new QVBoxLayout(symbolFrame);
        symbolLayout->setContentsMargins(0, 0, 0, 0);
        symbolLayout->addWidget(symbol, 0, Qt::AlignHCenter | Qt::AlignTop);
        symbolLayout->addStretch(1);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(3);
        auto* pointTitle = new ToneLabel(QStringLiteral("pointTitle"), TextStyle::headline, StatusTone::primary, row);
        pointTitle->setText(point.title);
        auto* detail = new ToneLabel(QStringLiteral("pointDetail"), TextStyle::body, StatusTone::secondary, row);
        detail->setText(point.detail);
        texts->addWidget(pointTitle);
        texts->addWidget(detail);
        rowLayout->addWidget(symbolFrame);
        rowLayout->addLayout(texts, 1);
        listColumn->addWidget(row);
        ++index;
    }
    // Takes up spare height so the rows stay together at the top when the list is shorter than the
    // viewport.
    listColumn->addStretch(1);
    // The scroll area takes ownership of the list. Qt wants the widget's layout in place before
    // this call, so the list is filled first.
    points_->setWidget(list);
    column->addWidget(points_, 1);

    column->addWidget(new Divider(this));

    auto* footer = new QWidget(this);
    auto* footerRow = new QHBoxLayout(footer);
    footerRow->setContentsMargins(18, 18, 18, 18);
    auto* hint = new ToneLabel(QStringLiteral("howBackupWorksHint"), TextStyle::caption, StatusTone::secondary, footer);
    hint->setText(QStringLiteral("Help › How Backup Works shows this again."));
    done_ = new QPushButton(QStringLiteral("Got It"), footer);
    done_->setObjectName(QStringLiteral("howBackupWorksDone"));
    // The default button is the one the Return key presses.
    done_->setDefault(true);
    done_->setAutoDefault(true);
    footerRow->addWidget(hint, 1);
    footerRow->addWidget(done_);
    column->addWidget(footer);

    connect(done_, &QPushButton::clicked, this, &QDialog::accept);
    // Reads done_, so it has to come after the button is created.
    tintDoneButton();
}

// The button's two colours are set explicitly and no longer follow the theme, so they are worked
// out again when the dialog's palette changes.
void HowBackupWorksView::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) tintDoneButton();
}

void HowBackupWorksView::tintDoneButton() {
    QPalette tinted = done_->palette();
    // The indigo is derived from the dialog's palette, not from the button's own, which already
    // holds the earlier tint. Setting the palette on the button sends the change event to the
    // button, not to this dialog, so changeEvent is not entered again.
    tinted.setColor(QPalette::Button, toneColor(StatusTone::indigo, palette()));
    tinted.setColor(QPalette::ButtonText, Qt::white);
    done_->setPalette(tinted);
}

} // namespace pelorin
