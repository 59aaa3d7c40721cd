/*
 * Runs the cleanup page on top of two controllers, sending them the user's choices and redrawing
 * from their state. The page is built once, or replaced by an off notice when cleanup isn't
 * available. After that a press calls the cleanup controller, its changed signal leads to
 * update(), and update() shows, hides and fills the cards. Only the preview's card is built and
 * removed as previews come and go. Storage signals refresh just the choosing card, through
 * updateChoose(). The controllers are connected after the page exists, because both refreshers use
 * its widgets.
 */
#include "App/Views/Cleanup/ICloudCleanupView.h"

#include "App/Controllers/NativeStorageController.h"
#include "App/Model/AppModel.h"
#include "App/Model/ScreenWording.h"
#include "App/Services/ICloudCleanupController.h"
#include "App/Views/Backup/Shared/DestinationNaming.h"
#include "App/Views/Backup/Shared/SymbolView.h"
#include "App/Views/Backup/Shared/ToneLabel.h"
#include "App/Views/Cleanup/CleanupCards.h"
#include "App/Views/Cleanup/CleanupStyle.h"
#include "App/Views/Cleanup/CleanupTexts.h"
#include "App/Views/Components/GlassCard.h"
#include "App/Views/Components/PlaceholderScreen.h"
#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Hub/StorageHub.h"
#include "PelorinCore/Backup/BackupPlanningError.h"
#include "PelorinCore/Backup/BackupSelection.h"
#include "PelorinCore/Records/AssetRecord.h"
#include "PelorinCore/Foundation/TimeZone.h"
#include "Platform/Time/WallClock.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <map>

namespace pelorin {

namespace {

constexpr int kColumnWidth = 1000;

// The cast gives null when the model's cleanup object is of another type, and the constructor then
// shows the off notice. The time is read once here, so the default dates don't move while the page
// lives.
ICloudCleanupView::Inputs inputsOf(AppModel& model) {
    return {dynamic_cast<ICloudCleanupController*>(model.cleanup()), model.storage(), LocaleFormats::user(),
            Calendar(TimeZone::current()), Date::now(model.environment().wallClock)};
}

ToneLabel* label(const char* name, const QString& text, TextStyle style, StatusTone tone, QWidget* parent,
                 QFont::Weight weight = QFont::Normal) {
    auto* made = new ToneLabel(QString::fromLatin1(name), style, tone, parent, weight);
    made->setText(text);
    return made;
}

/// The day `years` years before `now` in `calendar`; `now`'s own day when
/// that date cannot be formed.
QDate yearsBefore(int years, Date now, const Calendar& calendar) {
    const DateComponents today = calendar.components(now);
    DateComponents then = today;
    // Lowering the year, rather than subtracting a number of days, keeps the month and day: from
    // 15 June 2024, ten years give 15 June 2014. The changed parts then go through the calendar
    // and back, so the day returned is one the calendar could form.
    then.year -= years;
    const DateComponents made = calendar.date(then) ? calendar.components(*calendar.date(then)) : today;
    return QDate(made.year, made.month, made.day);
}

/// The start of `day` in `calendar`.
Date startOf(QDate day, const Calendar& calendar) {
    DateComponents parts;
    parts.year = day.year();
    parts.month = day.month();
    parts.day = day.day();
    const auto date = calendar.date(parts);
    // This travels through selection() to runCheck(), which turns it into the red line on the
    // choosing card.
    if (!date) throw BackupPlanningError(BackupPlanningError::Code::invalidDates);
    return *date;
}

/// The page's faint orange wash at the top, fading downwards.
class WashedPage final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // The gradient becomes fully transparent at 220 pixels, just where the filled rectangle
        // ends, so no edge shows. It belongs to the page, not the viewport, and scrolls away with
        // it.
        QLinearGradient wash(0, 0, 0, 220);
        wash.setColorAt(0, QColor(255, 149, 0, 28));
        wash.setColorAt(1, QColor(255, 149, 0, 0));
        painter.fillRect(QRect(0, 0, width(), 220), wash);
    }
};

} // namespace

ICloudCleanupView::ICloudCleanupView(AppModel& model, QWidget* parent) : ICloudCleanupView(inputsOf(model), parent) {}

ICloudCleanupView::ICloudCleanupView(Inputs inputs, QWidget* parent) : QWidget(parent), inputs_(std::move(inputs)) {
    setObjectName(QStringLiteral("ICloudCleanupView"));
    setWindowTitle(QStringLiteral("Free Up iCloud Space"));
    // Set before buildPage(), because the date editors take these as their starting values. On 15
    // June 2024 the range would run from 15 June 2014 through 15 June 2015.
    start_ = yearsBefore(10, inputs_.now, inputs_.calendar);
    end_ = yearsBefore(9, inputs_.now, inputs_.calendar);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    if (!inputs_.cleanup || !inputs_.cleanup->isAvailable()) {
        // This path makes none of the page's widgets, so it must return before the connections and
        // the update() that would use them.
        buildOff();
        return;
    }
    buildPage();
    connect(inputs_.cleanup, &ICloudCleanupController::changed, this, &ICloudCleanupView::update);
    // Storage is optional. Without it there are no backups to list and no running backup to wait
    // for. Its signals touch only the choosing card, so the other cards aren't refilled on each
    // drive status.
    if (inputs_.storage) {
        connect(inputs_.storage, &NativeStorageController::plansChanged, this, &ICloudCleanupView::updateChoose);
        connect(inputs_.storage, &NativeStorageController::isRunningChanged, this, &ICloudCleanupView::updateChoose);
        connect(inputs_.storage, &NativeStorageController::statusesChanged, this, &ICloudCleanupView::updateChoose);
    }
    // Shows what the controllers already hold; the signals bring only what changes afterwards.
    update();
}

