/*
 * Shows the backup section for one storage controller: headline, run and disk cards, destinations,
 * plans and library totals. build() discards the whole content and makes it anew whenever the
 * model's controller changes, and update() then pours the controller's current state into the
 * widgets, reusing cards by destination or plan id. Slow work, such as reading volumes or adding a
 * destination, goes to the storage worker and comes back as a step on the main thread. Such a step
 * checks the alive_ token before it touches the page. Without a controller only an empty scroll
 * area exists and the content pointers stay null, so methods that can run then test for that
 * first.
 */
#include "App/Views/Backup/Page/BackupPage.h"
#include "App/Model/ScreenWording.h"

#include "App/Controllers/NativeStorageController.h"
#include "App/Model/AppModel.h"
#include "App/Model/AppSettings.h"
#include "App/Views/Backup/NewBackup/NewBackupSheet.h"
#include "App/Views/Backup/Page/DestinationCard.h"
#include "App/Views/Backup/Page/LegacyAdoptionCard.h"
#include "App/Views/Backup/Page/MacDiskCard.h"
#include "App/Views/Backup/Page/PlanRow.h"
#include "App/Views/Backup/Run/DriveFullCard.h"
#include "App/Views/Backup/Run/RunCard.h"
#include "App/Views/Backup/Shared/BackupStyle.h"
#include "App/Views/Backup/Shared/StorageTasks.h"
#include "App/Views/Backup/Shared/ToneLabel.h"
#include "App/Views/Components/FolderPicker.h"
#include "App/Views/Components/GlassCard.h"
#include "App/Views/Components/SymbolIcons.h"
#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCatalog/Hub/StorageHub.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace pelorin {

namespace {

// Minimum card width and the gap between cards. layOutDestinations derives the number of columns
// from these two, and the grid and the cards are given the same values, so the sum and the real
// layout agree.
constexpr int kDestinationMinimumWidth = 290;
constexpr int kGridSpacing = 14;

ToneLabel* sectionTitle(const QString& text, QWidget* parent) {
    auto* label = new ToneLabel(QString(), TextStyle::title2, StatusTone::primary, parent, QFont::DemiBold);
    label->setText(text);
    return label;
}

QString objectNameFor(const char* prefix, const UUID& id) {
    return QString::fromLatin1(prefix) + QString::fromStdString(id.uuidString());
}

/// Puts `widget` at `index` of `layout`, moving it there when it is
/// elsewhere in it, without remaking it.
void placeAt(QVBoxLayout* layout, QWidget* widget, int index) {
    // A widget already in place is left alone, which avoids needless layout work on every update.
    // A new widget has index -1 and is simply inserted. Since removal shifts later items up,
    // callers should place from the top down: with rows A, B, C and the wanted order C, A, B,
    // moving C to the first place already puts A and B right.
    if (layout->indexOf(widget) == index) return;
    layout->removeWidget(widget);
    layout->insertWidget(index, widget);
}

} // namespace

BackupPage::BackupPage(AppModel& model, FolderPicker& picker, LocaleFormats formats, QWidget* parent)
    : QWidget(parent), model_(model), picker_(picker), formats_(std::move(formats)),
      refreshTimer_(new QTimer(this)) {
    // The name the root view and its tests know the Backup section's screen by.
    setObjectName("StorageBackupView");
    setWindowTitle("Backup");
    refreshTimer_->setInterval(kRefreshMilliseconds);
    connect(refreshTimer_, &QTimer::timeout, this, [this] { model_.refresh(); });
    // A changed controller means a full rebuild, whereas new totals only refresh texts. The first
    // build() is called directly, as no signal announces the controller that is already there.
    connect(&model_, &AppModel::storageChanged, this, &BackupPage::build);
    connect(&model_, &AppModel::libraryTotalsChanged, this, &BackupPage::updateTotals);
    build();
}

BackupPage::~BackupPage() {
    // The sheet is a window of its own; it must not outlive the page that
    // holds the controller it was given.
    delete sheet_.data();
}

