/*
 * Lays out, paints and handles input for a scrolling grid of month sections. relayout turns the
 * model's groups and the viewport width into a column count, a cell size and the top of each
 * group; hit testing, scrolling and painting all compute from those, so they must be refreshed
 * whenever the list or width changes. paintEvent draws the cells in view, then the headers, and
 * passes the painted identifiers to followVisible, which requests thumbnails and queues offline
 * checks. Their answers trigger a repaint that looks them up again by identifier.
 */
#include "App/Views/Library/PhotoGridCanvas.h"

#include "App/Controllers/QueuedReceiver.h"
#include "App/Views/Components/Fmt.h"
#include "App/Views/Components/SymbolIcons.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace pelorin {

namespace {

QColor withAlpha(QColor colour, double alpha) {
    colour.setAlphaF(static_cast<float>(alpha));
    return colour;
}

// Used both to measure the header band and to draw its title, so the two must keep sharing it for
// the text to fit.
QFont headerFont(const QFont& base) {
    QFont font = base;
    font.setPointSizeF(font.pointSizeF() * 1.25);
    font.setWeight(QFont::DemiBold);
    return font;
}

} // namespace

PhotoGridCanvas::PhotoGridCanvas(PhotoGridModel& model, LibraryServices& services, QWidget* parent)
    : QAbstractItemView(parent), model_(model), services_(services),
      receiver_(std::make_shared<QueuedReceiver>(this)) {
    setObjectName(QStringLiteral("photoGrid"));
    setModel(&model_);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    setMouseTracking(false);
    cellMinimum_ = services_.cellMinimum();
    offlineKey_ = services_.onlineDestinationIDs();
    connect(&model_, &QAbstractItemModel::modelReset, this, &PhotoGridCanvas::relayout);
    connect(&model_, &QAbstractItemModel::rowsInserted, this, &PhotoGridCanvas::relayout);
    // Arrivals for cells that have left the view cause no repaint.
    connect(&services_, &LibraryServices::thumbnailArrived, this, [this](const QString& id) {
        if (wanted_.count(id.toStdString())) viewport()->update();
    });
    connect(&services_, &LibraryServices::onlineDestinationsChanged, this, [this] {
        offlineKey_ = services_.onlineDestinationIDs();
        // Dropping offlineAsked_ along with the answers matters: an identifier left in it would
        // not be queued again by the repaint below. Reads still running are sorted out by the key
        // comparison in askOffline.
        offline_.clear();
        offlineAsked_.clear();
        offlineQueue_.clear();
        viewport()->update();
    });
    // The model may already hold items, and the signals above report later changes only.
    relayout();
}

PhotoGridCanvas::~PhotoGridCanvas() {
    // Callbacks from askOffline capture this and come back through the receiver, so it is detached
    // before the members go away. The loop then withdraws the thumbnail requests still standing in
    // wanted_.
    receiver_->detach();
    for (const std::string& id : wanted_) services_.forgetThumbnail(id, ThumbnailSize::small);
}

void PhotoGridCanvas::setCellMinimum(double points) {
    if (points == cellMinimum_) return;
    cellMinimum_ = points;
    relayout();
}

std::optional<bool> PhotoGridCanvas::offline(const std::string& id) const {
    const auto found = offline_.find(id);
    if (found == offline_.end()) return std::nullopt;
    return found->second;
}

// ---- layout --------------------------------------------------------------------

int PhotoGridCanvas::headerHeight() const { return QFontMetrics(headerFont(font())).height() + 20; }

void PhotoGridCanvas::relayout() {
    const int available = std::max(1, viewport()->width() - 2 * kSidePadding);
    const int minimum = std::max(1, static_cast<int>(cellMinimum_));
    // n columns need n cells and n - 1 gaps, so adding one gap to the available width lets a plain
    // division count them. A viewport 800 wide leaves 768; with a minimum of 140 that is 772 /
    // 144, or 5 columns, and the next line stretches the cells to (768 - 16) / 5 = 150.
    columns_ = std::max(1, (available + kCellSpacing) / (minimum + kCellSpacing));
    cell_ = std::max(1, (available - kCellSpacing * (columns_ - 1)) / columns_);
    headerHeight_ = headerHeight();

    const auto& groups = model_.groups().groups();
    groupTops_.assign(groups.size(), 0);
    int y = 0;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        if (g > 0) y += kSectionSpacing;
        // Tops grow from group to group, which the binary searches in indexAt and pinnedTitle and
        // the early breaks while painting depend on.
        groupTops_[g] = y;
        const int count = static_cast<int>(groups[g].rows.size());
        // Rounds up so that a partly filled last line counts: 7 items in 5 columns take 2 lines.
        // The height below then drops the gap after the last line, giving 2 * 154 - 4 = 304 for
        // cells of 150.
        const int rows = (count + columns_ - 1) / columns_;
        y += headerHeight_ + rows * (cell_ + kCellSpacing) - kCellSpacing + kGroupBottomPadding;
    }
    contentHeight_ = groups.empty() ? 0 : y + kBottomPadding;
    updateGeometries();
    viewport()->update();
}

