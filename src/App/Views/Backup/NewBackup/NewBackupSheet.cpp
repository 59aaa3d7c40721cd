/*
 * Builds the New Backup dialog and keeps its widgets in step with one NewBackupForm. A user's edit
 * writes a field of the form and ends in render(), which sets the widgets from the form with their
 * signals blocked. Reading the date span, checking space and storing the plan run through
 * StorageTasks: a worker step returns a second step for the main thread, and that one touches the
 * sheet only while the weak `alive` token holds. A check has to store its result before
 * startBackup() can go on, because the plan is made from that result. Both columns and the button
 * bar must exist before the first render().
 */
#include "App/Views/Backup/NewBackup/NewBackupSheet.h"
#include "App/Model/ScreenWording.h"

#include "App/Controllers/NativeStorageController.h"
#include "App/Views/Backup/NewBackup/PreflightSummary.h"
#include "App/Views/Backup/Shared/BackupStyle.h"
#include "App/Views/Backup/Shared/PhotosAssessmentLine.h"
#include "App/Views/Backup/Shared/StorageTasks.h"
#include "App/Views/Backup/Shared/ToneLabel.h"
#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCatalog/Hub/StorageHub.h"
#include "PelorinCatalog/PhotoAccess/PhotoKitBackupSource.h"
#include "PelorinCore/Foundation/Error.h"
#include "Platform/Time/WallClock.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>

namespace pelorin {

namespace {

// A time zone name that cannot be resolved falls back to UTC, so the sheet still has a calendar to
// convert with. The pickers, the form and the space check all use this one calendar.
Calendar calendarOf(const LocaleFormats& formats) {
    return Calendar(TimeZone::named(formats.timeZone()).value_or(TimeZone::utc()));
}

// The length is passed along because a string_view need not end in a null character.
QString qt(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QLabel* sheetSectionTitle(const QString& text, QWidget* parent) {
    auto* label = new ToneLabel(QString(), TextStyle::headline, StatusTone::primary, parent, QFont::DemiBold);
    label->setText(text);
    return label;
}

QLabel* wrapped(const QString& text, QWidget* parent, StatusTone tone = StatusTone::primary,
                TextStyle style = TextStyle::body) {
    auto* label = new ToneLabel(QString(), style, tone, parent);
    label->setText(text);
    label->setWordWrap(true);
    return label;
}

/// A segmented control: checkable buttons of which one is on.
QButtonGroup* segments(const char* name, const std::vector<QString>& titles, QWidget* parent, QLayout* into) {
    auto* box = new QWidget(parent);
    box->setObjectName(name);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // A QButtonGroup is exclusive unless told otherwise: checking one button unchecks the others.
    auto* group = new QButtonGroup(box);
    for (int i = 0; i < static_cast<int>(titles.size()); ++i) {
        auto* button = new QPushButton(titles[i], box);
        button->setCheckable(true);
        // The id is the title's position. Click handlers turn it back into a value and render()
        // finds the button by it, so the order of the titles at the call must agree with both.
        group->addButton(button, i);
        row->addWidget(button);
    }
    row->addStretch(1);
    into->addWidget(box);
    return group;
}

// The day on which the moment falls in the calendar's time zone. 02:00 UTC on 1 January is still
// 31 December in New York, so a different calendar could show a different day.
QDate dayOf(Date date, const Calendar& calendar) {
    const DateComponents parts = calendar.components(date);
    return QDate(parts.year, parts.month, parts.day);
}

/// `day` at the time of day `keep` has, as a date picker without a time
/// changes only the day.
std::optional<Date> withDay(const QDate& day, Date keep, const Calendar& calendar) {
    // With `keep` at 5 March 2024, 14:30 and 7 April 2023 picked, the result is 7 April 2023,
    // 14:30. It is empty when the calendar can form no such date, which callers must test for.
    DateComponents parts = calendar.components(keep);
    parts.year = day.year();
    parts.month = day.month();
    parts.day = day.day();
    return calendar.date(parts);
}

} // namespace

// The calendar is built from `formats_`, since the parameter has been moved from by then, and the
// form from `calendar_`. Members are initialised in the order the class declares them, not in the
// order of this list, so `formats_`, `calendar_` and `form_` must stay declared in that order.
NewBackupSheet::NewBackupSheet(NativeStorageController* controller, const WallClock& clock, LocaleFormats formats,
                               QWidget* parent)
    : QDialog(parent), controller_(controller), clock_(clock), formats_(std::move(formats)),
      calendar_(calendarOf(formats_)), form_(NewBackupForm::opened(Date::now(clock), calendar_)) {
    setObjectName("newBackupSheet");
    setWindowTitle("New Backup");
    setModal(true);
    setFixedSize(kWidth, kHeight);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* title = new QLabel("New Backup", this);
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.5);
    titleFont.setBold(true);
    title->setFont(titleFont);
    title->setContentsMargins(22, 22, 22, 0);
    outer->addWidget(title);

