#pragma once
// The "Places" section: the library's named places, most items first, as a
// list of rows with a small cover, the name and the item count; choosing one
// shows that place's items in the photo grid.
//
// Main thread only; the services must outlive the view.

#include "App/Views/Library/CollectionScreen.h"
#include "PelorinCore/Records/PhotoCollection.h"

#include <vector>

namespace pelorin {

class PlacesView final : public CollectionScreen {
    Q_OBJECT

public:
    explicit PlacesView(LibraryServices& services, QWidget* parent = nullptr);

    const std::vector<PhotoCollection>& places() const { return places_; }
    void choose(const PhotoCollection& place);

protected:
    std::function<void()> readList(LibraryReads& reads) override;
    void showNothing() override;

private:
    void showPlaces(std::vector<PhotoCollection> places);
    std::vector<PhotoCollection> places_;
};

} // namespace pelorin
