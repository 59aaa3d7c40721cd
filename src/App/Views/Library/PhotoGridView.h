#pragma once
// The one thumbnail grid through which the library screens show items: the
// items of the open catalog that match a filter, read in pages of 300 (the
// next one when the last cell comes into view), or a fixed list handed in.
// A title and a count of the items read so far sit above it, with a slider
// for the minimum cell size; an empty list shows "Nothing here yet".
//
// Pages are read on the catalog worker one at a time, in order; a new source
// given while a page is being read waits for it, and the answer of an
// earlier source is dropped. A failed first read shows the empty state; a
// failed next read ends paging and keeps what is shown.
//
// A double click opens the item viewer (AssetDetailView) in a window of its
// own, modal to the grid's window.
//
// Main thread only; the services must outlive the view.

#include "App/Views/Library/LibraryServices.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCore/Records/AssetSummary.h"

#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

class QLabel;
class QSlider;
class QStackedLayout;

namespace pelorin {

class AssetDetailView;
class EmptyStateView;
class PhotoGridCanvas;
class PhotoGridModel;
class QueuedReceiver;

class PhotoGridView final : public QWidget {
    Q_OBJECT

public:
    using Source = std::variant<Catalog::Filter, std::vector<AssetSummary>>;
    static constexpr int kPageSize = 300;

    PhotoGridView(LibraryServices& services, const QString& title, Source source, QWidget* parent = nullptr);
    ~PhotoGridView() override;

    /// A new title and source for the same grid: selection and cell size
    /// stay; a new filter reads its first page again (what is shown stays
    /// until it arrives), a list shows at once.
    void setSource(const QString& title, Source source);

    QString title() const;
    /// "<n> item" or "<n> items", n the items read so far.
    QString subtitle() const;
    static QString countText(std::int64_t count);
    bool showsEmptyState() const;
    const std::optional<std::string>& nextCursor() const { return nextCursor_; }
    /// A page read is under way.
    bool reading() const { return reading_; }
    PhotoGridModel& model() const { return *model_; }
    PhotoGridCanvas& canvas() const { return *canvas_; }
    QSlider& cellSlider() const { return *slider_; }
    /// The viewer opened by the last double click, while it is open.
    AssetDetailView* viewer() const;

Q_SIGNALS:
    /// The list on screen changed (a page arrived or the source changed).
    void itemsChanged();

private:
    void readFirstPage();
    void readNextPage();
    void readPage(std::optional<std::string> cursor);
    void pageArrived(std::uint64_t generation, bool first, std::optional<Page<AssetSummary>> page);
    void showItems();
    void open(const AssetSummary& item);

    LibraryServices& services_;
    Source source_;
    std::shared_ptr<QueuedReceiver> receiver_;
    PhotoGridModel* model_;
    PhotoGridCanvas* canvas_;
    EmptyStateView* empty_;
    QStackedLayout* stack_;
    QLabel* title_;
    QLabel* subtitle_;
    QSlider* slider_;
    QPointer<AssetDetailView> viewer_;
    std::optional<std::string> nextCursor_;
    bool reading_ = false;
    /// A first page is to be read once the read under way returns.
    bool firstPageWaiting_ = false;
    /// Counts the sources; an answer for an earlier one is dropped.
    std::uint64_t generation_ = 0;
};

} // namespace pelorin
