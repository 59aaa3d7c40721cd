/*
 * Compares, folds, splits and cuts UTF-8 text. Non-ASCII letters are written as byte escapes,
 * which keeps composed and decomposed forms apart in the source.
 */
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

    // The literal is split because the hex escape would otherwise take the final e as a digit. The
    // sharp s folds to two letters.
    EXPECT_EQ(unicode::foldCaseAndDiacritics("\xC3\x89T\xC3\x89 Stra\xC3\x9F" "e"), "ete strasse");
    EXPECT_EQ(unicode::foldCase("ABC"), "abc");
    // Lowercasing keeps the diacritic that folding would drop.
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
    // C3 opens a two-byte sequence, but a parenthesis cannot continue it.
    EXPECT_FALSE(unicode::isValidUTF8("\xC3("));
}

TEST(Unicode, CountsAndCutsUserPerceivedCharacters) {
    // Three people joined by two zero-width joiners: five code points and 18 bytes, yet one
    // perceived character.
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    // CR LF counts as one character, LF CR as two; a pair of regional indicators makes one flag.
    const struct {
        std::string text;
        std::size_t count;
    } cases[] = {{"", 0}, {"abc", 3}, {"a\r\nb", 3}, {"a\n\rb", 4}, {"e\xCC\x81t\xC3\xA9", 3}, {family + "x", 2},
                 {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 1}};
    for (const auto& c : cases) EXPECT_EQ(unicode::graphemeCount(c.text), c.count) << c.text;
    EXPECT_EQ(unicode::graphemePrefix("e\xCC\x81" "abc", 2), "e\xCC\x81" "a");
    EXPECT_EQ(unicode::graphemePrefix(family + family, 1), family);
    EXPECT_EQ(unicode::graphemePrefix("ab", 5), "ab");
    EXPECT_EQ(unicode::graphemePrefix("a\r\nb", 2), "a\r\n");
}
