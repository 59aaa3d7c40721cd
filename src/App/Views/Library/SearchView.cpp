/*
 * Turns edits of a text field into catalog look-ups and picks one of three stacked pages for the
 * outcome. An edit raises generation_, refreshes the page and restarts the timer; when the timer
 * fires, search() raises generation_ again and sends the text to a worker. The answer is stored in
 * results_ only if its number is still the current one. showState() derives the page from the
 * trimmed text and results_, so it must run after either changes.
 */
#include "App/Views/Library/SearchView.h"

#include "App/Controllers/QueuedReceiver.h"
#include "App/Views/Library/EmptyStateView.h"
#include "App/Views/Library/PhotoGridView.h"

#include <QLabel>
#include <QLineEdit>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace pelorin {

SearchView::SearchView(LibraryServices& services, QWidget* parent)
    : QWidget(parent), services_(services), receiver_(std::make_shared<QueuedReceiver>(this)) {
    setObjectName(QStringLiteral("SearchView"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* header = new QWidget(this);
    auto* headerColumn = new QVBoxLayout(header);
    headerColumn->setContentsMargins(20, 12, 20, 8);
    auto* title = new QLabel(QStringLiteral("Search"), header);
    QFont font = title->font();
    font.setPointSizeF(font.pointSizeF() * 1.5);
    font.setBold(true);
    title->setFont(font);
    field_ = new QLineEdit(header);
    field_->setObjectName(QStringLiteral("searchField"));
    field_->setPlaceholderText(QStringLiteral("People, places, text in photos"));
    field_->setClearButtonEnabled(true);
    headerColumn->addWidget(title);
    headerColumn->addWidget(field_);
    column->addWidget(header);

    body_ = new QStackedWidget(this);
    prompt_ = new EmptyStateView(QStringLiteral("magnifyingglass"), QStringLiteral("Search your library"),
                                 QStringLiteral("Try a person's name, a place, an album, or text you'd expect to see "
                                                "in a photo."),
                                 body_);
    noResults_ = new EmptyStateView(QStringLiteral("magnifyingglass"), QString(),
                                    QStringLiteral("Check the spelling or try a new search."), body_);
    grid_ = new PhotoGridView(services_, QString(), std::vector<AssetSummary>{}, body_);
    body_->addWidget(prompt_);
    body_->addWidget(noResults_);
    body_->addWidget(grid_);
    column->addWidget(body_, 1);

    debounce_.setSingleShot(true);
    debounce_.setInterval(kDebounceMilliseconds);
    connect(&debounce_, &QTimer::timeout, this, &SearchView::search);
    connect(field_, &QLineEdit::textChanged, this, [this] {
        // The title follows the field at once; the results follow the search,
        // and a search still under way for the earlier text is dropped.
        ++generation_;
        showState();
        debounce_.start();
    });
    showState();
    // Starts a search for the still empty field as well, so the count of searches can reach 1
    // before anything is typed.
    debounce_.start();
}

// A search under way shares the receiver; once detached, its answer no longer reaches the
// destroyed view.
SearchView::~SearchView() { receiver_->detach(); }

// Read from the stack itself rather than from a separate flag, so it cannot disagree with what is
// displayed.
SearchView::Shows SearchView::shows() const {
    if (body_->currentWidget() == prompt_) return Shows::prompt;
    return body_->currentWidget() == noResults_ ? Shows::noResults : Shows::results;
}

void SearchView::search() {
    ++searches_;
    // The number marks this search. If it is 5 and an edit then raises generation_ to 6, the
    // answer carrying 5 is dropped.
    const std::uint64_t generation = ++generation_;
    std::shared_ptr<LibraryReads> reads = services_.reads();
    // Without a catalog no job is started; the raised generation has already made void any answer
    // on its way.
    if (!reads->hasCatalog()) {
        results_.clear();
        showState();
        return;
    }
    // The text is copied here, on the main thread, because the worker must not touch the widget.
    // Capturing `reads` keeps it alive until the job is done.
    services_.read(receiver_, [this, reads, generation, query = field_->text().toStdString()]() {
        std::vector<AssetSummary> found;
        try {
            found = reads->keywordPage(query, kResultLimit).items;
        } catch (const std::exception&) {
            // A query the catalog refuses finds nothing.
        }
        return std::function<void()>([this, generation, found = std::move(found)]() mutable {
            if (generation != generation_) return; // the text changed meanwhile
            results_ = std::move(found);
            showState();
        });
    });
}

// Spaces alone count as an empty field and bring back the prompt, whatever results_ holds.
// Otherwise an empty results_ means the no-results page, and anything else the grid.
void SearchView::showState() {
    const QString trimmed = field_->text().trimmed();
    if (trimmed.isEmpty()) {
        body_->setCurrentWidget(prompt_);
        return;
    }
    if (results_.empty()) {
        noResults_->setTexts(QStringLiteral("No Results for \u201c") + trimmed + QStringLiteral("\u201d"),
                             QStringLiteral("Check the spelling or try a new search."));
        body_->setCurrentWidget(noResults_);
        return;
    }
    grid_->setSource(QStringLiteral("Results for \u201c") + trimmed + QStringLiteral("\u201d"), results_);
    body_->setCurrentWidget(grid_);
}

} // namespace pelorin
