/*
 * Shows a backup's progress, recent errors, library figures and analysis state as cards on a
 * scrolling page. The constructor makes the widgets once; update() then rewrites their texts,
 * values and visibility from the model. The model's change signals call update(), and a timer that
 * runs while the page is shown asks the model to refresh. Button handlers pass the request to the
 * model and do not touch the widgets, so the effect of a click shows when the model reports a
 * change.
 */
#include "App/Views/Backup/Dashboard/BackupDashboardView.h"

#include "App/Views/Components/LabelColours.h"

#include "App/Model/AppModel.h"
#include "App/Model/ScreenWording.h"
#include "App/Views/Backup/Dashboard/DashboardTexts.h"
#include "App/Views/Backup/Run/PhaseBadgeView.h"
#include "App/Views/Backup/Run/ProgressRing.h"
#include "App/Views/Backup/Shared/SymbolView.h"
#include "App/Views/Components/GlassCard.h"
#include "App/Views/Components/SymbolIcons.h"
#include "Platform/Time/WallClock.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace pelorin {

namespace {

using Phase = ExportEngine::Status::Phase;

// pointDelta is added to the default size and does not scale it: 12 on a 10 pt font gives 22 pt.
// At 0 the size is not touched.
QLabel* label(const QString& name, QWidget* parent, qreal pointDelta = 0, bool bold = false) {
    auto* l = new QLabel(parent);
    l->setObjectName(name);
    QFont font = l->font();
    if (pointDelta != 0) font.setPointSizeF(font.pointSizeF() + pointDelta);
    font.setBold(bold);
    l->setFont(font);
    return l;
}

const QColor kOrange(255, 149, 0);
const QColor kRed(255, 59, 48);

struct StatRow {
    const char* title;
    const char* symbol;
};
// The order is tied to update(), which fills statValues_ by index: 0 for photos up to 4 for the
// last backup. Moving a row here means moving its value there too.
constexpr StatRow kStats[5] = {{"Photos", "photo.fill"},
                               {"Videos", "video.fill"},
                               {"Library size", "internaldrive.fill"},
                               {"Date range", "calendar"},
                               {"Last backup", "clock.arrow.circlepath"}};

} // namespace

BackupDashboardView::BackupDashboardView(AppModel& model, LocaleFormats formats, const WallClock& clock,
                                         QWidget* parent)
    : QScrollArea(parent), model_(model), formats_(std::move(formats)), clock_(clock) {
    setObjectName("backupDashboard");
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    auto* page = new QWidget(this);
    // Caps the width of the page, so lines and cards do not stretch without limit in a wide
    // window.
    page->setMaximumWidth(960);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(24);

    auto* header = new QVBoxLayout;
    header->setSpacing(6);
    title_ = label("dashboardTitle", page, 12, true);
    destination_ = label("dashboardDestination", page);
    setSecondaryLabel(destination_);
    header->addWidget(title_);
    header->addWidget(destination_);
    column->addLayout(header);

    fallback_ = label("dashboardFallback", page);
    fallback_->setWordWrap(true);
    setLabelColour(fallback_, kOrange);
    column->addWidget(fallback_);

    column->addWidget(makeProgressCard());
    column->addWidget(makeErrorsCard());
    column->addWidget(makeStatsGrid());
    column->addWidget(makeAnalysisCard());
    column->addWidget(makeReassuranceCard());
    column->addStretch(1);
    setWidget(page);

    // The timer is set up but not started here; showEvent() starts it and hideEvent() stops it.
    refresh_ = new QTimer(this);
    refresh_->setInterval(kRefreshMilliseconds);
    connect(refresh_, &QTimer::timeout, this, [this] { model_.refresh(); });
    // The loop works because these signals share one member-pointer type. A signal with other
    // parameters cannot join the list and needs its own connect call.
    for (auto signal : {&AppModel::exportStatusChanged, &AppModel::statsChanged, &AppModel::aiStatusChanged,
                        &AppModel::destinationChanged, &AppModel::legacyFallbackMessageChanged})
        connect(&model_, signal, this, &BackupDashboardView::update);
    // The signals report later changes alone, so the first values have to be filled in here, after
    // the cards have been made.
    update();
}

