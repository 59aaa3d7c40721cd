/*
 * Builds the local AI screen: pack buttons, a search row with tag and date filters, and a result
 * area holding either related-image clusters or a grid of found items. The methods search(),
 * similar() and explain() set searching_, mark the result area stale, call rebuild() and then hand
 * the work to the controller; the completion stores the ids, the explanation or the failure text
 * and calls rebuild() again. rebuild() brings the fixed widgets in line with the state on each
 * call, but remakes the result area only when resultsStale_ is set. Code that changes ids_,
 * searching_ or anything else the result area reads must therefore set that flag before calling
 * rebuild().
 */
#include "App/Views/AIStudio/AIStudioView.h"

#include "App/Model/AppModel.h"
#include "App/Model/ScreenWording.h"
#include "App/Services/LocalAIController.h"
#include "App/Views/Components/Fmt.h"
#include "App/Views/Components/SymbolIcons.h"
#include "App/Views/Library/AssetDetailView.h"
#include "App/Views/Library/AsyncThumbnail.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "Platform/Time/WallClock.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStringList>
#include <QTimeZone>
#include <QToolButton>
#include <QVBoxLayout>

namespace pelorin {

namespace {

// Passes wording through onScreen() before it is shown. Titles built directly with QStringLiteral
// in this file do not take that step, so text that needs it must come through here.
QString studioText(const char* original) { return onScreen(original); }

QString studioUtf8(const std::string& value) { return QString::fromStdString(value); }

QLabel* studioLabel(const QString& value, QWidget* parent, const char* name = nullptr) {
    auto* made = new QLabel(value, parent);
    made->setWordWrap(true);
    if (name) made->setObjectName(QString::fromLatin1(name));
    return made;
}

// The dimmer look comes from a palette role, not from a fixed colour, so it follows the palette in
// use.
QLabel* studioSecondary(const QString& value, QWidget* parent, const char* name = nullptr) {
    QLabel* made = studioLabel(value, parent, name);
    made->setForegroundRole(QPalette::PlaceholderText);
    return made;
}

// Scales the font the widget has at the time of the call: a factor of 2.0 turns 10 pt into 20 pt,
// and a second call would scale again. It needs a font sized in points, because pointSizeF() is -1
// for one sized in pixels.
void studioFont(QWidget* widget, double factor, bool bold) {
    QFont font = widget->font();
    font.setPointSizeF(font.pointSizeF() * factor);
    font.setBold(bold);
    widget->setFont(font);
}

QPushButton* studioButton(const QString& title, QWidget* parent, const char* name) {
    auto* made = new QPushButton(title, parent);
    made->setObjectName(QString::fromLatin1(name));
    return made;
}

// Rethrows the stored exception to get at its type, since an exception_ptr cannot be inspected
// directly. The pointer must not be null; both completions in this file test it before calling.
std::string studioFailure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "Unknown error.";
    }
}

/// A thumbnail that opens its item when clicked.
class StudioThumbnailButton final : public QWidget {
public:
    StudioThumbnailButton(LibraryServices& services, const std::string& id, std::function<void()> onClick,
                       QWidget* parent)
        : QWidget(parent), onClick_(std::move(onClick)) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(new AsyncThumbnail(services, id, this, 8));
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(QStringLiteral("Open photo ") + studioUtf8(id));
        setObjectName(QStringLiteral("openPhoto"));
    }

protected:
    // Acts on release and checks that the pointer is still inside, so pressing on the picture and
    // dragging off before letting go opens nothing.
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) onClick_();
    }

private:
    // Must hold a callable, because the release handler calls it without a check and an empty
    // std::function throws when called.
    std::function<void()> onClick_;
};

} // namespace

// The list is built once, on the first call, and the returned reference stays valid for the rest
// of the program. The constructor fills the tag box in this order.
const std::vector<std::string>& AIStudioView::tags() {
    // The labels the worker's picture heuristics give; nothing here tells
    // food, vehicles, memes or indoor scenes apart.
    static const std::vector<std::string> list{"photo",  "screenshot", "document", "text_heavy", "people",
                                               "pet",    "outdoor",    "sky",      "night",      "blurry"};
    return list;
}

