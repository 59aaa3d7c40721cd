/*
 * Checks how text becomes search tokens, from plain words to accented letters and query syntax.
 */
#include "PelorinCore/KeywordSearch.h"

#include <gtest/gtest.h>

namespace pelorin {
namespace {

TEST(KeywordSearch, TokensFoldCaseAndDiacriticsAndSplitAtEverythingElse) {
    struct Case {
        const char* text;
        std::vector<std::string> tokens;
    };
    // Repeated words stay repeated and in order, operators such as NEAR come out as ordinary
    // words, and text without letters or digits gives an empty list.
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
        {"   ", {}},
        {"!!!", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(KeywordSearch::tokens(c.text), c.tokens) << c.text;
}

} // namespace
} // namespace pelorin
