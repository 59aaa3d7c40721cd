/*
 * Checks Base64 in its padded standard form and its unpadded URL form, first against known pairs
 * in both directions, then against malformed text. The standard decoder is strict, while the URL
 * decoder also takes padding and the other alphabet.
 */
#include "PelorinCore/Foundation/Base64.h"

#include <gtest/gtest.h>

using namespace pelorin;

TEST(Base64, KnownVectorsInBothAlphabets) {
    struct Case {
        std::string bytes, standard, url;
    };
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {std::string("\xfb\xff\xfe", 3), "+//+", "-__-"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64::encode(c.bytes), c.standard);
        const std::vector<uint8_t> raw(c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(base64::encodeURL(raw), c.url);
        EXPECT_EQ(base64::decode(c.standard), raw) << c.standard;
        EXPECT_EQ(base64::decodeURL(c.url), raw) << c.url;
    }
}

TEST(Base64, RefusesMalformedText) {
    // "Zh==" has good length and padding, but h leaves a set bit beyond the single byte, so only
    // "Zg==" may stand for f.
    for (const char* bad : {"Zg=", "Zg", "Z===", "Zm9v!", "-__-", "Zh==", "=Zg="})
        EXPECT_FALSE(base64::decode(bad).has_value()) << bad;
    for (const char* bad : {"Z", "Zh", "Zg=\n", "Zm 9v", "Zg===", "Z*"})
        EXPECT_FALSE(base64::decodeURL(bad).has_value()) << bad;
}

TEST(Base64, URLDecodingAcceptsPaddingAndTheStandardAlphabet) {
    const std::vector<uint8_t> f{'f'};
    for (const char* text : {"Zg", "Zg=", "Zg=="}) EXPECT_EQ(base64::decodeURL(text), f) << text;
    EXPECT_EQ(base64::decodeURL("+//+"), base64::decodeURL("-__-"));
    const auto secret = base64::encodeURL(std::vector<uint8_t>(32, 0xAB));
    // 32 bytes are 256 bits; at six bits a character that takes 43 characters without padding.
    ASSERT_EQ(secret.size(), 43u);
    EXPECT_EQ(base64::decodeURL(secret)->size(), 32u);
}
