/*
 * Checks that the library API's records survive JSON and hash consistently. Values with known
 * fields go through the encoder and back in roundTrip and are compared with the original, so a
 * field lost on either side shows as a difference. The hash helper takes a base value and a list
 * of edits, makes each edit to a fresh copy, and looks for two that land on one hash. Optional
 * fields are tried both set and empty.
 */
#include "PelorinCore/Records/AssetRecord.h"
#include "PelorinCore/Records/AssetSummary.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Records/LibraryStats.h"
#include "PelorinCore/Coding/PageCoding.h"
#include "PelorinCore/Records/PhotoCollection.h"
#include "PelorinCore/Records/PhotoEvent.h"
#include "PelorinCore/Records/YearCount.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <unordered_set>
#include <vector>

namespace pelorin {
namespace {

template <class T>
T roundTrip(const T& value) {
    return JSONDecoder::pelorin().decode<T>(JSONEncoder::pelorin().encode(value));
}

/// An item with every summary field set, and a title the summary leaves out.
AssetRecord summarisedRecord() {
    AssetRecord r;
    r.id = "X/L0/001";
    r.kind = MediaKind::livePhoto;
    // Half a second is exact in binary, so the text and the comparisons below need no tolerance.
    r.creationDate = Date(1700000000.5);
    r.pixelWidth = 10;
    r.pixelHeight = 20;
    r.duration = 2.5;
    r.isFavorite = true;
    r.title = "not copied";
    return r;
}

TEST(LibraryAPIRecords, SummaryCopiesItsFieldsAndCodesThem) {
    const AssetRecord r = summarisedRecord();
    const AssetSummary s(r);
    EXPECT_EQ(s.id, r.id);
    EXPECT_EQ(s.kind, MediaKind::livePhoto);
    EXPECT_EQ(s.creationDate, r.creationDate);
    EXPECT_EQ(s.duration, 2.5);
    EXPECT_EQ(roundTrip(s), s);
    // Pins the whole text: keys sorted, two-space indent, the date as a plain number of seconds
    // and no title.
    EXPECT_EQ(JSONEncoder::pelorin().encode(s),
              "{\n  \"creationDate\": 1700000000.5,\n  \"duration\": 2.5,\n  \"id\": \"X/L0/001\",\n"
              "  \"isFavorite\": true,\n  \"kind\": \"livePhoto\",\n  \"pixelHeight\": 20,\n  \"pixelWidth\": 10\n}");
    AssetSummary undated = s;
    undated.creationDate.reset();
    undated.duration.reset();
    EXPECT_EQ(roundTrip(undated), undated);
}

/// Each edit changes one field of `base`: a hash that leaves any field out,
/// or hashes nothing, gives two of these values one hash.
template <class T>
void expectEveryFieldHashed(const T& base, const std::vector<std::pair<const char*, std::function<void(T&)>>>& edits) {
    const std::hash<T> hash;
    // Seeded with the base, so an edit that the hash ignores collides with "unchanged" at once.
    std::map<std::size_t, std::string> seen{{hash(base), "unchanged"}};
    for (const auto& [field, edit] : edits) {
        T changed = base;
        edit(changed);
        // An edit that changes nothing would make the hash check meaningless, so the helper stops
        // here. ASSERT_NE returns from this function, not from the calling test.
        ASSERT_NE(changed, base) << field;
        // On a collision emplace keeps the older entry and returns it, which lets the message name
        // both edits. std::hash permits different values to collide, so the test relies on a hash
        // that spreads these few apart.
        const auto [at, fresh] = seen.emplace(hash(changed), field);
        EXPECT_TRUE(fresh) << field << " hashes as " << at->second;
    }
    // Equal values made apart hash alike.
    EXPECT_EQ(hash(roundTrip(base)), hash(base));
}

TEST(LibraryAPIRecords, SummariesAndEventsHashEveryField) {
    const AssetSummary summary(summarisedRecord());
    expectEveryFieldHashed<AssetSummary>(
        summary, {{"id", [](AssetSummary& v) { v.id = "X/L0/002"; }},
                  {"kind", [](AssetSummary& v) { v.kind = MediaKind::photo; }},
                  {"creationDate", [](AssetSummary& v) { v.creationDate = Date(1700000001.5); }},
                  {"no creationDate", [](AssetSummary& v) { v.creationDate.reset(); }},
                  {"pixelWidth", [](AssetSummary& v) { v.pixelWidth = 11; }},
                  {"pixelHeight", [](AssetSummary& v) { v.pixelHeight = 21; }},
                  {"duration", [](AssetSummary& v) { v.duration = 3.5; }},
                  {"no duration", [](AssetSummary& v) { v.duration.reset(); }},
                  {"isFavorite", [](AssetSummary& v) { v.isFavorite = false; }}});

    // The centroid has to be set, because one edit below writes through it. Swapping A and B keeps
    // the same members, so the order of assetIDs must count in the hash.
    const PhotoEvent event{"E1", "Weekend", Date(100), Date(200), {"A", "B"}, GeoLocation{59.9, 10.7, 12.0}};
    expectEveryFieldHashed<PhotoEvent>(
        event, {{"id", [](PhotoEvent& v) { v.id = "E2"; }},
                {"title", [](PhotoEvent& v) { v.title = "Week"; }},
                {"no title", [](PhotoEvent& v) { v.title.reset(); }},
                {"start", [](PhotoEvent& v) { v.start = Date(101); }},
                {"end", [](PhotoEvent& v) { v.end = Date(201); }},
                {"assetIDs", [](PhotoEvent& v) { v.assetIDs = {"B", "A"}; }},
                {"one asset fewer", [](PhotoEvent& v) { v.assetIDs.pop_back(); }},
                {"centroid", [](PhotoEvent& v) { v.centroid->latitude = 60.0; }},
                {"no centroid", [](PhotoEvent& v) { v.centroid.reset(); }}});
}

TEST(LibraryAPIRecords, PagesCollectionsStatsEventsRoundTrip) {
    Page<YearCount> page{{{2023, 4}, {2024, 9}}, "cursor"};
    const auto back = roundTrip(page);
    EXPECT_EQ(back.items, page.items);
    EXPECT_EQ(back.nextCursor, page.nextCursor);
    EXPECT_FALSE(roundTrip(Page<YearCount>{}).nextCursor);

    const PhotoCollection c{"Trip", PhotoCollection::Kind::place, "Oslo", 3, "A", Date(1), Date(2),
                            GeoLocation{59.9, 10.7, 12.0}};
    EXPECT_EQ(roundTrip(c), c);
    // Equal values collapse to one entry only if the hash and equality agree.
    EXPECT_EQ(std::unordered_set<PhotoCollection>({c, c}).size(), 1u);
    EXPECT_THROW(JSONDecoder::pelorin().decode<PhotoCollection>(
                     R"({"id":"a","kind":"folder","name":"n","count":1})"),
                 DecodingError);

    // The third number does not fit in 32 bits, so a narrowed field would not come back equal.
    const LibraryStats stats{5, 2, 123456789012, Date(10), Date(20), std::nullopt};
    EXPECT_EQ(roundTrip(stats), stats);

    const PhotoEvent e{"E1", "Weekend", Date(100), Date(200), {"A", "B"}, std::nullopt};
    EXPECT_EQ(roundTrip(e), e);
}

} // namespace
} // namespace pelorin
