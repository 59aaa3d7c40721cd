#pragma once
// The "Places" section: the library's named places, most items first, on a
// map (one bubble per place that has a position) beside a list of rows with
// a small cover, the name and the item count; choosing a bubble or a row
// shows that place's items in the photo grid. A reload replaces the places
// and leaves the map where the user put it.
//
// The land outlines are read and decoded once per process on a picture
// worker; until they arrive, or without them, the map draws a graticule.
//
// Main thread only; the services must outlive the view.

#include "App/Views/Library/CollectionScreen.h"
#include "PelorinCore/Records/PhotoCollection.h"

#include <memory>
#include <vector>

namespace pelorin {

class EmptyStateView;
class PlacesMap;
class QueuedReceiver;

class PlacesView final : public CollectionScreen {
    Q_OBJECT

public:
    explicit PlacesView(LibraryServices& services, QWidget* parent = nullptr);

    ~PlacesView() override;

    const std::vector<PhotoCollection>& places() const { return places_; }
    void choose(const PhotoCollection& place);
    PlacesMap& map() const { return *map_; }
    /// The "No places yet" overlay is shown on the map.
    bool showsMapOverlay() const;

protected:
    Reader reader() override;
    void showNothing() override;

private:
    void showPlaces(std::vector<PhotoCollection> places);
    /// The overlay's sentence, and its button while the look-up is off.
    void showAdvice();
    void loadLand();

    std::vector<PhotoCollection> places_;
    std::shared_ptr<QueuedReceiver> landReceiver_;
    PlacesMap* map_;
    EmptyStateView* overlay_;
};

} // namespace pelorin