ICloudCleanupView::~ICloudCleanupView() = default;

void ICloudCleanupView::buildOff() {
    // updateChoose() returns early on this flag, since the widgets it fills are never made here.
    off_ = true;
    auto* panel = new QWidget(this);
    panel->setObjectName(QStringLiteral("cleanupOff"));
    auto* column = new QVBoxLayout(panel);
    column->addStretch(1);
    auto* symbol = new SymbolView(QStringLiteral("cleanupOffSymbol"), 48, panel);
    symbol->setSymbol("icloud.slash", StatusTone::secondary);
    column->addWidget(symbol, 0, Qt::AlignHCenter);
    auto* title = label("cleanupOffTitle", QStringLiteral("Free Up iCloud Space is off"), TextStyle::title2,
                        StatusTone::primary, panel, QFont::Bold);
    title->setAlignment(Qt::AlignHCenter);
    column->addWidget(title);
    auto* description = label("cleanupOffDescription", onScreen("It isn't available in this mode on this Mac."),
                              TextStyle::body, StatusTone::secondary, panel);
    description->setAlignment(Qt::AlignHCenter);
    column->addWidget(description);
    column->addStretch(1);
    layout()->addWidget(panel);
}

// The order of the addWidget() calls is the order on the page. Cards that depend on state are made
// once and from then on shown or hidden by update(), which therefore uses them without null
// checks. The preview's card is the exception and has no place until there is a preview.
void ICloudCleanupView::buildPage() {
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("cleanupScroll"));
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    layout()->addWidget(scroll_);
    auto* page = new WashedPage(scroll_);
    scroll_->setWidget(page);
    auto* centre = new QHBoxLayout(page);
    auto* holder = new QWidget(page);
    // The limit keeps text lines readable in a wide window: the holder stops growing at
    // kColumnWidth, and the row around it centres it in what is left.
    holder->setMaximumWidth(kColumnWidth);
    centre->addWidget(holder, 1);
    column_ = new QVBoxLayout(holder);
    column_->setContentsMargins(24, 24, 24, 24);
    column_->setSpacing(16);

    column_->addWidget(buildHeader());
    column_->addWidget(buildExplainer());
    errorBanner_ = new Banner(QStringLiteral("cleanupErrorBanner"), StatusTone::red, holder);
    column_->addWidget(errorBanner_);
    running_ = new RunningCard(holder);
    // The controller is used without a null check here and in the other handlers of this page,
    // because the constructor builds the page only when it is set.
    connect(running_, &RunningCard::stopRequested, this, [this] { inputs_.cleanup->stop(); });
    column_->addWidget(running_);
    batchQuestion_ = new BatchQuestionCard(inputs_.formats, holder);
    connect(batchQuestion_, &BatchQuestionCard::answered, this,
            [this](bool move) { inputs_.cleanup->answerBatch(move); });
    column_->addWidget(batchQuestion_);
    lastRun_ = new LastRunCard(inputs_.formats, holder);
    column_->addWidget(lastRun_);
    chooseCard_ = buildChooseCard();
    column_->addWidget(chooseCard_);
    // The check's card goes here once a check has arrived.
    history_ = new HistoryCard(inputs_.formats, [this](const std::string& id) { return shortID(id); }, holder);
    connect(history_, &HistoryCard::restoreRequested, this, &ICloudCleanupView::restore);
    column_->addWidget(history_);
    // Takes up spare height, so that a short page keeps its cards together at the top.
    column_->addStretch(1);
}

QWidget* ICloudCleanupView::buildHeader() {
    auto* header = new QWidget(this);
    header->setObjectName(QStringLiteral("cleanupHeader"));
    auto* column = new QVBoxLayout(header);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(label("cleanupTitle", QStringLiteral("Free Up iCloud Space"), TextStyle::title, StatusTone::primary,
                            header, QFont::Bold));
    column->addWidget(label("cleanupSubtitle",
                            onScreen("Remove photos and videos from iCloud Photos once they're safely on your own drives."),
                            TextStyle::body, StatusTone::secondary, header));
    // Asked once while the page is built; a later change of mode would not add or remove the note.
    if (inputs_.cleanup->isFixture()) {
        auto* row = new QHBoxLayout();
        auto* symbol = new SymbolView(QStringLiteral("fixtureSymbol"), 14, header);
        symbol->setSymbol("testtube.2", StatusTone::orange);
        row->addWidget(symbol);
        row->addWidget(label("cleanupFixtureNote",
                             onScreen("Fixture mode: generated photos and folders. Your real Photos library and iCloud "
                                      "are not used."),
                             TextStyle::caption, StatusTone::orange, header),
                       1);
        column->addLayout(row);
    }
    return header;
}