    auto* columns = new QHBoxLayout();
    columns->setSpacing(0);
    auto* left = new QWidget(this);
    left->setFixedWidth(450);
    auto* leftColumn = new QVBoxLayout(left);
    leftColumn->setContentsMargins(22, 16, 22, 16);
    buildLeftColumn(leftColumn);
    columns->addWidget(left, 0, Qt::AlignTop);
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::VLine);
    divider->setFrameShadow(QFrame::Plain);
    columns->addWidget(divider);
    auto* right = new QWidget(this);
    auto* rightColumn = new QVBoxLayout(right);
    rightColumn->setContentsMargins(22, 16, 22, 16);
    buildRightColumn(rightColumn);
    columns->addWidget(right, 1);
    outer->addLayout(columns, 1);
    outer->addWidget(buildButtonBar());

    // Without a controller the sheet still opens, but it lists no destinations, and check() and
    // startBackup() return at once.
    if (controller_) {
        form_.chooseFirstOnline(controller_->statuses());
        // The choice just made is part of the change key, so the form has to take note of it as it
        // does of any other edit.
        form_.inputsChanged(calendar_);
        // render() reads the controller's state anew each time, so one slot can serve all these
        // signals without knowing which of them fired.
        for (auto signal : {&NativeStorageController::statusesChanged, &NativeStorageController::macDisksChanged,
                            &NativeStorageController::macFloorGBChanged,
                            &NativeStorageController::photosAssessmentChanged,
                            &NativeStorageController::assessingPhotosChanged})
            connect(controller_, signal, this, &NewBackupSheet::render);
        loadYears();
    }
    // Shows the form as opened. When the library's dates arrive, loadYears() renders again through
    // edited().
    render();
}

NewBackupSheet::~NewBackupSheet() = default;