// Picks the most pressing statement, so the order of the tests is the rule. A wait for space wins
// over a plain run, a run over a full drive, and both over the state of the plans.
QString BackupPage::headline(BackupProgress::Phase::Kind phase, bool isRunning, bool hasDriveFullPlan,
                             const std::vector<BackupPlan>& plans, int64_t selectedNotBackedUp) {
    if (phase == BackupProgress::Phase::Kind::waitingForSpace) return onScreen("Waiting for space on this Mac");
    if (isRunning) return "Backing up";
    if (hasDriveFullPlan) return "Drive full \u2014 connect another drive";
    if (plans.empty()) return "Choose what to back up";
    const auto open = [](const BackupPlan& plan) { return plan.isOpen(); };
    // One open plan is enough to keep the page from claiming that the dates are backed up, even if
    // every other plan is complete.
    if (std::any_of(plans.begin(), plans.end(), open)) {
        // A pause the user chose is no problem; a failed, unstarted or
        // cut-off plan is.
        const bool onlyPaused = std::all_of(plans.begin(), plans.end(), [&](const BackupPlan& plan) {
            // Plans that are not open are passed over, so one complete and one paused plan read
            // "Backups are paused", while one paused and one failed plan read "Some backups need
            // attention".
            return !open(plan) || plan.state == BackupPlan::State::paused;
        });
        return onlyPaused ? "Backups are paused" : "Some backups need attention";
    }
    // Complete plans say only what their runs copied; the library may hold
    // more of those dates now, or be another folder altogether.
    if (selectedNotBackedUp > 0) return "Some photos aren't backed up yet";
    // Reached only with at least one plan, none of them open, and a count of zero. updateHeadline
    // also passes zero while the totals are not yet known.
    return "Selected dates are backed up";
}

// One destination gives "Photos → 1 destination" for a source named Photos; any other number, zero
// included, takes the plural.
QString BackupPage::subtitle(const QString& sourceName, int64_t destinations, const LocaleFormats& formats) {
    return sourceName + " \u2192 " + formats.count(destinations) +
           (destinations == 1 ? " destination" : " destinations");
}

// Names the other destinations on the same volume as the one at `index`, which must be in range
// because at() throws otherwise. Two folders on one drive each list the other, since they draw on
// the same free space.
std::vector<std::string> BackupPage::sharesWith(const std::vector<DestinationStatus>& statuses, size_t index) {
    std::vector<std::string> names;
    const DestinationStatus& self = statuses.at(index);
    // An unknown volume shares with nobody. Without this test two destinations with no volume id
    // would compare equal, as two empty optionals do, and be reported as one drive.
    if (!self.volumeUUID) return names;
    for (const DestinationStatus& other : statuses)
        if (other.id() != self.id() && other.volumeUUID == self.volumeUUID) names.push_back(other.location.name);
    return names;
}

// ---- building ----------------------------------------------------------------