QWidget* ICloudCleanupView::buildExplainer() {
    auto* card = new GlassCard(16, this);
    card->setObjectName(QStringLiteral("cleanupExplainer"));
    auto* heading = new QHBoxLayout();
    auto* symbol = new SymbolView(QStringLiteral("explainerSymbol"), 18, card);
    symbol->setSymbol("exclamationmark.shield", StatusTone::orange);
    heading->addWidget(symbol);
    heading->addWidget(label("explainerHeading", QStringLiteral("Read this first"), TextStyle::headline,
                             StatusTone::primary, card, QFont::DemiBold),
                       1);
    card->contentLayout()->addLayout(heading);
    // The texts are Markdown and go through onScreen() before a label parses them, so any
    // rewording has to leave the ** pairs intact.
    const struct {
        const char* symbol;
        const char* text;
    } bullets[] = {
        {"icloud", "Deleting here deletes from iCloud Photos on **every device** signed in to your Apple Account \u2014 "
                   "iPhone, iPad and Mac."},
        {"trash", "Photos keeps deleted items in **Recently Deleted for 30 days**. You can recover them there. After "
                  "that they're gone from iCloud for good and **your drives hold the only copies**."},
        {"externaldrive.badge.checkmark",
         "Pelorin only removes items whose backup is complete, re-checked byte for byte just before deleting, and on "
         "**2 separate drives** (recommended). Anything uncertain is skipped and listed with the reason."},
        {"lock.shield", "Keep your drives safe \u2014 ideally one of them somewhere else. Pelorin never deletes "
                        "anything on your drives and never empties Recently Deleted."},
        {"arrow.uturn.backward",
         "Every deletion is recorded on your drives and on this Mac. Restore to Photos brings items back from a drive "
         "(the original, Live Photo video and edits where Photos allows; captions, keywords and people stay in the "
         "backup's description files)."},
    };
    // Numbers the object names in table order, from bullet-0 to bullet-4. Moving a bullet
    // therefore changes the name its label is found by.
    int index = 0;
    for (const auto& bullet : bullets) {
        auto* row = new QHBoxLayout();
        auto* mark = new SymbolView(QStringLiteral("bulletSymbol-%1").arg(index), 16, card);
        mark->setSymbol(bullet.symbol, StatusTone::orange);
        mark->setFixedWidth(24);
        row->addWidget(mark, 0, Qt::AlignTop);
        auto* text = new QLabel(card);
        text->setObjectName(QStringLiteral("bullet-%1").arg(index));
        // Set explicitly, because the label's automatic detection doesn't recognise Markdown and
        // would show the asterisks as they are.
        text->setTextFormat(Qt::MarkdownText);
        text->setWordWrap(true);
        text->setText(onScreen(bullet.text));
        row->addWidget(text, 1);
        card->contentLayout()->addLayout(row);
        ++index;
    }
    return card;
}

