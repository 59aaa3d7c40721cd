#pragma once
// The "People" section: one card per person name the backed-up items carry,
// most items first, with a round cover, the name and the item count;
// choosing one shows that person's items in the photo grid.
//
// Main thread only; the services must outlive the view.

#include "App/Views/Library/CollectionScreen.h"
#include "PelorinCore/Records/PhotoCollection.h"

#include <vector>

namespace pelorin {

class PeopleView final : public CollectionScreen {
    Q_OBJECT

public:
    explicit PeopleView(LibraryServices& services, QWidget* parent = nullptr);

    const std::vector<PhotoCollection>& people() const { return people_; }
    void choose(const PhotoCollection& person);

protected:
    Reader reader() override;
    void showNothing() override;

private:
    void showPeople(std::vector<PhotoCollection> people);
    std::vector<PhotoCollection> people_;
};

} // namespace pelorin