void BackupPage::build() {
    // A new controller (or none): every card belongs to the old one.
    delete sheet_.data();
    // The alert and the sheet are deleted by name because they can be open across a change of
    // controller, and the sheet holds a pointer to the old one.
    delete alert_.data();
    // Deleting the scroll area destroys the cards, rows and labels inside it. Every pointer and
    // map that referred to them has to be cleared below before anything can call update().
    delete content_;
    content_ = nullptr;
    delete headerBar_;
    headerBar_ = nullptr;
    column_ = nullptr;
    headerNewBackup_ = nullptr;
    headline_ = subtitle_ = notice_ = nullptr;
    fixtureNotice_ = driveFullSlot_ = noBackups_ = nullptr;
    driveFull_ = nullptr;
    runCard_ = nullptr;
    macDisk_ = nullptr;
    errorBanner_ = nullptr;
    legacy_ = nullptr;
    destinationGrid_ = nullptr;
    planList_ = nullptr;
    photos_ = videos_ = bytes_ = nullptr;
    destinationCards_.clear();
    destinationOrder_.clear();
    planRows_.clear();
    summaries_.clear();
    // This reset belongs with the new token on the next line. A reading still under way for the
    // old controller finds its token expired and returns before it clears the flag, so a flag left
    // set would block all later readings.
    summariesQueued_ = false;
    // Replacing the token drops the page's hold on the old one, so steps queued before the rebuild
    // see it as expired and leave the new widgets alone.
    alive_ = std::make_shared<int>(0);
    storage_ = model_.storage();

    // The outer layout belongs to the page itself and survives rebuilds; only what it holds is
    // replaced.
    if (!layout()) {
        auto* outer = new QVBoxLayout(this);
        outer->setContentsMargins(0, 0, 0, 0);
        outer->setSpacing(0);
    }
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // The page scrolls down only: the cards wrap to the width there is.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    content_ = scroll;
    static_cast<QVBoxLayout*>(layout())->addWidget(scroll, 1);
    revealTarget_ = nullptr;
    // The range changes when the page's height does, as cards fill in, and that is when the target
    // card may slip out of view.
    connect(scroll->verticalScrollBar(), &QScrollBar::rangeChanged, this, &BackupPage::keepResumeInView);
    // actionTriggered comes from the user's scrolling, not from a value set in code. The page's
    // own scrolling in keepResumeInView therefore keeps the target, while the first scroll by the
    // user lets it go.
    connect(scroll->verticalScrollBar(), &QScrollBar::actionTriggered, this, [this] { revealTarget_ = nullptr; });
    auto* page = new QWidget(scroll);
    scroll->setWidget(page);
    if (!storage_) return;  // folder-copy mode: an empty scroll area

    // The headline stays in view above the cards, however far the page is
    // scrolled (to a plan's Resume, say).
    headerBar_ = new QWidget(this);
    auto* headerCentre = new QHBoxLayout(headerBar_);
    headerCentre->setContentsMargins(24, 24, 24, 12);
    // Inserted at index 0, since the scroll area is already in the layout and the header has to
    // sit above it.
    static_cast<QVBoxLayout*>(layout())->insertWidget(0, headerBar_);
    QWidget* header = buildHeader();
    header->setMaximumWidth(1000);
    headerCentre->addStretch(1);
    // The stretch of 100 against 1 on each side gives the header nearly all the width until it
    // reaches its 1000 maximum; after that the side stretches share the rest and keep it centred.
    // The column of cards below uses the same figures, so the two line up.
    headerCentre->addWidget(header, 100);
    headerCentre->addStretch(1);

    auto* centre = new QHBoxLayout(page);
    centre->setContentsMargins(24, 12, 24, 24);
    auto* column = new QWidget(page);
    column->setMaximumWidth(1000);
    column_ = new QVBoxLayout(column);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(24);
    centre->addStretch(1);
    centre->addWidget(column, 100);
    centre->addStretch(1);

    // A fixed place for the drive full card, which comes and goes. The slot holds its position
    // above the run card, so updateDriveFull need not work out an index.
    driveFullSlot_ = new QWidget(column);
    auto* slot = new QVBoxLayout(driveFullSlot_);
    slot->setContentsMargins(0, 0, 0, 0);
    column_->addWidget(driveFullSlot_);
    runCard_ = new RunCard(*storage_, formats_, column);
    column_->addWidget(runCard_);
    macDisk_ = new MacDiskCard(*storage_, formats_, column);
    column_->addWidget(macDisk_);
    errorBanner_ = new QLabel(column);
    errorBanner_->setObjectName("errorBanner");
    errorBanner_->setWordWrap(true);
    errorBanner_->setContentsMargins(12, 12, 12, 12);
    errorBanner_->setStyleSheet("QLabel { color: rgb(255, 149, 0); background: rgba(255, 149, 0, 26); "
                                "border-radius: 10px; }");
    column_->addWidget(errorBanner_);
    legacy_ = new LegacyAdoptionCard(formats_, column);
    column_->addWidget(legacy_);
    column_->addWidget(buildDestinationsSection());
    column_->addWidget(buildPlansSection());
    column_->addWidget(buildTotals());
    column_->addStretch(1);

    // These signals share one slot that redraws everything from current state, so it does not
    // matter in which order they arrive or how many come for one change.
    for (auto signal : {&NativeStorageController::statusesChanged, &NativeStorageController::plansChanged,
                        &NativeStorageController::progressChanged, &NativeStorageController::isRunningChanged,
                        &NativeStorageController::lastErrorChanged, &NativeStorageController::legacyImportChanged,
                        &NativeStorageController::noticeChanged})
        connect(storage_, signal, this, &BackupPage::update);
    // Summaries are read after a refresh rather than on each change, because reading them goes out
    // to the destinations' volumes while update() only uses what is in memory.
    connect(storage_, &NativeStorageController::refreshed, this, &BackupPage::readSummaries);
    // The first fill comes after all sections exist, because update() writes to widgets from each
    // of them. Destination cards appear at once without summaries and receive them when the
    // reading returns.
    update();
    updateTotals();
    readSummaries();
}

