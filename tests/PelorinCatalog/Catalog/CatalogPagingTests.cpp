/*
 * Checks how the catalog lists and searches items page by page: the order, the cursor text, the
 * filters, keyword matching and the limits on input. Each test fills a Catalog through upsert
 * where it needs items, then passes every page's nextCursor into the next call until none comes
 * back. Results are compared as ordered id lists, so a skipped, repeated or misplaced item shows
 * up as a difference. Running the same query with small and large limits makes page breaks fall at
 * different places, which must not change the result.
 */
#include "CatalogTestSupport.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Catalog/CatalogQueryError.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

namespace pelorin {
namespace {

using test::makeAsset;

// Turns a thrown query error into a value that can be compared. When nothing is thrown,
// ADD_FAILURE marks the test as failed, so the returned invalidQuery cannot pass for a real one.
// Other exception types are not caught here and reach the test framework.
CatalogQueryError::Kind queryErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const CatalogQueryError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no CatalogQueryError";
    return CatalogQueryError::Kind::invalidQuery;
}

std::vector<std::string> ids(const Page<AssetSummary>& page) {
    std::vector<std::string> out;
    for (const auto& s : page.items) out.push_back(s.id);
    return out;
}

/// Every item the filter lists, page by page.
std::vector<std::string> walk(Catalog& catalog, const Catalog::Filter& filter, int limit) {
    std::vector<std::string> all;
    std::optional<std::string> cursor;
    // The first call has no cursor, and the loop ends at the first page without one. Seven items
    // with limit 3 come as 3, 3 and 1; with limit 7 one call is enough.
    do {
        const auto page = catalog.page(filter, cursor, limit);
        for (const auto& s : page.items) all.push_back(s.id);
        cursor = page.nextCursor;
    } while (cursor);
    return all;
}

TEST(CatalogPaging, LimitsAndCursorsAreChecked) {
    Catalog catalog;
    using K = CatalogQueryError::Kind;
    // Accepted sizes run from 1 to 500, both included; the two calls below test the ends.
    for (int bad : {0, -1, 501})
        EXPECT_EQ(queryErrorOf([&] { catalog.page({}, std::nullopt, bad); }), K::invalidLimit) << bad;
    EXPECT_NO_THROW(catalog.page({}, std::nullopt, 1));
    EXPECT_NO_THROW(catalog.page({}, std::nullopt, 500));

    // Two characters for "u|" plus 8191 make 8193, one more than the longest accepted cursor,
    // which the list of good ones builds with 8190.
    const std::string longCursor = "u|" + std::string(8191, 'x');
    ASSERT_EQ(longCursor.size(), 8193u);
    // A cursor is a date in seconds, or "u" for undated, then a bar and an id. The list breaks
    // each part in turn: no bar, an empty id, an empty date, text that is no number, values that
    // are not finite (1e400 overflows a double), dates out of range on either side, and characters
    // left over after the number.
    for (const std::string& bad : {longCursor, std::string("nobar"), std::string("u|"), std::string("abc|x"),
                                  std::string("inf|x"), std::string("nan|x"), std::string("1e400|x"),
                                  std::string("253402300800|x"), std::string("-253402300800|x"), std::string("12z|x"),
                                  std::string("|x"), std::string("5|")})
        EXPECT_EQ(queryErrorOf([&] { catalog.page({}, bad, 10); }), K::invalidCursor) << bad;
    // The id may contain bars itself: "253402300799|a|b" is valid because the date ends at the
    // first one. The catalog is empty, so a cursor also need not name an item that exists.
    for (const std::string& good : {std::string("u|x"), std::string("0|x"), std::string("-5.5|x"),
                                   std::string("253402300799|a|b"), "u|" + std::string(8190, 'x')})
        EXPECT_NO_THROW(catalog.page({}, good, 10)) << good;
    // A bad limit is reported before a bad cursor, and neither reads the database.
    EXPECT_EQ(queryErrorOf([&] { catalog.page({}, std::string("nobar"), 0); }), K::invalidLimit);
}

TEST(CatalogPaging, OrderBoundariesTiesAndUndatedItems) {
    Catalog catalog;
    auto hidden = makeAsset("H", 400);
    hidden.isHidden = true;
    catalog.upsert({makeAsset("A", 100), makeAsset("B", 200), makeAsset("C", 200), makeAsset("D", 300), hidden,
                    makeAsset("U1", std::nullopt), makeAsset("U2", std::nullopt), makeAsset("E", -50.5)});
    // B and C share a date and come by id descending, as do the undated U2 and U1 at the end. E
    // lies before 1970 and still counts as dated, so it precedes them; H would be the newest but
    // is hidden.
    const std::vector<std::string> order{"D", "C", "B", "A", "E", "U2", "U1"};
    // Limits 1 and 2 break the page between C and B, and limit 3 between U2 and U1, so the cursor
    // has to resolve ties by id in both groups.
    for (int limit : {1, 2, 3, 7, 500}) EXPECT_EQ(walk(catalog, {}, limit), order) << limit;

    // Exactly a page: no cursor; one more item: a cursor to a page of one.
    auto full = catalog.page({}, std::nullopt, 7);
    EXPECT_EQ(ids(full), order);
    EXPECT_FALSE(full.nextCursor);
    auto first = catalog.page({}, std::nullopt, 6);
    ASSERT_TRUE(first.nextCursor);
    // The cursor names the last item of the page just returned, not the first of the next one: six
    // items end at U2, and the following page starts after it.
    EXPECT_EQ(*first.nextCursor, "u|U2");
    EXPECT_EQ(ids(catalog.page({}, first.nextCursor, 6)), std::vector<std::string>{"U1"});
    EXPECT_EQ(*catalog.page({}, std::nullopt, 1).nextCursor, "300|D");
    // Negative and fractional seconds must appear in the cursor as they are; rounding -50.5 would
    // point to another position.
    EXPECT_EQ(*catalog.page({}, std::nullopt, 5).nextCursor, "-50.5|E");
    // A summary carries the record's own fields.
    const AssetSummary d = catalog.page({}, std::nullopt, 1).items[0];
    EXPECT_EQ(d, AssetSummary(makeAsset("D", 300)));
}

TEST(CatalogPaging, CursorDatesKeepFullPrecision) {
    Catalog catalog;
    // Sub-millisecond and binary-fraction dates: the cursor must name the same
    // stored position, so no item is skipped or repeated.
    catalog.upsert({makeAsset("A", 1700000000.1), makeAsset("B", 1700000000.1004), makeAsset("C", 0.1 + 0.2),
                    makeAsset("D", 1e-7)});
    // With limit 1 the dates of B, A and C each pass through a cursor. A and B are only 0.4 ms
    // apart, so a cursor that lost digits could return one of them twice or jump over the other.
    EXPECT_EQ(walk(catalog, {}, 1), (std::vector<std::string>{"B", "A", "C", "D"}));
}

TEST(CatalogPaging, RandomWalkWithInsertsSeesEveryItemOnceNewestFirst) {
    // The fixed seed makes each run draw the same numbers, so a failure can be repeated.
    std::mt19937 random(20240601);
    for (int round = 0; round < 5; ++round) {
        Catalog catalog;
        std::map<std::string, AssetRecord> items;
        int next = 0;
        auto makeRandom = [&](std::optional<double> forcedDate) {
            // The counter keeps ids unique even if the random part repeats, while the random part
            // in front keeps id order from following insertion order.
            const std::string id = "item-" + std::to_string(random() % 100000) + "-" + std::to_string(next++);
            std::optional<double> date = forcedDate;
            if (!forcedDate) {
                // About one item in ten is undated, three in ten share one of 20 dates to force
                // ties, and the rest get sevenths of a second that do not end on a whole
                // millisecond.
                const auto pick = random() % 10;
                if (pick == 0) date = std::nullopt;
                else if (pick < 4) date = 1000.0 * static_cast<double>(random() % 20);  // many equal dates
                else date = static_cast<double>(random() % 2000000) / 7.0;
            }
            auto r = makeAsset(id, date);
            r.isHidden = random() % 8 == 0;
            return r;
        };
        std::vector<AssetRecord> initial;
        for (int i = 0; i < 300; ++i) initial.push_back(makeRandom(std::nullopt));
        catalog.upsert(initial);
        for (const auto& r : initial) items[r.id] = r;

        // Dated before undated; newer (to the stored millisecond) first; then
        // by id descending.
        auto before = [&](const std::string& a, const std::string& b) {
            const auto& ra = items.at(a);
            const auto& rb = items.at(b);
            auto ms = [](const AssetRecord& r) {
                // Items in the same millisecond must count as equal so that the id decides: 5/7 s
                // and 0.7149 s both become 714. Undated items get a constant, which leaves their
                // order to the id as well.
                return r.creationDate ? std::floor(r.creationDate->secondsSince1970 * 1000) : 0.0;
            };
            const auto ka = std::make_tuple(ra.creationDate ? 0 : 1, -ms(ra));
            const auto kb = std::make_tuple(rb.creationDate ? 0 : 1, -ms(rb));
            // The first tuple member puts dated (0) before undated (1), the negated time puts
            // newer first, and a > b sorts equal keys by id descending.
            return ka != kb ? ka < kb : a > b;
        };

        std::vector<std::string> seen;
        std::optional<std::string> cursor;
        do {
            // The page size changes from call to call, between 1 and 40, so a cursor must work
            // with a limit other than the one it was made under.
            const int limit = 1 + static_cast<int>(random() % 40);
            const auto page = catalog.page({}, cursor, limit);
            EXPECT_LE(page.items.size(), static_cast<size_t>(limit));
            for (const auto& s : page.items) seen.push_back(s.id);
            cursor = page.nextCursor;
            // New items arrive between two pages. One that sorts before the cursor is never seen
            // and one that sorts after it is, so the final checks demand completeness for the
            // initial items only.
            std::vector<AssetRecord> inserted;
            for (int i = 0, n = static_cast<int>(random() % 4); i < n; ++i) inserted.push_back(makeRandom(std::nullopt));
            catalog.upsert(inserted);
            // The map must also know the later items, because before() and the hidden check look
            // up seen ids with at(), which throws for an unknown key.
            for (const auto& r : inserted) items[r.id] = r;
        } while (cursor);

        std::set<std::string> unique(seen.begin(), seen.end());
        EXPECT_EQ(unique.size(), seen.size()) << "an item came twice";
        // Comparing neighbours is enough to prove the whole sequence, since the order is
        // transitive. Starting at 1 also copes with an empty list.
        for (size_t i = 1; i < seen.size(); ++i)
            EXPECT_TRUE(before(seen[i - 1], seen[i])) << seen[i - 1] << " before " << seen[i];
        for (const auto& r : initial)
            if (!r.isHidden) {
                EXPECT_TRUE(unique.count(r.id)) << "lost " << r.id;
            }
        for (const auto& id : seen) EXPECT_FALSE(items.at(id).isHidden);
    }
}

TEST(CatalogPaging, FiltersAsTable) {
    Catalog catalog;
    auto a = makeAsset("A", 100);
    a.albums = {"Trip"};
    a.people = {"Ann"};
    a.placeName = "Oslo";
    a.isFavorite = true;
    auto b = makeAsset("B", 200);
    // Differs from A's album only in case, as the place name below does, so a filter that ignored
    // case would list B as well.
    b.albums = {"trip"};
    b.kind = MediaKind::video;
    b.placeName = "oslo";
    auto c = makeAsset("C", 300);
    c.people = {"Ann", "Bo"};
    c.kind = MediaKind::livePhoto;
    c.eventID = "E1";
    // Matches the "Trip" filter but must stay out of its result, because hiding takes precedence
    // over filters.
    auto hidden = makeAsset("H", 150);
    hidden.albums = {"Trip"};
    hidden.isHidden = true;
    auto u = makeAsset("U", std::nullopt);
    u.albums = {"Trip"};
    catalog.upsert({a, b, c, hidden, u});

    struct Case {
        const char* what;
        Catalog::Filter filter;
        std::vector<std::string> expected;
    };
    // Several set fields must hold together: "Trip" with "Ann" leaves A, as U lacks the person and
    // C the album. The date range includes its start and excludes its end, so 100 to 300 gives B
    // and A but not C. The undated U appears in none of the date ranges, not even the one with
    // just an upper end.
    const Case cases[] = {
        {"empty", {}, {"C", "B", "A", "U"}},
        {"album is exact and case-sensitive", {.album = "Trip"}, {"A", "U"}},
        {"person", {.person = "Ann"}, {"C", "A"}},
        {"album and person", {.album = "Trip", .person = "Ann"}, {"A"}},
        {"event", {.event = "E1"}, {"C"}},
        {"place", {.place = "Oslo"}, {"A"}},
        {"favourites", {.favoritesOnly = true}, {"A"}},
        {"kind", {.kind = MediaKind::video}, {"B"}},
        {"from includes its instant", {.from = Date(200)}, {"C", "B"}},
        {"until excludes its instant", {.until = Date(200)}, {"A"}},
        {"range", {.from = Date(100), .until = Date(300)}, {"B", "A"}},
        {"nothing", {.album = "Nowhere"}, {}},
    };
    for (const auto& c : cases) {
        // Limit 1 takes the filter through a cursor after each item, while 500 gets the list in
        // one page; both must agree.
        EXPECT_EQ(walk(catalog, c.filter, 1), c.expected) << c.what;
        EXPECT_EQ(walk(catalog, c.filter, 500), c.expected) << c.what;
    }
}

TEST(CatalogSearch, KeywordQueriesAsTable) {
    Catalog catalog;
    auto beach = makeAsset("beach", 300);
    beach.title = "Beach day";
    beach.keywords = {"Summer"};
    auto cafe = makeAsset("cafe", 200);
    cafe.caption = "Coffee at the Caf\xC3\xA9 NEAR the harbour";
    cafe.albums = {"Paris 2019"};
    auto people = makeAsset("people", 100);
    people.people = {"\xC3\x85sa Str\xC3\xB6m"};
    people.labels = {"dog"};
    // Puts "beach" into a second item through another field, so that the query "beach" has two
    // hits to order by date, 300 before 100.
    people.aiCaption = "a dog on a beach";
    auto hidden = makeAsset("hidden", 400);
    // Newest of the items, so it would head the "beach" results if hidden items were let through.
    hidden.title = "Beach secret";
    hidden.isHidden = true;
    auto ocr = makeAsset("ocr", std::nullopt);
    ocr.ocrText = "EXIT 42";
    ocr.placeName = "Bergen";
    // Titles whose folding goes beyond lower case and accents dropped.
    auto street = makeAsset("street", 50);
    street.title = "Stra\xC3\x9F" "e";  // sharp s folds to "ss"
    auto fish = makeAsset("fish", 40);
    fish.title = "\xEF\xAC\x81sh";  // the "fi" ligature
    auto zurich = makeAsset("zurich", 30);
    zurich.title = "Zu\xCC\x88rich";  // u followed by a combining diaeresis
    auto greeting = makeAsset("greeting", 20);
    greeting.keywords = {"\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87"};  // namaste
    auto city = makeAsset("city", 10);
    city.placeName = "\xC4\xB0stanbul";  // Turkish capital dotted I
    catalog.upsert({beach, cafe, people, hidden, ocr, street, fish, zurich, greeting, city});

    struct Case {
        const char* query;
        std::vector<std::string> expected;
    };
    // A query is split into words, and an item must have, for each of them, a word that starts
    // with it. Operators and column names are ordinary words: "beach OR summer" finds nothing
    // because no word of the beach item starts with "or", whereas "NEAR(harbour" finds the cafe
    // item, whose caption contains both words.
    const Case cases[] = {
        {"beach", {"beach", "people"}},
        {"bea", {"beach", "people"}},
        {"BEACH", {"beach", "people"}},
        {"cafe", {"cafe"}},
        {"CAF\xC3\x89", {"cafe"}},
        {"asa strom", {"people"}},
        {"\xC3\xA5sa", {"people"}},
        {"beach dog", {"people"}},
        {"summer", {"beach"}},
        {"paris 2019", {"cafe"}},
        {"exit 42", {"ocr"}},
        {"berg", {"ocr"}},
        {"secret", {}},
        {"ach", {}},  // only prefixes of words match
        // Every item is found by its own words, however they fold.
        {"Stra\xC3\x9F" "e", {"street"}},
        {"strasse", {"street"}},
        {"STRASSE", {"street"}},
        {"stra\xC3\x9F", {"street"}},
        {"\xEF\xAC\x81sh", {"fish"}},
        {"fish", {"fish"}},
        {"FI", {"fish"}},
        {"Zu\xCC\x88rich", {"zurich"}},
        {"Z\xC3\xBCrich", {"zurich"}},
        {"zurich", {"zurich"}},
        {"\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87", {"greeting"}},
        {"\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8", {"greeting"}},  // a prefix of it
        {"\xC4\xB0stanbul", {"city"}},
        {"istanbul", {"city"}},
        {"ISTANBUL", {"city"}},
        // FTS5 syntax in the query is plain text.
        {"\"beach", {"beach", "people"}},
        {"beach*", {"beach", "people"}},
        {"-beach", {"beach", "people"}},
        {"^beach", {"beach", "people"}},
        {"beach OR summer", {}},
        {"NEAR(harbour", {"cafe"}},
        {"title:beach", {}},
        {"caption:coffee", {}},
        {"(cafe)", {"cafe"}},
        {"cafe AND NOT", {}},
        {"'; DROP TABLE asset; --", {}},
        // Empty and punctuation-only queries give an empty page.
        {"", {}},
        {"   ", {}},
        {"!!! ??? ...", {}},
        {"\"*\"", {}},
    };
    for (const auto& c : cases) {
        // With limit 1 the two-hit queries need a cursor between the hits; with 100 they fit on
        // one page.
        for (int limit : {1, 100}) {
            std::vector<std::string> found;
            std::optional<std::string> cursor;
            do {
                const auto page = catalog.keywordPage(c.query, cursor, limit);
                for (const auto& s : page.items) found.push_back(s.id);
                cursor = page.nextCursor;
            } while (cursor);
            // The vectors are compared in order, so this checks the newest-first sorting of hits
            // as well as which items match.
            EXPECT_EQ(found, c.expected) << c.query << " limit " << limit;
        }
    }
    EXPECT_TRUE(catalog.asset("beach"));  // the injection attempt left the table alone
    // An empty result must not offer a cursor, or a loop like the one above would ask for a
    // further page.
    EXPECT_FALSE(catalog.keywordPage("!!!", std::nullopt, 10).nextCursor);
}

TEST(CatalogSearch, QueryLimits) {
    Catalog catalog;
    using K = CatalogQueryError::Kind;
    std::string tokens32, tokens33;
    // Builds the same word 32 times, which shows that repeats count towards the limit: 32 are
    // accepted and the 33rd is refused.
    for (int i = 0; i < 32; ++i) tokens32 += "t ";
    tokens33 = tokens32 + "t";
    EXPECT_NO_THROW(catalog.keywordPage(tokens32, std::nullopt, 10));
    EXPECT_EQ(queryErrorOf([&] { catalog.keywordPage(tokens33, std::nullopt, 10); }), K::invalidQuery);
    // Only spaces, so there is no word to count; this query is refused for its total length alone.
    EXPECT_EQ(queryErrorOf([&] { catalog.keywordPage(std::string(4097, ' '), std::nullopt, 10); }), K::invalidQuery);
    // A single word may have 256 characters. At 257 the query is still far below the total length
    // and the word count refused above, so it is the length of the word that fails.
    EXPECT_NO_THROW(catalog.keywordPage(std::string(256, 'x'), std::nullopt, 10));
    EXPECT_EQ(queryErrorOf([&] { catalog.keywordPage(std::string(257, 'x'), std::nullopt, 10); }), K::invalidQuery);
    // Punctuation-only queries still check the page size and cursor.
    EXPECT_EQ(queryErrorOf([&] { catalog.keywordPage("!!!", std::nullopt, 0); }), K::invalidLimit);
    EXPECT_EQ(queryErrorOf([&] { catalog.keywordPage("!!!", std::string("bad"), 10); }), K::invalidCursor);
}

} // namespace
} // namespace pelorin