void NewBackupSheet::buildLeftColumn(QVBoxLayout* column) {
    // The layout was constructed on its widget, so this is the column's own widget, and the
    // controls made here become its children.
    QWidget* parent = column->parentWidget();
    column->setSpacing(8);

    column->addWidget(sheetSectionTitle("Destination", parent));
    auto* destinationForm = new QFormLayout();
    destinations_ = new QComboBox(parent);
    destinations_->setObjectName("destinationPicker");
    destinations_->setPlaceholderText("Select a destination");
    destinationForm->addRow("Back up to", destinations_);
    column->addLayout(destinationForm);
    offlineWarning_ = wrapped("This destination is offline. Reconnect it first.", parent, StatusTone::orange);
    offlineWarning_->setObjectName("offlineWarning");
    column->addWidget(offlineWarning_);
    connect(destinations_, &QComboBox::currentIndexChanged, this, [this](int index) {
        // Each entry carries its destination's UUID as text. Index -1 has no data, reads as an
        // empty string and so clears the choice.
        const QString id = destinations_->itemData(index).toString();
        form_.destinationID = id.isEmpty() ? std::nullopt : UUID::parse(id.toStdString());
        edited();
    });

    column->addSpacing(10);
    column->addWidget(sheetSectionTitle("What to back up", parent));
    scope_ = segments("scopePicker",
                      {qt(NewBackupForm::title(NewBackupForm::Scope::all)),
                       qt(NewBackupForm::title(NewBackupForm::Scope::range))},
                      parent, column);
    // `idClicked` reports clicks only, not a setChecked() made by render(). Id 0 is "all" and 1 is
    // "range", following the order of the titles above.
    connect(scope_, &QButtonGroup::idClicked, this, [this](int id) {
        form_.scope = id == 0 ? NewBackupForm::Scope::all : NewBackupForm::Scope::range;
        edited();
    });
    rangeFields_ = new QWidget(parent);
    auto* rangeForm = new QFormLayout(rangeFields_);
    rangeForm->setContentsMargins(0, 0, 0, 0);
    quickPick_ = new QComboBox(rangeFields_);
    quickPick_->setObjectName("quickYearPicker");
    rangeForm->addRow("Quick pick", quickPick_);
    connect(quickPick_, &QComboBox::currentIndexChanged, this, [this](int index) {
        // The "Custom" entry is added without data, so its QVariant is invalid and the quick pick
        // becomes none. The other entries carry their year as a number.
        const QVariant year = quickPick_->itemData(index);
        form_.pickYear(year.isValid() ? std::optional<int>(year.toInt()) : std::nullopt, calendar_);
        edited();
    });
    from_ = new QDateEdit(rangeFields_);
    from_->setObjectName("fromDatePicker");
    through_ = new QDateEdit(rangeFields_);
    through_->setObjectName("throughDatePicker");
    // The locale's short date, but never with a two-digit year: "1/5/23"
    // could be any century of a library that reaches back decades.
    QString dateFormat = QLocale().dateFormat(QLocale::ShortFormat);
    // "M/d/yy" becomes "M/d/yyyy". The test is needed because the replacement acts on every "yy":
    // "yyyy-MM-dd" would otherwise turn into "yyyyyyyy-MM-dd".
    if (!dateFormat.contains(QLatin1String("yyyy"))) dateFormat.replace(QLatin1String("yy"), QLatin1String("yyyy"));
    for (QDateEdit* edit : {from_, through_}) {
        edit->setCalendarPopup(true);
        // QDateEdit on its own accepts nothing before September 1752 and would move an earlier
        // date up to that limit.
        edit->setMinimumDate(QDate(1, 1, 1));
        edit->setDisplayFormat(dateFormat);
    }
    rangeForm->addRow("From", from_);
    rangeForm->addRow("Through", through_);
    connect(from_, &QDateEdit::dateChanged, this, [this](QDate day) {
        // The form holds a moment while the picker holds only a day, so the time of day comes from
        // the old value. If no date can be formed the form keeps what it had, and edited() sets
        // the picker back to it.
        if (const auto date = withDay(day, form_.start, calendar_)) form_.start = *date;
        edited();
    });
    connect(through_, &QDateEdit::dateChanged, this, [this](QDate day) {
        // The same rule for the end of the range. From may end up after Through here; that is not
        // refused at this point but by beginCheck(), which sets an error sentence and hands out no
        // ticket.
        if (const auto date = withDay(day, form_.end, calendar_)) form_.end = *date;
        edited();
    });
    column->addWidget(rangeFields_);
    includeUndated_ = new QCheckBox("Include items with no capture date", parent);
    includeUndated_->setObjectName("includeUndatedToggle");
    connect(includeUndated_, &QCheckBox::toggled, this, [this](bool on) {
        form_.includeUndated = on;
        edited();
    });
    column->addWidget(includeUndated_);
    column->addWidget(wrapped(qt(NewBackupForm::scopeFooter(calendar_, formats_.localeName())), parent,
                              StatusTone::secondary));

    column->addSpacing(10);
    column->addWidget(sheetSectionTitle("Options", parent));
    auto* options = new QFormLayout();
    reserve_ = new QSpinBox(parent);
    reserve_->setObjectName("reserveStepper");
    reserve_->setRange(0, static_cast<int>(NewBackupForm::kMaxReserveGB));
    reserve_->setSingleStep(1);
    reserve_->setSuffix(" GB");
    options->addRow("Keep free on the drive", reserve_);
    connect(reserve_, &QSpinBox::valueChanged, this, [this](int value) {
        form_.reserveGB = value;
        edited();
    });
    auto* orderBox = new QVBoxLayout();
    // The two titles follow `allBackupOrders`, so a button's id is also an index into that array.
    // The click handler and render() both count on this.
    order_ = segments("backupOrderPicker",
                      {qt(title(allBackupOrders[0])), qt(title(allBackupOrders[1]))}, parent, orderBox);
    options->addRow("Order", orderBox);
    connect(order_, &QButtonGroup::idClicked, this, [this](int id) {
        form_.order = allBackupOrders[static_cast<size_t>(id)];
        edited();
    });
    name_ = new QLineEdit(parent);
    name_->setObjectName("planNameField");
    options->addRow("Name", name_);
    // `textEdited` fires for the user's typing only. render() never writes into this field, just
    // its placeholder, so the cursor and half-typed text are left alone.
    connect(name_, &QLineEdit::textEdited, this, [this](const QString& text) {
        form_.name = text.toStdString();
        edited();
    });
    column->addLayout(options);
    column->addWidget(wrapped("Copies one month at a time. Newest first keeps recent memories safe soonest. The "
                              "reserve leaves room on the drive; when it's reached, Pelorin pauses as \u201cDrive "
                              "full\u201d so you can continue on another drive.",
                              parent, StatusTone::secondary));
    column->addStretch(1);
}

