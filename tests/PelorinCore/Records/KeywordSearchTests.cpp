/*
 * Checks how text becomes search tokens and how records are matched and ranked against a query.
 * Query and record text are folded alike, so accents and capitals make no difference on either
 * side. A record's haystack is the set of its tokens, and ranking goes by the number of words that
 * start with a query token, then by date. The small builders make records with few fields and
 * reduce results to ids, so the order is compared too.
 */
#include "PelorinCore/Records/KeywordSearch.h"

#include "PelorinCore/Records/AssetRecord.h"

#include <gtest/gtest.h>

namespace pelorin {
namespace {

TEST(KeywordSearch, TokensFoldCaseAndDiacriticsAndSplitAtEverythingElse) {
    struct Case {
        const char* text;
        std::vector<std::string> tokens;
    };
    // Order and repeats are kept, and a text without letters or digits gives an empty list. The
    // literal for strasse is split after its sharp s because a hex escape takes in any hex digits
    // that follow, so the e would become part of it.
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

// An empty title leaves the field unset, as does a missing date. The title pointer must not be
// null, as its first character is read.
AssetRecord described(const char* id, std::optional<double> created, const char* title, std::vector<std::string> albums = {}) {
    AssetRecord r;
    r.id = id;
    if (created) r.creationDate = Date(*created);
    if (*title) r.title = title;
    r.albums = std::move(albums);
    return r;
}

std::vector<std::string> ids(const std::vector<AssetRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.id);
    return out;
}

TEST(KeywordSearch, TheHaystackHoldsTheIndexedFieldsOnly) {
    // Each indexed field adds a word of its own, so one left out of the haystack shows up as a
    // missing word. The repeated sunset collapses in the set, while the words from the id and the
    // file name must not appear.
    AssetRecord r;
    r.id = "idword";
    r.title = "Sunset sunset";
    r.caption = "Caf\xC3\xA9";
    r.aiCaption = "dog";
    r.placeName = "Paris";
    r.ocrText = "Exit";
    r.albums = {"Trip"};
    r.keywords = {"red"};
    r.people = {"Ann"};
    r.labels = {"outdoor"};
    ResourceFile file;
    file.originalFilename = "namefile.jpg";
    r.resources.push_back(file);
    EXPECT_EQ(KeywordSearch::haystack(r),
              (std::set<std::string>{"ann", "cafe", "dog", "exit", "outdoor", "paris", "red", "sunset", "trip"}));
}

TEST(KeywordSearch, SearchMatchesEveryTokenAsAPrefixAndRanksByCountThenDate) {
    const std::vector<AssetRecord> items = {
        described("sunny", 100, "sun sunset sunny"),
        described("york", 50, "New", {"Yorkshire"}),
        described("beach", 300, "beach"),
        described("beachdog", 200, "beach doggo"),
        described("cafe", 10, "Caf\xC3\xA9"),
        described("sun-old", 5, "sun"),
        described("sun-undated-1", {}, "sun"),
        described("sun-undated-2", {}, "sun"),
        described("sun-new", 400, "sun"),
    };
    struct Case {
        const char* query;
        std::vector<std::string> ids;
    };
    // For sun, the record with three words starting that way comes first although sun-new is more
    // recent; the single matches follow newest first, undated ones last. A match starts at the
    // front of a word, so set does not find sunset. For new york one token matches the title and
    // the other an album, so tokens may match in different fields.
    const Case cases[] = {
        {"", {}},
        {"!!!", {}},
        {"sun", {"sunny", "sun-new", "sun-old", "sun-undated-1", "sun-undated-2"}},
        {"set", {}},
        {"new york", {"york"}},
        {"beach dog", {"beachdog"}},
        {"beach", {"beach", "beachdog"}},
        {"cafe", {"cafe"}},
        {"CAF\xC3\x89", {"cafe"}},
    };
    for (const auto& c : cases) EXPECT_EQ(ids(KeywordSearch::search(c.query, items)), c.ids) << c.query;
}

TEST(KeywordSearch, RepeatedQueryTokensCountAgainAndRepeatedWordsOnce) {
    const std::vector<AssetRecord> items = {described("twice", 1, "apple apple"), described("two", 2, "apple avocado")};
    // Repeated words in a field count once, so "two" (two words starting
    // with a) outranks "twice"; doubling the query keeps that order.
    EXPECT_EQ(ids(KeywordSearch::search("a", items)), (std::vector<std::string>{"two", "twice"}));
    EXPECT_EQ(ids(KeywordSearch::search("a a", items)), (std::vector<std::string>{"two", "twice"}));
}

} // namespace
} // namespace pelorin