void PhotoGridCanvas::updateGeometries() {
    QScrollBar* bar = verticalScrollBar();
    // Content shorter than the viewport gives an empty range, so there is nothing to scroll.
    bar->setRange(0, std::max(0, contentHeight_ - viewport()->height()));
    bar->setPageStep(viewport()->height());
    bar->setSingleStep(std::max(1, cell_ / 4));
}

void PhotoGridCanvas::resizeEvent(QResizeEvent* event) {
    QAbstractItemView::resizeEvent(event);
    relayout();
}

void PhotoGridCanvas::scrollContentsBy(int, int) {
    // The pinned header moves differently from the cells: repaint whole.
    viewport()->update();
}

int PhotoGridCanvas::verticalOffset() const { return verticalScrollBar()->value(); }

QRect PhotoGridCanvas::contentRect(int row) const {
    const MonthGroups::Position& at = model_.groups().position(row);
    const int column = at.index % columns_;
    const int line = at.index / columns_;
    return {kSidePadding + column * (cell_ + kCellSpacing), cellsTop(at.group) + line * (cell_ + kCellSpacing), cell_,
            cell_};
}

QRect PhotoGridCanvas::visualRect(const QModelIndex& index) const {
    // Rows past the end are turned away here because the position lookup does not check its
    // argument.
    if (!index.isValid() || index.row() >= model_.rowCount()) return {};
    return contentRect(index.row()).translated(0, -verticalOffset());
}

void PhotoGridCanvas::scrollTo(const QModelIndex& index, ScrollHint) {
    if (!index.isValid()) return;
    const QRect rect = contentRect(index.row());
    const int offset = verticalOffset();
    // The pinned header covers the top of the viewport, so a cell scrolled to from below has to
    // stop one header height lower to be seen.
    const int top = rect.top() - headerHeight_;
    if (top < offset)
        verticalScrollBar()->setValue(top);
    else if (rect.bottom() > offset + viewport()->height())
        verticalScrollBar()->setValue(rect.bottom() - viewport()->height() + 1);
}

QModelIndex PhotoGridCanvas::indexAt(const QPoint& point) const {
    const int y = point.y() + verticalOffset();
    const auto& groups = model_.groups().groups();
    // Finds the first group that starts below the point; the one before it holds the point.
    const auto after = std::upper_bound(groupTops_.begin(), groupTops_.end(), y);
    if (after == groupTops_.begin()) return {};
    const int g = static_cast<int>(after - groupTops_.begin()) - 1;
    const int inGrid = y - cellsTop(g);
    const int x = point.x() - kSidePadding;
    // Negative values mean the point lies above the group's cells or in the left padding.
    if (inGrid < 0 || x < 0) return {};
    const int line = inGrid / (cell_ + kCellSpacing);
    const int column = x / (cell_ + kCellSpacing);
    // The remainders reject the gaps between cells: with cells of 150 and a gap of 4, an x of 152
    // belongs to no cell, while 154 starts the second column.
    if (column >= columns_ || inGrid % (cell_ + kCellSpacing) >= cell_ || x % (cell_ + kCellSpacing) >= cell_)
        return {};
    const std::size_t k = static_cast<std::size_t>(line * columns_ + column);
    const auto& rows = groups[static_cast<std::size_t>(g)].rows;
    // Catches the unfilled end of a group's last line as well as the space beneath it.
    if (k >= rows.size()) return {};
    return model_.index(rows[k]);
}

QModelIndex PhotoGridCanvas::moveCursor(CursorAction action, Qt::KeyboardModifiers) {
    const int count = model_.rowCount();
    if (count == 0) return {};
    int row = currentIndex().isValid() ? currentIndex().row() : 0;
    switch (action) {
    case MoveLeft: case MovePrevious: row -= 1; break;
    case MoveRight: case MoveNext: row += 1; break;
    // Up and down move by one line's worth of list rows: with 5 columns, row 12 goes to 7 or 17.
    // The clamp at the end keeps every move inside the list, and actions not listed here stay on
    // the current row.
    case MoveUp: row -= columns_; break;
    case MoveDown: row += columns_; break;
    case MoveHome: row = 0; break;
    case MoveEnd: row = count - 1; break;
    default: break;
    }
    return model_.index(std::clamp(row, 0, count - 1));
}

