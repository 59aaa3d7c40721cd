#include "PelorinCore/Records/KeywordSearch.h"

#include <gtest/gtest.h>

namespace pelorin {
namespace {

TEST(KeywordSearch, TokensFoldCaseAndDiacriticsAndSplitAtEverythingElse) {
    struct Case {
        const char* text;
        std::vector<std::string> tokens;
    };
    const Case cases[] = {
        {"Beach, Sunset!", {"beach", "sunset"}},
        {"\xC3\x85ngstr\xC3\xB6m", {"angstrom"}},
        {"don't", {"don", "t"}},
        {"2024-06-01", {"2024", "06", "01"}},
        {"snake_case", {"snake", "case"}},
        {"cat cat", {"cat", "cat"}},
        {"CAF\xC3\x89", {"cafe"}},
        {"\"NEAR(a* OR b)\"", {"near", "a", "or", "b"}},
        {"\xEF\xBC\xA1\xEF\xBC\xA2", {"\xEF\xBD\x81\xEF\xBD\x82"}},  // full-width letters keep their width
        {"Stra\xC3\x9F" "e", {"strasse"}},
        {"\xEF\xAC\x81sh", {"fish"}},
        {"Zu\xCC\x88rich", {"zurich"}},
        {"\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87",
         {"\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA4\xA4"}},  // vowel sign and virama are marks
        {"\xC4\xB0stanbul", {"istanbul"}},
        {"\xE1\xBE\xB3", {"\xCE\xB1"}},  // alpha with a subscript iota
        {"   ", {}},
        {"!!!", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KeywordSearch::tokens(c.text), c.tokens) << c.text;
        // The search index cuts query terms with this rule again: a token
        // must come back as itself.
        for (const auto& token : c.tokens)
            EXPECT_EQ(KeywordSearch::tokens(token), std::vector<std::string>{token}) << c.text;
    }
}

} // namespace
} // namespace pelorin
