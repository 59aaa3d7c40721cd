/*
 * Checks the parsing of a Range header against a body's size, and the content type chosen for a
 * file extension. An accepted range has inclusive ends that lie within the body; anything else
 * gives an empty result.
 */
#include "PelorinServer/Http/ByteRange.h"

#include <gtest/gtest.h>

namespace pelorin {
namespace {

TEST(ByteRange, AcceptsOneRangeAndClampsIt) {
    struct Case {
        const char* header;
        std::optional<ByteRange> range;
    };
    // For 1000 bytes the last offset is 999. A suffix counts from the end: -100 starts at 1000 -
    // 100 = 900, and -5000 takes the whole body.
    const Case cases[] = {
        {"bytes=0-", ByteRange{0, 999}},
        {"bytes=0-0", ByteRange{0, 0}},
        {"bytes=900-5000", ByteRange{900, 999}},
        {"bytes=-100", ByteRange{900, 999}},
        {"bytes=-5000", ByteRange{0, 999}},
        {"bytes=999-999", ByteRange{999, 999}},
        {"bytes=0-99999999999999999999", std::nullopt},
        {"bytes=99999999999999999999-", std::nullopt},
        {"bytes=-0", std::nullopt},
        {"bytes=1000-", std::nullopt},
        {"bytes=500-400", std::nullopt},
        {"bytes=0-1,5-6", std::nullopt},
        {"bytes=abc", std::nullopt},
        {"bytes=-", std::nullopt},
        {"bytes= 0-10", std::nullopt},
        {"bytes=1-2-3", std::nullopt},
        {"Bytes=0-10", std::nullopt},
        {"items=0-10", std::nullopt},
        {"bytes=+1-2", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseRange(c.header, 1000), c.range) << c.header;
    // The largest signed 64-bit number still parses and is cut to 999; the twenty-digit numbers
    // above overflow and are refused.
    EXPECT_EQ(parseRange("bytes=0-9223372036854775807", 1000), (ByteRange{0, 999}));
    // An empty body has no byte to give, so even 0-0 and a suffix of one fail.
    for (const char* header : {"bytes=0-", "bytes=-1", "bytes=0-0"}) EXPECT_FALSE(parseRange(header, 0)) << header;
}

TEST(ByteRange, ContentTypesIgnoreLetterCase) {
    EXPECT_EQ(mimeType("JPG"), "image/jpeg");
    EXPECT_EQ(mimeType("jpeg"), "image/jpeg");
    EXPECT_EQ(mimeType("Mov"), "video/quicktime");
    EXPECT_EQ(mimeType("m4v"), "video/mp4");
    EXPECT_EQ(mimeType("dng"), "image/x-adobe-dng");
    // A missing or unlisted extension falls back to plain bytes.
    EXPECT_EQ(mimeType(""), "application/octet-stream");
    EXPECT_EQ(mimeType("webp"), "application/octet-stream");
}

} // namespace
} // namespace pelorin