// The medoid comes first whether or not it is in ids, and is skipped when met there. For medoid b
// and members a, b, c, d the answer is b, a, c. A cluster with fewer members gives a shorter list.
std::vector<std::string> AIStudioView::relatedIDs(const std::string& medoid, const std::vector<std::string>& ids) {
    std::vector<std::string> chosen{medoid};
    for (const auto& id : ids)
        if (id != medoid && chosen.size() < 3) chosen.push_back(id);
    return chosen;
}

// The date window starts as 1 January 1970 up to the model clock's present moment, read once here.
// Turning the filter on without touching the pickers thus covers the time from 1970 until the
// screen was made.
AIStudioView::AIStudioView(LibraryServices& services, QWidget* parent)
    : QWidget(parent), services_(services), model_(services.model()), ai_(services.model().localAI()),
      after_(QDateTime::fromSecsSinceEpoch(0)),
      before_(QDateTime::fromMSecsSinceEpoch(
          static_cast<qint64>(Date::now(services.model().environment().wallClock).secondsSince1970 * 1000))) {
    setObjectName(QStringLiteral("AIStudioView"));
    setWindowTitle(QStringLiteral("AI Connections"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(14);

    auto* heading = studioLabel(QStringLiteral("Local search. Real connections."), this, "aiHeading");
    studioFont(heading, 2.0, true);
    column->addWidget(heading);
    column->addWidget(
        studioSecondary(studioText("EmbeddingGemma 2 + Liquid d1 on this Mac. Explanations load only when you ask."), this, "aiLine"));

    auto* packs = new QHBoxLayout;
    defaultPack_ = studioButton(QString(), this, "defaultPackButton");
    qualityPack_ = studioButton(QString(), this, "qualityPackButton");
    plusPack_ = studioButton(studioText("Plus: 8B explanations"), this, "plusPackButton");
    busyIndicator_ = new QProgressBar(this);
    // A range of 0 to 0 puts QProgressBar in its indeterminate, moving state, as no percentage is
    // known here. The cast is needed because the member is declared as a plain QWidget.
    static_cast<QProgressBar*>(busyIndicator_)->setRange(0, 0);
    busyIndicator_->setMaximumSize(60, 12);
    busyIndicator_->setObjectName(QStringLiteral("busyIndicator"));
    pause_ = studioButton(QStringLiteral("Pause / cancel current work"), this, "pauseButton");
    index_ = studioButton(QStringLiteral("Index backed-up assets"), this, "indexButton");
    // The casts give the braced list a single element type; with mixed pointer types the loop
    // would not compile.
    for (QWidget* widget : {static_cast<QWidget*>(defaultPack_), static_cast<QWidget*>(qualityPack_),
                            static_cast<QWidget*>(plusPack_), busyIndicator_, static_cast<QWidget*>(pause_),
                            static_cast<QWidget*>(index_)})
        packs->addWidget(widget);
    packs->addStretch();
    column->addLayout(packs);
    // The three pack buttons install nothing themselves. They open the consent sheet, and its own
    // button calls ai_.install().
    connect(defaultPack_, &QPushButton::clicked, this, [this] { offerPack(false, false); });
    connect(qualityPack_, &QPushButton::clicked, this, [this] { offerPack(true, false); });
    connect(plusPack_, &QPushButton::clicked, this, [this] { offerPack(true, true); });
    connect(pause_, &QPushButton::clicked, this, [this] { ai_.pause(); });
    connect(index_, &QPushButton::clicked, this, [this] { model_.indexForLocalAI(); });

    progress_ = studioLabel(QString(), this, "aiProgress");
    column->addWidget(progress_);
    error_ = studioLabel(QString(), this, "aiError");
    // Lets the user select and copy the failure text.
    error_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    {
        QPalette red = error_->palette();
        red.setColor(QPalette::WindowText, QColor(0xd7, 0x26, 0x1e));
        error_->setPalette(red);
    }
    column->addWidget(error_);

    auto* searchRow = new QHBoxLayout;
    query_ = new QLineEdit(this);
    query_->setObjectName(QStringLiteral("aiQuery"));
    query_->setPlaceholderText(studioText("Try \u2018red bike at the beach\u2019"));
    tag_ = new QComboBox(this);
    tag_->setObjectName(QStringLiteral("aiTag"));
    tag_->setFixedWidth(170);
    tag_->setAccessibleName(QStringLiteral("Tag"));
    // This entry carries a null QString as its data, which search() turns into no tag filter at
    // all.
    tag_->addItem(QStringLiteral("All tags"), QString());
    // The shown text and the value sent differ: text_heavy appears as "text heavy", while the item
    // data keeps the underscore form that search() passes to the controller.
    for (const std::string& tag : tags())
        tag_->addItem(studioUtf8(tag).replace(QLatin1Char('_'), QLatin1Char(' ')), studioUtf8(tag));
    searchButton_ = studioButton(QStringLiteral("Search"), this, "searchButton");
    searchRow->addWidget(query_, 1);
    searchRow->addWidget(tag_);
    searchRow->addWidget(searchButton_);
    column->addLayout(searchRow);
    connect(query_, &QLineEdit::returnPressed, this, &AIStudioView::search);
    // Each edit runs rebuild() so that the Search button follows the text. Typing does not set
    // resultsStale_, so the result area is not remade for each key.
    connect(query_, &QLineEdit::textChanged, this, &AIStudioView::rebuild);
    connect(searchButton_, &QPushButton::clicked, this, &AIStudioView::search);

    filterDates_ = new QCheckBox(QStringLiteral("Filter by capture dates"), this);
    filterDates_->setObjectName(QStringLiteral("filterDates"));
    column->addWidget(filterDates_);
    dateRow_ = new QWidget(this);
    auto* dates = new QHBoxLayout(dateRow_);
    dates->setContentsMargins(0, 0, 0, 0);
    // The pickers show the day alone. The full moments, with time of day and zone, live in after_
    // and before_, and those are what search() sends.
    afterPicker_ = new QDateEdit(after_.date(), dateRow_);
    beforePicker_ = new QDateEdit(before_.date(), dateRow_);
    for (QDateEdit* picker : {afterPicker_, beforePicker_}) {
        picker->setCalendarPopup(true);
        picker->setMinimumDate(QDate(1900, 1, 1));
    }
    dates->addWidget(new QLabel(QStringLiteral("From"), dateRow_));
    dates->addWidget(afterPicker_);
    dates->addWidget(new QLabel(QStringLiteral("Before"), dateRow_));
    dates->addWidget(beforePicker_);
    dates->addStretch();
    column->addWidget(dateRow_);
    connect(filterDates_, &QCheckBox::toggled, this, &AIStudioView::rebuild);
    // A changed day keeps the stored time of day.
    connect(afterPicker_, &QDateEdit::dateChanged, this,
            [this](QDate day) { after_ = QDateTime(day, after_.time(), after_.timeZone()); });
    // With before_ at 10 March 15:30, picking 5 March gives 5 March 15:30 and not midnight, so the
    // window then ends partway through the chosen day.
    connect(beforePicker_, &QDateEdit::dateChanged, this,
            [this](QDate day) { before_ = QDateTime(day, before_.time(), before_.timeZone()); });

    explanationBox_ = studioLabel(QString(), this, "explanationBox");
    explanationBox_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    explanationBox_->setMargin(10);
    explanationBox_->setAutoFillBackground(true);
    explanationBox_->setBackgroundRole(QPalette::AlternateBase);
    column->addWidget(explanationBox_);

    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("aiResults"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* area = new QWidget(scroll);
    // QScrollArea needs the content's layout to be in place before setWidget() is called.
    // rebuildResults() later swaps the content inside this layout, and the scroll area itself
    // stays.
    resultArea_ = new QVBoxLayout(area);
    resultArea_->setContentsMargins(0, 0, 0, 0);
    scroll->setWidget(area);
    column->addWidget(scroll, 1);

    auto* note = studioSecondary(studioText("Default alternates embedding and classification to limit memory. Quality loads only on "
                                "request. Synthetic pack workflow verified on 16 GB M5 Air; full-library performance "
                                "still needs qualification. Plus requires 24 GB+ RAM. Face-identity matching is "
                                "disabled."),
                           this, "aiNote");
    studioFont(note, 0.85, false);
    column->addWidget(note);

    // The result area reads the controller's clusters, edges and pack state while it is built, so
    // a change there makes it out of date even when ids_ is the same.
    connect(&ai_, &LocalAIController::changed, this, [this] {
        resultsStale_ = true;
        rebuild();
    });
    // Must come after the widgets are made, because rebuild() uses them without null checks.
    // resultsStale_ starts as true, so this call also fills the result area for the first time.
    rebuild();
}

AIStudioView::~AIStudioView() {
    // Deletes the sheet here, while this object's members still exist, and does not leave it to
    // the base class, which deletes the remaining children later. The QPointer is null when the
    // sheet has already been deleted.
    if (consent_) delete consent_.data();
    ai_.unloadExplanation();
}

// Null when no sheet exists. A sheet that was just closed can still be returned for a moment,
// since Qt deletes it on a later turn of the event loop.
QDialog* AIStudioView::consentSheet() const { return consent_.data(); }

AssetDetailView* AIStudioView::openedItem() const { return opened_.data(); }

// Moving the pickers first lets their dateChanged handlers run, which combine the new day with the
// old time of day. The assignments afterwards put in the exact moments given, so they must stay
// last.
void AIStudioView::setDates(const QDateTime& after, const QDateTime& before) {
    afterPicker_->setDate(after.date());
    beforePicker_->setDate(before.date());
    after_ = after;
    before_ = before;
}

// Can be called at any time after construction and sends no request itself; it copies the state of
// the screen and the controller into the widgets.
void AIStudioView::rebuild() {
    defaultPack_->setText(ai_.enabled() ? studioText("Verify Default pack") : studioText("Download Default pack"));
    qualityPack_->setText(ai_.qualityEnabled() ? studioText("Verify Quality pack") : studioText("Add Quality explanations"));
    plusPack_->setEnabled(ai_.plusAllowed());
    // Pause and Index take turns: while the controller is busy the bar and Pause are shown and
    // Index is hidden, and the other way round when it is idle.
    busyIndicator_->setVisible(ai_.busy());
    pause_->setVisible(ai_.busy());
    index_->setVisible(!ai_.busy());
    index_->setEnabled(ai_.enabled() && model_.catalog() != nullptr);
    progress_->setText(studioText(ai_.progress().c_str()));
    // A failure of this screen's own request takes precedence over the controller's error. It
    // stays until the next search, similar or explain request resets it.
    const std::optional<std::string>& message = actionError_ ? actionError_ : ai_.error();
    error_->setVisible(message.has_value());
    if (message) error_->setText(QStringLiteral("\u26A0 ") + onScreen(studioUtf8(*message)));
    // The text is trimmed for this test alone, so a field holding nothing but spaces keeps the
    // button off, while search() sends the text untrimmed.
    searchButton_->setEnabled(!searching_ && ai_.enabled() &&
                              !query_->text().trimmed().isEmpty());
    // Hiding the row does not reset the dates; they come back unchanged when the box is ticked
    // again.
    dateRow_->setVisible(filterDates_->isChecked());
    explanationBox_->setVisible(explanation_.has_value());
    if (explanation_) explanationBox_->setText(studioUtf8(*explanation_));
    if (resultsStale_) rebuildResults();
}

void AIStudioView::rebuildResults() {
    resultsStale_ = false;
    if (resultContent_) {
        // The old content is hidden at once but deleted later, because rebuild() is often called
        // from a click on a button inside it, such as Open cluster or Back to connections.
        // Deleting it directly would destroy the button while its signal is still being delivered.
        resultContent_->hide();
        resultContent_->deleteLater();
    }
    // An empty list selects the connections, so a search that finds nothing also leads back to
    // them.
    resultContent_ = ids_.empty() ? makeConnections() : makeResults();
    // The new widget is made without a parent; adding it to the layout gives it one, and with that
    // an owner.
    resultArea_->addWidget(resultContent_);
}

// Takes a snapshot of the controller's clusters and edges. Later changes appear when the changed
// signal marks the area stale and it is built again.
QWidget* AIStudioView::makeConnections() {
    auto* view = new QWidget;
    view->setObjectName(QStringLiteral("connectionsView"));
    auto* column = new QVBoxLayout(view);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    auto* title = studioLabel(QStringLiteral("Connections"), view);
    studioFont(title, 1.4, true);
    column->addWidget(title);
    if (ai_.clusters().empty())
        column->addWidget(studioSecondary(QStringLiteral("Index at least three related images to form a cluster. Unknown "
                                                   "capture dates are not asserted to be the same event."),
                                    view, "clusterHint"));
    for (const LocalAIController::Cluster& cluster : ai_.clusters()) {
        auto* row = new QWidget(view);
        row->setObjectName(QStringLiteral("clusterRow"));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        auto* thumbnail = new AsyncThumbnail(services_, cluster.medoid, row, 6);
        thumbnail->setFixedSize(110, 80);
        line->addWidget(thumbnail);
        auto* details = new QVBoxLayout;
        auto* count = studioLabel(Fmt::count(static_cast<std::int64_t>(cluster.ids.size())) + QStringLiteral(" related"), row);
        studioFont(count, 1.0, true);
        details->addWidget(count);
        QStringList places;
        for (const auto& place : cluster.places) places << studioUtf8(place);
        details->addWidget(studioSecondary(places.join(QStringLiteral(", ")), row));
        auto* buttons = new QHBoxLayout;
        auto* openCluster = studioButton(QStringLiteral("Open cluster"), row, "openClusterButton");
        auto* related = studioButton(QStringLiteral("How are these related?"), row, "relatedButton");
        // Decided once, when the row is built. This is why a method that changes searching_ must
        // also set resultsStale_, or the button would keep its old state.
        related->setEnabled(ai_.qualityEnabled() && !searching_);
        buttons->addWidget(openCluster);
        buttons->addWidget(related);
        buttons->addStretch();
        details->addLayout(buttons);
        line->addLayout(details, 1);
        column->addWidget(row);
        // The handler keeps its own copy of the ids, because the loop variable refers to the
        // controller's list, which may have changed by the time of the click. Opening a cluster
        // sends no request: its members simply become the result list, and the explanation shown
        // before is dropped.
        connect(openCluster, &QPushButton::clicked, this, [this, ids = cluster.ids] {
            ids_ = ids;
            explanation_.reset();
            resultsStale_ = true;
            rebuild();
        });
        connect(related, &QPushButton::clicked, this,
                [this, cluster] { explain(relatedIDs(cluster.medoid, cluster.ids)); });
    }
    for (const LocalAIController::Edge& edge : ai_.edges()) {
        // Looks the key up without assuming it is there; an edge lacking it gives an empty text
        // and not an error.
        const auto value = [&](const char* key) {
            const auto found = edge.find(key);
            return found == edge.end() ? QString() : studioUtf8(found->second);
        };
        column->addWidget(studioLabel(QStringLiteral("Same place: ") + value("from") + QStringLiteral(" \u2194 ") + value("to"),
                                view, "edgeLabel"));
    }
    // The stretch takes the spare height, so a few rows stay at the top and are not spread over
    // the area.
    column->addStretch();
    return view;
}

// Used when ids_ is not empty. The cells follow the order of ids_, filled row by row.
QWidget* AIStudioView::makeResults() {
    auto* view = new QWidget;
    view->setObjectName(QStringLiteral("resultsView"));
    auto* column = new QVBoxLayout(view);
    column->setContentsMargins(0, 0, 0, 0);
    auto* header = new QHBoxLayout;
    auto* count = studioLabel(Fmt::count(static_cast<std::int64_t>(ids_.size())) + QStringLiteral(" results in relevance order"),
                        view, "resultsHeader");
    studioFont(count, 1.0, true);
    header->addWidget(count, 1);
    auto* back = studioButton(QStringLiteral("Back to connections"), view, "backButton");
    header->addWidget(back);
    column->addLayout(header);
    // Emptying ids_ is what brings the connections back, since rebuildResults() chooses by it. The
    // explanation goes as well, and the controller is told to unload its explanation model.
    connect(back, &QPushButton::clicked, this, [this] {
        ids_.clear();
        explanation_.reset();
        ai_.unloadExplanation();
        resultsStale_ = true;
        rebuild();
    });

    auto* grid = new QGridLayout;
    // Takes off the two 24-pixel side margins and allows 160 pixels a column: a width of 1000
    // gives 952 / 160, so 5 columns. A width of 200 would give 0, which the lower bound raises to
    // 1, and that also keeps the divisions below from dividing by zero. The number is fixed when
    // the grid is built.
    const int columns = std::max(1, (width() - 48) / 160);
    for (std::size_t i = 0; i < ids_.size(); ++i) {
        // A copy, because the handlers below capture it and may run after ids_ has been replaced.
        const std::string id = ids_[i];
        auto* cell = new QWidget(view);
        cell->setObjectName(QStringLiteral("resultCell"));
        auto* cellColumn = new QVBoxLayout(cell);
        cellColumn->setContentsMargins(0, 0, 0, 0);
        auto* picture = new StudioThumbnailButton(services_, id, [this, id] { open(id); }, cell);
        picture->setFixedHeight(130);
        picture->setMinimumWidth(150);
        cellColumn->addWidget(picture);
        auto* actions = new QHBoxLayout;
        auto* more = studioButton(QStringLiteral("More like this"), cell, "moreLikeThisButton");
        auto* tell = new QToolButton(cell);
        tell->setObjectName(QStringLiteral("tellMeButton"));
        tell->setIcon(SymbolIcons::icon(QStringLiteral("text.bubble")));
        tell->setToolTip(QStringLiteral("Tell me about this"));
        tell->setAccessibleName(QStringLiteral("Tell me about this"));
        tell->setEnabled(ai_.qualityEnabled() && !searching_);
        actions->addWidget(more);
        actions->addWidget(tell);
        actions->addStretch();
        cellColumn->addLayout(actions);
        // With 5 columns, item 7 goes to row 1, column 2, both counted from 0.
        grid->addWidget(cell, static_cast<int>(i) / columns, static_cast<int>(i) % columns);
        connect(more, &QPushButton::clicked, this, [this, id] { similar(id); });
        connect(tell, &QToolButton::clicked, this, [this, id] { explain({id}); });
    }
    column->addLayout(grid);
    column->addStretch();
    return view;
}

// The state is set before the request is sent, so the completion has the last word on searching_
// however soon it comes. ids_ is left alone until then, so the previous list stays in view during
// the search.
void AIStudioView::search() {
    searching_ = true;
    actionError_.reset();
    explanation_.reset();
    ai_.unloadExplanation();
    resultsStale_ = true;
    rebuild();
    const std::string query = query_->text().toStdString();
    const QString tag = tag_->currentData().toString();
    // Both ends stay empty while the filter box is off, which tells the controller that there is
    // no date limit.
    std::optional<Date> after, before;
    if (filterDates_->isChecked()) {
        // Turns whole milliseconds into seconds and keeps the fraction: 1500 becomes 1.5.
        after = Date(static_cast<double>(after_.toMSecsSinceEpoch()) / 1000.0);
        before = Date(static_cast<double>(before_.toMSecsSinceEpoch()) / 1000.0);
    }
    ai_.search(query, tag.isEmpty() ? std::nullopt : std::optional<std::string>(tag.toStdString()), after, before,
               showingResults());
}

// Shared by search() and similar(). The list is replaced on success alone, so after a failure the
// previous results stay next to the error text.
std::function<void(std::vector<std::string>, std::exception_ptr)> AIStudioView::showingResults() {
    return [self = QPointer<AIStudioView>(this)](std::vector<std::string> ids, std::exception_ptr failure) {
        // The QPointer becomes null when the view is destroyed, so this test must come before any
        // use of a member.
        if (!self) return;
        if (failure)
            self->actionError_ = studioFailure(failure);
        else
            self->ids_ = std::move(ids);
        self->searching_ = false;
        self->resultsStale_ = true;
        self->rebuild();
    };
}

// Looks for neighbours of one item; the query text, tag and dates play no part. Unlike search(),
// it keeps the explanation on screen and does not ask for the explanation model to be unloaded.
void AIStudioView::similar(const std::string& id) {
    searching_ = true;
    actionError_.reset();
    resultsStale_ = true;
    rebuild();
    ai_.similar(id, showingResults());
}

// The result list is not touched; the text appears in the box above it. When the request fails, an
// earlier explanation stays visible beside the error.
void AIStudioView::explain(const std::vector<std::string>& ids) {
    searching_ = true;
    actionError_.reset();
    resultsStale_ = true;
    rebuild();
    // The two source functions below capture the model and not this view, so they do not depend on
    // the view if it is closed while the request is still running.
    AppModel& model = model_;
    LocalAIController::ExplainSources sources{
        [&model](const std::string& id) { return model.thumbnailURL(id, ThumbnailSize::large); },
        [&model](const std::string& id) -> std::optional<AssetRecord> {
            if (!model.catalog()) return std::nullopt;
            return model.catalog()->asset(id);
        }};
    QPointer<AIStudioView> self(this);
    ai_.explain(ids, std::move(sources), [self](std::string explanation, std::exception_ptr failure) {
        if (!self) return;
        if (failure)
            self->actionError_ = studioFailure(failure);
        else
            self->explanation_ = std::move(explanation);
        self->searching_ = false;
        self->resultsStale_ = true;
        self->rebuild();
    });
}

// Does nothing when there is no catalog, the item is not in it or the lookup throws, so a click on
// a stale result opens no empty window. The local shared_ptr keeps the catalog alive during the
// check.
void AIStudioView::open(const std::string& id) {
    std::shared_ptr<Catalog> catalog = model_.catalog();
    if (!catalog) return;
    try {
        if (!catalog->asset(id)) return;
    } catch (const std::exception&) {
        return;
    }
    // One detail window at a time: the old one is closed before the pointer is given to the new
    // one.
    if (opened_) opened_->close();
    opened_ = new AssetDetailView(services_, id, this);
    // Deletes the window once it is closed, after which opened_ becomes null by itself.
    opened_->setAttribute(Qt::WA_DeleteOnClose);
    opened_->setWindowModality(Qt::WindowModal);
    opened_->show();
}

void AIStudioView::offerPack(bool quality, bool plus) {
    // An earlier sheet is closed first, so there is one to answer at a time and consent_ can point
    // to the new one.
    if (consent_) consent_->close();
    auto* sheet = new QDialog(this);
    consent_ = sheet;
    sheet->setObjectName(QStringLiteral("consentSheet"));
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setFixedWidth(580);
    auto* column = new QVBoxLayout(sheet);
    column->setContentsMargins(28, 28, 28, 28);
    column->setSpacing(18);
    // plus is tested first, because the Plus button passes both flags as true and would otherwise
    // get the Quality title.
    const char* title = plus ? "Download Plus pack" : quality ? "Download Quality pack" : "Download Default pack";
    auto* heading = studioLabel(studioText(title), sheet, "consentTitle");
    studioFont(heading, 1.5, true);
    column->addWidget(heading);
    column->addWidget(studioLabel(studioText("Default downloads approximately 3.4 GB of model files. Quality adds approximately "
                                 "3.1 GB; Plus adds approximately 5.8 GB instead and requires 24 GB+ RAM. Images and "
                                 "search queries stay on this Mac; only model downloads use the network."),
                            sheet, "consentText"));
    auto* buttons = new QHBoxLayout;
    auto* cancel = studioButton(QStringLiteral("Cancel"), sheet, "cancelButton");
    auto* install = studioButton(studioText("Download and verify"), sheet, "installButton");
    install->setEnabled(!ai_.busy());
    buttons->addStretch();
    buttons->addWidget(cancel);
    buttons->addWidget(install);
    column->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, sheet, &QDialog::close);
    // Takes copies of the flags, so the sheet installs the pack it was opened for. Closing deletes
    // the sheet later, not at once, so the clicked button outlives this handler.
    connect(install, &QPushButton::clicked, this, [this, sheet, quality, plus] {
        sheet->close();
        ai_.install(quality, plus);
    });
    // The install button is the context object, so the connection ends when the sheet is deleted
    // and the captured pointer is not used after that. While the sheet is open, the button follows
    // the controller's busy state.
    connect(&ai_, &LocalAIController::changed, install, [this, install] { install->setEnabled(!ai_.busy()); });
    // Returns at once and does not wait for an answer; the choice arrives through the button
    // handlers.
    sheet->show();
}

} // namespace pelorin