QWidget* BackupPage::buildHeader() {
    auto* header = new QWidget(headerBar_);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(6);
    headline_ = new QLabel(header);
    headline_->setObjectName("backupHeadline");
    QFont big = headline_->font();
    big.setPointSizeF(big.pointSizeF() * 2.2);
    big.setBold(true);
    headline_->setFont(big);
    texts->addWidget(headline_);
    subtitle_ = new ToneLabel("backupSubtitle", TextStyle::callout, StatusTone::secondary, header);
    texts->addWidget(subtitle_);
    notice_ = new ToneLabel("backupNotice", TextStyle::callout, StatusTone::green, header);
    notice_->hide();
    texts->addWidget(notice_);
    fixtureNotice_ = new ToneLabel("fixtureNotice", TextStyle::caption, StatusTone::orange, header);
    static_cast<QLabel*>(fixtureNotice_)
        ->setText(onScreen("Fixture mode: generated photos, disposable folders. Your Photos library is not used."));
    // Set once for each build; a different controller brings a rebuild and with it a fresh answer.
    fixtureNotice_->setVisible(storage_->isFixture());
    texts->addWidget(fixtureNotice_);
    auto* how = new QPushButton(SymbolIcons::icon("questionmark.circle"), "How backup works", header);
    how->setObjectName("howBackupWorksButton");
    how->setFlat(true);
    connect(how, &QPushButton::clicked, this, [this] { model_.setShowingHowBackupWorks(true); });
    texts->addWidget(how, 0, Qt::AlignLeft);
    row->addLayout(texts, 1);
    headerNewBackup_ = new QPushButton(SymbolIcons::icon("plus"), "New Backup\u2026", header);
    // The page's one New Backup button: where the header puts it, under the
    // toolbar's identifier (a second one in a tool row read as a duplicate).
    headerNewBackup_->setObjectName("newBackupButton");
    headerNewBackup_->setDefault(true);
    connect(headerNewBackup_, &QPushButton::clicked, this, &BackupPage::openNewBackup);
    row->addWidget(headerNewBackup_, 0, Qt::AlignTop);
    return header;
}

QWidget* BackupPage::buildDestinationsSection() {
    auto* section = new QWidget(content_);
    auto* column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    auto* top = new QHBoxLayout();
    top->addWidget(sectionTitle("Destinations", section));
    top->addStretch(1);
    auto* add = new QPushButton(SymbolIcons::icon("externaldrive.badge.plus"), "Add Destination\u2026", section);
    add->setObjectName("addDestinationButton");
    connect(add, &QPushButton::clicked, this, &BackupPage::addDestination);
    top->addWidget(add);
    column->addLayout(top);
    // The grid starts empty. updateDestinations makes the cards and layOutDestinations gives them
    // their cells.
    destinationGrid_ = new QGridLayout();
    destinationGrid_->setSpacing(kGridSpacing);
    column->addLayout(destinationGrid_);
    return section;
}

QWidget* BackupPage::buildPlansSection() {
    auto* section = new QWidget(content_);
    planList_ = new QVBoxLayout(section);
    planList_->setContentsMargins(0, 0, 0, 0);
    planList_->setSpacing(12);
    // The title takes index 0 of this layout and the empty card index 1, where it stays even while
    // hidden. Plan rows therefore begin at index 2, and updatePlans counts on that.
    planList_->addWidget(sectionTitle("Backups", section));
    auto* empty = new GlassCard(16, section);
    empty->setObjectName("noBackupsCard");
    empty->contentLayout()->setSpacing(6);
    auto* title = new ToneLabel(QString(), TextStyle::headline, StatusTone::primary, empty);
    title->setText("No backups yet");
    empty->addContent(title);
    auto* body = new ToneLabel(QString(), TextStyle::body, StatusTone::secondary, empty);
    body->setText("Choose New Backup to pick a date range and a destination. Pelorin checks the space first, then "
                  "copies one month at a time so you can pause and resume.");
    body->setWordWrap(true);
    empty->addContent(body);
    noBackups_ = empty;
    planList_->addWidget(empty);
    return section;
}

QWidget* BackupPage::buildTotals() {
    auto* row = new QWidget(content_);
    auto* tiles = new QHBoxLayout(row);
    tiles->setContentsMargins(0, 0, 0, 0);
    tiles->setSpacing(14);
    // Builds one tile and returns its value label, the only part that changes later. The caption
    // is set here for good, and updateTotals fills in the number.
    const auto tile = [&](const char* symbol, const char* name, const QString& caption) {
        auto* card = new GlassCard(16, row);
        auto* line = new QWidget(card);
        auto* layout = new QHBoxLayout(line);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(10);
        auto* icon = new QLabel(line);
        icon->setPixmap(gradientSymbol(symbol, 22, palette()));
        layout->addWidget(icon);
        auto* texts = new QVBoxLayout();
        auto* value = new ToneLabel(name, TextStyle::title3, StatusTone::primary, line, QFont::DemiBold);
        texts->addWidget(value);
        auto* label = new ToneLabel(QString(), TextStyle::caption, StatusTone::secondary, line);
        label->setText(caption);
        texts->addWidget(label);
        layout->addLayout(texts);
        layout->addStretch(1);
        card->addContent(line);
        tiles->addWidget(card, 1);
        return value;
    };
    photos_ = tile("photo.fill", "photosTotal", "Photos");
    videos_ = tile("video.fill", "videosTotal", "Videos");
    bytes_ = tile("internaldrive.fill", "bytesTotal", "In library");
    return row;
}

