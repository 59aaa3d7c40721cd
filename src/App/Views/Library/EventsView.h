#pragma once
// The "Events" section: the library's events as large cards, newest first,
// each with its first item's thumbnail (a gradient when it has none), its
// title or date range and its photo count; choosing one shows its items in
// the photo grid.
//
// Main thread only; the services must outlive the view.

#include "App/Views/Library/CollectionScreen.h"
#include "PelorinCore/Records/PhotoEvent.h"

#include <vector>

namespace pelorin {

class EventsView final : public CollectionScreen {
    Q_OBJECT

public:
    explicit EventsView(LibraryServices& services, QWidget* parent = nullptr);

    const std::vector<PhotoEvent>& events() const { return events_; }
    /// The event's title, or its date range when it has none.
    static QString cardTitle(const PhotoEvent& event);
    /// The photo count, after the date range when the event has a title.
    static QString cardSubtitle(const PhotoEvent& event);
    /// Shows the event's items, as choosing its card does.
    void choose(const PhotoEvent& event);

protected:
    Reader reader() override;
    void showNothing() override;

private:
    void showEvents(std::vector<PhotoEvent> events);
    std::vector<PhotoEvent> events_;
};

} // namespace pelorin
