/*
 * Pins the exact text used for API paths, thumbnail sizes and server info. Identifiers are
 * percent-escaped before they enter a path, so a slash inside one cannot be taken for a path
 * separator. Sizes and server info also go through the JSON coders, where a changed spelling or a
 * missing key has to show up.
 */
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Records/API.h"
#include "PelorinCore/Records/ServerInfo.h"

#include <gtest/gtest.h>

namespace pelorin {
namespace {

TEST(APIPath, EscapesAllButLettersMarksDigitsAndFourMarks) {
    struct Case {
        const char* in;
        const char* out;
    };
    // The choice is made per character but the escape is written per UTF-8 byte, so the three
    // bytes of the euro sign become %E2%82%AC. The percent sign is escaped as well, so escaping a
    // text twice changes it again.
    const Case cases[] = {
        {"A1/L0/001", "A1%2FL0%2F001"},
        {"a b", "a%20b"},
        {"-_.~", "-_.~"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},                  // é is a letter
        {"e\xCC\x81", "e\xCC\x81"},                      // combining acute is a mark
        {"\xD9\xA3", "\xD9\xA3"},                        // Arabic-Indic three is a digit
        {"%?#&=+", "%25%3F%23%26%3D%2B"},
        {"\xE2\x82\xAC", "%E2%82%AC"},                   // € is a symbol
        {"bad\xC3", "bad\xC3"},                          // not UTF-8: unchanged
    };
    for (const auto& c : cases) EXPECT_EQ(API::Path::escape(c.in), c.out) << c.in;
}

TEST(APIPath, BuildersEscapeOnlyTheIdentifier) {
    EXPECT_EQ(API::Path::asset("A1/L0/001"), "/v1/assets/A1%2FL0%2F001");
    EXPECT_EQ(API::Path::thumbnail("x", ThumbnailSize::large), "/v1/assets/x/thumb/1600");
    EXPECT_EQ(API::Path::thumbnail("x", ThumbnailSize::small), "/v1/assets/x/thumb/256");
    EXPECT_EQ(API::Path::file("a b", ResourceRole::editedPairedVideo), "/v1/assets/a%20b/file/editedPairedVideo");
    EXPECT_EQ(API::Path::locations("x"), "/v1/assets/x/locations");
    EXPECT_EQ(API::bonjourType.size(), 19u);
}

TEST(APIPath, ThumbnailSizesComeOnlyFromTheirExactText) {
    EXPECT_EQ(thumbnailSizeFromRawValue("1600"), ThumbnailSize::large);
    EXPECT_EQ(thumbnailSizeFromRawValue("256"), ThumbnailSize::small);
    // Parsing the text as a number would let "0256" through, so the match is on the whole string.
    for (const char* bad : {"1600 ", "512", "0256", "small", ""})
        EXPECT_FALSE(thumbnailSizeFromRawValue(bad)) << bad;
    // The size is coded as a quoted string, not as a JSON number.
    EXPECT_EQ(JSONEncoder::pelorin().encode(ThumbnailSize::large), "\"1600\"");
}

TEST(APIPath, ServerInfoRequiresEveryKey) {
    const ServerInfo info{"S", "Desk", 1, 42, true};
    EXPECT_EQ(JSONDecoder::pelorin().decode<ServerInfo>(JSONEncoder::pelorin().encode(info)), info);
    // Four of the five members are given; the missing boolean must throw rather than default to
    // false.
    EXPECT_THROW(JSONDecoder::pelorin().decode<ServerInfo>(
                     R"({"serverID":"S","name":"n","apiVersion":1,"assetCount":0})"),
                 DecodingError);
}

} // namespace
} // namespace pelorin