// ---- showing and refreshing ---------------------------------------------------

void BackupPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Each showing of the page arms one scroll to a plan's Resume. The first try uses the rows
    // already there; if none offers it yet, the flag stays set and the next update() tries again.
    revealResumePending_ = true;
    revealResume();
    model_.refresh();
    // The timer runs only between showing and hiding, so a hidden page asks for no refreshes. The
    // direct refresh before it spares the user a wait of one interval for current figures.
    refreshTimer_->start();
    showFirstVisitExplanation();
}

void BackupPage::hideEvent(QHideEvent* event) {
    refreshTimer_->stop();
    // Both are cleared so that a card which grows or an update that arrives while the page is
    // hidden does not scroll it; the next showing starts afresh.
    revealResumePending_ = false;
    revealTarget_ = nullptr;
    QWidget::hideEvent(event);
}

void BackupPage::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The number of columns depends on the width, so it is worked out again here. Cards that keep
    // their cell are not touched.
    layOutDestinations();
}

void BackupPage::showFirstVisitExplanation() {
    if (model_.hasSeenHowBackupWorks()) return;
    const auto& arguments = model_.launchArguments();
    // The launch argument suppresses the explanation for this run without marking it as seen.
    if (std::find(arguments.begin(), arguments.end(), kSkipExplanationArgument) != arguments.end()) return;
    // Only asked for: whoever shows the explanation marks it seen.
    model_.setShowingHowBackupWorks(true);
}

QString BackupPage::sourceName() const {
    QString name = onScreen(storage_->source().displayName().c_str());
    // The photo library's name on this computer is its folder.
    if (name.contains(QLatin1String("%1")))
        name = name.arg(QString::fromStdString(model_.environment().photoLibraryFolder.string()));
    return name;
}

// Redraws the page from the controller and may run at any time and repeatedly: each step sets the
// full state, with no regard to what changed. With no controller there are no widgets to fill.
void BackupPage::update() {
    if (!storage_) return;
    const NativeStorageController& storage = *storage_;
    updateHeadline();
    subtitle_->setText(subtitle(sourceName(), static_cast<int64_t>(storage.statuses().size()), formats_));
    notice_->setVisible(storage.notice().has_value());
    notice_->setText(storage.notice().value_or(QString()));
    const bool hasDestinations = !storage.statuses().empty();
    // A new backup needs somewhere to go, and none can be planned from here while a run is under
    // way.
    headerNewBackup_->setEnabled(hasDestinations && !storage.isRunning());

    updateDriveFull();
    // The run card outlasts the run itself: it stays as long as the progress still names a plan,
    // so the outcome of a finished run can be read.
    runCard_->setVisible(storage.isRunning() || storage.progress().planID.has_value());
    errorBanner_->setVisible(storage.lastError().has_value());
    errorBanner_->setText(storage.lastError().value_or(QString()));
    legacy_->setVisible(storage.legacyImport().has_value());
    if (storage.legacyImport()) legacy_->setState(*storage.legacyImport());
    updateDestinations();
    updatePlans();
    // Comes last because it looks at the run card's visibility and at the text of the plan rows'
    // buttons, both of which are set by the steps above.
    revealResume();
}

void BackupPage::updateHeadline() {
    const NativeStorageController& storage = *storage_;
    const std::optional<LibraryTotals>& totals = model_.libraryTotals();
    // Totals that are not yet counted pass as 0, so the page does not claim missing backups before
    // it knows of any. updateTotals calls this again when the count arrives.
    headline_->setText(headline(storage.progress().phase.kind, storage.isRunning(),
                                storage.driveFullPlan().has_value(), storage.plans(),
                                totals ? totals->selectedNotBackedUp : 0));
}

