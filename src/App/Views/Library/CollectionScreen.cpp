/*
 * Builds a page with a title, a count line and a body that switches between a list and an empty
 * state, and puts a photo grid in its place when an entry is chosen. Each reload takes a new
 * generation number, gets a reading function from the subclass, runs it on the worker and brings
 * back a second function that shows the result. That second function runs only if its generation
 * is still the latest. It is where a subclass can fill the body, through setListWidget() and
 * showList().
 */
#include "App/Views/Library/CollectionScreen.h"

#include "App/Controllers/QueuedReceiver.h"
#include "App/Views/Library/EmptyStateView.h"
#include "App/Views/Library/PhotoGridView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace pelorin {

CollectionScreen::CollectionScreen(LibraryServices& services, const QString& objectName, const QString& title,
                                   EmptyStateView* empty, QWidget* parent)
    : QWidget(parent), services_(services), receiver_(std::make_shared<QueuedReceiver>(this)), empty_(empty),
      title_(title) {
    setObjectName(objectName);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    pages_ = new QStackedWidget(this);
    outer->addWidget(pages_);

    root_ = new QWidget(pages_);
    auto* column = new QVBoxLayout(root_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* header = new QWidget(root_);
    auto* titles = new QVBoxLayout(header);
    titles->setContentsMargins(20, 12, 20, 8);
    titles->setSpacing(2);
    auto* titleLabel = new QLabel(title, header);
    titleLabel->setObjectName(QStringLiteral("sectionTitle"));
    QFont font = titleLabel->font();
    font.setPointSizeF(font.pointSizeF() * 1.5);
    font.setBold(true);
    titleLabel->setFont(font);
    subtitle_ = new QLabel(header);
    subtitle_->setObjectName(QStringLiteral("sectionSubtitle"));
    subtitle_->setForegroundRole(QPalette::PlaceholderText);
    titles->addWidget(titleLabel);
    titles->addWidget(subtitle_);
    column->addWidget(header);

    body_ = new QStackedWidget(root_);
    empty_->setParent(body_);
    // The first page added to a QStackedWidget becomes the current one, so the empty state stands
    // here until showList() switches.
    body_->addWidget(empty_);
    scroll_ = new QScrollArea(body_);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    body_->addWidget(scroll_);
    bodyRow_ = new QHBoxLayout();
    bodyRow_->setContentsMargins(0, 0, 0, 0);
    bodyRow_->setSpacing(0);
    bodyRow_->addWidget(body_, 1);
    column->addLayout(bodyRow_, 1);
    pages_->addWidget(root_);

    connect(&services_.model(), &AppModel::statsChanged, this, &CollectionScreen::reload);
    // An analysis that ended has named places and regrouped the events.
    connect(&services_.model(), &AppModel::aiStatusChanged, this, [this] {
        // Status changes during a running analysis are passed over, so the list is not read again
        // at each step of its progress.
        if (!services_.model().aiStatus().running) reload();
    });
    // The first read is asked once the subclass exists.
    QMetaObject::invokeMethod(this, &CollectionScreen::reload, Qt::QueuedConnection);
}

// Answers still on their way call into this screen, so the receiver is cut off before the members
// go.
CollectionScreen::~CollectionScreen() { receiver_->detach(); }

QString CollectionScreen::subtitle() const { return subtitle_->text(); }

bool CollectionScreen::showsEmptyState() const { return body_->currentWidget() == empty_; }

PhotoGridView* CollectionScreen::pushedGrid() const { return pages_->currentWidget() == pushed_ ? pushedGrid_ : nullptr; }

void CollectionScreen::reload() {
    // Taken before the catalog check, so that showing nothing also outdates a read still under
    // way.
    const std::uint64_t generation = ++generation_;
    std::shared_ptr<LibraryReads> reads = services_.reads();
    if (!reads->hasCatalog()) {
        reading_ = false;
        showNothing();
        return;
    }
    reading_ = true;
    // reader() is called while the capture is made, still on the main thread. The worker uses only
    // its own copy of the result and the reads; `this` is there for the answer.
    services_.read(receiver_, [this, reads, generation, read = reader()]() -> std::function<void()> {
        std::function<void()> show;
        try {
            show = read(*reads);
        } catch (const std::exception&) {
            // Shown as the empty list.
        }
        return [this, generation, show = std::move(show)] {
            if (generation != generation_) return; // a later read is under way
            reading_ = false;
            // Empty when the read threw or the subclass returned nothing to run; both end in the
            // empty state.
            if (show)
                show();
            else
                showNothing();
        };
    });
}

void CollectionScreen::showList(const QString& subtitle, bool empty) {
    subtitle_->setText(subtitle);
    body_->setCurrentWidget(empty ? static_cast<QWidget*>(empty_) : scroll_);
}

void CollectionScreen::setLeadingWidget(QWidget* widget, int listWidth) {
    widget->setParent(root_);
    auto* divider = new QFrame(root_);
    divider->setFrameShape(QFrame::VLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setForegroundRole(QPalette::Mid);
    bodyRow_->insertWidget(0, widget, 1);
    bodyRow_->insertWidget(1, divider);
    // The body gives up its stretch for a fixed width, so the leading widget, with stretch 1, gets
    // what the body and the divider leave.
    bodyRow_->setStretchFactor(body_, 0);
    body_->setFixedWidth(listWidth);
}

void CollectionScreen::setListWidget(QWidget* widget) {
    list_ = widget;
    scroll_->setWidget(widget); // the previous one is deleted
}

void CollectionScreen::push(const QString& title, const Catalog::Filter& filter) {
    // Drops an earlier pushed page first, so at most one stands beside the root.
    goBack();
    pushed_ = new QWidget(pages_);
    auto* column = new QVBoxLayout(pushed_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* back = new QPushButton(QStringLiteral("\u2039 ") + title_, pushed_);
    back->setObjectName(QStringLiteral("backButton"));
    back->setFlat(true);
    auto* row = new QHBoxLayout();
    row->setContentsMargins(12, 8, 12, 0);
    row->addWidget(back);
    row->addStretch(1);
    column->addLayout(row);
    pushedGrid_ = new PhotoGridView(services_, title, filter, pushed_);
    column->addWidget(pushedGrid_, 1);
    pages_->addWidget(pushed_);
    pages_->setCurrentWidget(pushed_);
    connect(back, &QPushButton::clicked, this, &CollectionScreen::goBack);
}

void CollectionScreen::goBack() {
    pages_->setCurrentWidget(root_);
    if (!pushed_) return;
    pages_->removeWidget(pushed_);
    // This can run from a click on the back button, which is a child of the page, so the deletion
    // has to wait for the event loop.
    pushed_->deleteLater();
    pushed_ = nullptr;
    pushedGrid_ = nullptr;
}

} // namespace pelorin
