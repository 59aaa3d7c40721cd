/*
 * Takes UUIDs from text, from identifier sources and through JSON. Parsing accepts both letter
 * cases and output is upper case with hyphens; other text gives an empty result from parse and a
 * DecodingError from the decoder.
 */
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Foundation/UUID.h"
#include "Platform/Foundation/IdentifierSource.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <unordered_set>

using namespace pelorin;

TEST(UUID, CanonicalUpperCaseTextAndParsing) {
    const auto u = UUID::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(UUID::parse(u->uuidString()), u);
    // Each text breaks one rule: empty, no hyphens, a digit short, a digit too many, a letter that
    // is not hexadecimal, an underscore for a hyphen.
    for (const char* bad : {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5",
                            "E621E1F8-C36C-495A-93FC-0C247A3E6E5FF", "G621E1F8-C36C-495A-93FC-0C247A3E6E5F",
                            "E621E1F8_C36C-495A-93FC-0C247A3E6E5F"})
        EXPECT_FALSE(UUID::parse(bad)) << bad;
}

TEST(UUID, NewIdentifiersAreVersion4AndDistinct) {
    RandomIdentifierSource random;
    ScriptedIdentifierSource scripted;
    for (IdentifierSource* source : std::initializer_list<IdentifierSource*>{&random, &scripted}) {
        std::unordered_set<UUID> seen;
        for (int i = 0; i < 200; ++i) {
            const UUID u = UUID::newFrom(*source);
            // The version is the high half of byte 6; the variant is the top two bits of byte 8,
            // binary 10.
            EXPECT_EQ(u.bytes[6] >> 4, 4);
            EXPECT_EQ(u.bytes[8] >> 6, 2);
            EXPECT_TRUE(seen.insert(u).second);
            EXPECT_EQ(UUID::parse(u.uuidString()), u);
        }
    }
    ScriptedIdentifierSource fromSeven(7);
    // The scripted source counts up from 7; the 4 and the 8 are the version and variant bits set
    // over zeros.
    EXPECT_EQ(UUID::newFrom(fromSeven).uuidString(), "00000000-0000-4000-8000-000000000007");
    EXPECT_EQ(UUID::newFrom(fromSeven).uuidString(), "00000000-0000-4000-8000-000000000008");
}

TEST(UUID, JsonCodingUsesCanonicalTextAndRefusesOtherText) {
    const UUID u = *UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(JSONEncoder::pelorin().encode(u), "\"E621E1F8-C36C-495A-93FC-0C247A3E6E5F\"");
    EXPECT_EQ(JSONDecoder::pelorin().decode<UUID>("\"e621e1f8-c36c-495a-93fc-0c247a3e6e5f\""), u);
    EXPECT_THROW(JSONDecoder::pelorin().decode<UUID>("\"nope\""), DecodingError);
    EXPECT_THROW(JSONDecoder::pelorin().decode<UUID>("42"), DecodingError);
}