void NewBackupSheet::buildRightColumn(QVBoxLayout* column) {
    QWidget* parent = column->parentWidget();
    column->setSpacing(10);
    // Before a result: the section's title and what the check will do; the
    // summary brings its own title.
    placeholder_ = new QWidget(parent);
    placeholder_->setObjectName("spaceCheckPlaceholder");
    auto* placeholder = new QVBoxLayout(placeholder_);
    placeholder->setContentsMargins(0, 0, 0, 0);
    placeholder->addWidget(sheetSectionTitle("Space check", placeholder_));
    placeholderText_ = wrapped(QString(), placeholder_, StatusTone::secondary);
    placeholder->addWidget(placeholderText_);
    column->addWidget(placeholder_);

    summary_ = new PreflightSummary(formats_, parent);
    // This flag and the one below are not part of the change key, so they cannot make a result
    // stale. render() is enough: it puts the new value to the Start Backup gate.
    connect(summary_, &PreflightSummary::acceptUncertaintyChanged, this, [this](bool on) {
        form_.acceptUncertainty = on;
        render();
    });
    connect(summary_, &PreflightSummary::spanDrivesChanged, this, [this](bool on) {
        form_.spanDrives = on;
        render();
    });
    column->addWidget(summary_);

    macSection_ = new QWidget(parent);
    macSection_->setObjectName("macSafetySection");
    auto* mac = new QVBoxLayout(macSection_);
    mac->setContentsMargins(0, 8, 0, 0);
    mac->addWidget(sheetSectionTitle(onScreen("This Mac"), macSection_));
    auto* figures = new QFormLayout();
    macFree_ = new QLabel(macSection_);
    macFree_->setObjectName("macFreeSpace");
    macFloor_ = new QLabel(macSection_);
    macFloor_->setObjectName("macFloor");
    figures->addRow(onScreen("Free on this Mac"), macFree_);
    figures->addRow("Pauses below", macFloor_);
    mac->addLayout(figures);
    photosLine_ = new PhotosAssessmentLine(formats_, macSection_);
    mac->addWidget(photosLine_);
    optimizeBlock_ = new QWidget(macSection_);
    auto* steps = new QVBoxLayout(optimizeBlock_);
    steps->setContentsMargins(0, 0, 0, 0);
    steps->setSpacing(4);
    steps->addWidget(sheetSectionTitle("Before a backup this size:", optimizeBlock_));
    steps->addWidget(wrapped(onScreen("1. Open Photos \u203a Settings \u203a iCloud."), optimizeBlock_));
    steps->addWidget(wrapped(onScreen("2. Choose \u201cOptimize Mac Storage\u201d (not \u201cDownload Originals\u201d)."),
                             optimizeBlock_));
    steps->addWidget(wrapped(onScreen("With Download Originals, Photos keeps every original it downloads on this Mac "
                                      "and the backup would stop for lack of space."),
                             optimizeBlock_));
    confirmOptimize_ = new QCheckBox(onScreen("Optimize Mac Storage is on in Photos"), optimizeBlock_);
    confirmOptimize_->setObjectName("confirmOptimizeToggle");
    // A tick here keeps the stored result, since the confirmation is not in the change key. It
    // matters to the gate only while needsOptimizeConfirmation() holds, which is also when this
    // block is visible.
    connect(confirmOptimize_, &QCheckBox::toggled, this, [this](bool on) {
        form_.confirmedOptimize = on;
        edited();
    });
    steps->addWidget(confirmOptimize_);
    mac->addWidget(optimizeBlock_);
    column->addWidget(macSection_);

    error_ = wrapped(QString(), parent, StatusTone::red);
    error_->setObjectName("sheetError");
    column->addWidget(error_);
    column->addStretch(1);
}