// Builds the controls and ties each to a member that holds its choice. The handlers only store the
// choice and, where it affects what is visible or enabled, call updateChoose(). Nothing is checked
// until the button leads to runCheck(), which reads the members, not the controls.
QWidget* ICloudCleanupView::buildChooseCard() {
    auto* card = new GlassCard(16, this);
    card->setObjectName(QStringLiteral("cleanupChoose"));
    QVBoxLayout* column = card->contentLayout();
    column->addWidget(label("chooseHeading", QStringLiteral("1. Choose what to check"), TextStyle::headline,
                            StatusTone::primary, card, QFont::DemiBold));

    auto* rangeRow = new QHBoxLayout();
    rangeRow->addWidget(new QLabel(QStringLiteral("Range"), card));
    auto* range = new QButtonGroup(card);
    const auto segment = [&](const char* name, const QString& text, bool backup) {
        auto* button = new QPushButton(text, card);
        button->setObjectName(QString::fromLatin1(name));
        button->setCheckable(true);
        // Done before the signal is connected. Otherwise checking the first segment would call
        // updateChoose() while the rows, labels and button further down don't exist yet.
        button->setChecked(useBackupRange_ == backup);
        range->addButton(button);
        rangeRow->addWidget(button);
        // The button group is exclusive, so one click toggles two buttons: one on, the other off.
        // Ignoring the off signal leaves a single change of range and a single refresh.
        connect(button, &QPushButton::toggled, this, [this, backup](bool on) {
            if (!on) return;
            useBackupRange_ = backup;
            updateChoose();
        });
    };
    segment("rangeBackupSegment", QStringLiteral("A completed backup"), true);
    segment("rangeDatesSegment", QStringLiteral("Dates"), false);
    rangeRow->addStretch(1);
    column->addLayout(rangeRow);

    planRow_ = new QWidget(card);
    auto* planLayout = new QHBoxLayout(planRow_);
    planLayout->setContentsMargins(0, 0, 0, 0);
    planLayout->addWidget(new QLabel(QStringLiteral("Backup"), planRow_));
    planPicker_ = new QComboBox(planRow_);
    planPicker_->setObjectName(QStringLiteral("cleanupPlanPicker"));
    planPicker_->setPlaceholderText(QStringLiteral("Select a backup"));
    connect(planPicker_, &QComboBox::currentIndexChanged, this, [this](int index) {
        // While updateChoose() refills the list, the index moves without anyone choosing. Storing
        // those moves would wipe the chosen plan.
        if (fillingPlans_) return;
        const QVariant id = planPicker_->itemData(index);
        // An index of -1 has no data, so showing the placeholder is stored as no plan chosen.
        planID_ = id.isValid() ? std::optional(id.toString().toStdString()) : std::nullopt;
    });
    planLayout->addWidget(planPicker_);
    planLayout->addStretch(1);
    column->addWidget(planRow_);
    noPlans_ = label("noCompletedBackups",
                     QStringLiteral("No completed backups yet. Finish a backup first (to two drives, ideally)."),
                     TextStyle::callout, StatusTone::secondary, card);
    column->addWidget(noPlans_);

    dateRow_ = new QWidget(card);
    auto* dates = new QHBoxLayout(dateRow_);
    dates->setContentsMargins(0, 0, 0, 0);
    from_ = new QDateEdit(start_, dateRow_);
    from_->setObjectName(QStringLiteral("cleanupFromPicker"));
    through_ = new QDateEdit(end_, dateRow_);
    through_->setObjectName(QStringLiteral("cleanupThroughPicker"));
    for (QDateEdit* edit : {from_, through_}) {
        edit->setCalendarPopup(true);
        // QDateEdit's own minimum lies in 1752; this lets earlier days be entered too.
        edit->setMinimumDate(QDate(1, 1, 1));
    }
    // No refresh is needed for either date: nothing visible depends on them, and selection() reads
    // them when a check starts.
    connect(from_, &QDateEdit::dateChanged, this, [this](QDate day) { start_ = day; });
    connect(through_, &QDateEdit::dateChanged, this, [this](QDate day) { end_ = day; });
    dates->addWidget(new QLabel(QStringLiteral("From"), dateRow_));
    dates->addWidget(from_);
    dates->addWidget(new QLabel(QStringLiteral("Through"), dateRow_));
    dates->addWidget(through_);
    dates->addStretch(1);
    column->addWidget(dateRow_);

    auto* allow = new QCheckBox(QStringLiteral("Allow items that are on only one drive (not recommended)"), card);
    allow->setObjectName(QStringLiteral("allowSingleCopyToggle"));
    column->addWidget(allow);
    singleRisk_ = new QWidget(card);
    auto* risk = new QVBoxLayout(singleRisk_);
    risk->setContentsMargins(24, 0, 0, 0);
    auto* warning = new QHBoxLayout();
    auto* warningSymbol = new SymbolView(QStringLiteral("singleCopyWarningSymbol"), 14, singleRisk_);
    warningSymbol->setSymbol("exclamationmark.triangle.fill", StatusTone::red);
    warning->addWidget(warningSymbol, 0, Qt::AlignTop);
    warning->addWidget(label("singleCopyWarning",
                             QStringLiteral("With one copy, a single failed, lost or stolen drive means those photos "
                                            "are gone forever once Recently Deleted empties."),
                             TextStyle::callout, StatusTone::red, singleRisk_),
                       1);
    risk->addLayout(warning);
    auto* accept = new QCheckBox(QStringLiteral("I understand and accept that risk"), singleRisk_);
    accept->setObjectName(QStringLiteral("acceptSingleCopyToggle"));
    risk->addWidget(accept);
    column->addWidget(singleRisk_);
    // Turning this off hides the risk box but leaves its tick and acceptSingleCopy_ as they were.
    // That has no effect on a check, since CleanupTexts::policyFor() asks for both flags.
    connect(allow, &QCheckBox::toggled, this, [this](bool on) {
        allowSingleCopy_ = on;
        updateChoose();
    });
    connect(accept, &QCheckBox::toggled, this, [this](bool on) {
        acceptSingleCopy_ = on;
        updateChoose();
    });

    // Starts empty; updateChoose() shows it only while runCheck() has left an error in
    // rangeError_.
    rangeErrorLabel_ = label("cleanupRangeError", QString(), TextStyle::callout, StatusTone::red, card);
    column->addWidget(rangeErrorLabel_);

    auto* actions = new QHBoxLayout();
    check_ = new FilledButton(QStringLiteral("checkCleanupButton"), QStringLiteral("checklist"), StatusTone::indigo, card);
    connect(check_, &QPushButton::clicked, this, &ICloudCleanupView::runCheck);
    actions->addWidget(check_);
    waitNote_ = label("waitForBackupNote", QStringLiteral("Wait for the backup to finish."), TextStyle::caption,
                      StatusTone::secondary, card);
    // The note shares its row with the button and a stretch, where a wrapping label could be
    // squeezed into a narrow column.
    waitNote_->setWordWrap(false);
    actions->addWidget(waitNote_);
    actions->addStretch(1);
    auto* readsOnly = label("checkReadsOnlyNote", QStringLiteral("Checking only reads. Nothing is deleted."),
                            TextStyle::caption, StatusTone::secondary, card);
    readsOnly->setWordWrap(false);
    actions->addWidget(readsOnly);
    column->addLayout(actions);
    return card;
}