void PhotoGridCanvas::setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command) {
    // One item at most is selected, the one under the centre of the rectangle, in keeping with the
    // single selection mode.
    const QModelIndex index = indexAt(rect.center());
    if (index.isValid()) selectionModel()->select(index, command);
}

QRegion PhotoGridCanvas::visualRegionForSelection(const QItemSelection& selection) const {
    QRegion region;
    for (const QModelIndex& index : selection.indexes()) region += visualRect(index);
    return region;
}

// ---- input -----------------------------------------------------------------------

void PhotoGridCanvas::mousePressEvent(QMouseEvent* event) {
    setFocus(Qt::MouseFocusReason);
    const QModelIndex index = indexAt(event->position().toPoint());
    if (!index.isValid() || event->button() != Qt::LeftButton) return;
    // The selection ring is painted from this identifier rather than from the selection model,
    // whose row indexes do not survive a reset of the list.
    selectedID_ = model_.item(index.row()).id;
    selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
    viewport()->update();
}

void PhotoGridCanvas::mouseDoubleClickEvent(QMouseEvent* event) {
    const QModelIndex index = indexAt(event->position().toPoint());
    // The first press of the pair has already selected the item, so opening is all that remains.
    if (index.isValid() && event->button() == Qt::LeftButton) Q_EMIT opened(index);
}

// ---- painting ------------------------------------------------------------------

std::vector<std::string> PhotoGridCanvas::visibleIDs() const {
    std::vector<std::string> ids;
    const int top = verticalOffset();
    const int bottom = top + viewport()->height();
    const auto& groups = model_.groups().groups();
    for (std::size_t g = 0; g < groups.size(); ++g) {
        if (groupTops_[g] >= bottom) break;
        const int gridTop = cellsTop(static_cast<int>(g));
        const int count = static_cast<int>(groups[g].rows.size());
        const int lines = (count + columns_ - 1) / columns_;
        if (gridTop + lines * (cell_ + kCellSpacing) <= top) continue;
        const int firstLine = std::max(0, (top - gridTop) / (cell_ + kCellSpacing));
        const int lastLine = std::min(lines - 1, (bottom - gridTop) / (cell_ + kCellSpacing));
        for (int line = firstLine; line <= lastLine; ++line)
            for (int column = 0; column < columns_; ++column) {
                const int k = line * columns_ + column;
                if (k < count) ids.push_back(model_.item(groups[g].rows[static_cast<std::size_t>(k)]).id);
            }
    }
    return ids;
}

QString PhotoGridCanvas::pinnedTitle() const {
    const auto& groups = model_.groups().groups();
    if (groups.empty()) return {};
    // The last group that starts at or above the scroll offset owns the pinned header.
    const auto after = std::upper_bound(groupTops_.begin(), groupTops_.end(), verticalOffset());
    const std::size_t g = after == groupTops_.begin() ? 0 : static_cast<std::size_t>(after - groupTops_.begin()) - 1;
    return groups[g].title;
}