// Lays out the ring beside the badge, counts and controls. The texts stay empty until update()
// fills them.
QWidget* BackupDashboardView::makeProgressCard() {
    auto* card = new GlassCard(28);
    auto* row = new QHBoxLayout;
    row->setSpacing(36);
    ring_ = new ProgressRing(card);
    ring_->setObjectName("dashboardRing");
    ring_->setFixedSize(220, 220);
    row->addWidget(ring_, 0, Qt::AlignVCenter);

    auto* details = new QVBoxLayout;
    details->setSpacing(14);
    badge_ = new PhaseBadgeView(card);
    badge_->setObjectName("dashboardBadge");
    details->addWidget(badge_, 0, Qt::AlignLeft);
    auto* counts = new QVBoxLayout;
    counts->setSpacing(2);
    counts_ = label("dashboardCounts", card, 14, true);
    bytes_ = label("dashboardBytes", card);
    setSecondaryLabel(bytes_);
    counts->addWidget(counts_);
    counts->addWidget(bytes_);
    details->addLayout(counts);
    eta_ = label("dashboardEta", card);
    setSecondaryLabel(eta_);
    parallel_ = label("dashboardParallel", card);
    setSecondaryLabel(parallel_);
    attention_ = label("dashboardAttention", card);
    setLabelColour(attention_, kOrange);
    failure_ = label("dashboardFailure", card, -1);
    failure_->setWordWrap(true);
    // Aligned to the top because the height is capped below: when a message is too long, its
    // beginning stays visible and its end is cut off.
    failure_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    failure_->setMinimumWidth(360);
    setLabelColour(failure_, kRed);
    // At most two lines of the message.
    failure_->setMaximumHeight(2 * failure_->fontMetrics().lineSpacing());
    for (QLabel* l : {eta_, parallel_, attention_, failure_}) details->addWidget(l);

    auto* controls = new QHBoxLayout;
    controls->setSpacing(10);
    mainButton_ = new QPushButton(card);
    mainButton_->setObjectName("dashboardMainButton");
    // One button serves for both start and pause. The phase is read from the model at the moment
    // of the click, not taken from the button's text, so the action fits the model's state even if
    // the label is behind.
    connect(mainButton_, &QPushButton::clicked, this, [this] {
        if (isCopyRunning(model_.exportStatus().phase))
            model_.pauseBackup();
        else
            model_.startBackup();
    });
    retryButton_ = new QPushButton(SymbolIcons::icon("arrow.clockwise"), "Retry Failed", card);
    retryButton_->setObjectName("dashboardRetryButton");
    connect(retryButton_, &QPushButton::clicked, this, [this] { model_.retryFailed(); });
    controls->addWidget(mainButton_);
    controls->addWidget(retryButton_);
    controls->addStretch(1);
    details->addSpacing(4);
    details->addLayout(controls);
    row->addLayout(details);
    row->addStretch(1);
    card->contentLayout()->addLayout(row);
    return card;
}

// The list starts folded, with the arrow and the list's visibility set to match the unchecked
// toggle. update() changes the texts and the card's visibility but not the toggle, so a list the
// user has opened stays open when new errors arrive.
QWidget* BackupDashboardView::makeErrorsCard() {
    errors_ = new GlassCard(16);
    errors_->setObjectName("dashboardErrors");
    errorsToggle_ = new QToolButton(errors_);
    errorsToggle_->setObjectName("dashboardErrorsToggle");
    errorsToggle_->setCheckable(true);
    errorsToggle_->setChecked(false);
    errorsToggle_->setArrowType(Qt::RightArrow);
    errorsToggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    errorsToggle_->setAutoRaise(true);
    errorList_ = label("dashboardErrorList", errors_, -1);
    errorList_->setWordWrap(true);
    errorList_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setSecondaryLabel(errorList_);
    errorList_->setVisible(false);
    // The arrow and the list change together here, which keeps the toggle's look in step with what
    // is shown.
    connect(errorsToggle_, &QToolButton::toggled, this, [this](bool open) {
        errorsToggle_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        errorList_->setVisible(open);
    });
    errors_->addContent(errorsToggle_);
    errors_->addContent(errorList_);
    return errors_;
}

