#pragma once
// The scrolling surface of the photo grid: month sections of square cells
// over a PhotoGridModel, laid out in as many columns of at least the minimum
// cell width as fit, with the current month's header pinned at the top.
//
// Only what is visible is painted, and only visible cells ask for their
// thumbnails and (in native storage mode) their offline state; both arrive
// from workers through LibraryServices and are looked up by the cell's own
// identifier at paint time, so a cell never shows another item's picture or
// mark. Offline states key on the set of connected destinations: when that
// set changes (a drive swapped for another counts), every state is asked
// again.
//
// A click selects a cell, a double click asks to open it (`opened`);
// `reachedEnd` tells when the last cell is visible.
//
// Main thread only. The model and services must outlive the canvas.

#include "App/Views/Library/LibraryServices.h"
#include "App/Views/Library/PhotoGridModel.h"

#include <QAbstractItemView>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace pelorin {

class QueuedReceiver;

class PhotoGridCanvas final : public QAbstractItemView {
    Q_OBJECT

public:
    static constexpr int kSidePadding = 16;
    static constexpr int kCellSpacing = 4;
    static constexpr int kGroupBottomPadding = 12;
    static constexpr int kSectionSpacing = 8;
    static constexpr int kBottomPadding = 24;
    static constexpr int kCornerRadius = 8;
    static constexpr int kBadgeSize = 36;

    PhotoGridCanvas(PhotoGridModel& model, LibraryServices& services, QWidget* parent = nullptr);
    ~PhotoGridCanvas() override;

    void setCellMinimum(double points);
    double cellMinimum() const { return cellMinimum_; }
    int columns() const { return columns_; }
    int cellSize() const { return cell_; }

    /// The selected item's identifier (kept while the list changes).
    const std::optional<std::string>& selectedID() const { return selectedID_; }
    /// The offline state found for the item; none until it arrives.
    std::optional<bool> offline(const std::string& id) const;
    /// The identifiers of the cells in view, in list order.
    std::vector<std::string> visibleIDs() const;
    /// The title of the header pinned at the top; empty when none.
    QString pinnedTitle() const;

    QRect visualRect(const QModelIndex& index) const override;
    void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;
    QModelIndex indexAt(const QPoint& point) const override;

Q_SIGNALS:
    void opened(const QModelIndex& index);
    void reachedEnd();

protected:
    QModelIndex moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) override;
    int horizontalOffset() const override { return 0; }
    int verticalOffset() const override;
    bool isIndexHidden(const QModelIndex&) const override { return false; }
    void setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command) override;
    QRegion visualRegionForSelection(const QItemSelection& selection) const override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void updateGeometries() override;
    void scrollContentsBy(int dx, int dy) override;

private:
    struct VisibleRange {
        int firstGroup = 0;
        int lastGroup = -1;
    };
    void relayout();
    int headerHeight() const;
    /// Top of group `g`'s grid of cells, in content coordinates.
    int cellsTop(int group) const { return groupTops_[static_cast<std::size_t>(group)] + headerHeight_; }
    QRect contentRect(int row) const;
    void paintCell(QPainter& painter, const QRect& rect, const AssetSummary& item);
    void paintHeader(QPainter& painter, int y, const QString& title);
    /// Wants the thumbnails of the cells in view, forgets the others, asks
    /// for offline states missing and reports the end.
    void followVisible(const std::vector<std::string>& visible, bool lastVisible);
    void askOffline();

    PhotoGridModel& model_;
    LibraryServices& services_;
    std::shared_ptr<QueuedReceiver> receiver_;
    double cellMinimum_ = LibraryServices::kDefaultCellMinimum;
    int columns_ = 1;
    int cell_ = 0;
    int headerHeight_ = 0;
    int contentHeight_ = 0;
    std::vector<int> groupTops_;
    std::optional<std::string> selectedID_;
    std::unordered_set<std::string> wanted_;
    std::unordered_map<std::string, bool> offline_;
    std::unordered_set<std::string> offlineAsked_;
    std::vector<std::string> offlineQueue_;
    bool offlineScheduled_ = false;
    /// The connected destinations the offline states were found against.
    std::set<UUID> offlineKey_;
};

} // namespace pelorin