void PhotoGridCanvas::paintEvent(QPaintEvent*) {
    QPainter painter(viewport());
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const int top = verticalOffset();
    const int bottom = top + viewport()->height();
    const auto& groups = model_.groups().groups();
    std::vector<std::string> visible;
    bool lastVisible = false;
    const int lastRow = model_.rowCount() - 1;

    std::vector<std::size_t> shownGroups;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        if (groupTops_[g] >= bottom) break;
        const int gridTop = cellsTop(static_cast<int>(g));
        const int count = static_cast<int>(groups[g].rows.size());
        const int lines = (count + columns_ - 1) / columns_;
        // Counts the bottom padding, unlike visibleIDs, so a group whose cells have all scrolled
        // away still gets its header drawn while that padding is passing.
        const int groupBottom = gridTop + lines * (cell_ + kCellSpacing) + kGroupBottomPadding;
        if (groupBottom <= top) continue;
        shownGroups.push_back(g);
        const int firstLine = std::max(0, (top - gridTop) / (cell_ + kCellSpacing));
        const int lastLine = std::min(lines - 1, (bottom - gridTop) / (cell_ + kCellSpacing));
        for (int line = firstLine; line <= lastLine; ++line)
            for (int column = 0; column < columns_; ++column) {
                const int k = line * columns_ + column;
                if (k >= count) break;
                const int row = groups[g].rows[static_cast<std::size_t>(k)];
                const AssetSummary& item = model_.item(row);
                paintCell(painter, contentRect(row).translated(0, -top), item);
                visible.push_back(item.id);
                // Compares list rows because the last item need not be in the last group: an item
                // joins its month's group even when that group was opened much earlier.
                if (row == lastRow) lastVisible = true;
            }
    }
    // Headers over the cells; the first section's stays at the top until
    // the next one pushes it away.
    for (std::size_t i = 0; i < shownGroups.size(); ++i) {
        const std::size_t g = shownGroups[i];
        int y = groupTops_[g] - top;
        if (i == 0) {
            y = std::max(y, 0);
            // With a header 40 high and the next group 30 below the viewport's top, y becomes 30 -
            // 40 = -10, so the pinned header slides up just ahead of the next one.
            if (g + 1 < groupTops_.size()) y = std::min(y, groupTops_[g + 1] - top - headerHeight_);
        }
        paintHeader(painter, y, groups[g].title);
    }
    // Painting is closed first because followVisible calls the services and emits reachedEnd, and
    // whatever those set off should not run with a painter open on the viewport.
    painter.end();
    followVisible(visible, lastVisible);
}

void PhotoGridCanvas::paintHeader(QPainter& painter, int y, const QString& title) {
    const QRect band(0, y, viewport()->width(), headerHeight_);
    // Opaque: the cells scrolled beneath it must not show through.
    painter.fillRect(band, palette().color(QPalette::Window));
    painter.setPen(palette().color(QPalette::WindowText));
    painter.setFont(headerFont(font()));
    painter.drawText(band.adjusted(20, 10, -20, -10), Qt::AlignLeft | Qt::AlignVCenter, title);
}

void PhotoGridCanvas::paintCell(QPainter& painter, const QRect& rect, const AssetSummary& item) {
    painter.save();
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect), kCornerRadius, kCornerRadius);
    painter.setClipPath(shape);
    // Stands in for the picture until the thumbnail has arrived.
    painter.fillRect(rect, withAlpha(palette().color(QPalette::WindowText), 0.10));
    if (const QPixmap* picture = services_.thumbnail(item.id, ThumbnailSize::small)) {
        // Scaled to fill, the overflow cropped evenly.
        const QSize fitted = picture->size().scaled(rect.size(), Qt::KeepAspectRatioByExpanding);
        // A 400 by 300 picture in a cell of 150 becomes 200 by 150 and starts 25 pixels left of
        // the cell; the clip path cuts 25 from either side.
        const QRect target(rect.center().x() - fitted.width() / 2 + 1, rect.center().y() - fitted.height() / 2 + 1,
                           fitted.width(), fitted.height());
        painter.drawPixmap(target, *picture);
    }
    QFont caption = font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    caption.setBold(true);
    if (item.isFavorite) {
        painter.setFont(caption);
        const QRect heart(rect.right() - 6 - 16, rect.top() + 6, 16, 16);
        // A dark copy one pixel lower acts as a shadow, which keeps the heart readable on bright
        // pictures.
        painter.setPen(withAlpha(Qt::black, 0.4));
        painter.drawText(heart.translated(0, 1), Qt::AlignCenter, QStringLiteral("\u2665"));
        painter.setPen(QColor(255, 45, 85));
        painter.drawText(heart, Qt::AlignCenter, QStringLiteral("\u2665"));
    }
    if (item.kind == MediaKind::video && item.duration) {
        QFont digits = caption;
        digits.setPointSizeF(font().pointSizeF() * 0.8);
        digits.setStyleHint(QFont::Monospace);
        const QString text = Fmt::duration(*item.duration);
        const QFontMetrics metrics(digits);
        const int triangle = metrics.height() / 2;
        // Padding, triangle, gap, text, padding. With metrics 14 high and text 30 wide, the
        // triangle is 7 and the capsule 7 + 7 + 4 + 30 + 7 = 55 wide. The text rectangle further
        // down repeats these offsets, so change them together.
        const int width = 7 + triangle + 4 + metrics.horizontalAdvance(text) + 7;
        const int height = metrics.height() + 6;
        const QRect capsule(rect.left() + 6, rect.bottom() - 6 - height, width, height);
        painter.setPen(Qt::NoPen);
        painter.setBrush(withAlpha(Qt::black, 0.55));
        painter.drawRoundedRect(capsule, height / 2.0, height / 2.0);
        painter.setBrush(Qt::white);
        const int mid = capsule.center().y();
        const QPointF play[3] = {{double(capsule.left() + 7), double(mid - triangle / 2)},
                                 {double(capsule.left() + 7), double(mid + triangle / 2)},
                                 {double(capsule.left() + 7 + triangle), double(mid)}};
        painter.drawPolygon(play, 3);
        painter.setPen(Qt::white);
        painter.setFont(digits);
        painter.drawText(capsule.adjusted(7 + triangle + 4, 0, -7, 0), Qt::AlignLeft | Qt::AlignVCenter, text);
    }
    // An item whose state is still unknown looks the same as one that is online: neither gets a
    // badge.
    if (const auto found = offline_.find(item.id); found != offline_.end() && found->second) {
        const QRect badge(rect.right() - kBadgeSize + 1, rect.bottom() - kBadgeSize + 1, kBadgeSize, kBadgeSize);
        // Two insets of 5 take the 36-pixel badge to a circle of 26 and an icon of 16.
        const QRect circle = badge.adjusted(5, 5, -5, -5);
        painter.setPen(Qt::NoPen);
        painter.setBrush(withAlpha(QColor(255, 149, 0), 0.85));
        painter.drawEllipse(circle);
        SymbolIcons::icon(QStringLiteral("externaldrive.badge.xmark")).paint(&painter, circle.adjusted(5, 5, -5, -5));
    }
    painter.restore();
    // Drawn after the restore so that the cell's clip does not trim the ring. The inset of 1.5 is
    // half the pen width, which keeps the whole stroke inside the cell.
    if (selectedID_ == item.id) {
        painter.save();
        QPen pen(palette().color(QPalette::Highlight), 3);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect).adjusted(1.5, 1.5, -1.5, -1.5), kCornerRadius, kCornerRadius);
        painter.restore();
    }
}

