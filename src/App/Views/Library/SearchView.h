#pragma once
// The "Search" section: a search field whose words are looked up in the
// catalog's keyword index a quarter of a second after typing stops (one
// single-shot timer, restarted by every change), showing up to the 500
// newest matches in the photo grid. The search runs on the catalog worker;
// only the answer for the text still in the field is shown.
//
// Main thread only; the services must outlive the view.

#include "App/Views/Library/LibraryServices.h"
#include "PelorinCore/Records/AssetSummary.h"

#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <vector>

class QLineEdit;
class QStackedWidget;

namespace pelorin {

class EmptyStateView;
class PhotoGridView;
class QueuedReceiver;

class SearchView final : public QWidget {
    Q_OBJECT

public:
    static constexpr int kDebounceMilliseconds = 250;
    static constexpr int kResultLimit = 500;

    explicit SearchView(LibraryServices& services, QWidget* parent = nullptr);
    ~SearchView() override;

    QLineEdit& field() const { return *field_; }
    /// The pause after typing; tests shorten it.
    QTimer& debounce() { return debounce_; }
    const std::vector<AssetSummary>& results() const { return results_; }
    /// Counts the searches started.
    int searches() const { return searches_; }
    enum class Shows { prompt, noResults, results };
    Shows shows() const;
    PhotoGridView* grid() const { return grid_; }
    EmptyStateView& noResultsView() const { return *noResults_; }

private:
    void search();
    void showState();

    LibraryServices& services_;
    std::shared_ptr<QueuedReceiver> receiver_;
    QTimer debounce_;
    QLineEdit* field_;
    QStackedWidget* body_;
    EmptyStateView* prompt_;
    EmptyStateView* noResults_;
    PhotoGridView* grid_ = nullptr;
    std::vector<AssetSummary> results_;
    std::uint64_t generation_ = 0;
    int searches_ = 0;
};

} // namespace pelorin
