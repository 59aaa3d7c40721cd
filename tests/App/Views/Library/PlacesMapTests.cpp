/*
 * Checks the map of places in two settings. The first tests drive a bare map with synthetic mouse
 * and wheel events, which are delivered at once, and compare its camera, pixel positions and
 * painted colours. The later ones store items in a catalog, open the Places section over it, wait
 * for its read to be answered and then look at the map inside. In both, the rule under test is
 * that new places frame the map only until the user has moved it.
 */
#include "App/Views/Library/PlacesMap.h"

#include "App/Views/Components/Fmt.h"
#include "App/Views/Library/LibraryTexts.h"
#include "App/Views/Library/PhotoGridView.h"
#include "App/Views/Library/PlacesView.h"
#include "LibraryTestSupport.h"
#include "ScreenGrab.h"
#include "TestSupport.h"
#include "ViewTestSupport.h"

#include <QLabel>
#include <QMouseEvent>
#include <QWheelEvent>

#include <fstream>

using namespace pelorin;
using namespace pelorin::test;

namespace {

// Builds a collection without a catalog. A `location` of nullopt gives a place that can be listed
// but has no position to pin.
PhotoCollection place(const std::string& name, std::int64_t count, std::optional<GeoLocation> location) {
    PhotoCollection collection;
    collection.id = "place:" + name;
    collection.name = name;
    collection.count = count;
    collection.location = location;
    return collection;
}

// The entry without a position stands last, so the first three indexes here are also the pin
// indexes: `bubbleRect(2)` and `kEurope[2]` both mean Berlin. Keep new unlocated entries behind
// the located ones.
const std::vector<PhotoCollection> kEurope{
    place("Paris", 12, GeoLocation{48.8566, 2.3522, std::nullopt}),
    place("London", 3, GeoLocation{51.5072, -0.1276, std::nullopt}),
    place("Berlin", 1, GeoLocation{52.52, 13.405, std::nullopt}),
    place("Nowhere", 2, std::nullopt),
};

// `buttons` is the state after the event, so a release passes NoButton. A move names no button of
// its own, as Qt does for real mouse moves.
void send(QWidget& widget, QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
    QMouseEvent event(type, at, widget.mapToGlobal(at), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                      buttons, Qt::NoModifier);
    // sendEvent runs the handler before it returns and leaves the event with the caller, so the
    // stack object is fine and checks may follow directly, without an event loop.
    QCoreApplication::sendEvent(&widget, &event);
}

// Goes by way of the midpoint, so the widget sees two moves: from (400, 300) to (300, 250) it
// passes (350, 275). The release repeats the last position, which leaves the moves to carry the
// whole distance.
void drag(QWidget& widget, QPointF from, QPointF to) {
    send(widget, QEvent::MouseButtonPress, from, Qt::LeftButton);
    send(widget, QEvent::MouseMove, (from + to) / 2, Qt::LeftButton);
    send(widget, QEvent::MouseMove, to, Qt::LeftButton);
    send(widget, QEvent::MouseButtonRelease, to, Qt::NoButton);
}

// Press and release share one point with no move between them; that is what sets a click apart
// from `drag`.
void click(QWidget& widget, QPointF at) {
    send(widget, QEvent::MouseButtonPress, at, Qt::LeftButton);
    send(widget, QEvent::MouseButtonRelease, at, Qt::NoButton);
}

class PlacesMapTest : public ::testing::Test {
protected:
    PlacesMap map;