// Brings the choosing card in line with the stored choices and both controllers. It reads state
// and changes only widgets, so it can be called at any time and any number of times, and it is
// called from both signals and handlers.
void ICloudCleanupView::updateChoose() {
    if (off_) return;
    const ICloudCleanupController& cleanup = *inputs_.cleanup;
    // The pointers refer to plans owned by the storage controller and are used only within this
    // call, since a later change of plans could leave them dangling.
    std::vector<const BackupPlan*> completed;
    if (inputs_.storage)
        for (const auto& plan : inputs_.storage->plans())
            if (plan.state == BackupPlan::State::complete) completed.push_back(&plan);

    // A drive renamed since the plan was made goes by its new name.
    std::vector<std::pair<QString, QString>> entries;
    for (const BackupPlan* plan : completed) {
        const auto destination = inputs_.storage->status(plan->destinationID());
        const QString name = QString::fromStdString(plan->name);
        entries.emplace_back(
            destination ? withDestinationName(name, QString::fromStdString(destination->location.name)) : name,
            QString::fromStdString(plan->id().uuidString()));
    }
    // Filled again only when what it lists changed: the drives' statuses
    // come often, and an open pop-up must stay open.
    bool same = planPicker_->count() == static_cast<int>(entries.size());
    // Compares text and identifier row by row and stops at the first difference. The counts were
    // compared first, so no row is read past the end. A renamed drive changes a text and so causes
    // a refill.
    for (std::size_t i = 0; same && i < entries.size(); ++i) {
        const int row = static_cast<int>(i);
        same = planPicker_->itemText(row) == entries[i].first && planPicker_->itemData(row).toString() == entries[i].second;
    }
    // Covers both the refill and the setCurrentIndex() below, as clearing, adding and selecting
    // can each move the index. It must be lowered again before returning, or the user's own picks
    // would be ignored.
    fillingPlans_ = true;
    if (!same) {
        planPicker_->clear();
        for (const auto& [text, id] : entries) planPicker_->addItem(text, id);
    }
    // The pop-up keeps the chosen plan while it stays in the list. Only
    // backups are entries; with none chosen the box shows its placeholder,
    // which no key or pick can return to.
    const int chosen = planID_ ? planPicker_->findData(QString::fromStdString(*planID_)) : -1;
    // A plan that has left the list gives -1 and shows the placeholder, yet planID_ is kept. If
    // the plan comes back it is selected again; until then selection() finds no match and throws.
    if (planPicker_->currentIndex() != chosen) planPicker_->setCurrentIndex(chosen);
    fillingPlans_ = false;

    // At most one of the three rows shows: the picker, the note that there is no backup, or the
    // dates. With the backup range and an empty list, the note takes the picker's place.
    planRow_->setVisible(useBackupRange_ && !completed.empty());
    noPlans_->setVisible(useBackupRange_ && completed.empty());
    dateRow_->setVisible(!useBackupRange_);
    singleRisk_->setVisible(allowSingleCopy_);
    rangeErrorLabel_->setVisible(rangeError_.has_value());
    rangeErrorLabel_->setText(rangeError_.value_or(QString()));
    // Without a storage controller no backup counts as running, so the wait note stays hidden and
    // doesn't hold back the button.
    const bool backupRunning = inputs_.storage && inputs_.storage->isRunning();
    check_->setText(cleanup.checking() ? QStringLiteral("Checking\u2026") : QStringLiteral("Check What Can Be Freed"));
    check_->setEnabled(CleanupTexts::checkEnabled(cleanup.checking(), cleanup.running(), backupRunning,
                                                  allowSingleCopy_, acceptSingleCopy_));
    waitNote_->setVisible(backupRunning);
}

// Turns the stored choice into what the controller checks. It never returns an empty choice:
// either there is a selection, or an exception carries the message for the user.
BackupSelection ICloudCleanupView::selection() const {
    if (!useBackupRange_)
        return BackupSelection::days(startOf(start_, inputs_.calendar), startOf(end_, inputs_.calendar),
                                     inputs_.calendar, false);
    // The plan is looked up again at this moment and must still be complete, so one that changed
    // or vanished since it was picked falls through to the throw below.
    if (planID_ && inputs_.storage)
        for (const auto& plan : inputs_.storage->plans())
            if (plan.state == BackupPlan::State::complete && plan.id().uuidString() == *planID_) return plan.selection();
    throw NativeStorageError::cannotContinue("Choose a completed backup.");
}

