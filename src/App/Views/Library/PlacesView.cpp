/*
 * Feeds a map and a column of clickable rows from one vector of places, with a message overlay
 * stacked on the map for when that vector is empty. The job from reader() fetches the places, and
 * the step it returns ends in showPlaces(), which replaces the vector and then refreshes rows, map
 * and overlay together. A chosen bubble or row leads to choose(), which pushes a list filtered by
 * the place's name. The land outlines take a separate path through landReceiver_, which the
 * destructor detaches.
 */
#include "App/Views/Library/PlacesView.h"

#include "App/Views/Library/AsyncThumbnail.h"
#include "App/Views/Library/CardGrid.h"
#include "App/Views/Library/EmptyStateView.h"
#include "App/Views/Library/LibraryTexts.h"
#include "App/Views/Library/PlacesMap.h"
#include "App/Controllers/QueuedReceiver.h"
#include "PelorinCore/Geo/TopoJSON.h"

#include <QFile>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <map>
#include <mutex>

namespace pelorin {

namespace {

class PlaceRow final : public ChoosableCard {
public:
    // The place is read only while the row is built; a changed name, cover or count shows up
    // because showPlaces() builds new rows.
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

/// The outlines of `file`, decoded once per process and shared; none when
/// the file is missing or unreadable.
PlacesMap::Land landOutlines(const std::filesystem::path& file) {
    // The lock is held during the decoding too, so a second worker asking for the same file waits
    // and then finds the entry instead of decoding it again.
    static std::mutex lock;
    static std::map<std::filesystem::path, PlacesMap::Land> decoded;
    std::lock_guard held(lock);
    if (const auto found = decoded.find(file); found != decoded.end()) return found->second;
    PlacesMap::Land land;
    QFile input(QString::fromStdString(file.string()));
    if (input.open(QIODevice::ReadOnly)) {
        const QByteArray text = input.readAll();
        try {
            // The view borrows the bytes of `text` without copying them, so `text` has to stay
            // alive until rings() returns.
            land = std::make_shared<const std::vector<GeoRing>>(
                TopoJSON::rings(std::string_view(text.constData(), static_cast<std::size_t>(text.size())), "land"));
        } catch (const std::exception&) {
            // A damaged file: the graticule alone.
        }
    }
    // A null result is stored as well: a missing or damaged file is not tried again while the
    // process runs.
    decoded.emplace(file, land);
    return land;
}

/// The list column's empty state: blank, as the map carries the words.
EmptyStateView* blankListState() {
    auto* blank = new EmptyStateView(QStringLiteral("map"), QString(), QString());
    for (QLabel* label : blank->findChildren<QLabel*>()) label->hide();
    return blank;
}

} // namespace

PlacesView::PlacesView(LibraryServices& services, QWidget* parent)
    : CollectionScreen(services, QStringLiteral("PlacesView"), QStringLiteral("Places"), blankListState(), parent),
      landReceiver_(std::make_shared<QueuedReceiver>(this)) {
    auto* mapArea = new QWidget();
    auto* layers = new QGridLayout(mapArea);
    layers->setContentsMargins(0, 0, 0, 0);
    map_ = new PlacesMap(mapArea);
    layers->addWidget(map_, 0, 0);
    overlay_ = new EmptyStateView(QStringLiteral("map"), QStringLiteral("No places yet"), QString(), mapArea);
    // The click is connected once, on the button setAction() returns here; showAdvice() later
    // calls setAction() again for the title alone and so relies on that button being kept.
    // `this->` is needed because the constructor's parameter hides the method services().
    connect(overlay_->setAction(QString()), &QPushButton::clicked, this,
            [this] { this->services().model().setSection(AppModel::Section::settings); });
    connect(&services.model(), &AppModel::lookUpPlacesChanged, this, &PlacesView::showAdvice);
    showAdvice();
    overlay_->setObjectName(QStringLiteral("noPlacesOverlay"));
    overlay_->layout()->setContentsMargins(40, 40, 40, 40);
    overlay_->setAutoFillBackground(true);
    overlay_->setMaximumSize(420, 260);
    // Both widgets share cell (0, 0). The overlay is created after the map and so lies above it,
    // and the centre alignment keeps it from being stretched over the whole cell.
    layers->addWidget(overlay_, 0, 0, Qt::AlignCenter);
    setLeadingWidget(mapArea, 300);
    connect(map_, &PlacesMap::placeChosen, this, &PlacesView::choose);
    // Called here because a virtual call from the base constructor would not reach this class, and
    // only after map_ and overlay_ exist, as showPlaces() writes to both.
    showNothing();
    loadLand();
}

// A decode still under way holds its own share of the receiver but a bare `this`; detaching keeps
// its step from reaching a destroyed view.
PlacesView::~PlacesView() { landReceiver_->detach(); }

// Asks for the overlay's own hidden flag, so the answer holds even before the window is on screen,
// when isVisible() would be false.
bool PlacesView::showsMapOverlay() const { return !overlay_->isHidden(); }

// Runs at construction and whenever the look-up setting changes. The title is passed back as it is
// because setTexts() takes both texts together.
void PlacesView::showAdvice() {
    if (!services().model().lookUpPlaces()) {
        overlay_->setTexts(overlay_->title(), QStringLiteral("Places come from photos with location data. Turn on "
                                                             "\u201cLook up place names\u201d in Settings to name them."));
        overlay_->setAction(QStringLiteral("Open Settings"));
        return;
    }
    // Looking up is on: names come with the analysis after each backup, so
    // what is left to the user is taking photos with their location.
    overlay_->setTexts(overlay_->title(),
                       QStringLiteral("Places come from photos with location data. Photos taken with location "
                                      "turned on are named here after their backup."));
    overlay_->setAction(QString());
}

void PlacesView::loadLand() {
    // The path is copied on the main thread, so the worker's part touches no member of the view;
    // map_ is used only in the returned step. Without outlines the step is empty and the map keeps
    // its graticule.
    services().decode(landReceiver_, [this, file = services().landOutlinesFile()]() -> std::function<void()> {
        PlacesMap::Land land = landOutlines(file);
        if (!land) return {};
        return [this, land = std::move(land)] { map_->setLand(land); };
    });
}

// The name alone identifies the place here: two entries with the same name would lead to the same
// filter.
void PlacesView::choose(const PhotoCollection& place) {
    Catalog::Filter filter;
    filter.place = place.name;
    push(QString::fromStdString(place.name), filter);
}

CollectionScreen::Reader PlacesView::reader() {
    // The places are fetched when the outer function runs, while the returned step only hands them
    // over. `mutable` lets the step move the vector out, so it is good for one run.
    return [this](LibraryReads& reads) -> std::function<void()> {
        return [this, places = reads.places()]() mutable { showPlaces(std::move(places)); };
    };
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
        // The lambda keeps a copy of the place, since a reference into places_ could dangle once a
        // reload replaces the vector.
        connect(row, &ChoosableCard::chosen, this, [this, place] { choose(place); });
        column->addWidget(row);
    }
    // Takes the spare height, so that a few rows stay at the top instead of spreading out.
    column->addStretch(1);
    setListWidget(list);
    showList(LibraryTexts::counted(static_cast<std::int64_t>(places_.size()), "place", "places"), places_.empty());
    map_->setPlaces(places_);
    // The overlay follows the places, not the pins: places without a
    // position show neither.
    overlay_->setVisible(places_.empty());
}

} // namespace pelorin
