/*
 * Builds a plan's card once and refills the same widgets on each update. The constructor lays out
 * the header, progress bar, count line with its buttons, notes and month grid; setValues then
 * fills them from the plan and from the functions of PlanRowTexts. Its last step, placeCells,
 * matches month cells to slots by id and hands the ordered list to MonthGrid, which derives its
 * columns from its own width. A refresh never touches the toggle that opens the grid, so the grid
 * stays as the user left it. Button clicks are passed on as signals without changing the card.
 */
#include "App/Views/Backup/Page/PlanRow.h"

#include "App/Views/Backup/Shared/ButtonGroupStates.h"
#include "App/Views/Backup/Shared/StatusBadge.h"
#include "App/Views/Backup/Shared/SymbolView.h"
#include "App/Views/Backup/Shared/ToneLabel.h"
#include "App/Views/Backup/Shared/ToneProgressBar.h"

#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPushButton>
#include <QResizeEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

namespace pelorin {

namespace {

// The narrowest a month column may be. Together with kCellSpacing it decides how many columns fit.
constexpr int kCellMinimumWidth = 150;
constexpr int kCellSpacing = 6;

/// The month grid: as many columns of at least 150 points as fit its width.
class MonthGrid : public QWidget {
public:
    explicit MonthGrid(QWidget* parent) : QWidget(parent), grid_(new QGridLayout(this)) {
        setObjectName(QStringLiteral("planMonths"));
        grid_->setContentsMargins(0, kCellSpacing, 0, 0);
        grid_->setSpacing(kCellSpacing);
        grid_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    }

    /// Lays `cells` out in this order.
    void place(std::vector<QWidget*> cells) {
        // The list is replaced before arrange runs, because the old one may still name cells that
        // placeCells has just deleted. The grid widget is the cells' Qt parent; this list only
        // gives their order.
        cells_ = std::move(cells);
        arrange();
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        // Rearranges only when the new width changes the column count. Since columns_ starts at 0
        // and columnsFor gives at least 1, the first resize arranges unless place already has.
        if (columnsFor(event->size().width()) != columns_) arrange();
    }

private:
    static int columnsFor(int width) {
        // N columns need N cells and N - 1 gaps, so one gap is added to the width before dividing.
        // A width of 462 gives 468 / 156 = 3 columns, while 461 gives 2. Below 150 the quotient is
        // 0, and max keeps one column so that arrange never divides by zero.
        return std::max(1, (width + kCellSpacing) / (kCellMinimumWidth + kCellSpacing));
    }

    void arrange() {
        columns_ = columnsFor(width());
        // Takes each cell out of the layout but keeps the widget alive, so that it can be given a
        // new position. A cell that was just made is not in the layout yet, and the call does
        // nothing.
        for (QWidget* cell : cells_) grid_->removeWidget(cell);
        // The layout's column count does not shrink when cells leave it, so the stretch set by an
        // earlier, wider arrangement has to be cleared.
        for (int column = 0; column < grid_->columnCount(); ++column) grid_->setColumnStretch(column, 0);
        for (size_t i = 0; i < cells_.size(); ++i) {
            // Fills row by row: with 3 columns, the cell at index 7 goes to row 2, column 1, both
            // counted from 0.
            grid_->addWidget(cells_[i], static_cast<int>(i) / columns_, static_cast<int>(i) % columns_);
        }
        for (int column = 0; column < columns_; ++column) {
            grid_->setColumnMinimumWidth(column, kCellMinimumWidth);
            // Equal stretch shares spare width evenly, also among columns without a cell, so a
            // plan of one month does not get a cell as wide as the card.
            grid_->setColumnStretch(column, 1);
        }
    }

