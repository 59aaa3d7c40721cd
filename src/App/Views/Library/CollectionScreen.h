#pragma once
// The frame the Events, Places and People sections share: a title and a
// count above either the section's list or its empty-state view, and a
// navigation stack onto which a chosen entry pushes its photo grid (with a
// back button naming the section).
//
// The list is read on the catalog worker when the screen is made and again
// whenever the library statistics change; an answer arrives only while the
// screen lives, and only the latest read's answer is shown. A missing
// catalog or a failed read shows the empty state. Subclasses say what to
// read and how to show it.
//
// Main thread only; the services must outlive the screen.

#include "App/Views/Library/LibraryServices.h"
#include "PelorinCatalog/Catalog/Catalog.h"

#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QStackedWidget;

namespace pelorin {

class EmptyStateView;
class PhotoGridView;
class QueuedReceiver;

class CollectionScreen : public QWidget {
    Q_OBJECT

public:
    ~CollectionScreen() override;

    QString subtitle() const;
    bool showsEmptyState() const;
    /// The grid pushed by the last choice, while it is shown.
    PhotoGridView* pushedGrid() const;
    /// Back to the section's own page.
    void goBack();
    /// Reads the list again.
    void reload();
    /// Whether the latest read is still to be answered (from the screen's
    /// making until its first list or empty state shows).
    bool reading() const { return reading_; }

protected:
    CollectionScreen(LibraryServices& services, const QString& objectName, const QString& title,
                     EmptyStateView* empty, QWidget* parent);

    /// What reads the list: run on the catalog worker, it returns what shows
    /// the answer (run on the main thread, and only while the screen lives).
    /// Throwing, like a missing catalog, shows the empty list. The reader
    /// may capture the screen for its answer only: the screen may be gone
    /// by the time the reader runs.
    using Reader = std::function<std::function<void()>(LibraryReads& reads)>;
    /// Called on the main thread at every reload.
    virtual Reader reader() = 0;
    /// The empty list (no catalog, a failed read).
    virtual void showNothing() = 0;

    /// Sets the count line and shows `content` (when `count` > 0) or the
    /// empty state.
    void showList(const QString& subtitle, bool empty);
    /// The area a subclass fills with its list (a scroll area's widget).
    QWidget* listArea() const { return list_; }
    /// Replaces the list area's widget.
    void setListWidget(QWidget* widget);
    /// Puts `widget` before the list (or empty state), which then keeps to
    /// `listWidth` points; the widget takes the rest. Call once.
    void setLeadingWidget(QWidget* widget, int listWidth);
    /// Shows the photo grid of a chosen entry.
    void push(const QString& title, const Catalog::Filter& filter);
    LibraryServices& services() const { return services_; }

private:
    LibraryServices& services_;
    std::shared_ptr<QueuedReceiver> receiver_;
    std::uint64_t generation_ = 0;
    bool reading_ = true; // the first read is asked once the subclass exists
    QStackedWidget* pages_;
    QWidget* root_;
    QLabel* subtitle_;
    QStackedWidget* body_;
    QHBoxLayout* bodyRow_;
    EmptyStateView* empty_;
    QScrollArea* scroll_;
    QWidget* list_ = nullptr;
    QWidget* pushed_ = nullptr;
    PhotoGridView* pushedGrid_ = nullptr;
    QString title_;
};

} // namespace pelorin