QWidget* NewBackupSheet::buildButtonBar() {
    auto* bar = new QWidget(this);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(18, 18, 18, 18);
    checkingRow_ = new QWidget(bar);
    checkingRow_->setObjectName("checkingProgress");
    auto* checking = new QHBoxLayout(checkingRow_);
    checking->setContentsMargins(0, 0, 0, 0);
    auto* spinner = new QProgressBar(checkingRow_);
    // An empty range makes Qt draw a busy indicator instead of a percentage; no total is known
    // while counting.
    spinner->setRange(0, 0);
    spinner->setMaximumWidth(60);
    spinner->setTextVisible(false);
    checking->addWidget(spinner);
    checking->addWidget(wrapped(onScreen("Counting photos (nothing is downloaded)\u2026"), checkingRow_, StatusTone::secondary));
    row->addWidget(checkingRow_);
    row->addStretch(1);

    auto* cancel = new QPushButton("Cancel", bar);
    cancel->setObjectName("cancelButton");
    // Push buttons in a dialog are auto-default and take over the Enter key once focused. Turning
    // this off keeps Enter from cancelling by accident.
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    row->addWidget(cancel);
    checkSpace_ = new QPushButton("Check Space", bar);
    checkSpace_->setObjectName("checkSpaceButton");
    checkSpace_->setAutoDefault(false);
    connect(checkSpace_, &QPushButton::clicked, this, &NewBackupSheet::check);
    row->addWidget(checkSpace_);
    start_ = new QPushButton("Start Backup", bar);
    start_->setObjectName("startBackupButton");
    // Enter presses this button, but only while render() has enabled it.
    start_->setDefault(true);
    connect(start_, &QPushButton::clicked, this, &NewBackupSheet::startBackup);
    row->addWidget(start_);
    return bar;
}

void NewBackupSheet::loadYears() {
    // Reading the library's span of dates may be slow; the answer reaches
    // the sheet only while it exists.
    NativeBackupSource& source = controller_->source();
    // The steps below hold a bare `this`, which may outlive the sheet. The weak pointer expires
    // when the sheet lets go of `alive_`, so the main-thread step must test it before touching any
    // member.
    std::weak_ptr<int> alive = alive_;
    StorageTasks::of(*controller_).run([&source, alive, this](std::stop_token) -> StorageTasks::MainThreadStep {
        // Stays empty when the source throws, and the form then offers no years and the quick pick
        // row stays hidden.
        std::optional<ClosedDateRange> bounds;
        try {
            bounds = source.captureDateBounds();
        } catch (const std::exception&) {
            // Without the span the quick pick is simply not offered.
        }
        return [bounds, alive, this] {
            if (alive.expired()) return;
            form_.loadYears(bounds, calendar_);
            // Widens the range only if the user has not changed scope, dates or the undated switch
            // in the meantime. It must come before edited(), which compares the new inputs with
            // the old key and drops a result that no longer fits them.
            form_.coverLibrary(bounds);
            edited();
        };
    });
}

// Call this after the form's field has been written. inputsChanged() goes first so that render()
// already sees its outcome: going from 5 to 6 GB of reserve drops the result, brings the
// placeholder back and disables Start Backup, whereas a new order leaves the result in place.
void NewBackupSheet::edited() {
    form_.inputsChanged(calendar_);
    render();
}

// Empty without a controller, without a choice, or when the controller does not know the chosen
// ID. The suggested name then uses "Backup" instead.
std::optional<std::string> NewBackupSheet::destinationName() const {
    if (!controller_ || !form_.destinationID) return std::nullopt;
    const auto status = controller_->status(*form_.destinationID);
    if (!status) return std::nullopt;
    return status->location.name;
}

