/*
 * Shows the photo grid under a toolbar that narrows it by scope and capture year. Clicks on a
 * segment or a year entry go through setScope and setYear, which store the choice and call
 * rebuild; a change of the model's year counts calls rebuild directly. From the stored choice and
 * the current counts, rebuild derives the button text, the menu and the grid's source, so the
 * three agree. A new control that affects the filter should end in rebuild as well.
 */
#include "App/Views/Library/LibraryView.h"

#include "App/Views/Components/SymbolIcons.h"
#include "App/Views/Library/PhotoGridView.h"
#include "PelorinCore/Foundation/Calendar.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QMenu>
#include <QToolButton>
#include <QVBoxLayout>

namespace pelorin {

// These strings are both the segment labels and what scopeFromRawValue compares with, so changing
// one changes the text that is accepted.
QString LibraryView::rawValue(Scope scope) {
    switch (scope) {
    case Scope::all: return QStringLiteral("All");
    case Scope::favorites: return QStringLiteral("Favorites");
    case Scope::videos: return QStringLiteral("Videos");
    }
    return {};
}

// Compares exactly, case included: "Videos" gives a scope, "videos" gives none.
std::optional<LibraryView::Scope> LibraryView::scopeFromRawValue(const QString& text) {
    for (const Scope scope : kScopes)
        if (rawValue(scope) == text) return scope;
    return std::nullopt;
}

Catalog::Filter LibraryView::filter(Scope scope) {
    Catalog::Filter filter;
    filter.favoritesOnly = scope == Scope::favorites;
    if (scope == Scope::videos) filter.kind = MediaKind::video;
    return filter;
}

// Adds the year's bounds, reckoned in the Gregorian calendar in UTC, to the scope's filter. When
// there is no year, or the year yields no interval, the scope's filter is returned without bounds.
Catalog::Filter LibraryView::filter(Scope scope, const std::optional<YearCount>& year) {
    Catalog::Filter result = filter(scope);
    if (!year) return result;
    if (const auto range = year->interval(Calendar::gregorianUTC())) {
        result.from = range->first;
        result.until = range->second;
    }
    return result;
}

LibraryView::LibraryView(LibraryServices& services, QWidget* parent) : QWidget(parent), services_(services) {
    setObjectName(QStringLiteral("LibraryView"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* toolbar = new QWidget(this);
    auto* row = new QHBoxLayout(toolbar);
    row->setContentsMargins(20, 10, 20, 0);
    row->addStretch(1);
    auto* segments = new QWidget(toolbar);
    segments->setObjectName(QStringLiteral("scopePicker"));
    segments->setAccessibleName(QStringLiteral("Show"));
    segments->setFixedWidth(260);
    auto* segmentRow = new QHBoxLayout(segments);
    segmentRow->setContentsMargins(0, 0, 0, 0);
    segmentRow->setSpacing(0);
    scopes_ = new QButtonGroup(this);
    scopes_->setExclusive(true);
    for (const Scope scope : kScopes) {
        auto* button = new QToolButton(segments);
        button->setText(rawValue(scope));
        button->setCheckable(true);
        button->setChecked(scope == scope_);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // The scope's number is the button's id, which the idClicked handler casts back and
        // setScope uses to find the button.
        scopes_->addButton(button, static_cast<int>(scope));
        segmentRow->addWidget(button);
    }
    row->addWidget(segments);
    row->addStretch(1);
    yearButton_ = new QToolButton(toolbar);
    yearButton_->setObjectName(QStringLiteral("yearPicker"));
    yearButton_->setToolTip(QStringLiteral("Jump to a capture year"));
    yearButton_->setIcon(SymbolIcons::icon(QStringLiteral("calendar")));
    yearButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    yearButton_->setPopupMode(QToolButton::InstantPopup);
    // The menu is made once and owned by the button; rebuild empties and refills this same one.
    yearButton_->setMenu(new QMenu(yearButton_));
    row->addWidget(yearButton_);
    column->addWidget(toolbar);

    grid_ = new PhotoGridView(services_, QStringLiteral("Library"), filter(scope_), this);
    column->addWidget(grid_, 1);

    // idClicked comes from clicks, not from setChecked, so the setChecked call in setScope does
    // not lead back here.
    connect(scopes_, &QButtonGroup::idClicked, this, [this](int id) { setScope(static_cast<Scope>(id)); });
    connect(&services_.model(), &AppModel::yearCountsChanged, this, &LibraryView::rebuild);
    // Fills the menu and button text for the first time. It uses yearButton_, its menu and grid_,
    // so it must stay after they are made.
    rebuild();
}

void LibraryView::setScope(Scope scope) {
    if (scope == scope_) return;
    scope_ = scope;
    // Needed when the scope is set from code; after a click the button is already checked. The
    // exclusive group unchecks the previous one.
    if (QAbstractButton* button = scopes_->button(static_cast<int>(scope))) button->setChecked(true);
    rebuild();
}

void LibraryView::setYear(std::optional<std::int64_t> year) {
    if (year == year_) return;
    year_ = year;
    rebuild();
}

// Looks the chosen year up in the current counts. If 2019 is chosen and leaves the counts, the
// result is none and all years show, but year_ keeps 2019, so the choice applies again once that
// year returns.
std::optional<YearCount> LibraryView::matchedYear() const {
    if (!year_) return std::nullopt;
    for (const YearCount& entry : services_.model().yearCounts())
        if (entry.year == *year_) return entry;
    return std::nullopt;
}

void LibraryView::rebuild() {
    const std::optional<YearCount> matched = matchedYear();
    const QString yearText = matched ? QString::number(matched->year) : QString();
    yearButton_->setText(matched ? yearText : QStringLiteral("All years"));
    QMenu* menu = yearButton_->menu();
    menu->clear();
    menu->addAction(QStringLiteral("All years"), this, [this] { setYear(std::nullopt); });
    menu->addSeparator();
    for (const YearCount& entry : services_.model().yearCounts()) {
        // Copied so that the action holds the number itself; the entry it came from may be gone
        // when the action is triggered.
        const std::int64_t year = entry.year;
        menu->addAction(QStringLiteral("%1  (%2)").arg(year).arg(entry.count), this, [this, year] { setYear(year); });
    }
    // The title and filter both follow the matched year, not year_, so a year without an entry
    // shows as "Library" with no date bounds.
    grid_->setSource(matched ? yearText : QStringLiteral("Library"), filter(scope_, matched));
}

} // namespace pelorin
