/*
 * Builds the grid's widgets and feeds them from one of two sources, a fixed list copied straight
 * into the model or a catalog filter read page by page. A read goes out through readPage and comes
 * back to pageArrived, which replaces or extends the model and calls showItems to refresh the
 * count and choose between grid and empty state. A generation number, raised with each new source,
 * ties an answer to the source it was asked for. The reading flag keeps a second read from
 * starting before the first has returned.
 */
#include "App/Views/Library/PhotoGridView.h"

#include "App/Controllers/QueuedReceiver.h"
#include "App/Views/Library/AssetDetailView.h"
#include "App/Views/Components/Fmt.h"
#include "App/Views/Backup/Shared/SymbolView.h"
#include "App/Views/Library/EmptyStateView.h"
#include "App/Views/Library/PhotoGridCanvas.h"
#include "App/Views/Library/PhotoGridModel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QSlider>
#include <QStackedLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

namespace pelorin {

namespace {

/// In the text's colour, drawn again when the look changes, so it never
/// stays black on dark (an icon theme's black symbol is tinted too); the
/// full colour, as the small symbol's thin lines come out lighter.
QLabel* symbolLabel(const QString& symbol, QWidget* parent) {
    auto* view = new SymbolView(QString(), 16, parent);
    view->setSymbol(symbol.toStdString(), StatusTone::primary);
    return view;
}

} // namespace

PhotoGridView::PhotoGridView(LibraryServices& services, const QString& title, Source source, QWidget* parent)
    : QWidget(parent), services_(services), source_(std::move(source)),
      receiver_(std::make_shared<QueuedReceiver>(this)) {
    setObjectName(QStringLiteral("PhotoGridView"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QWidget(this);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(20, 12, 20, 8);
    auto* titles = new QVBoxLayout();
    titles->setSpacing(2);
    title_ = new QLabel(title, header);
    title_->setObjectName(QStringLiteral("gridTitle"));
    QFont font = title_->font();
    font.setPointSizeF(font.pointSizeF() * 1.5);
    font.setBold(true);
    title_->setFont(font);
    subtitle_ = new QLabel(header);
    subtitle_->setObjectName(QStringLiteral("gridSubtitle"));
    subtitle_->setForegroundRole(QPalette::PlaceholderText);
    titles->addWidget(title_);
    titles->addWidget(subtitle_);
    headerRow->addLayout(titles, 1);
    auto* sizes = new QHBoxLayout();
    sizes->setSpacing(6);
    slider_ = new QSlider(Qt::Horizontal, header);
    slider_->setObjectName(QStringLiteral("cellSizeSlider"));
    slider_->setRange(static_cast<int>(LibraryServices::kMinimumCellMinimum),
                      static_cast<int>(LibraryServices::kMaximumCellMinimum));
    slider_->setFixedWidth(130);
    // Set before the slider is connected, so the rounding to a whole number isn't written back to
    // the services.
    slider_->setValue(static_cast<int>(std::lround(services_.cellMinimum())));
    sizes->addWidget(symbolLabel(QStringLiteral("square.grid.2x2"), header));
    sizes->addWidget(slider_);
    sizes->addWidget(symbolLabel(QStringLiteral("square.grid.3x3.fill"), header));
    headerRow->addLayout(sizes);
    column->addWidget(header);

    model_ = new PhotoGridModel(this);
    canvas_ = new PhotoGridCanvas(*model_, services_, this);
    empty_ = new EmptyStateView(QStringLiteral("photo.on.rectangle"), QStringLiteral("Nothing here yet"),
                                QStringLiteral("Photos that match appear here after the first backup."), this);
    auto* body = new QWidget(this);
    stack_ = new QStackedLayout(body);
    stack_->addWidget(empty_);
    stack_->addWidget(canvas_);
    column->addWidget(body, 1);

    // The slider doesn't touch the canvas itself: the new size goes to the services, and their
    // change signal brings it to the canvas, as it does when the size is changed elsewhere.
    connect(slider_, &QSlider::valueChanged, this, [this](int value) { services_.setCellMinimum(value); });
    connect(&services_, &LibraryServices::cellMinimumChanged, this, [this] {
        const double value = services_.cellMinimum();
        canvas_->setCellMinimum(value);
        // Without the blocker the rounded value would go back to the services through
        // valueChanged, turning a size of n + 0.4 into n.
        const QSignalBlocker quiet(slider_);
        slider_->setValue(static_cast<int>(std::lround(value)));
    });
    connect(canvas_, &PhotoGridCanvas::reachedEnd, this, &PhotoGridView::readNextPage);
    connect(canvas_, &PhotoGridCanvas::opened, this,
            [this](const QModelIndex& index) { open(model_->item(index.row())); });

    // Shows the empty state and a count of zero until a page arrives; the call at the end does the
    // same work for a fixed list, which is in the model by then.
    showItems();
    // Copied, not moved, as setSource compares a new source with the one kept here.
    if (const auto* items = std::get_if<std::vector<AssetSummary>>(&source_))
        model_->replace(*items);
    else
        readFirstPage();
    showItems();
}

// The answers of a read hold a plain pointer to this view, so the receiver is detached before the
// members go.
PhotoGridView::~PhotoGridView() { receiver_->detach(); }

void PhotoGridView::setSource(const QString& title, Source source) {
    title_->setText(title);
    // An equal source changes only the title: the items shown and the place reached in paging
    // stay, and nothing is read again.
    if (source == source_) return;
    source_ = std::move(source);
    // From here an answer still on its way no longer matches. A read begun under generation 0
    // returns to find 1, and pageArrived drops its items.
    ++generation_;
    // The old cursor belongs to the old filter. With it gone, reaching the end of the grid starts
    // no read until the new first page has arrived.
    nextCursor_.reset();
    // A list given while a filter was waiting its turn cancels that wait.
    firstPageWaiting_ = false;
    if (const auto* items = std::get_if<std::vector<AssetSummary>>(&source_)) {
        model_->replace(*items);
        showItems();
        return;
    }
    if (reading_)
        firstPageWaiting_ = true;
    else
        readFirstPage();
}

QString PhotoGridView::title() const { return title_->text(); }
QString PhotoGridView::subtitle() const { return subtitle_->text(); }

QString PhotoGridView::countText(std::int64_t count) {
    return Fmt::count(count) + (count == 1 ? QStringLiteral(" item") : QStringLiteral(" items"));
}

AssetDetailView* PhotoGridView::viewer() const { return viewer_.data(); }

bool PhotoGridView::showsEmptyState() const { return stack_->currentWidget() == empty_; }

void PhotoGridView::readFirstPage() {
    // A fixed list has no pages, and readPage takes the filter out of the variant with std::get,
    // which throws when the variant holds the list.
    if (!std::holds_alternative<Catalog::Filter>(source_)) return;
    readPage(std::nullopt);
}

void PhotoGridView::readNextPage() {
    // The end can be reached again while a page is being read; without the check on reading_ the
    // same cursor would be read twice and its items appended twice.
    if (!std::holds_alternative<Catalog::Filter>(source_) || !nextCursor_ || reading_) return;
    readPage(nextCursor_);
}

// An empty cursor stands for the first page, whose items replace those shown; with a cursor they
// are added at the end.
void PhotoGridView::readPage(std::optional<std::string> cursor) {
    const bool first = !cursor;
    std::shared_ptr<LibraryReads> reads = services_.reads();
    if (!reads->hasCatalog()) {
        // With no catalog the answer is an empty page given at once, without going through the
        // worker, so reading_ stays false and the empty state shows.
        pageArrived(generation_, first, Page<AssetSummary>{});
        return;
    }
    reading_ = true;
    const std::uint64_t generation = generation_;
    // The outer function does the read and works on its own copies of filter and cursor, so a
    // setSource call meanwhile can't change them under it. It leaves the view's members to the
    // function it returns.
    services_.read(receiver_, [this, reads, filter = std::get<Catalog::Filter>(source_), cursor = std::move(cursor),
                               generation, first]() -> std::function<void()> {
        // Stays empty if the read throws, which pageArrived tells apart from a page without items.
        std::optional<Page<AssetSummary>> page;
        try {
            page = reads->page(filter, cursor, kPageSize);
        } catch (const std::exception&) {
            // Dropped: the grid shows what it has (or its empty state).
        }
        return [this, generation, first, page = std::move(page)]() mutable {
            // Cleared before pageArrived, which may start the waiting first page and set the flag
            // again; the other way round, that new read would be marked as finished.
            reading_ = false;
            pageArrived(generation, first, std::move(page));
        };
    });
}

void PhotoGridView::pageArrived(std::uint64_t generation, bool first, std::optional<Page<AssetSummary>> page) {
    // An answer for an earlier source. Its items are dropped, but its return frees the reader, so
    // a first page held back by setSource is started now. However many filters were set meanwhile,
    // only the latest is read.
    if (generation != generation_) {
        if (firstPageWaiting_) {
            firstPageWaiting_ = false;
            readFirstPage();
        }
        return;
    }
    if (!page) {
        // With no cursor left, reaching the end doesn't try the failed page again. A failed first
        // page also clears the items of the previous source, which were left on screen while it
        // was read.
        nextCursor_.reset();
        if (first) model_->replace({});
    } else {
        // An empty next cursor marks the last page, and readNextPage then does nothing.
        nextCursor_ = page->nextCursor;
        if (first)
            model_->replace(std::move(page->items));
        else
            model_->append(std::move(page->items));
    }
    showItems();
}

void PhotoGridView::showItems() {
    const int count = model_->rowCount();
    subtitle_->setText(countText(count));
    stack_->setCurrentWidget(count == 0 ? static_cast<QWidget*>(empty_) : canvas_);
    Q_EMIT itemsChanged();
}

void PhotoGridView::open(const AssetSummary& item) {
    // One viewer at a time: an open one is closed before the next is made.
    if (viewer_) viewer_->close();
    viewer_ = new AssetDetailView(services_, item.id, this);
    // The viewer calls this later to step to another item, so it holds the model through a
    // QPointer and gets nothing once the model is gone.
    viewer_->setNeighbours([model = QPointer<PhotoGridModel>(model_)](const std::string& id,
                                                                     int step) -> std::optional<std::string> {
        if (!model) return std::nullopt;
        // Looked up by id each time: pages read meanwhile only add items.
        const std::vector<AssetSummary>& items = model->items();
        const auto at = std::find_if(items.begin(), items.end(), [&](const AssetSummary& i) { return i.id == id; });
        if (at == items.end()) return std::nullopt;
        // The index is signed, so a step back from the first item gives -1 and ends there. With
        // 300 items, a step of 1 from index 299 gives 300 and ends too; there is no wrapping
        // round.
        const auto index = (at - items.begin()) + step;
        if (index < 0 || index >= static_cast<std::ptrdiff_t>(items.size())) return std::nullopt;
        return items[static_cast<std::size_t>(index)].id;
    });
    // Closing deletes the viewer, and the QPointer viewer_ then turns null by itself, so viewer()
    // needs no clearing.
    viewer_->setAttribute(Qt::WA_DeleteOnClose);
    viewer_->setWindowModality(Qt::WindowModal);
    viewer_->show();
}

} // namespace pelorin