// Starts a check only when the choice can be turned into a selection. An exception from
// selection() stays within this method and becomes rangeError_, and the controller isn't called at
// all.
void ICloudCleanupView::runCheck() {
    rangeError_.reset();
    // Acknowledgements and a typed phrase belong to the earlier preview. They are cleared even
    // when the range below turns out to be unusable.
    if (confirmation_) confirmation_->reset();
    const CleanupPolicy policy = CleanupTexts::policyFor(allowSingleCopy_, acceptSingleCopy_);
    std::optional<BackupSelection> chosen;
    try {
        chosen = selection();
    } catch (const std::exception& e) {
        rangeError_ = QString::fromStdString(NativeStorageError::describe(e));
        updateChoose();
        return;
    }
    // Refreshes before the check starts, so that an error from an earlier attempt disappears.
    updateChoose();
    inputs_.cleanup->check(*chosen, policy);
}

// Builds the card for the controller's current preview, which must exist; update() calls this only
// when it has one. The fold handlers capture widgets only, and the pointers to skips are used only
// while building, so neither reaches into the preview later.
QWidget* ICloudCleanupView::buildPreviewCard() {
    const CleanupPreview& preview = *inputs_.cleanup->preview();
    auto* card = new GlassCard(16, this);
    card->setObjectName(QStringLiteral("cleanupPreview"));
    QVBoxLayout* column = card->contentLayout();
    column->addWidget(label("previewHeading", onScreen("2. What would be removed from iCloud"), TextStyle::headline,
                            StatusTone::primary, card, QFont::DemiBold));

    auto* stats = new QHBoxLayout();
    // Each figure gets two labels with related object names, such as statEligible for the number
    // and statEligibleLabel for the words below it.
    const auto stat = [&](const char* name, const QString& value, const QString& text, StatusTone tone) {
        auto* box = new QVBoxLayout();
        box->addWidget(label(name, value, TextStyle::title, tone, card, QFont::Bold));
        box->addWidget(label((std::string(name) + "Label").c_str(), text, TextStyle::caption, StatusTone::secondary, card));
        stats->addLayout(box);
        stats->addSpacing(24);
    };
    stat("statEligible", inputs_.formats.count(static_cast<int64_t>(preview.eligible.size())),
         QStringLiteral("items can be removed"), StatusTone::green);
    stat("statBytes", inputs_.formats.bytes(preview.eligibleBytes()), onScreen("of iCloud space"), StatusTone::indigo);
    stat("statSkipped", inputs_.formats.count(static_cast<int64_t>(preview.skipped.size())),
         onScreen("skipped (kept in iCloud)"), StatusTone::orange);
    stats->addStretch(1);
    column->addLayout(stats);

    const QString histogram = CleanupTexts::histogramLine(preview.copiesHistogram(), inputs_.formats);
    // With no copies to report the line is empty, and leaving the label out avoids a blank gap in
    // the column.
    if (!histogram.isEmpty())
        column->addWidget(label("copiesHistogram", histogram, TextStyle::callout, StatusTone::secondary, card));
    if (!preview.unavailableDestinations.empty()) {
        auto* banner = new Banner(QStringLiteral("unavailableBanner"), StatusTone::orange, card);
        banner->setText(CleanupTexts::unavailableLine(preview.unavailableDestinations));
        column->addWidget(banner);
    }

    // Skips grouped by reason, the largest group first, each folded at first.
    std::map<CleanupSkipReason, std::vector<const CleanupSkip*>> groups;
    for (const auto& skip : preview.skipped) groups[skip.reason].push_back(&skip);
    // A map keeps its own key order, so the groups are copied into a vector to be sorted by size.
    std::vector<std::pair<CleanupSkipReason, std::vector<const CleanupSkip*>>> ordered(groups.begin(), groups.end());
    // A stable sort keeps groups of equal size in the map's order. Sizes 3, 40 and 3 become 40, 3
    // and 3, and the two small groups don't swap places between checks.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a.second.size() > b.second.size(); });
    for (const auto& [reason, skips] : ordered) {
        // The object names use the reason's raw value instead of its title, so rewording a title
        // doesn't change how the widgets are found. The std::string supplies the terminated text
        // that fromLatin1() reads.
        const QString key = QString::fromLatin1(std::string(rawValue(reason)).c_str());
        auto* header = new QHBoxLayout();
        auto* fold = new QToolButton(card);
        fold->setObjectName(QStringLiteral("skipGroup-") + key);
        fold->setCheckable(true);
        fold->setArrowType(Qt::RightArrow);
        fold->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        fold->setAutoRaise(true);
        fold->setText(CleanupTexts::reasonTitle(reason));
        header->addWidget(fold);
        header->addStretch(1);
        header->addWidget(label(("skipCount-" + key.toStdString()).c_str(),
                                inputs_.formats.count(static_cast<int64_t>(skips.size())), TextStyle::callout,
                                StatusTone::secondary, card));
        column->addLayout(header);
        auto* body = new QWidget(card);
        body->setObjectName(QStringLiteral("skipLines-") + key);
        auto* lines = new QVBoxLayout(body);
        lines->setContentsMargins(28, 0, 0, 0);
        // Limits the widgets and name lookups made for a large group. With 30 skips, 25 lines are
        // built and a last one says "and 5 more", while the count beside the heading still shows
        // 30.
        const size_t shown = std::min(skips.size(), CleanupTexts::kSkipsPerGroup);
        for (size_t i = 0; i < shown; ++i) {
            auto* line = label("skipLine", CleanupTexts::skipLine(shortID(skips[i]->assetID), *skips[i]),
                               TextStyle::caption, StatusTone::secondary, body);
            line->setTextInteractionFlags(Qt::TextSelectableByMouse);
            // Room for two lines of text and two spare pixels: a line spacing of 16 gives 34. A
            // long detail is cut off there and can't stretch the list.
            line->setMaximumHeight(line->fontMetrics().lineSpacing() * 2 + 2);
            lines->addWidget(line);
        }
        if (skips.size() > CleanupTexts::kSkipsPerGroup)
            lines->addWidget(label("skipMore",
                                   CleanupTexts::andMore(static_cast<int64_t>(skips.size() - CleanupTexts::kSkipsPerGroup)),
                                   TextStyle::caption, StatusTone::secondary, body));
        body->hide();
        column->addWidget(body);
        // With body as the context object, the connection ends when the body is destroyed, so the
        // handler can't run on a deleted widget.
        connect(fold, &QToolButton::toggled, body, [fold, body](bool open) {
            fold->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
            body->setVisible(open);
        });
    }

    // When nothing can be removed there is nothing to confirm, and the card ends without a Move
    // button.
    if (!preview.eligible.empty()) {
        confirmation_ = new ConfirmationSection(preview, inputs_.formats, card);
        connect(confirmation_, &ConfirmationSection::moveRequested, this, &ICloudCleanupView::move);
        connect(confirmation_, &ConfirmationSection::cancelRequested, this, &ICloudCleanupView::cancel);
        column->addWidget(confirmation_);
    }
    return card;
}