std::string NewBackupSheet::suggestedName() const {
    return form_.suggestedName(destinationName(), calendar_, formats_.localeName());
}

bool NewBackupSheet::needsOptimizeConfirmation() const {
    return NewBackupForm::needsOptimizeConfirmation(controller_ != nullptr,
                                                    controller_ ? controller_->photosAssessment() : std::nullopt);
}

// Copies the form into the widgets and reads nothing back, so it may run at any time and any
// number of times. The blockers matter: an unblocked setDate(), for example, would fire the
// picker's handler, which calls edited() and so enters render() again halfway through. Each
// blocker ends with its braces, after which user edits are heard again.
void NewBackupSheet::render() {
    renderDestinations();
    {
        const QSignalBlocker blockScope(scope_);
        scope_->button(form_.scope == NewBackupForm::Scope::all ? 0 : 1)->setChecked(true);
    }
    rangeFields_->setVisible(form_.scope == NewBackupForm::Scope::range);
    {
        const QSignalBlocker blockQuickPick(quickPick_);
        // The list needs one entry per year plus "Custom", so three years make four entries. It is
        // rebuilt only when that count is off, not on every render.
        if (quickPick_->count() != static_cast<int>(form_.years.size()) + 1) {
            quickPick_->clear();
            quickPick_->addItem("Custom");
            for (int year : form_.years) quickPick_->addItem(QString::number(year), year);
        }
        const int index = form_.quickYear ? quickPick_->findData(*form_.quickYear) : 0;
        // findData() gives -1 for a year that is not listed; max() turns that into 0, the "Custom"
        // entry.
        quickPick_->setCurrentIndex(std::max(index, 0));
    }
    if (auto* rangeForm = qobject_cast<QFormLayout*>(rangeFields_->layout()))
        rangeForm->setRowVisible(quickPick_, !form_.years.empty());
    {
        const QSignalBlocker blockFrom(from_), blockThrough(through_);
        // The picker receives the day alone. The time of day remains in the form, where withDay()
        // picks it up at the next edit.
        from_->setDate(dayOf(form_.start, calendar_));
        through_->setDate(dayOf(form_.end, calendar_));
    }
    {
        const QSignalBlocker blockUndated(includeUndated_), blockReserve(reserve_), blockOrder(order_),
            blockConfirm(confirmOptimize_);
        includeUndated_->setChecked(form_.includeUndated);
        reserve_->setValue(static_cast<int>(form_.reserveGB));
        order_->button(form_.order == allBackupOrders[0] ? 0 : 1)->setChecked(true);
        confirmOptimize_->setChecked(form_.confirmedOptimize);
    }
    // Shows the name the plan will get if the field stays blank: startBackup() hands the same
    // suggestion to planName().
    name_->setPlaceholderText(QString::fromStdString(suggestedName()));
    renderRightColumn();

    error_->setVisible(form_.error.has_value());
    error_->setText(QString::fromStdString(form_.error.value_or("")));
    checkingRow_->setVisible(form_.checking);
    // Disabled during a check, so a second one cannot be started from here until endCheck() has
    // run.
    checkSpace_->setEnabled(form_.destinationID.has_value() && !form_.checking);
    // `starting_` covers the time between the click and the stored plan, when the form alone would
    // still allow a start and a second click would store a second plan.
    start_->setEnabled(!starting_ && form_.canStart(needsOptimizeConfirmation()));
}

void NewBackupSheet::renderDestinations() {
    // The entries are rebuilt on every render because their labels carry the online state and free
    // space. Unblocked, clear() would report index -1 and the handler would wipe the destination
    // the user had chosen.
    const QSignalBlocker block(destinations_);
    destinations_->clear();
    if (controller_) {
        for (const DestinationStatus& status : controller_->statuses()) {
            QString label = QString::fromStdString(status.location.name);
            // Offline is tested first, so a free-space figure appears only for a destination that
            // is online.
            if (!status.isOnline)
                label += "  \u00b7  offline";
            else if (status.availableBytes)
                label += "  \u00b7  " + formats_.bytes(*status.availableBytes) + " free";
            else
                label += "  \u00b7  free space unknown";
            destinations_->addItem(label, QString::fromStdString(status.id().uuidString()));
        }
    }
    // Only destinations are entries; with none chosen the box shows its
    // placeholder, which no key or pick can return to.
    const int index =
        form_.destinationID ? destinations_->findData(QString::fromStdString(form_.destinationID->uuidString())) : -1;
    // Index -1 selects no entry, and the box falls back to its placeholder.
    destinations_->setCurrentIndex(index);
    const auto status = controller_ && form_.destinationID ? controller_->status(*form_.destinationID) : std::nullopt;
    offlineWarning_->setVisible(status && !status->isOnline);
}