QWidget* BackupDashboardView::makeStatsGrid() {
    auto* grid = new QWidget;
    auto* layout = new QGridLayout(grid);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setHorizontalSpacing(16);
    layout->setVerticalSpacing(16);
    for (int i = 0; i < 5; ++i) {
        auto* card = new GlassCard(16, grid);
        // The object names count from 1 while statValues_ counts from 0, so dashboardStat1 holds
        // statValues_[0].
        card->setObjectName(QString("dashboardStat%1").arg(i + 1));
        card->setMinimumWidth(170);
        // Drawn again when the look changes: black would vanish on dark.
        auto* symbol = new SymbolView(QStringLiteral("statSymbol"), 24, card);
        symbol->setSymbol(kStats[i].symbol, StatusTone::secondary);
        statValues_[i] = label("statValue", card, 4, true);
        QLabel* title = label("statTitle", card);
        title->setText(kStats[i].title);
        setSecondaryLabel(title);
        card->addContent(symbol);
        card->addContent(statValues_[i]);
        card->addContent(title);
        // Three cards to a row: the last one, i = 4, lands in row 1, column 1.
        layout->addWidget(card, i / 3, i % 3);
    }
    return grid;
}

// The heading and note are fixed; the bar, the status text, the error and the button's enabled
// state are set in update().
QWidget* BackupDashboardView::makeAnalysisCard() {
    auto* card = new GlassCard(16);
    auto* top = new QHBoxLayout;
    auto* words = new QVBoxLayout;
    words->setSpacing(4);
    QLabel* heading = label("dashboardAnalysisHeading", card, 1, true);
    heading->setText("On-device analysis");
    QLabel* note = label("dashboardAnalysisNote", card);
    note->setText("Finds text, scenes, faces and duplicates on this computer. Nothing leaves this computer.");
    note->setWordWrap(true);
    setSecondaryLabel(note);
    words->addWidget(heading);
    words->addWidget(note);
    top->addLayout(words, 1);
    analyzeButton_ = new QPushButton(SymbolIcons::icon("wand.and.stars"), "Analyze now", card);
    analyzeButton_->setObjectName("dashboardAnalyzeButton");
    connect(analyzeButton_, &QPushButton::clicked, this, [this] { model_.analyzeNow(); });
    top->addWidget(analyzeButton_, 0, Qt::AlignTop);
    card->contentLayout()->addLayout(top);
    analysisBar_ = new QProgressBar(card);
    analysisBar_->setObjectName("dashboardAnalysisBar");
    analysisBar_->setTextVisible(false);
    card->addContent(analysisBar_);
    auto* bottom = new QHBoxLayout;
    analysisText_ = label("dashboardAnalysisText", card);
    setSecondaryLabel(analysisText_);
    analysisError_ = label("dashboardAnalysisError", card, -1);
    setLabelColour(analysisError_, kOrange);
    bottom->addWidget(analysisText_);
    bottom->addStretch(1);
    bottom->addWidget(analysisError_);
    card->contentLayout()->addLayout(bottom);
    return card;
}

QWidget* BackupDashboardView::makeReassuranceCard() {
    // Kept in a member because update() shows or hides the whole card according to the phase.
    reassurance_ = new GlassCard(16);
    reassurance_->setObjectName("dashboardReassurance");
    auto* row = new QHBoxLayout;
    row->setSpacing(16);
    auto* symbol = new QLabel(reassurance_);
    symbol->setPixmap(SymbolIcons::icon("checkmark.shield.fill").pixmap(34, 34));
    row->addWidget(symbol, 0, Qt::AlignTop);
    auto* words = new QVBoxLayout;
    words->setSpacing(6);
    QLabel* headline = label("dashboardReassuranceHeadline", reassurance_, 1, true);
    headline->setText(onScreen("Safe to reset iCloud once backup shows 100% \u2014 everything up to today stays here."));
    headline->setWordWrap(true);
    QLabel* detail = label("dashboardReassuranceDetail", reassurance_);
    detail->setText(onScreen("Photos you delete later are removed from iCloud only. This backup keeps every original."));
    detail->setWordWrap(true);
    setSecondaryLabel(detail);
    words->addWidget(headline);
    words->addWidget(detail);
    row->addLayout(words, 1);
    reassurance_->contentLayout()->addLayout(row);
    return reassurance_;
}