void BackupPage::revealResume() {
    // Nothing to do unless a scroll is pending and the page is on screen. The calls made while the
    // page is being constructed therefore end here.
    if (!revealResumePending_ || !isVisible() || !storage_) return;
    if (!runCard_->isHidden()) {
        revealResumePending_ = false;  // the run card at the top has the page's Resume
        return;
    }
    // Takes the first plan in list order whose start button is shown and reads "Resume". The
    // button is found by its object name and judged by its text, so a change to either in the row
    // has to be matched here.
    for (const BackupPlan& plan : storage_->plans()) {
        const auto row = planRows_.find(plan.id());
        if (row == planRows_.end()) continue;
        auto* start = row->second->findChild<QPushButton*>(QStringLiteral("planStartButton"));
        // isHidden() asks about the button's own state; isVisible() would also be false whenever a
        // parent is not shown yet.
        if (start && !start->isHidden() && start->text().startsWith(QStringLiteral("Resume"))) {
            // The request is used up only once a card is found. If no plan can be resumed yet, it
            // stays open for a later update.
            revealResumePending_ = false;
            revealTarget_ = row->second;  // the whole card, its Resume with it
            keepResumeInView();
            return;
        }
    }
}

void BackupPage::keepResumeInView() {
    if (!revealTarget_ || !content_) return;
    // The page grows while its cards fill in; until the user scrolls, each
    // change of its height brings the card back into view.
    static_cast<QScrollArea*>(content_)->ensureWidgetVisible(revealTarget_, 0, 24);
}

void BackupPage::updateDriveFull() {
    // During a run the card gives way, even if a plan is still marked as drive full, because the
    // run card then tells what is happening.
    const auto plan = storage_->isRunning() ? std::nullopt : storage_->driveFullPlan();
    // A card is kept only for the plan it was made for. The same plan gets setPlan, which leaves
    // the card in place while the user works with it; another plan, or none, removes it.
    if (driveFull_ && (!plan || driveFull_->plan().id() != plan->id())) {
        delete driveFull_;
        driveFull_ = nullptr;
    }
    driveFullSlot_->setVisible(plan.has_value());
    if (!plan) return;
    if (driveFull_) {
        driveFull_->setPlan(*plan);
        return;
    }
    driveFull_ = new DriveFullCard(*storage_, *plan, picker_, formats_, driveFullSlot_);
    driveFullSlot_->layout()->addWidget(driveFull_);
}

void BackupPage::updateDestinations() {
    // Brings the cards in line with the statuses in three steps: make or refill a card for each
    // status, delete cards whose destination is gone, then lay out the rest. Cards are kept by id,
    // so a reordered list moves them without remaking them.
    const std::vector<DestinationStatus>& statuses = storage_->statuses();
    std::vector<UUID> order;
    for (size_t i = 0; i < statuses.size(); ++i) {
        const DestinationStatus& status = statuses[i];
        order.push_back(status.id());
        // operator[] inserts a null pointer for a new id, and the reference lets the card made
        // below be stored straight in the map.
        DestinationCard*& card = destinationCards_[status.id()];
        if (!card) {
            card = new DestinationCard(formats_, destinationGrid_->parentWidget());
            card->setObjectName(objectNameFor("destination-", status.id()));
            card->setMinimumWidth(kDestinationMinimumWidth);
        }
        // Stays empty until a reading has delivered a summary for this id, as for a destination
        // added since the last one; the card is then given its status alone.
        std::optional<StorageDestinationSummary> summary;
        const std::string id = status.id().uuidString();
        for (const StorageDestinationSummary& candidate : summaries_)
            if (candidate.id == id) {
                summary = candidate;
                break;
            }
        card->setValues(status, summary, sharesWith(statuses, i));
    }
    for (auto it = destinationCards_.begin(); it != destinationCards_.end();) {
        if (std::find(order.begin(), order.end(), it->first) == order.end()) {
            // Deleting the widget also takes it out of the grid. The iterator comes from erase(),
            // because the erased one is no longer valid.
            delete it->second;
            it = destinationCards_.erase(it);
        } else {
            ++it;
        }
    }
    // The new order has to be stored before the layout runs. layOutDestinations looks each id up
    // with at(), which would throw for an id whose card was just deleted.
    destinationOrder_ = std::move(order);
    layOutDestinations();
}

