#include "App/Views/Library/PlacesView.h"

#include "App/Views/Library/AsyncThumbnail.h"
#include "App/Views/Library/CardGrid.h"
#include "App/Views/Library/EmptyStateView.h"
#include "App/Views/Library/LibraryTexts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace pelorin {

namespace {

class PlaceRow final : public ChoosableCard {
public:
    PlaceRow(LibraryServices& services, const PhotoCollection& place, QWidget* parent) : ChoosableCard(parent) {
        setObjectName(QStringLiteral("placeRow"));
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(8, 2, 8, 2);
        row->setSpacing(12);
        auto* cover = new AsyncThumbnail(services, place.coverAssetID, this, 8);
        cover->setFixedSize(44, 44);
        row->addWidget(cover);
        auto* lines = new QVBoxLayout();
        lines->setSpacing(2);
        auto* name = new QLabel(QString::fromStdString(place.name), this);
        name->setObjectName(QStringLiteral("placeName"));
        QFont font = name->font();
        font.setWeight(QFont::Medium);
        name->setFont(font);
        auto* count = new QLabel(LibraryTexts::counted(place.count, "photo", "photos"), this);
        count->setObjectName(QStringLiteral("placeCount"));
        count->setForegroundRole(QPalette::PlaceholderText);
        lines->addWidget(name);
        lines->addWidget(count);
        row->addLayout(lines, 1);
    }
};

} // namespace

PlacesView::PlacesView(LibraryServices& services, QWidget* parent)
    : CollectionScreen(services, QStringLiteral("PlacesView"), QStringLiteral("Places"),
                       new EmptyStateView(QStringLiteral("map"), QStringLiteral("No places yet"),
                                          QStringLiteral("Places come from photos with location data. Turn on "
                                                         "\u201cLook up place names\u201d in Settings to name them.")),
                       parent) {
    showNothing();
}

void PlacesView::choose(const PhotoCollection& place) {
    Catalog::Filter filter;
    filter.place = place.name;
    push(QString::fromStdString(place.name), filter);
}

std::function<void()> PlacesView::readList(LibraryReads& reads) {
    return [this, places = reads.places()]() mutable { showPlaces(std::move(places)); };
}

void PlacesView::showNothing() { showPlaces({}); }

void PlacesView::showPlaces(std::vector<PhotoCollection> places) {
    places_ = std::move(places);
    auto* list = new QWidget();
    auto* column = new QVBoxLayout(list);
    column->setContentsMargins(16, 8, 16, 16);
    column->setSpacing(4);
    for (const PhotoCollection& place : places_) {
        auto* row = new PlaceRow(services(), place, list);
        connect(row, &ChoosableCard::chosen, this, [this, place] { choose(place); });
        column->addWidget(row);
    }
    column->addStretch(1);
    setListWidget(list);
    showList(LibraryTexts::counted(static_cast<std::int64_t>(places_.size()), "place", "places"), places_.empty());
}

} // namespace pelorin
