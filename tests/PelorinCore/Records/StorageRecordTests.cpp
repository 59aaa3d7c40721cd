/*
 * Checks the JSON form of two storage records and the time span covered by a year count. The
 * record tests encode a value, check which keys are written, then decode it and compare the result
 * with the original. The year test builds the same interval under several zones and compares it
 * with fixed UTC instants.
 */
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Foundation/Calendar.h"
#include "PelorinCore/Records/AssetStorageLocation.h"
#include "PelorinCore/Records/StorageDestinationSummary.h"
#include "PelorinCore/Records/YearCount.h"

#include <gtest/gtest.h>

namespace pelorin {
namespace {

std::vector<std::string> keysOf(const std::string& json) {
    std::vector<std::string> keys;
    const Json parsed = Json::parse(json);
    for (const auto& [k, v] : parsed.items()) keys.push_back(k);
    return keys;
}

TEST(StorageRecords, OptionalFieldsAreLeftOutAndRoundTrip) {
    // The three empty optionals must drop their keys, which leaves eight, while the empty chunk
    // list is still written as an array.
    StorageDestinationSummary s{"ID", "Drive", false, std::nullopt, std::nullopt, std::nullopt, 0, 0, 0, 0, {}};
    const std::string text = JSONEncoder::pelorin().encode(s);
    EXPECT_EQ(keysOf(text), (std::vector<std::string>{"assetCount", "chunkNames", "completeChunks", "id", "isOnline",
                                                      "name", "resourceCount", "storedBytes"}));
    EXPECT_TRUE(Json::parse(text)["chunkNames"].is_array());
    s.volumeName = "V";
    // Larger than 32 bits can hold, so a narrowed size would break the round trip.
    s.totalBytes = 9000000000;
    s.availableBytes = 1;
    s.chunkNames = {"2023-01", "2023-02"};
    EXPECT_EQ(JSONDecoder::pelorin().decode<StorageDestinationSummary>(JSONEncoder::pelorin().encode(s)), s);
    EXPECT_EQ(JSONDecoder::pelorin().decode<StorageDestinationSummary>(
                  R"({"id":"I","name":"n","isOnline":true,"volumeName":null,"assetCount":1,"resourceCount":2,
                      "storedBytes":3,"completeChunks":4,"chunkNames":[],"unknown":5})")
                  .volumeName,
              std::nullopt);

    AssetStorageLocation l{"ID", "Unregistered destination", false, "2023-01", std::nullopt, 2, 10, true, false};
    EXPECT_EQ(keysOf(JSONEncoder::pelorin().encode(l)).size(), 8u);
    // A quarter second is exact in binary, so the dates can be compared for equality.
    l.backedUpAt = Date(1700000000.25);
    EXPECT_EQ(JSONDecoder::pelorin().decode<AssetStorageLocation>(JSONEncoder::pelorin().encode(l)), l);
    EXPECT_THROW(JSONDecoder::pelorin().decode<AssetStorageLocation>(R"({"destinationID":"x"})"), DecodingError);
}

TEST(StorageRecords, YearIntervalIsUTCWhateverTheCalendarZone) {
    for (const char* zone : {"UTC", "Pacific/Kiritimati", "America/Los_Angeles"}) {
        const Calendar calendar(*TimeZone::named(zone));
        // A local year would start 14 hours early in Kiritimati and 8 hours late in Los Angeles.
        const auto y2023 = YearCount{2023, 1}.interval(calendar);
        ASSERT_TRUE(y2023) << zone;
        EXPECT_EQ(y2023->first, Date(1672531200)) << zone;   // 2023-01-01T00:00:00Z
        EXPECT_EQ(y2023->second, Date(1704067200)) << zone;  // 2024-01-01T00:00:00Z
        EXPECT_EQ(calendar.timeZone(), *TimeZone::named(zone));
    }
    const auto leap = YearCount{2024, 1}.interval(Calendar::gregorianUTC());
    EXPECT_EQ(leap->second.timeIntervalSince(leap->first), 366 * 86400.0);
    // A year far out of range gives no interval instead of an overflowed one.
    EXPECT_FALSE((YearCount{int64_t(1) << 40, 1}.interval(Calendar::gregorianUTC())));
}

} // namespace
} // namespace pelorin