void BackupPage::layOutDestinations() {
    if (!destinationGrid_) return;
    // The column's width: what the scroll area shows (the page less its
    // vertical scroll bar) less the margins, at most 1000 points.
    const int shown = content_ ? static_cast<QScrollArea*>(content_)->viewport()->width() : width();
    // The 48 is the left and right margin of 24 each. A viewport of 1100 gives min(1052, 1000) =
    // 1000, and one of 300 gives 252, which is raised to 290 so that a single card still fits the
    // sum.
    const int available = std::max(std::min(shown - 48, 1000), kDestinationMinimumWidth);
    // n cards need n widths but only n - 1 gaps, so one gap is added before dividing by 304. A
    // width of 1000 gives 1014 / 304 = 3 columns, and 652 gives 666 / 304 = 2.
    const int columns = std::max(1, (available + kGridSpacing) / (kDestinationMinimumWidth + kGridSpacing));
    for (size_t i = 0; i < destinationOrder_.size(); ++i) {
        DestinationCard* card = destinationCards_.at(destinationOrder_[i]);
        // Cards fill row by row: with 3 columns the card at index 4 goes to row 1, column 1.
        const int row = static_cast<int>(i) / columns, column = static_cast<int>(i) % columns;
        int r = -1, c = -1, rs = 0, cs = 0;
        const int at = destinationGrid_->indexOf(card);
        // A card not yet in the grid keeps -1 for row and column, which matches no cell, so it is
        // always added.
        if (at >= 0) destinationGrid_->getItemPosition(at, &r, &c, &rs, &cs);
        // Most resizes leave the number of columns as it is, and then no card is taken out and put
        // back.
        if (r == row && c == column) continue;
        destinationGrid_->removeWidget(card);
        destinationGrid_->addWidget(card, row, column);
    }
}

// Works like updateDestinations but keeps the rows in one vertical list. It also runs when only
// the library totals change, since a row's context carries the count of undated items.
void BackupPage::updatePlans() {
    const NativeStorageController& storage = *storage_;
    const std::vector<BackupPlan>& plans = storage.plans();
    noBackups_->setVisible(plans.empty());
    std::vector<UUID> listed;
    int index = 1;  // below the section's title
    for (const BackupPlan& plan : plans) {
        listed.push_back(plan.id());
        PlanRow*& row = planRows_[plan.id()];
        if (!row) {
            row = new PlanRow(formats_, planList_->parentWidget());
            row->setObjectName(objectNameFor("plan-", plan.id()));
            // The id is copied for the lambdas because `plan` refers to an element of the
            // controller's list, which may be gone by the time a button is pressed. The signals
            // are connected once, when the row is made, so repeated updates do not start a plan
            // twice.
            const UUID id = plan.id();
            connect(row, &PlanRow::startRequested, this, [this, id] { storage_->start(id); });
            // Pausing takes no id: it goes to the controller, which has one current run.
            connect(row, &PlanRow::pauseRequested, this, [this] { storage_->pause(); });
            connect(row, &PlanRow::removeRequested, this, [this, id] { storage_->removePlan(id); });
        }
        PlanRowContext context;
        context.destination = storage.status(plan.destinationID());
        // Both tests are needed, because the progress may go on naming a plan after its run has
        // ended.
        context.running = storage.isRunning() && storage.progress().planID == plan.id();
        context.interrupted = storage.isInterrupted(plan);
        // No row can start while any plan runs, including the rows of plans that are not running.
        context.canStart = !storage.isRunning();
        // Left unset until the library is counted, so the row can tell an unknown number from
        // zero.
        if (const auto& totals = model_.libraryTotals()) context.libraryUndated = totals->undated;
        row->setValues(plan, context);
        // The index is raised before use, so the first plan lands at 2, after the title and the
        // empty card. Going from the top down keeps the rows already placed where they are.
        placeAt(planList_, row, ++index);
    }
    // Rows of removed plans are deleted last. Until then they have been pushed below the listed
    // ones and do not disturb their positions.
    for (auto it = planRows_.begin(); it != planRows_.end();) {
        if (std::find(listed.begin(), listed.end(), it->first) == listed.end()) {
            delete it->second;
            it = planRows_.erase(it);
        } else {
            ++it;
        }
    }
}

void BackupPage::updateTotals() {
    // The tiles are missing in folder-copy mode, where totals may still arrive from the model.
    if (!photos_) return;
    // A complete plan that left undated items out says how many there are;
    // whether the plans' dates are all backed up follows the count.
    if (storage_) {
        updatePlans();
        updateHeadline();
    }
    // What the library holds, backed up or not; a dash until it is counted.
    const std::optional<LibraryTotals>& totals = model_.libraryTotals();
    const QString unknown = QStringLiteral("\u2014");
    photos_->setText(totals ? formats_.count(totals->photos) : unknown);
    videos_->setText(totals ? formats_.count(totals->videos) : unknown);
    bytes_->setText(totals ? formats_.bytes(totals->bytes) : unknown);
}

