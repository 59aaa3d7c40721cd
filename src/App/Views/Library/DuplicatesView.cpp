/*
 * Shows groups of duplicate items as cards of thumbnails and lets the user set aside one group's
 * extra copies, or those of all groups after a confirmation. reload() reads the items and finds
 * the groups on the catalog worker, and showGroups() rebuilds the cards on the main thread from
 * the latest answer. Both ways of setting aside end in setAside(), which runs one job at a time
 * and then loads again. The cards, the counts and the ids to set aside all derive from groups_.
 * While the model has a storage, the screen is for looking only and its set-aside buttons are
 * disabled.
 */
#include "App/Views/Library/DuplicatesView.h"

#include "App/Controllers/QueuedReceiver.h"
#include "App/Model/ScreenWording.h"
#include "App/Views/Components/GlassCard.h"
#include "App/Views/Components/SymbolIcons.h"
#include "App/Views/Library/AsyncThumbnail.h"
#include "App/Views/Library/EmptyStateView.h"
#include "App/Views/Library/LibraryTexts.h"
#include "PelorinCore/Organizing/DuplicateFinder.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <utility>

namespace pelorin {

namespace {

constexpr int kThumbnailSide = 150;
constexpr qreal kThumbnailRadius = 12;

/// The keeper's yellow border, drawn over its thumbnail.
class KeeperBorder final : public QWidget {
public:
    explicit KeeperBorder(QWidget* parent) : QWidget(parent) {
        // The border covers the whole thumbnail and would otherwise take the mouse events meant
        // for what lies beneath it.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        // The path runs 1 pixel inside the edge because a 2-pixel pen draws half its width on
        // either side: on a 150-pixel side the line covers 0 to 2 and 148 to 150. The radius
        // shrinks by the same 1, so the line's outer edge follows the thumbnail's radius of 12.
        shape.addRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), kThumbnailRadius - 1, kThumbnailRadius - 1);
        painter.strokePath(shape, QPen(QColor(255, 204, 0), 2));
    }
};

/// One member's thumbnail; the keeper's carries the border and the "Keep"
/// badge.
QWidget* memberThumbnail(LibraryServices& services, const std::string& id, bool keeper, QWidget* parent) {
    // The parts are placed by hand in this fixed frame, without a layout. Later siblings are drawn
    // above earlier ones, so the order picture, border, badge has to be kept.
    auto* frame = new QWidget(parent);
    frame->setObjectName(keeper ? QStringLiteral("keeperThumbnail") : QStringLiteral("memberThumbnail"));
    frame->setFixedSize(kThumbnailSide, kThumbnailSide);
    auto* picture = new AsyncThumbnail(services, id, frame, kThumbnailRadius);
    picture->setGeometry(0, 0, kThumbnailSide, kThumbnailSide);
    if (!keeper) return frame;
    auto* border = new KeeperBorder(frame);
    border->setGeometry(0, 0, kThumbnailSide, kThumbnailSide);
    auto* badge = new QFrame(frame);
    badge->setObjectName(QStringLiteral("keeperBadge"));
    badge->setStyleSheet(QStringLiteral("QFrame#keeperBadge { background: rgb(255, 204, 0); border-radius: 10px; }"
                                        " QLabel { color: black; }"));
    auto* row = new QHBoxLayout(badge);
    row->setContentsMargins(8, 4, 8, 4);
    row->setSpacing(4);
    auto* crown = new QLabel(badge);
    crown->setPixmap(SymbolIcons::icon(QStringLiteral("crown.fill")).pixmap(12, 12));
    auto* keep = new QLabel(QStringLiteral("Keep"), badge);
    QFont font = keep->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    font.setBold(true);
    keep->setFont(font);
    row->addWidget(crown);
    row->addWidget(keep);
    // No layout sizes the badge, so it takes the size its own row asks for, once both labels are
    // in it.
    badge->adjustSize();
    badge->move(6, 6);
    return frame;
}