void NewBackupSheet::renderRightColumn() {
    placeholder_->setVisible(!form_.preflight);
    placeholderText_->setText(form_.checking ? "Counting photos by month\u2026"
                                         : onScreen("Choose Check Space to count what's in this range, what's "
                                                    "already on the destination, and whether it fits. Nothing is "
                                                    "downloaded."));
    // The summary is filled only when the result differs from the one it last showed, not on each
    // render.
    if (form_.preflight && form_.preflight != summaryShown_) summary_->setPreflight(*form_.preflight);
    // Remembered even when there is none, so a result that was dropped and then computed again
    // with equal values is still passed to the summary.
    summaryShown_ = form_.preflight;
    summary_->setVisible(form_.preflight.has_value());
    // Set on every render, since the form can clear these flags by itself when an input changes or
    // a new check begins.
    summary_->setAcceptUncertainty(form_.acceptUncertainty);
    summary_->setSpanDrives(form_.spanDrives);

    macSection_->setVisible(form_.preflight.has_value() && controller_ != nullptr);
    // Everything below reads the controller.
    if (!controller_) return;
    const auto& disks = controller_->macDisks();
    // The disk with the least free space is the one shown: with 80 GB and 12 GB free, the label
    // says 12 GB. An empty list yields end(), which must not be dereferenced and reads as
    // "Unknown".
    const auto lowest = std::min_element(disks.begin(), disks.end(), [](const auto& a, const auto& b) {
        return a.freeBytes < b.freeBytes;
    });
    macFree_->setText(lowest == disks.end() ? QString("Unknown") : formats_.bytes(lowest->freeBytes));
    macFloor_->setText(QString::number(controller_->macFloorGB()) + " GB (resumes by itself)");
    photosLine_->setState(controller_->photosAssessment(), controller_->assessingPhotos(),
                          controller_->services().photoLibraryFolder);
    optimizeBlock_->setVisible(needsOptimizeConfirmation());
}

void NewBackupSheet::check() {
    if (!controller_) return;
    // The ticket fixes destination, selection and reserve as they are now. Later edits change the
    // form but not the check under way, and finishCheck() compares the two when the answer
    // arrives.
    const auto ticket = form_.beginCheck(calendar_, Date::now(clock_));
    // Comes before the early return because beginCheck() may have set an error sentence without
    // giving a ticket, and that has to be shown as well.
    render();
    if (!ticket) return;
    NativeStorageController* controller = controller_;
    StorageHub& hub = controller->hub();
    NativeBackupSource& source = controller->source();
    std::weak_ptr<int> alive = alive_;
    // Ticket, calendar and locale are copied, so the worker never reads the form while the user is
    // editing it. `this` is only carried along for the main-thread step.
    StorageTasks::of(*controller).run([ticket = *ticket, &hub, &source, calendar = calendar_,
                                       locale = formats_.localeName(), controller, alive,
                                       this](std::stop_token stop) -> StorageTasks::MainThreadStep {
        // Album memberships and the photo database are read afresh for
        // every check.
        if (auto* photos = dynamic_cast<PhotoKitBackupSource*>(&source)) photos->invalidateAlbumCache();
        try {
            BackupPreflight result = hub.preflight(ticket.destinationID, ticket.selection, source,
                                                   ticket.reserveBytes, calendar, locale, stop);
            // This step runs only while the controller lives; the sheet may
            // be gone.
            return [ticket, result = std::move(result), controller, alive, this]() mutable {
                // The controller's updates come before the test of `alive`: they are carried out
                // even when the sheet was closed during the check.
                controller->refresh();
                // A fixture that already has an assessment keeps it; in any other case a new one
                // is asked for after each successful check.
                const bool assess = !(controller->isFixture() && controller->photosAssessment());
                // Read before the request, which may itself switch this state on.
                const bool alreadyAssessing = controller->assessingPhotos();
                if (assess) controller->assessPhotosStorage();
                if (alive.expired()) return;
                checkSucceeded(ticket, std::move(result), assess && !alreadyAssessing && controller->assessingPhotos());
            };
        } catch (const CancellationError&) {
            // A cancelled check ends quietly: `checking` goes off and no error sentence is set.
            return [ticket, alive, this] {
                if (alive.expired()) return;
                form_.endCheck(ticket);
                render();
            };
        } catch (const std::exception& failure) {
            // The sentence is made here, inside the handler, because the exception is gone by the
            // time the main-thread step runs.
            return [ticket, sentence = NativeStorageError::describe(failure), alive, this] {
                if (alive.expired()) return;
                form_.failCheck(ticket, sentence);
                // Needed besides failCheck(), which only sets the sentence, and does not even do
                // that when the inputs have changed since. Without this the check would appear to
                // run on.
                form_.endCheck(ticket);
                render();
            };
        }
    });
}

