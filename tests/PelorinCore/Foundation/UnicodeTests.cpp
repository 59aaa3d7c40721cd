#include "PelorinCore/Foundation/Unicode.h"

#include <gtest/gtest.h>

using namespace pelorin;

TEST(Unicode, CanonicalEquivalenceAndFolding) {
    const std::string composed = "Caf\xC3\xA9";     // é as one code point
    const std::string decomposed = "Cafe\xCC\x81";  // e + combining acute
    EXPECT_NE(composed, decomposed);
    EXPECT_TRUE(unicode::canonicallyEqual(composed, decomposed));
    EXPECT_EQ(unicode::nfc(decomposed), composed);
    EXPECT_EQ(unicode::nfd(composed), decomposed);
    EXPECT_FALSE(unicode::canonicallyEqual("Cafe", composed));

    EXPECT_EQ(unicode::foldCaseAndDiacritics("\xC3\x89T\xC3\x89 Stra\xC3\x9F" "e"), "ete strasse");
    EXPECT_EQ(unicode::foldCase("ABC"), "abc");
    EXPECT_EQ(unicode::lowercase("\xC3\x84RGER"), "\xC3\xA4rger");
}

TEST(Unicode, SplitsAtEveryNonAlphanumeric) {
    using V = std::vector<std::string>;
    EXPECT_EQ(unicode::splitAlphanumeric("Hello, world! 42x"), (V{"Hello", "world", "42x"}));
    EXPECT_EQ(unicode::splitAlphanumeric("\"*\" OR (NEAR) -:^"), (V{"OR", "NEAR"}));
    EXPECT_EQ(unicode::splitAlphanumeric(""), V{});
    EXPECT_EQ(unicode::splitAlphanumeric("...!!!"), V{});
    EXPECT_EQ(unicode::splitAlphanumeric("Z\xC3\xBCrich_2020"), (V{"Z\xC3\xBCrich", "2020"}));
    EXPECT_TRUE(unicode::isValidUTF8("Z\xC3\xBCrich"));
    EXPECT_FALSE(unicode::isValidUTF8("\xC3("));
}