    QGridLayout* grid_;
    std::vector<QWidget*> cells_;
    int columns_ = 0;
};

/// One month: its state symbol, title and count.
QWidget* makeMonthCell(QWidget* parent) {
    auto* cell = new QWidget(parent);
    cell->setObjectName(QStringLiteral("planMonthCell"));
    auto* row = new QHBoxLayout(cell);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    auto* title = new ToneLabel(QStringLiteral("monthTitle"), TextStyle::caption, StatusTone::primary, cell);
    title->setWordWrap(false);
    // The symbol is sized from the title's font, so the title has to exist first. The order on
    // screen comes from the addWidget calls below.
    auto* symbol = new SymbolView(QStringLiteral("monthSymbol"), QFontMetrics(title->font()).height(), cell);
    auto* count = new ToneLabel(QStringLiteral("monthCount"), TextStyle::caption2, StatusTone::secondary, cell);
    count->setWordWrap(false);
    row->addWidget(symbol, 0, Qt::AlignVCenter);
    row->addWidget(title, 0, Qt::AlignVCenter);
    row->addWidget(count, 0, Qt::AlignVCenter);
    // Takes up the spare width, which keeps symbol, title and count together at the start of the
    // cell.
    row->addStretch(1);
    return cell;
}

void fillMonthCell(QWidget& cell, const BackupPlan::Slot& slot) {
    // The object names looked up below must stay the same as in makeMonthCell, because the results
    // are used without a null test. Each call overwrites all that a cell shows, so a reused cell
    // keeps nothing of its former state.
    const SlotLook look = slotLook(slot.state);
    cell.findChild<SymbolView*>(QStringLiteral("monthSymbol"))->setSymbol(look.symbol, look.tone);
    cell.findChild<ToneLabel*>(QStringLiteral("monthTitle"))->setText(QString::fromStdString(slot.title));
    cell.findChild<ToneLabel*>(QStringLiteral("monthCount"))->setText(slotCountText(slot));
    cell.setToolTip(slotHelpText(slot));
}

/// A caption note with a leading symbol.
QWidget* makePlanNote(QWidget* parent, const QString& objectName, const std::string& symbol, const QString& text) {
    auto* note = new QWidget(parent);
    note->setObjectName(objectName);
    auto* row = new QHBoxLayout(note);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    // The children's names are derived from the note's own: planContinued gets planContinuedText
    // and planContinuedSymbol.
    auto* label = new ToneLabel(objectName + QStringLiteral("Text"), TextStyle::caption, StatusTone::secondary, note);
    label->setText(text);
    auto* icon = new SymbolView(objectName + QStringLiteral("Symbol"), QFontMetrics(label->font()).height(), note);
    icon->setSymbol(symbol, StatusTone::secondary);
    // Aligned to the top so that the symbol stays beside the first line when the text wraps.
    row->addWidget(icon, 0, Qt::AlignTop);
    row->addWidget(label, 1);
    return note;
}

} // namespace

// Adds the parts in the order in which they stand in the card. Texts that depend on the plan stay
// empty until setValues runs; fixed ones, such as the two continuation notes, are set here once.
PlanRow::PlanRow(LocaleFormats formats, QWidget* parent) : GlassCard(16, parent), formats_(std::move(formats)) {
    setObjectName(QStringLiteral("planRow"));
    contentLayout()->setSpacing(10);

    auto* header = new QWidget(this);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(4);
    name_ = new ToneLabel(QStringLiteral("planName"), TextStyle::headline, StatusTone::primary, header);
    scope_ = new ToneLabel(QStringLiteral("planScope"), TextStyle::callout, StatusTone::secondary, header);
    titles->addWidget(name_);
    titles->addWidget(scope_);
    badge_ = new StatusBadge(QStringLiteral("planState"), header);
    headerRow->addLayout(titles, 1);
    headerRow->addWidget(badge_, 0, Qt::AlignTop);
    addContent(header);

    progress_ = new ToneProgressBar(QStringLiteral("planProgress"), StatusTone::indigo, this);
    addContent(progress_);

    auto* countRow = new QWidget(this);
    auto* countLayout = new QHBoxLayout(countRow);
    countLayout->setContentsMargins(0, 0, 0, 0);
    count_ = new ToneLabel(QStringLiteral("planCount"), TextStyle::caption, StatusTone::secondary, countRow);
    count_->setWordWrap(false);
    // Made without a title, because setValues chooses between "Start" and the various "Resume"
    // wordings.
    start_ = new QPushButton(countRow);
    start_->setObjectName(QStringLiteral("planStartButton"));
    pause_ = new QPushButton(QStringLiteral("Pause"), countRow);
    pause_->setObjectName(QStringLiteral("planPauseButton"));
    remove_ = new QPushButton(QStringLiteral("Remove from list"), countRow);
    remove_->setObjectName(QStringLiteral("planRemoveButton"));
    remove_->setFlat(true);
    remove_->setToolTip(
        QStringLiteral("Forgets this plan only. Copies already made stay on the destination and in your library."));
    countLayout->addWidget(count_);
    countLayout->addStretch(1);
    countLayout->addWidget(start_);
    countLayout->addWidget(pause_);
    countLayout->addWidget(remove_);
    addContent(countRow);

    error_ = new ToneLabel(QStringLiteral("planError"), TextStyle::caption, StatusTone::red, this);
    addContent(error_);
    continuedFrom_ = makePlanNote(this, QStringLiteral("planContinuedFrom"), "arrow.turn.down.right",
                              QStringLiteral("Continues a backup whose drive filled up."));
    addContent(continuedFrom_);
    continued_ = makePlanNote(this, QStringLiteral("planContinued"), "externaldrive.badge.checkmark",
                          QStringLiteral("Drive filled up. The remaining months continue on another drive (see the "
                                         "plan above)."));
    addContent(continued_);
    offline_ = new ToneLabel(QStringLiteral("planOffline"), TextStyle::caption, StatusTone::orange, this);
    addContent(offline_);

    monthsToggle_ = new QToolButton(this);
    monthsToggle_->setObjectName(QStringLiteral("planMonthsToggle"));
    monthsToggle_->setText(QStringLiteral("Months"));
    monthsToggle_->setCheckable(true);
    monthsToggle_->setAutoRaise(true);
    monthsToggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    monthsToggle_->setArrowType(Qt::RightArrow);
    monthsToggle_->setFont(styledFont(TextStyle::callout));
    addContent(monthsToggle_);
    months_ = new MonthGrid(this);
    // The closed look, with its right arrow and hidden grid, is set by hand: a new toggle is
    // already unchecked, and toggled fires only on a change.
    months_->setVisible(false);
    addContent(months_);

    // Arrow and grid both follow the toggle's checked state, so they agree whether the change came
    // from a click or from setExpanded.
    connect(monthsToggle_, &QToolButton::toggled, this, [this](bool open) {
        monthsToggle_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        months_->setVisible(open);
    });
    connect(start_, &QPushButton::clicked, this, &PlanRow::startRequested);
    connect(pause_, &QPushButton::clicked, this, &PlanRow::pauseRequested);
    connect(remove_, &QPushButton::clicked, this, &PlanRow::removeRequested);
}

// Rewrites the plan-dependent content on each call, including what no longer applies: an error or
// offline note that is gone is hidden and its text emptied.
void PlanRow::setValues(const BackupPlan& plan, const PlanRowContext& context) {
    name_->setText(planTitle(plan, context));
    scope_->setText(planScopeLine(plan, context, formats_));
    const ToneText state = planStateBadge(plan, context);
    badge_->setLook(state.text, state.tone);

    progress_->setProgress(plan.finishedSlots(), static_cast<int64_t>(plan.slots.size()));
    count_->setText(planCountLine(plan, formats_));

    const PlanRowButtons buttons = planRowButtons(plan, context);
    // An absent title means that no start button is offered. The text is then emptied, and the
    // same has_value test gives the button's shown flag below.
    start_->setText(buttons.startTitle.value_or(QString()));
    applyButtonStates(*this, {{pause_, buttons.showsPause},
                              {start_, buttons.startTitle.has_value(), buttons.startEnabled},
                              {remove_, buttons.showsRemove}});

    error_->setVisible(plan.lastError.has_value());
    error_->setText(plan.lastError ? QString::fromStdString(*plan.lastError) : QString());
    continuedFrom_->setVisible(plan.continuedFromPlanID.has_value());
    continued_->setVisible(plan.state == BackupPlan::State::continued);
    const std::optional<QString> offline = planOfflineNote(plan, context);
    offline_->setVisible(offline.has_value());
    offline_->setText(offline.value_or(QString()));

    placeCells(plan);
}

// Brings the month cells in line with the plan's slots while reusing widgets. If the card holds
// cells for A and B and the plan now has B and C, the cell of B is kept and refilled, C gets a new
// one and A's is deleted.
void PlanRow::placeCells(const BackupPlan& plan) {
    std::map<std::string, QWidget*> kept;
    std::vector<QWidget*> ordered;
    for (const BackupPlan::Slot& slot : plan.slots) {
        if (kept.count(slot.id)) continue;  // ids are unique in a plan; a repeat gets no second cell
        QWidget* cell;
        if (auto found = cells_.find(slot.id); found != cells_.end()) {
            cell = found->second;
            // Taking a reused cell out of cells_ means that whatever is left there after the loop
            // belongs to no slot of the plan.
            cells_.erase(found);
        } else {
            cell = makeMonthCell(months_);
        }
        fillMonthCell(*cell, slot);
        kept.emplace(slot.id, cell);
        ordered.push_back(cell);
    }
    // Must come before cells_ is overwritten, or the leftover widgets would stay in the grid.
    // MonthGrid still lists the deleted cells until place is called, so nothing that arranges the
    // grid may run in between.
    for (auto& [id, gone] : cells_) delete gone;
    cells_ = std::move(kept);
    // The cast holds because the constructor makes months_ a MonthGrid. The member is a plain
    // QWidget pointer since that class is local to this file.
    static_cast<MonthGrid*>(months_)->place(std::move(ordered));
}

bool PlanRow::expanded() const { return monthsToggle_->isChecked(); }

// Goes through the toggle so that its toggled handler updates arrow and grid. Setting the state it
// already has does nothing.
void PlanRow::setExpanded(bool open) { monthsToggle_->setChecked(open); }

// The card keeps ownership of the cell. The pointer is good until a setValues call whose plan
// lacks this slot, which deletes the cell.
QWidget* PlanRow::monthCell(const std::string& slotID) const {
    const auto found = cells_.find(slotID);
    return found == cells_.end() ? nullptr : found->second;
}

} // namespace pelorin