    void SetUp() override {
        // The middle of the widget is therefore (400, 300), and the wheel test's arithmetic and
        // the 800 pixel world width below depend on it.
        map.resize(800, 600);
        map.show();
    }
    // Swaps the order: a GeoLocation starts with the latitude, a GeoPoint with the longitude. The
    // location is dereferenced unchecked, so `p` must have one; "Nowhere" must not be passed.
    GeoPoint at(const PhotoCollection& p) const { return {p.location->longitude, p.location->latitude}; }
};

TEST_F(PlacesMapTest, PinsThePlacesWithAPositionAndFramesThemUntilTheUserMovesTheMap) {
    map.setPlaces(kEurope);
    ASSERT_EQ(map.pins().size(), 3u); // "Nowhere" is listed, not pinned
    // The framing that `setPlaces` does by itself must not count as a move by the user, or the
    // next reload would no longer frame its pins.
    EXPECT_FALSE(map.userMoved());
    for (const PhotoCollection& pin : map.pins()) {
        const QPointF pixel = map.pixelOf(at(pin));
        // With 40 pixels taken off each side, pins must lie within 40 to 760 across and 40 to 560
        // down, clear of the edges and not merely visible.
        EXPECT_TRUE(QRectF(map.rect()).adjusted(40, 40, -40, -40).contains(pixel)) << pin.name;
    }
    // A reload before the user moves frames the new pins.
    map.setPlaces({place("Sydney", 4, GeoLocation{-33.87, 151.21, std::nullopt})});
    EXPECT_TRUE(QRectF(map.rect()).contains(map.pixelOf({151.21, -33.87})));

    // Dragged: the ground follows the pointer, and reloads keep the view.
    map.setPlaces(kEurope);
    // Europe is framed again at this point because nothing has been dragged yet. The position is
    // read before the drag, as the expected shift is relative to it.
    const QPointF parisBefore = map.pixelOf(at(kEurope[0]));
    drag(map, {400, 300}, {300, 250});
    EXPECT_TRUE(map.userMoved());
    const QPointF parisAfter = map.pixelOf(at(kEurope[0]));
    EXPECT_NEAR(parisAfter.x() - parisBefore.x(), -100, 0.5);
    EXPECT_NEAR(parisAfter.y() - parisBefore.y(), -50, 0.5);
    const WebMercator::Camera kept = map.camera();
    map.setPlaces({place("Sydney", 4, GeoLocation{-33.87, 151.21, std::nullopt})});
    // Compared exactly, without a tolerance: a reload after a drag has to leave the camera alone,
    // not compute a similar one.
    EXPECT_EQ(map.camera().zoom, kept.zoom);
    EXPECT_EQ(map.camera().centre.x, kept.centre.x);
    EXPECT_EQ(map.camera().centre.y, kept.centre.y);
}

// The ring steps from longitude 170 to -170. Read as 20 degrees across the line it is a small
// island; read as 340 degrees the other way it would be a band around the world. With the world
// 800 pixels wide, longitude 175 falls near x = 789 and -175 near x = 11, so the two halves show
// at opposite edges.
TEST_F(PlacesMapTest, TheWorldFillsTheWidthAndLandAcrossThe180DegreeLineStaysOnItsSide) {
    // An island across the line, as the outlines carry Chukotka or Fiji.
    map.setLand(std::make_shared<const std::vector<GeoRing>>(
        std::vector<GeoRing>{{{170, 60}, {-170, 60}, {-170, 70}, {170, 70}}}));
    const QImage picture = map.grab().toImage();
    // Without places the whole world shows, edge to edge.
    EXPECT_NEAR(map.pixelOf({-180, 0}).x(), 0, 0.5);
    EXPECT_NEAR(map.pixelOf({180, 0}).x(), 800, 0.5);
    // Uses a widget position directly as an image pixel, which holds while the device pixel ratio
    // is 1.
    const auto colourAt = [&](GeoPoint point) { return picture.pixelColor(map.pixelOf(point).toPoint()); };
    // Latitude 45 lies south of the ring, which covers 60 to 70, so this pixel is the reference
    // for water. The samples below are at latitude 65, inside the ring's span.
    const QColor sea = colourAt({0, 45});
    EXPECT_EQ(colourAt({0, 65}), sea) << "no band of land across the Atlantic";
    EXPECT_EQ(colourAt({-100, 65}), sea);
    EXPECT_NE(colourAt({175, 65}), sea) << "the island west of the line";
    EXPECT_NE(colourAt({-175, 65}), sea) << "the island east of the line";
}

TEST_F(PlacesMapTest, TheWheelZoomsAboutThePointerWithinTheZoomRange) {
    map.setPlaces(kEurope);
    const double zoom = map.camera().zoom;
    const QPointF pointer(200, 150);
    // Inverts `pixelOf` by hand, so the check does not lean on the map's own inverse. The world is
    // 1 unit wide in camera coordinates and 256 * 2^zoom pixels on screen: at zoom 2 that is 1024
    // pixels, and a pointer 200 pixels left of the middle is 200 / 1024, about 0.195 units, west
    // of the centre.
    const GeoPoint under = WebMercator::unproject(
        {map.camera().centre.x + (pointer.x() - 400) / (256 * std::exp2(zoom)),
         map.camera().centre.y + (pointer.y() - 300) / (256 * std::exp2(zoom))});
    // An angle delta of 240 is two notches of an ordinary wheel, at 120 each, and is expected to
    // add one zoom level, so one notch is worth half a level.
    QWheelEvent wheel(pointer, map.mapToGlobal(pointer), {}, {0, 240}, Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&map, &wheel);
    EXPECT_NEAR(map.camera().zoom, zoom + 1, 1e-9);
    const QPointF still = map.pixelOf(under);
    EXPECT_NEAR(still.x(), pointer.x(), 0.01);
    EXPECT_NEAR(still.y(), pointer.y(), 0.01);
    EXPECT_TRUE(map.userMoved());

    // Sixty levels are asked for, far past the end of the range, so the exact match below shows
    // that the zoom stops at its limit. The same event object can be sent repeatedly because
    // sendEvent does not take it over.
    for (int i = 0; i < 60; ++i) QCoreApplication::sendEvent(&map, &wheel);
    EXPECT_EQ(map.camera().zoom, WebMercator::kMaxZoom);
    QWheelEvent out(pointer, map.mapToGlobal(pointer), {}, {0, -240}, Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
    for (int i = 0; i < 60; ++i) QCoreApplication::sendEvent(&map, &out);
    EXPECT_EQ(map.camera().zoom, WebMercator::kMinZoom);
}

TEST_F(PlacesMapTest, ClickingABubbleChoosesItsPlaceAndADragDoesNot) {
    map.setPlaces(kEurope);
    std::vector<std::string> chosen;
    // The lambda runs directly inside the emit, so `chosen` is already filled when `click`
    // returns.
    QObject::connect(&map, &PlacesMap::placeChosen, [&](const PhotoCollection& p) { chosen.push_back(p.name); });
    const QRectF berlin = map.bubbleRect(2);
    EXPECT_NEAR(berlin.center().x(), map.pixelOf(at(kEurope[2])).x(), 0.01); // anchored by its bottom centre
    EXPECT_NEAR(berlin.bottom(), map.pixelOf(at(kEurope[2])).y(), 0.01);
    click(map, berlin.center());
    EXPECT_EQ(chosen, std::vector<std::string>{"Berlin"});

    // The map follows the pointer, so the Paris bubble is under it again at the release. Looking
    // only at what lies under press and release would take this for a click; the 60 pixels
    // travelled have to rule it out.
    drag(map, map.bubbleRect(0).center(), map.bubbleRect(0).center() + QPointF(60, 0));
    EXPECT_EQ(chosen.size(), 1u);
    click(map, {5, 5}); // open water
    EXPECT_EQ(chosen.size(), 1u);
}

// At zoom 17 the world is 256 * 2^17 = 33,554,432 pixels wide, about 1.19 m per pixel at the
// equator and less near Paris. A bar of at most 120 pixels then covers under 150 m, hence metres.
// At zoom 2 a pixel covers tens of kilometres.
TEST_F(PlacesMapTest, TheScaleBarShowsARoundDistanceThatShrinksAsTheMapZoomsIn) {
    map.moveCamera({WebMercator::project({2.35, 48.86}), 2});
    const PlacesMap::ScaleBar wide = map.scaleBar();
    EXPECT_GT(wide.pixels, 40);
    EXPECT_LE(wide.pixels, 120);
    EXPECT_TRUE(wide.label.endsWith(" km")) << wide.label.toStdString();
    map.moveCamera({WebMercator::project({2.35, 48.86}), 17});
    const PlacesMap::ScaleBar close = map.scaleBar();
    EXPECT_TRUE(close.label.endsWith(" m")) << close.label.toStdString();
    EXPECT_FALSE(close.label.endsWith(" km"));
}

/// The Places section over a real catalog, with land outlines from a file.
class PlacesSectionMapTest : public ::testing::Test {
public:
    // A struct apart from the test class, so that a table test can build a fresh catalog for each
    // case. The members depend on those above them: the services are made from the model and the
    // log, and the model from `views`. Destruction runs in reverse, so keep this order.
    struct Fixture {
        ViewApp views;
        std::unique_ptr<AppModel> model = views.folderCopyModel();
        std::shared_ptr<ReadLog> log = std::make_shared<ReadLog>();
        std::unique_ptr<LibraryServices> services = recordedServices(*model, log);
        TempDir dir;

        std::unique_ptr<PlacesView> show() {
            auto view = std::make_unique<PlacesView>(*services);
            view->resize(1100, 700);
            view->show();
            // EXPECT rather than ASSERT, because a fatal assertion returns without a value and
            // cannot be used in a function that returns one.
            EXPECT_TRUE(answered(*view));
            return view;
        }
        /// `located` places with a position and `unlocated` without, one item each.
        void storePlaces(int located, int unlocated) {
            // Located items come first. With 2 located and 1 unlocated, "Place 0" is at (40, -3),
            // "Place 1" at (41, -1) and "Place 2" has only a name. Latitude grows by one degree
            // per item, so `located` has to stay small.
            std::vector<AssetRecord> items = generatedItems(located + unlocated);
            for (int i = 0; i < located + unlocated; ++i) {
                AssetRecord& item = items[static_cast<std::size_t>(i)];
                item.placeName = "Place " + std::to_string(i);
                if (i < located) item.location = GeoLocation{40.0 + i, -3.0 + 2 * i, std::nullopt};
            }
            store(*model->catalog(), items);
        }
    };

protected:
    Fixture fixture;
    // These references bind to members of `fixture`, which must therefore stay declared above
    // them.
    std::unique_ptr<AppModel>& model = fixture.model;
    std::shared_ptr<ReadLog>& log = fixture.log;
    std::unique_ptr<LibraryServices>& services = fixture.services;
    TempDir& dir = fixture.dir;

    std::unique_ptr<PlacesView> show() { return fixture.show(); }
    void storePlaces(int located, int unlocated) { fixture.storePlaces(located, unlocated); }
};

// The case that matters is {0, 2}: two places without positions give no pins, yet no overlay
// either, since the rows still have something to list. The overlay belongs to an empty list of
// places.
TEST(PlacesSectionOverlay, TheOverlayFollowsThePlacesNotThePins) {
    const struct {
        int located, unlocated;
        bool overlay;
        std::size_t pins;
    } cases[] = {{0, 0, true, 0}, {0, 2, false, 0}, {2, 1, false, 2}};
    for (const auto& c : cases) {
        // Packs the case into one number: 2 located and 1 unlocated reads as 21.
        SCOPED_TRACE(c.located * 10 + c.unlocated);
        PlacesSectionMapTest::Fixture fixture;
        fixture.storePlaces(c.located, c.unlocated);
        auto view = fixture.show();
        EXPECT_EQ(view->showsMapOverlay(), c.overlay);
        EXPECT_EQ(view->map().pins().size(), c.pins);
        EXPECT_EQ(view->places().size(), static_cast<std::size_t>(c.located + c.unlocated));
        EXPECT_EQ(view->findChildren<QWidget*>("placeRow").size(), c.located + c.unlocated);
        EXPECT_EQ(view->subtitle(), LibraryTexts::counted(c.located + c.unlocated, "place", "places"));
    }
}

TEST_F(PlacesSectionMapTest, LandComesFromTheOutlinesFileElseTheGraticuleShows) {
    storePlaces(3, 0);
    // No file: the graticule.
    services->setLandOutlinesFile(dir.path() / "missing.json");
    auto bare = show();
    drainEvents();
    EXPECT_FALSE(bare->map().drawsLand());

    // A small island of our own, as TopoJSON.
    const std::filesystem::path file = dir.path() / "land.json";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the path is handed on. Without a "transform" member, TopoJSON arcs hold plain
    // positions, here in degrees, and the ring closes by repeating its first point.
    std::ofstream(file) << R"({"type": "Topology", "objects": {"land": {"type": "Polygon", "arcs": [[0]]}},
        "arcs": [[[-10, 35], [20, 35], [20, 60], [-10, 60], [-10, 35]]]})";
    services->setLandOutlinesFile(file);
    // A second view is opened after the file is set; `bare` was opened with the missing one.
    auto view = show();
    ASSERT_TRUE(processUntil([&] { return view->map().drawsLand(); }));
    // The island is painted in the ground colour, the sea around it is not.
    view->map().moveCamera({WebMercator::project({5, 47}), 3});
    const QImage picture = view->map().grab().toImage();
    const QPointF inside = view->map().pixelOf({5, 47});
    const QPointF outside = view->map().pixelOf({-20, 47});
    ASSERT_TRUE(view->map().rect().contains(inside.toPoint()));
    ASSERT_TRUE(view->map().rect().contains(outside.toPoint()));
    EXPECT_NE(picture.pixelColor(inside.toPoint()), picture.pixelColor(outside.toPoint()));
    grabScreens(*view, "library-places-map");
}

TEST_F(PlacesSectionMapTest, APinOpensItsPlaceAndAReloadKeepsTheUsersView) {
    storePlaces(3, 0);
    auto view = show();
    ASSERT_EQ(view->map().pins().size(), 3u);
    // Marks the view as the user's own before the reload; without this drag the map would be free
    // to frame its pins again.
    drag(view->map(), {200, 200}, {260, 230});
    const WebMercator::Camera moved = view->map().camera();

    // New statistics read the places again; the map stays where it was put.
    const int before = log->calls();
    model->setStats(LibraryStats{.photos = 3});
    ASSERT_TRUE(answered(*view));
    EXPECT_GT(log->calls(), before);
    EXPECT_EQ(view->map().camera().centre.x, moved.centre.x);
    EXPECT_EQ(view->map().camera().zoom, moved.zoom);

    const PhotoCollection first = view->map().pins()[0];
    click(view->map(), view->map().bubbleRect(0).center());
    // Checked with no wait in between: the grid has to be pushed while the click is being handled.
    ASSERT_NE(view->pushedGrid(), nullptr);
    EXPECT_EQ(view->pushedGrid()->title().toStdString(), first.name);
}

} // namespace