// ---- what the visible cells ask for -------------------------------------------

void PhotoGridCanvas::followVisible(const std::vector<std::string>& visible, bool lastVisible) {
    std::unordered_set<std::string> now(visible.begin(), visible.end());
    // wanted_ holds the requests made in earlier paints, so comparing it with the current cells
    // means a cell that stays in view is neither forgotten nor requested again.
    for (auto it = wanted_.begin(); it != wanted_.end();) {
        if (now.count(*it)) {
            ++it;
            continue;
        }
        services_.forgetThumbnail(*it, ThumbnailSize::small);
        it = wanted_.erase(it);
    }
    for (const std::string& id : visible)
        if (wanted_.insert(id).second) services_.wantThumbnail(id, ThumbnailSize::small);

    if (services_.model().storage()) {
        for (const std::string& id : visible)
            if (!offline_.count(id) && offlineAsked_.insert(id).second) offlineQueue_.push_back(id);
        if (!offlineQueue_.empty() && !offlineScheduled_) {
            offlineScheduled_ = true;
            // The zero timer leaves the paint event first, and the flag lets several paints share
            // one read of everything queued.
            QTimer::singleShot(0, this, &PhotoGridCanvas::askOffline);
        }
    }
    // Emitted on every paint that shows the last item, so receivers must cope with repeats.
    if (lastVisible) Q_EMIT reachedEnd();
}

void PhotoGridCanvas::askOffline() {
    // Cleared before the early return, which is taken when a change of destinations has emptied
    // the queue; left set, it would block all later checks.
    offlineScheduled_ = false;
    if (offlineQueue_.empty()) return;
    std::vector<std::string> ids = std::move(offlineQueue_);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly.
    offlineQueue_.clear();
    // The read works on this copy, so offlineKey_ can change meanwhile and the callback can still
    // tell which set its answers belong to.
    const std::set<UUID> key = offlineKey_;
    services_.read(receiver_, [this, reads = services_.reads(), ids = std::move(ids), key]() {
        std::vector<std::pair<std::string, bool>> found;
        found.reserve(ids.size());
        for (const std::string& id : ids) found.emplace_back(id, reads->isOffline(id, key));
        return std::function<void()>([this, found = std::move(found), key] {
            // Found against a set of drives that is no longer the current one.
            if (key != offlineKey_) return;
            for (const auto& [id, isOffline] : found) {
                offline_[id] = isOffline;
                // With the answer stored in offline_, the pending mark is no longer needed to hold
                // back another request.
                offlineAsked_.erase(id);
            }
            viewport()->update();
        });
    });
}

} // namespace pelorin
