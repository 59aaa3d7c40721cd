#include "PelorinCore/Records/AssetRecord.h"
#include "PelorinCore/Records/AssetSummary.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Records/LibraryStats.h"
#include "PelorinCore/Coding/PageCoding.h"
#include "PelorinCore/Records/PhotoCollection.h"
#include "PelorinCore/Records/PhotoEvent.h"
#include "PelorinCore/Records/YearCount.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace pelorin {
namespace {

template <class T>
T roundTrip(const T& value) {
    return JSONDecoder::pelorin().decode<T>(JSONEncoder::pelorin().encode(value));
}

TEST(LibraryAPIRecords, SummaryCopiesItsFieldsAndCodesThem) {
    AssetRecord r;
    r.id = "X/L0/001";
    r.kind = MediaKind::livePhoto;
    r.creationDate = Date(1700000000.5);
    r.pixelWidth = 10;
    r.pixelHeight = 20;
    r.duration = 2.5;
    r.isFavorite = true;
    r.title = "not copied";
    const AssetSummary s(r);
    EXPECT_EQ(s.id, r.id);
    EXPECT_EQ(s.kind, MediaKind::livePhoto);
    EXPECT_EQ(s.creationDate, r.creationDate);
    EXPECT_EQ(s.duration, 2.5);
    EXPECT_EQ(roundTrip(s), s);
    EXPECT_EQ(JSONEncoder::pelorin().encode(s),
              "{\n  \"creationDate\": 1700000000.5,\n  \"duration\": 2.5,\n  \"id\": \"X/L0/001\",\n"
              "  \"isFavorite\": true,\n  \"kind\": \"livePhoto\",\n  \"pixelHeight\": 20,\n  \"pixelWidth\": 10\n}");
    AssetSummary undated = s;
    undated.creationDate.reset();
    undated.duration.reset();
    EXPECT_EQ(roundTrip(undated), undated);
    EXPECT_NE(std::hash<AssetSummary>{}(s), std::hash<AssetSummary>{}(undated));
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
    EXPECT_EQ(std::unordered_set<PhotoCollection>({c, c}).size(), 1u);
    EXPECT_THROW(JSONDecoder::pelorin().decode<PhotoCollection>(
                     R"({"id":"a","kind":"folder","name":"n","count":1})"),
                 DecodingError);

    const LibraryStats stats{5, 2, 123456789012, Date(10), Date(20), std::nullopt};
    EXPECT_EQ(roundTrip(stats), stats);

    const PhotoEvent e{"E1", "Weekend", Date(100), Date(200), {"A", "B"}, std::nullopt};
    EXPECT_EQ(roundTrip(e), e);
    EXPECT_EQ(std::hash<PhotoEvent>{}(e), std::hash<PhotoEvent>{}(roundTrip(e)));
}

} // namespace
} // namespace pelorin