void NewBackupSheet::checkSucceeded(const NewBackupForm::CheckTicket& ticket, BackupPreflight result,
                                    bool assessing) {
    // The return value is not needed: a result for outdated inputs is dropped, but the check has
    // to end all the same.
    form_.finishCheck(ticket, std::move(result));
    if (!assessing) {
        form_.endCheck(ticket);
        render();
        return;
    }
    // The check ends when the estimate of the photo library it asked for
    // has arrived, so Start cannot outrun a high-risk answer.
    disconnect(assessmentWait_);
    // The ticket is captured by value because the reference parameter is gone once this method
    // returns.
    assessmentWait_ = connect(controller_, &NativeStorageController::assessingPhotosChanged, this, [this, ticket] {
        // The signal reports a change in either direction; only the end of the assessment counts
        // here.
        if (controller_->assessingPhotos()) return;
        // The wait serves once. Left connected, it would run again at the end of every later
        // assessment.
        disconnect(assessmentWait_);
        form_.endCheck(ticket);
        render();
    });
    // The result is already visible at this point while `checking` is still on, which keeps Start
    // Backup disabled until the wait is over.
    render();
}

void NewBackupSheet::startBackup() {
    // These tests only guard against a missing controller, a missing result and a second start.
    // The full gate, canStart(), is applied through the button's enabled state in render().
    if (!controller_ || !form_.preflight || starting_) return;
    starting_ = true;
    render();
    // Storing the plan writes the hub's catalog, which waits behind a running
    // backup's writes: on the storage worker, never on the window's thread.
    NativeStorageController* controller = controller_;
    std::weak_ptr<int> alive = alive_;
    // The result, name, order and flags are copied at the click, so edits made while the plan is
    // being stored do not reach it.
    StorageTasks::of(*controller).run([&hub = controller->hub(), &clock = controller->services().wallClock,
                                       preflight = *form_.preflight, name = form_.planName(suggestedName()),
                                       acceptUncertainty = form_.acceptUncertainty, order = form_.order,
                                       spanDrives = form_.spanDrives, controller, alive,
                                       this](std::stop_token) -> StorageTasks::MainThreadStep {
        try {
            const BackupPlan plan = hub.createPlan(preflight, name, acceptUncertainty, order, spanDrives, clock);
            return [controller, id = plan.id(), alive, this] {
                controller->refresh();
                // The plan is stored by now, so the backup starts even if the sheet was closed in
                // the meantime; only what follows needs the sheet.
                controller->start(id);
                if (alive.expired()) return;
                starting_ = false;
                accept();
            };
        } catch (const std::exception& failure) {
            return [sentence = NativeStorageError::describe(failure), alive, this] {
                if (alive.expired()) return;
                // Cleared so that the user can try again. The stored result is left as it is, so
                // no new space check is needed for that.
                starting_ = false;
                form_.error = sentence;
                render();
            };
        }
    });
}

} // namespace pelorin