// Redraws the page from the cleanup controller's state; it hides QWidget::update(), so calling it
// by this name doesn't merely schedule a repaint. The preview's card is settled before the pending
// resets, and scrolling comes last, when the cards are shown and filled.
void ICloudCleanupView::update() {
    const ICloudCleanupController& cleanup = *inputs_.cleanup;
    const auto& error = cleanup.error();
    errorBanner_->setVisible(error.has_value());
    if (error) errorBanner_->setText(onScreen(QString::fromStdString(*error)));

    const bool busy = cleanup.running();
    // All three conditions count: work is running, there is a preview it belongs to, and at least
    // one batch is known. Without the last, the heading could read "Batch 0 of 0".
    running_->setVisible(busy && cleanup.preview() && cleanup.progress().batchCount >= 1);
    running_->display(cleanup.progress());
    batchQuestion_->setVisible(cleanup.pendingBatch().has_value());
    // The question exists only while a batch waits for an answer, so it is read only then. The
    // hidden card simply keeps its last contents.
    if (cleanup.pendingBatch()) batchQuestion_->display(*cleanup.pendingBatch());

    // The previous result gives way while something runs, so the page doesn't show an old outcome
    // beside new progress.
    lastRun_->setVisible(cleanup.lastRun() && !busy);
    if (cleanup.lastRun()) lastRun_->display(*cleanup.lastRun());

    // The check's card follows the preview's identity: a new check builds
    // it afresh (its confirmation starts over), the same one keeps it.
    const std::optional<std::string> previewID =
        cleanup.preview() ? std::optional(cleanup.preview()->id.uuidString()) : std::nullopt;
    bool newPreview = false;
    // Going from preview A to A leaves the card alone, from A to B replaces it, and from A to none
    // only removes it. Without this comparison each progress signal would rebuild the card and
    // lose the ticks and the typed phrase.
    if (previewID != shownPreviewID_) {
        if (previewCard_) {
            // Out of the page at once, deleted once the click that may have
            // led here (Cancel) has returned.
            column_->removeWidget(previewCard_);
            previewCard_->setParent(nullptr);
            previewCard_->deleteLater();
            previewCard_ = nullptr;
        }
        if (previewID) {
            previewCard_ = buildPreviewCard();
            // The index is looked up each time and not stored, which keeps the card right below
            // the choosing card whatever else the column holds.
            column_->insertWidget(column_->indexOf(chooseCard_) + 1, previewCard_);
            newPreview = true;
        }
        shownPreviewID_ = previewID;
    }
    // Comes after the rebuild, so a card made a moment ago also learns whether work is running.
    if (confirmation_) confirmation_->setRunning(busy);

    history_->display(cleanup.ledger(), cleanup.restoreMessage(), busy);

    // Move and Restore start their fields over once the controller is idle again.
    if (!busy && resetConfirmationWhenIdle_) {
        resetConfirmationWhenIdle_ = false;
        if (confirmation_) confirmation_->reset();
    }
    if (!busy && clearSelectionWhenIdle_) {
        clearSelectionWhenIdle_ = false;
        history_->clearSelection();
    }
    // Needed here as well, because the check button's text and state depend on the controller's
    // checking and running.
    updateChoose();

    const std::optional<std::string> lastRunID =
        cleanup.lastRun() ? std::optional(cleanup.lastRun()->id.uuidString()) : std::nullopt;
    // A run is recognised by its identifier, so repeated signals about the same one don't pull the
    // page back to its card.
    const bool newRun = lastRunID && lastRunID != shownLastRunID_;
    shownLastRunID_ = lastRunID;
    // Messages are told apart by their text. The same text counts as new again only if the message
    // was cleared in between, which is why the stored copy also follows an empty value.
    const bool newMessage = cleanup.restoreMessage() && cleanup.restoreMessage() != shownRestoreMessage_;
    shownRestoreMessage_ = cleanup.restoreMessage();
    // Each call queues its scroll for later, in this order, so when several apply the last one
    // decides: a finished run wins over a restore message, and that over a new preview.
    if (newPreview) scrollTo(previewCard_, false);
    if (newMessage) scrollTo(history_, true);
    if (newRun) scrollTo(lastRun_, false);
}