void BackupPage::readSummaries() {
    // The summaries read every destination's volume; a dropped network
    // drive may take long to answer, so never on this thread.
    if (!storage_ || summariesQueued_) return;
    // One reading at a time: a refresh that comes while one is queued is dropped, so a slow drive
    // cannot pile up work. A later refresh asks again.
    summariesQueued_ = true;
    StorageHub& hub = storage_->hub();
    // Taken here on the main thread and copied into the task, so the worker does not reach through
    // the page or its controller pointer for it.
    const ArchiveRoot::Access access = storage_->services().access;
    // A weak pointer, because a task that held the token itself would keep it alive and the check
    // below could never fail.
    std::weak_ptr<int> alive = alive_;
    StorageTasks::of(*storage_).run([&hub, access, memo = storage_->summaryMemo(), alive,
                                     this](std::stop_token) -> StorageTasks::MainThreadStep {
        // This part runs on the worker and must not touch the page. `this` is captured only to be
        // handed on to the returned step.
        auto summaries = NativeStorageController::summaries(hub, access, *memo);
        return [summaries = std::move(summaries), alive, this]() mutable {
            // The token is tested on the main thread, where the page is also rebuilt and
            // destroyed, so it cannot expire between this test and the lines after it.
            if (alive.expired()) return;
            summariesQueued_ = false;
            summaries_ = std::move(summaries);
            // Only the destination cards use the summaries, so the rest of the page is not
            // redrawn.
            updateDestinations();
        };
    });
}

// ---- actions ---------------------------------------------------------------

void BackupPage::openNewBackup() {
    if (!storage_ || storage_->statuses().empty()) return;
    // A second request brings the open sheet forward, which keeps what the user has already
    // entered in it.
    if (sheet_) {
        sheet_->raise();
        return;
    }
    // The sheet is parented to the window so that it opens over all of it, not just this page. It
    // deletes itself on closing, and until then build() and the destructor can remove it.
    sheet_ = new NewBackupSheet(storage_, storage_->services().wallClock, formats_, window());
    sheet_->setAttribute(Qt::WA_DeleteOnClose);
    sheet_->open();
}

void BackupPage::addDestination() {
    if (!storage_) return;
    const auto folder = picker_.chooseFolder("Add Destination",
                                             "Choose a folder on any drive, NAS share or synced folder. Pelorin "
                                             "Photos adds its own files there and never deletes yours.");
    // No folder means that the user cancelled the picker, which is no error and leaves everything
    // as it was.
    if (!folder) return;
    // The controller is copied to a local because the success step refreshes it without going
    // through the page. A destination added just before the page is rebuilt or closed is still
    // picked up that way.
    NativeStorageController* storage = storage_;
    StorageHub& hub = storage->hub();
    std::shared_ptr<const VolumeInfoSource> volumes = storage->services().volumeInfo;
    std::weak_ptr<int> alive = alive_;
    StorageTasks::of(*storage).run([&hub, volumes, folder = *folder, storage, alive,
                                    this](std::stop_token) -> StorageTasks::MainThreadStep {
        // Failures are caught here on the worker and turned into a sentence at once, so that only
        // text crosses to the main thread.
        try {
            hub.addDestination(folder, NativeStorageController::suggestedName(folder, *volumes));
            return [storage] { storage->refresh(); };
        } catch (const std::exception& failure) {
            return [sentence = QString::fromStdString(NativeStorageError::describe(failure)), alive, this] {
                // An error has nowhere to appear once the page is gone or rebuilt, so it is then
                // dropped.
                if (!alive.expired()) showAddError(sentence);
            };
        }
    });
}

void BackupPage::showAddError(const QString& sentence) {
    // A new failure replaces an alert still open, so two never stack up. open() returns at once,
    // and the alert deletes itself when closed.
    delete alert_.data();
    alert_ = new QMessageBox(QMessageBox::Warning, "Couldn't add that destination", sentence, QMessageBox::Ok, this);
    alert_->setObjectName("addDestinationAlert");
    alert_->setAttribute(Qt::WA_DeleteOnClose);
    alert_->open();
}

PlanRow* BackupPage::planRow(const UUID& planID) const {
    // Null for a plan that has no row, which includes every plan while there is no controller. The
    // row belongs to the page and is deleted by updatePlans or build(), so callers should not keep
    // it.
    const auto it = planRows_.find(planID);
    return it == planRows_.end() ? nullptr : it->second;
}

DestinationCard* BackupPage::destinationCard(const UUID& destinationID) const {
    const auto it = destinationCards_.find(destinationID);
    return it == destinationCards_.end() ? nullptr : it->second;
}

} // namespace pelorin