// Reads everything from the model anew and keeps nothing between calls, so it can run at any time
// and as often as needed. It hides QWidget::update(): a call on this type rewrites the contents
// and does not merely ask for a repaint.
void BackupDashboardView::update() {
    const ExportEngine::Status& status = model_.exportStatus();
    // Title, badge and main button text come from one value for the phase, so they cannot disagree
    // with each other.
    const DashboardPhaseInfo info = dashboardPhaseInfo(status.phase);
    title_->setText(info.headerTitle);
    destination_->setText(model_.destination() ? QString::fromStdString(model_.destination()->string())
                                               : QStringLiteral("No backup location"));
    // The label takes up no room while the model has no message to show.
    fallback_->setVisible(model_.legacyFallbackMessage().has_value());
    if (model_.legacyFallbackMessage()) fallback_->setText(*model_.legacyFallbackMessage());

    ring_->setValues(status.progress.verified, status.progress.total, status.progress.fractionComplete());
    ring_->setLabels(dashboardPercent(status.progress, formats_), "complete");
    badge_->setBadge(info.badge);
    counts_->setText(dashboardCounts(status.progress, formats_));
    bytes_->setText(dashboardBytes(status.progress, formats_));
    // The time is read at this call, so the estimate is as fresh as the latest update().
    eta_->setText(dashboardEta(status, Date::now(clock_), formats_.localeName()));
    parallel_->setVisible(status.phase == Phase::downloading);
    parallel_->setText(dashboardParallel(status.concurrency));
    // The same count decides whether this line and the Retry button are shown, so the two appear
    // and vanish together.
    attention_->setVisible(status.progress.failed > 0);
    attention_->setText(dashboardAttention(status.progress.failed, formats_));
    // The message is shown in the failed phase alone; a text left in the status during another
    // phase stays hidden.
    failure_->setVisible(status.phase == Phase::failed);
    failure_->setText(QString::fromStdString(status.failure));

    // Uses the same test as the click handler, so the icon matches what a click will do.
    const bool running = isCopyRunning(status.phase);
    mainButton_->setText(info.mainButton);
    mainButton_->setIcon(SymbolIcons::icon(running ? "pause.fill" : "play.fill"));
    // Starting is the default action, pausing is not.
    mainButton_->setDefault(!running);
    retryButton_->setVisible(status.progress.failed > 0);

    errors_->setVisible(!status.recentErrors.empty());
    errorsToggle_->setText(QString("Recent errors (%1)").arg(status.recentErrors.size()));
    QStringList lines;
    // The messages are joined with line-break tags for a label that detects rich text, so each one
    // is escaped first. Otherwise an angle bracket in a message could be taken for markup.
    for (const std::string& error : status.recentErrors) lines << QString::fromStdString(error).toHtmlEscaped();
    errorList_->setText(lines.join("<br><br>"));

    const std::optional<LibraryStats>& stats = model_.stats();
    // Without stats yet, the three figures show a formatted zero. The date range and last backup
    // texts receive the optional itself and deal with its absence on their own.
    statValues_[0]->setText(formats_.count(stats ? stats->photos : 0));
    statValues_[1]->setText(formats_.count(stats ? stats->videos : 0));
    statValues_[2]->setText(formats_.bytes(stats ? stats->bytes : 0));
    statValues_[3]->setText(dashboardDateRange(stats, formats_));
    statValues_[4]->setText(dashboardLastBackup(stats, Date::now(clock_), formats_.localeName()));

    const AnalysisStatus& analysis = model_.aiStatus();
    // The maximum is kept at 1 or more, because a range of 0 to 0 would turn the bar into a
    // moving, indeterminate one. A total of 0 thus gives an empty bar.
    analysisBar_->setMaximum(analysis.total < 2 ? 1 : static_cast<int>(analysis.total));
    // Must follow setMaximum(), as the limit is read back from the bar. QProgressBar ignores a
    // value above its maximum and would keep the old one, so 12 analyzed of 10 is shown as 10.
    analysisBar_->setValue(
        static_cast<int>(std::min(analysis.analyzed, static_cast<std::int64_t>(analysisBar_->maximum()))));
    analysisText_->setText(dashboardAnalysis(analysis, formats_));
    analysisError_->setVisible(analysis.lastError.has_value());
    analysisError_->setText(QString::fromStdString(analysis.lastError.value_or("")));
    // Prevents a second request from this button while an analysis is running.
    analyzeButton_->setEnabled(!analysis.running);

    reassurance_->setVisible(showsResetReassurance(status.phase));
}

// Refreshes straight away, because the timer first fires a full interval after it is started.
void BackupDashboardView::showEvent(QShowEvent* event) {
    QScrollArea::showEvent(event);
    model_.refresh();
    refresh_->start();
}

// Ends the regular refreshing while nobody can see the page. Signals from the model still reach
// update(), so the widgets keep following it.
void BackupDashboardView::hideEvent(QHideEvent* event) {
    refresh_->stop();
    QScrollArea::hideEvent(event);
}

} // namespace pelorin