/// An icon and a text side by side.
QWidget* iconLabel(const QString& symbol, const QString& text, QWidget* parent) {
    auto* label = new QWidget(parent);
    auto* row = new QHBoxLayout(label);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    auto* icon = new QLabel(label);
    icon->setPixmap(SymbolIcons::icon(symbol).pixmap(16, 16));
    auto* words = new QLabel(text, label);
    words->setObjectName(QStringLiteral("groupKind"));
    QFont font = words->font();
    font.setBold(true);
    words->setFont(font);
    row->addWidget(icon);
    row->addWidget(words);
    return label;
}

} // namespace

DuplicatesView::DuplicatesView(LibraryServices& services, QWidget* parent)
    : QWidget(parent), services_(services), receiver_(std::make_shared<QueuedReceiver>(this)) {
    setObjectName(QStringLiteral("DuplicatesView"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* title = new QLabel(QStringLiteral("Duplicates"), this);
    title->setObjectName(QStringLiteral("sectionTitle"));
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.5);
    titleFont.setBold(true);
    title->setFont(titleFont);
    title->setContentsMargins(20, 12, 20, 0);
    outer->addWidget(title);

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // A bar that is there from the start keeps the page's width the same whether or not the cards
    // overflow it.
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    outer->addWidget(scroll, 1);
    auto* page = new QWidget();
    auto* centring = new QHBoxLayout(page);
    centring->setContentsMargins(0, 0, 0, 0);
    auto* content = new QWidget(page);
    content->setMaximumWidth(900);
    centring->addStretch(1);
    // With stretch 1000 against 1 and 1, the content takes nearly the whole width until it reaches
    // its maximum of 900. Beyond that the two sides share the rest: a page 1300 wide leaves 200 on
    // each side.
    centring->addWidget(content, 1000);
    centring->addStretch(1);
    column_ = new QVBoxLayout(content);
    column_->setContentsMargins(24, 24, 24, 24);
    column_->setSpacing(18);

    auto* summary = new GlassCard(16, content);
    summary->setObjectName(QStringLiteral("duplicatesSummary"));
    auto* summaryRow = new QWidget(summary);
    auto* row = new QHBoxLayout(summaryRow);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(4);
    count_ = new QLabel(summaryRow);
    count_->setObjectName(QStringLiteral("groupsFound"));
    QFont countFont = count_->font();
    countFont.setPointSizeF(countFont.pointSizeF() * 1.35);
    countFont.setBold(true);
    count_->setFont(countFont);
    note_ = new QLabel(summaryRow);
    note_->setWordWrap(true);
    note_->setForegroundRole(QPalette::PlaceholderText);
    texts->addWidget(count_);
    texts->addWidget(note_);
    row->addLayout(texts, 1);
    setAsideAllButton_ = new QPushButton(SymbolIcons::icon(QStringLiteral("wand.and.stars")),
                                         QStringLiteral("Keep suggested, set aside others"), summaryRow);
    setAsideAllButton_->setObjectName(QStringLiteral("setAsideAllButton"));
    setAsideAllButton_->setDefault(true);
    setAsideAllButton_->setMinimumHeight(36);
    setAsideAllButton_->setStyleSheet(QStringLiteral(
        "QPushButton { background: rgb(88, 86, 214); color: white; border-radius: 8px; padding: 6px 14px; }"
        " QPushButton:disabled { background: rgba(88, 86, 214, 0.35); color: rgba(255, 255, 255, 0.7); }"));
    connect(setAsideAllButton_, &QPushButton::clicked, this, &DuplicatesView::askSetAsideAll);
    row->addWidget(setAsideAllButton_, 0, Qt::AlignVCenter);
    summary->addContent(summaryRow);
    column_->addWidget(summary);

    empty_ = new EmptyStateView(QStringLiteral("checkmark.seal"), QStringLiteral("No duplicates found"),
                                QStringLiteral("Identical files and near-identical shots show up here once analysis "
                                               "has run."),
                                content);
    // Relies on the view having its layout as soon as it is constructed.
    empty_->layout()->setContentsMargins(24, 60, 24, 24);
    column_->addWidget(empty_);
    column_->addStretch(1);
    scroll->setWidget(page);

    connect(&services_.model(), &AppModel::statsChanged, this, &DuplicatesView::reload);
    // The storage decides whether setting aside is offered, and a reload that is shown ends in
    // updateSummary(), which works that out again.
    connect(&services_.model(), &AppModel::storageChanged, this, &DuplicatesView::reload);
    // Fills the texts and makes a first, empty card holder. It uses column_, empty_, both labels
    // and the button, so it has to come after all of them are made.
    showGroups({}, shownGeneration_);
    // The screen is drawn before the library is read.
    QMetaObject::invokeMethod(this, &DuplicatesView::reload, Qt::QueuedConnection);
}

// Jobs on the worker share the receiver and may finish after the view is gone; their answers use
// `this`, so they must not be delivered any more.
DuplicatesView::~DuplicatesView() { receiver_->detach(); }

// ---- texts --------------------------------------------------------------------------

QString DuplicatesView::groupsFoundText(std::int64_t groups) {
    return LibraryTexts::counted(groups, "group", "groups") + QStringLiteral(" found");
}

QString DuplicatesView::canSetAsideText(std::int64_t copies) {
    return LibraryTexts::counted(copies, "copy", "copies") + QStringLiteral(" can be set aside. Nothing is deleted.");
}

QString DuplicatesView::setAsideButtonText(std::int64_t copies) {
    return QStringLiteral("Set aside ") + LibraryTexts::counted(copies, "copy", "copies");
}

QString DuplicatesView::confirmationTitle(std::int64_t copies) {
    return QStringLiteral("Set aside ") + LibraryTexts::counted(copies, "copy", "copies") + QStringLiteral("?");
}

QString DuplicatesView::reviewOnlyNote() {
    return QStringLiteral("Review only. \u201cSet aside\u201d isn\u2019t available for drive backups yet: they\u2019re "
                          "write-once archives, so Pelorin never moves or hides files on them. Nothing is deleted.");
}

// ---- groups -------------------------------------------------------------------------

std::vector<std::string> DuplicatesView::extras(const DuplicateGroup& group) {
    // Everyone but the keeper, in the group's order: members a, b, c with keeper b give a, c.
    std::vector<std::string> others;
    for (const std::string& id : group.assetIDs)
        if (id != group.suggestedKeeper) others.push_back(id);
    return others;
}

std::vector<std::string> DuplicatesView::extras() const {
    // The copies of all groups in one list, which gives both the summary's count and the ids for
    // setting all aside: groups of 3 and 2 members, each with its keeper among them, give 2 + 1 =
    // 3.
    std::vector<std::string> all;
    for (const DuplicateGroup& group : groups_) {
        std::vector<std::string> others = extras(group);
        all.insert(all.end(), others.begin(), others.end());
    }
    return all;
}

void DuplicatesView::reload() {
    // The number goes up even when there is no catalog, so the answer of an earlier read cannot
    // replace the empty list shown below.
    const std::uint64_t generation = ++generation_;
    std::shared_ptr<LibraryReads> reads = services_.reads();
    if (!reads->hasCatalog()) {
        showGroups({}, generation);
        return;
    }
    services_.read(receiver_, [this, reads, generation]() -> std::function<void()> {
        std::vector<AssetRecord> items;
        try {
            items = reads->allAssets();
        } catch (const std::exception&) {
            // Shown as no groups.
        }
        // Grouping is done on the worker as well, so the main thread only receives finished
        // groups.
        std::vector<DuplicateGroup> groups = DuplicateFinder::findGroups(items, kHashThreshold);
        // With reads 5 and 6 both under way, only the answer of 6 passes the test, whichever ends
        // first. The lambda is mutable so that the groups can be moved out of it.
        return [this, generation, groups = std::move(groups)]() mutable {
            if (generation == generation_) showGroups(std::move(groups), generation); // else a later load is due
        };
    });
}

void DuplicatesView::showGroups(std::vector<DuplicateGroup> groups, std::uint64_t generation) {
    // Set first, because the cards and updateSummary() below are made from it.
    groups_ = std::move(groups);
    shownGeneration_ = generation;
    if (cards_) {
        // The old holder stays in the column until the event loop deletes it; hidden, it takes no
        // room there meanwhile.
        cards_->hide();
        cards_->deleteLater();
    }
    cards_ = new QWidget(empty_->parentWidget());
    cards_->setObjectName(QStringLiteral("duplicateGroups"));
    auto* stack = new QVBoxLayout(cards_);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(18);
    for (const DuplicateGroup& group : groups_) stack->addWidget(groupCard(group));
    // Place 2 is after the summary (0) and the empty state (1) and before the closing stretch,
    // which keeps the cards at the top. A change to the order in the constructor has to be
    // followed here.
    column_->insertWidget(2, cards_);
    empty_->setVisible(groups_.empty());
    cards_->setVisible(!groups_.empty());
    updateSummary();
}

QWidget* DuplicatesView::groupCard(const DuplicateGroup& group) {
    // Groups found for any other reason are labelled as looking the same.
    const bool identical = group.reason == DuplicateReason::identicalFile;
    auto* card = new GlassCard(16, cards_);
    card->setObjectName(QStringLiteral("duplicateGroup"));
    card->contentLayout()->setSpacing(12);
    auto* header = new QWidget(card);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(identical ? iconLabel(QStringLiteral("doc.on.doc"), QStringLiteral("Identical files"), header)
                             : iconLabel(QStringLiteral("photo.on.rectangle"), QStringLiteral("Look the same"), header));
    row->addStretch(1);
    const std::vector<std::string> others = extras(group);
    auto* button = new QPushButton(setAsideButtonText(static_cast<std::int64_t>(others.size())), header);
    button->setObjectName(QStringLiteral("setAsideGroupButton"));
    // The lambda keeps its own copy of the group, because the next load replaces groups_ and a
    // reference into it would dangle.
    connect(button, &QPushButton::clicked, this, [this, group] { setAsideGroup(group); });
    row->addWidget(button);
    card->addContent(header);

    auto* strip = new QScrollArea(card);
    strip->setObjectName(QStringLiteral("groupMembers"));
    strip->setFrameShape(QFrame::NoFrame);
    strip->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    strip->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    strip->setWidgetResizable(true);
    // The 150 of the thumbnails plus the 4-pixel margins above and below them: 158. With no frame
    // and both bars off, nothing else takes height.
    strip->setFixedHeight(kThumbnailSide + 8);
    auto* members = new QWidget();
    auto* line = new QHBoxLayout(members);
    line->setContentsMargins(0, 4, 0, 4);
    line->setSpacing(12);
    for (const std::string& id : group.assetIDs)
        line->addWidget(memberThumbnail(services_, id, id == group.suggestedKeeper, members));
    line->addStretch(1);
    strip->setWidget(members);
    // QScrollArea::setWidget() turns on the background fill of the widget it is given, so these
    // calls have to follow it for the card to show through.
    strip->viewport()->setAutoFillBackground(false);
    members->setAutoFillBackground(false);
    card->addContent(strip);
    return card;
}

// Brings the texts and buttons in line with groups_, the storage and settingAside_, and so has to
// run after a change to any of them. showGroups() calls it for the first two, setAside() when a
// job starts.
void DuplicatesView::updateSummary() {
    const bool native = services_.model().storage() != nullptr;
    const std::size_t copies = extras().size();
    count_->setText(groupsFoundText(static_cast<std::int64_t>(groups_.size())));
    if (native) {
        note_->setText(reviewOnlyNote());
        note_->setAccessibleName(QStringLiteral("setAsideUnavailableNote"));
        note_->setObjectName(QStringLiteral("setAsideUnavailableNote"));
    } else {
        note_->setText(canSetAsideText(static_cast<std::int64_t>(copies)));
        note_->setAccessibleName(QString());
        note_->setObjectName(QStringLiteral("setAsideNote"));
    }
    setAsideAllButton_->setEnabled(!native && copies > 0 && !settingAside_);
    setAsideAllButton_->setToolTip(native ? QStringLiteral("Not available for drive backups yet") : QString());
    if (!cards_) return;
    // The buttons are found by the object name groupCard() gives them, so the two names must stay
    // the same. A group without extras needs no check here, since setAside() returns at once on an
    // empty list.
    for (QPushButton* button : cards_->findChildren<QPushButton*>(QStringLiteral("setAsideGroupButton")))
        button->setEnabled(!native && !settingAside_);
}

// ---- setting aside ------------------------------------------------------------------

void DuplicatesView::setAsideGroup(const DuplicateGroup& group) { setAside(extras(group)); }

void DuplicatesView::askSetAsideAll() {
    // One question at a time: the pointer stays set from here until the dialog has finished.
    if (confirmation_) return;
    const std::int64_t copies = static_cast<std::int64_t>(extras().size());
    confirmation_ = new QMessageBox(this);
    confirmation_->setObjectName(QStringLiteral("setAsideConfirmation"));
    confirmation_->setIcon(QMessageBox::Question);
    confirmation_->setText(confirmationTitle(copies));
    confirmation_->setInformativeText(
        onScreen("Copies move to the Duplicates folder inside your library. Nothing is deleted, and you can restore "
                 "any file from Finder."));
    QPushButton* action = confirmation_->addButton(QStringLiteral("Set Aside Copies"), QMessageBox::AcceptRole);
    action->setObjectName(QStringLiteral("setAsideCopiesButton"));
    confirmation_->addButton(QMessageBox::Cancel);
    connect(action, &QPushButton::clicked, this, &DuplicatesView::setAsideAll);
    // finished comes whichever button closes the dialog, so it is released in this one place, and
    // clearing the pointer lets the question be asked again. The dialog is itself sending the
    // signal, hence deleteLater().
    connect(confirmation_, &QMessageBox::finished, this, [this] {
        // Closed either way: the action has already run.
        if (confirmation_) confirmation_->deleteLater();
        confirmation_ = nullptr;
    });
    // Returns at once instead of waiting for a choice; the outcome comes through the connections
    // made above.
    confirmation_->open();
}

void DuplicatesView::setAsideAll() { setAside(extras()); }

QMessageBox* DuplicatesView::confirmation() const { return confirmation_; }

void DuplicatesView::setAside(std::vector<std::string> ids) {
    // A second press while the first is under way would find the same
    // copies and move what it already moved.
    if (ids.empty() || settingAside_) return;
    std::shared_ptr<LibraryReads> reads = services_.reads();
    // Asked of the same reads the job will use, because the buttons only mirror the state at the
    // last updateSummary().
    if (reads->nativeMode() || !reads->hasCatalog()) return;
    // Raised before updateSummary(), which then disables every set-aside button for as long as the
    // job runs.
    settingAside_ = true;
    updateSummary();
    // The ids belong to the job, so a load that replaces groups_ meanwhile does not change what is
    // set aside.
    services_.read(receiver_, [this, reads, ids = std::move(ids)]() -> std::function<void()> {
        try {
            reads->setAside(ids);
        } catch (const std::exception&) {
            // Whatever was set aside shows in the next load.
        }
        return [this] {
            // Reached after success and failure alike. The buttons are not enabled at this point
            // but when the load below reaches showGroups(), so the cards of copies already moved
            // cannot be pressed in between.
            settingAside_ = false;
            services_.model().refresh();
            reload();
        };
    });
}

} // namespace pelorin