// Brings a card into view on the next turn of the event loop, with its top at the top of the
// viewport or, if bottom is set, its lower edge at the viewport's lower edge. The QPointer turns
// null if the card is deleted while the call waits.
void ICloudCleanupView::scrollTo(QWidget* item, bool bottom) {
    // Once the column has laid the item out.
    QTimer::singleShot(0, this, [this, item = QPointer<QWidget>(item), bottom] {
        // The card may have left the column (a new state rebuilt it) before
        // this runs; mapping it then would walk a parent chain that never
        // reaches the column.
        if (!item || !scroll_->widget()->isAncestorOf(item)) return;
        // Applies any layout change still pending, so that the position and height read next are
        // current.
        scroll_->widget()->layout()->activate();
        const QPoint top = item->mapTo(scroll_->widget(), QPoint(0, 0));
        // For a card at 1500 that is 400 high in a viewport of 700, the bottom target is 1200 and
        // the top target 1500. A card near the start can give a negative bottom target, which
        // becomes 0; the scroll bar limits the upper end itself.
        const int target = bottom ? top.y() + item->height() - scroll_->viewport()->height() : top.y();
        scroll_->verticalScrollBar()->setValue(std::max(target, 0));
    });
}

// Hands the filled-in confirmation to the controller. The confirmation section exists only if the
// preview had eligible items, so without it there is nothing to move.
void ICloudCleanupView::move() {
    if (!confirmation_) return;
    inputs_.cleanup->deleteItems(confirmation_->confirmation());
    // Raised after the call and followed by update(). If the controller is already idle, as when
    // it starts nothing, the fields are cleared now; if it is running, they are cleared when it
    // finishes.
    resetConfirmationWhenIdle_ = true;
    update();
}

// Changes only the controller's state and leaves the widgets to update(), since the button that
// was clicked sits inside the card that is about to go.
void ICloudCleanupView::cancel() {
    // The preview goes, and with it the card and its confirmation.
    inputs_.cleanup->setPreview(std::nullopt);
}

// Follows the same pattern as move(): call the controller, raise a flag, then update(), so the
// ticks are cleared once the controller is idle.
void ICloudCleanupView::restore() {
    const std::set<std::string>& picked = history_->selection();
    // The identifiers are copied out of the card's set, so clearing the selection later doesn't
    // alter what was requested. They go over in the set's sorted order, not the order of ticking.
    inputs_.cleanup->restore(std::vector<std::string>(picked.begin(), picked.end()));
    clearSelectionWhenIdle_ = true;
    update();
}

// Gives the name shown for an item in the skip lists and, through the callback passed in
// buildPage(), in the history. Each call asks the catalog afresh, so a page with many lines makes
// as many lookups.
QString ICloudCleanupView::shortID(const std::string& assetID) const {
    std::optional<AssetRecord> record;
    if (inputs_.storage) {
        // A name is only a convenience, so a failed lookup must not stop a card from being built.
        // The record stays empty and the label falls back to the start of the identifier.
        try {
            record = inputs_.storage->hub().catalog().asset(assetID);
        } catch (const std::exception&) {
        }
    }
    return CleanupTexts::itemLabel(assetID, record, inputs_.formats);
}

void ICloudCleanupView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, for example when a minimised window
    // returns. Only a show by the application itself, such as opening the page, reloads the
    // controllers.
    if (event->spontaneous()) return;
    // Checked for null because the off notice is shown too, and it may have no cleanup controller
    // behind it.
    if (inputs_.cleanup) inputs_.cleanup->refresh();
    if (inputs_.storage) inputs_.storage->refresh();
}

} // namespace pelorin
