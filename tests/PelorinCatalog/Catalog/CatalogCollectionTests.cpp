/*
 * Checks the catalog's grouped reads (albums, people, places, years, overall stats) and its stored
 * photo events against small hand-made sets of assets. Every test builds its own Catalog, so no
 * state passes between tests and their order does not matter. Records go in through upsert,
 * replaceEvents or setMeta, and the read methods must return values worked out by hand. The event
 * tests also use raw SQL, because membership is held twice: in the event's own asset list and in
 * the eventID column of the asset row.
 */
#include "CatalogTestSupport.h"
#include "PelorinCatalog/Catalog/Catalog.h"

#include <gtest/gtest.h>

namespace pelorin {
namespace {

using test::makeAsset;

AssetRecord tagged(const std::string& id, std::optional<double> seconds, std::vector<std::string> albums,
                   std::vector<std::string> people = {}, bool favorite = false, bool hidden = false) {
    auto a = makeAsset(id, seconds);
    a.albums = std::move(albums);
    a.people = std::move(people);
    a.isFavorite = favorite;
    a.isHidden = hidden;
    return a;
}

// Builds an expected album or person entry, whose id equals its name. The start and location
// fields stay at their defaults.
PhotoCollection collection(std::string name, PhotoCollection::Kind kind, int64_t count, std::optional<std::string> cover,
                           std::optional<double> end) {
    PhotoCollection c;
    // The id has to be copied first, because the next line moves from name.
    c.id = name;
    c.name = std::move(name);
    c.kind = kind;
    c.count = count;
    c.coverAssetID = std::move(cover);
    if (end) c.end = Date(*end);
    return c;
}

TEST(CatalogCollections, EmptyCatalogGivesEmptySummaries) {
    Catalog catalog;
    EXPECT_TRUE(catalog.tags("album").empty());
    EXPECT_TRUE(catalog.places().empty());
    EXPECT_TRUE(catalog.yearCounts().empty());
    EXPECT_TRUE(catalog.events().empty());
    EXPECT_EQ(catalog.stats(), LibraryStats{});
    EXPECT_EQ(catalog.count(), 0);
}

TEST(CatalogCollections, AlbumsAndPeopleCountVisibleItemsAndPickCoversAmongAll) {
    Catalog catalog;
    // Trip has two visible items, dated 100 and 300, hence count 2 and end 300. Its third item,
    // a3, is hidden and the oldest, but it is the only favorite and still becomes the cover.
    catalog.upsert({
        tagged("a1", 100, {"Trip"}),
        tagged("a2", 300, {"Trip"}),
        tagged("a3", 50, {"Trip"}, {}, /*favorite*/ true, /*hidden*/ true),
        tagged("b1", 500, {"Secret"}, {}, false, true),
        tagged("p1", std::nullopt, {}, {"Ann"}),
        tagged("p2", std::nullopt, {}, {"Ann"}),
        tagged("p3", 700, {"trip"}, {"Bo"}),
    });

    const auto albums = catalog.tags("album");
    ASSERT_EQ(albums.size(), 2u);
    // Hidden items are left out of count and newest date but may be the cover;
    // "Trip" and "trip" are separate albums; an all-hidden album is absent.
    EXPECT_EQ(albums[0], collection("Trip", PhotoCollection::Kind::album, 2, "a3", 300));
    EXPECT_EQ(albums[1], collection("trip", PhotoCollection::Kind::album, 1, "p3", 700));

    auto people = catalog.tags("person");
    ASSERT_EQ(people.size(), 2u);
    // Ann's cover is left unchecked: p1 and p2 are both undated and neither is a favorite.
    EXPECT_EQ(people[0].name, "Ann");
    EXPECT_EQ(people[0].kind, PhotoCollection::Kind::person);
    EXPECT_EQ(people[0].count, 2);
    EXPECT_FALSE(people[0].end.has_value());  // all undated
    EXPECT_EQ(people[1], collection("Bo", PhotoCollection::Kind::person, 1, "p3", 700));

    // Any other kind text reads those tags (none exist) as albums.
    EXPECT_TRUE(catalog.tags("keyword").empty());
}

TEST(CatalogCollections, PlacesGroupCanonicallyEqualNamesWithMeanPositions) {
    Catalog catalog;
    auto located = [](const std::string& id, double seconds, const std::string& place, std::optional<GeoLocation> at) {
        auto a = makeAsset(id, seconds);
        a.placeName = place;
        a.location = at;
        return a;
    };
    // Were this item counted, Zürich would have count 4, end 900 and a mean latitude of 10. It is
    // also newer than z2, so the cover check below shows that places, unlike albums, leave hidden
    // items out of the cover choice too.
    auto hidden = located("h", 900, "Zürich", GeoLocation{0, 0, std::nullopt});
    hidden.isHidden = true;
    auto noPlace = makeAsset("n", 50);
    catalog.upsert({
        located("z1", 100, "Z\u00fcrich", GeoLocation{10, 170, 400.0}),   // precomposed
        located("z2", 200, "Zu\u0308rich", GeoLocation{20, -170, std::nullopt}),  // decomposed
        located("z3", 150, "Z\u00fcrich", std::nullopt),
        located("e1", 120, "", std::nullopt),
        hidden,
        noPlace,
    });

    // The item without a place name forms no group, while the one with an empty name does, which
    // gives two places.
    const auto places = catalog.places();
    ASSERT_EQ(places.size(), 2u);
    const PhotoCollection& z = places[0];
    EXPECT_EQ(z.kind, PhotoCollection::Kind::place);
    EXPECT_EQ(z.count, 3);
    EXPECT_EQ(z.coverAssetID, "z2");
    EXPECT_EQ(z.start, Date(100));
    EXPECT_EQ(z.end, Date(200));
    ASSERT_TRUE(z.location.has_value());
    // Only items with a position enter the mean: (10 + 20) / 2 = 15. Dividing by all three members
    // would give 10.
    EXPECT_DOUBLE_EQ(z.location->latitude, 15);
    // A plain arithmetic mean of the stored values: (170 + -170) / 2 = 0.
    EXPECT_DOUBLE_EQ(z.location->longitude, 0);
    // The altitude of 400 on z1 is not carried over to the group.
    EXPECT_FALSE(z.location->altitude.has_value());
    // An empty name is a place of its own; without a location it has none.
    EXPECT_EQ(places[1].name, "");
    EXPECT_EQ(places[1].count, 1);
    EXPECT_FALSE(places[1].location.has_value());
}

TEST(CatalogCollections, StatsYearsAndCountCoverTheirOwnRows) {
    Catalog catalog;
    auto live = makeAsset("live", 1704083400);  // 2024-01-01 04:30 UTC (2023-12-31 23:30 at UTC-5)
    live.kind = MediaKind::livePhoto;
    live.timeZoneIdentifier = "America/New_York";
    auto video = makeAsset("video", 1690000000);  // 2023
    video.kind = MediaKind::video;
    auto hidden = makeAsset("hidden", 1600000000);  // 2020, hidden
    hidden.isHidden = true;
    auto undated = makeAsset("undated", std::nullopt);
    undated.kind = MediaKind::unknown;
    catalog.upsert({live, video, hidden, undated, makeAsset("old", 1500000000)});

    // Stats cover all five rows, hidden and undated ones included. Everything that is not a video
    // counts as a photo, so the live photo and the item of unknown kind make four together with
    // "hidden" and "old".
    LibraryStats expected;
    expected.photos = 4;
    expected.videos = 1;
    expected.bytes = 5000;
    expected.oldest = Date(1500000000);
    expected.newest = Date(1704083400);
    EXPECT_EQ(catalog.stats(), expected);
    // Years leave out the hidden item (2020) and the undated one. They are taken in UTC: by its
    // own time zone "live" would fall in 2023 and give that year two items.
    EXPECT_EQ(catalog.yearCounts(), (std::vector<YearCount>{{2024, 1}, {2023, 1}, {2017, 1}}));
    EXPECT_EQ(catalog.count(), 5);
}

TEST(CatalogCollections, LastBackupReadsOnlyWholeSecondInternetDates) {
    // The first two texts name the same moment, 14:34:56 at +02:00 being 12:34:56 UTC. The others
    // must read as no backup at all, without an exception.
    const std::pair<std::optional<std::string>, std::optional<Date>> cases[] = {
        {"2024-05-01T12:34:56Z", Date(1714566896)},
        {"2024-05-01T14:34:56+02:00", Date(1714566896)},
        {"2024-05-01T12:34:56.789Z", std::nullopt},
        {"yesterday", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [value, expected] : cases) {
        Catalog catalog;
        catalog.setMeta("lastBackup", value);
        EXPECT_EQ(catalog.stats().lastBackup, expected) << value.value_or("NULL");
        EXPECT_EQ(catalog.stats().photos, 0);
    }
}

PhotoEvent event(const std::string& id, double start, std::vector<std::string> assetIDs) {
    PhotoEvent e;
    e.id = id;
    e.start = Date(start);
    e.end = Date(start + 60);
    e.assetIDs = std::move(assetIDs);
    return e;
}

// Reads the membership column directly. The result is nullopt both for a NULL column and for an
// unknown id, so an expected nullopt means something only for an asset that was inserted.
std::optional<std::string> eventColumn(Catalog& catalog, const std::string& id) {
    return catalog.db().read([&](SQLiteDatabase& db) {
        auto s = db.prepare("SELECT eventID FROM asset WHERE id=?");
        s.bind(1, id);
        return s.step() ? s.optionalText(0) : std::nullopt;
    });
}

TEST(CatalogEvents, ReplacingSetsMembershipAndReadsNewestFirst) {
    Catalog catalog;
    catalog.upsert({makeAsset("a", 1), makeAsset("b", 2), makeAsset("c", 3)});
    auto first = event("E1", 100, {"a", "b", "ghost"});
    first.title = "Walk";
    first.centroid = GeoLocation{1, 2, std::nullopt};
    const auto tieA = event("T1", 500, {"c"});
    const auto tieB = event("T2", 500, {"b"});  // b ends in the later event
    catalog.replaceEvents({first, tieA, tieB});

    // T1 and T2 share start 500 and come back in that order, before E1 at 100. Each event returns
    // its asset list as given: E1 still names b and the nonexistent "ghost", although the column
    // assigns b to T2 alone.
    EXPECT_EQ(catalog.events(), (std::vector<PhotoEvent>{tieA, tieB, first}));
    EXPECT_EQ(eventColumn(catalog, "a"), "E1");
    EXPECT_EQ(eventColumn(catalog, "b"), "T2");
    EXPECT_EQ(eventColumn(catalog, "c"), "T1");

    // An upsert of a member (its record carries no event) keeps the membership.
    auto changed = makeAsset("a", 1);
    changed.isFavorite = true;
    catalog.upsert({changed});
    EXPECT_EQ(eventColumn(catalog, "a"), "E1");
    Catalog::Filter inEvent;
    inEvent.event = "E1";
    const auto page = catalog.page(inEvent, std::nullopt, 10);
    // The filter follows the column, not the event's list, so E1 yields one item although it lists
    // three ids.
    ASSERT_EQ(page.items.size(), 1u);
    EXPECT_EQ(page.items[0].id, "a");

    catalog.replaceEvents({});
    EXPECT_TRUE(catalog.events().empty());
    for (const char* id : {"a", "b", "c"}) EXPECT_EQ(eventColumn(catalog, id), std::nullopt) << id;
}

TEST(CatalogEvents, FailedReplacementKeepsThePreviousSet) {
    Catalog catalog;
    catalog.upsert({makeAsset("a", 1), makeAsset("b", 2)});
    const auto kept = event("E1", 100, {"a"});
    catalog.replaceEvents({kept});

    // The two events share the id X, so the replacement fails part way. The old event and a's link
    // to it must survive, and b must not be left pointing at X.
    EXPECT_THROW(catalog.replaceEvents({event("X", 1, {"b"}), event("X", 2, {"a"})}), SQLiteError);
    EXPECT_EQ(catalog.events(), std::vector<PhotoEvent>{kept});
    EXPECT_EQ(eventColumn(catalog, "a"), "E1");
    EXPECT_EQ(eventColumn(catalog, "b"), std::nullopt);
}

TEST(CatalogEvents, UndecodableEventFailsTheWholeRead) {
    Catalog catalog;
    catalog.replaceEvents({event("E1", 100, {})});
    // Inserted by raw SQL to get past replaceEvents. The record holds a number where the id should
    // be text, and one such row makes the read throw rather than return the valid E1 alone.
    catalog.db().write([](SQLiteDatabase& db) { db.execute("INSERT INTO event VALUES ('bad', '{\"id\":1}')"); });
    EXPECT_THROW(catalog.events(), DecodingError);
}

} // namespace
} // namespace pelorin
