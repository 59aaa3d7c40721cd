/*
 * Checks what the sample library answers to requests, without a network. Most tests are tables
 * whose cases go through respond; its result holds a JSON body, a media description or a bare
 * status, and helpers turn that into a status code or a decoded page of summaries. Search and
 * filtering are also called directly, to check them apart from the routes. One library, built at a
 * fixed instant, serves the tests, so the expected counts are exact.
 */
#include "PelorinCore/Sample/SampleLibrary.h"

#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Coding/PageCoding.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

namespace pelorin {
namespace {

using Query = std::vector<SampleLibrary::QueryItem>;

const SampleLibrary& responderLibrary() {
    static const SampleLibrary sample(test::at("2026-03-01T12:00:00Z"));
    return sample;
}

SampleLibrary::Response get(std::string_view path, const Query& query = {}) {
    return responderLibrary().respond("GET", path, query);
}

// Only a bare status carries a code; a JSON body or a media description counts as 200.
int64_t statusOf(const SampleLibrary::Response& response) {
    if (const auto* s = std::get_if<SampleLibrary::Status>(&response)) return s->code;
    return 200;
}

// ADD_FAILURE marks the test failed but lets it run on, so an error answer yields an empty page
// and still cannot pass as a genuine count of zero.
Page<AssetSummary> pageOf(const SampleLibrary::Response& response) {
    const auto* body = std::get_if<SampleLibrary::JsonBody>(&response);
    if (!body) {
        ADD_FAILURE() << "no JSON body, status " << statusOf(response);
        return {};
    }
    return JSONDecoder::pelorin().decode<Page<AssetSummary>>(body->bytes);
}

// Counts the items of one page, not all matches, so callers that want a total ask for limit 500,
// above the 336 items.
size_t countOf(const SampleLibrary::Response& response) { return pageOf(response).items.size(); }

TEST(SampleLibraryResponder, RoutesMethodsAndPathShapes) {
    struct Case {
        const char* method;
        const char* path;
        int64_t status;
    };
    // Empty pieces between slashes are dropped, so //v1//assets reaches the asset list, but names
    // are case-sensitive. PUT, DELETE and a lower-case get answer 405 on a known path, while POST
    // answers 404. %2D is a hyphen and %76%31 is v1, so those paths match once decoded.
    const std::vector<Case> cases{
        {"GET", "/v1/info", 200},
        {"GET", "/v1/info/", 200},
        {"GET", "v1/info", 200},
        {"GET", "//v1//assets", 200},
        {"GET", "/", 404},
        {"GET", "", 404},
        {"GET", "/v2/info", 404},
        {"GET", "/V1/info", 404},
        {"GET", "/v1", 404},
        {"GET", "/v1/nothing", 404},
        {"POST", "/v1/info", 404},
        // The path is judged before the method.
        {"PUT", "/", 404},
        {"PUT", "/v1/info", 405},
        {"get", "/v1/info", 405},
        {"DELETE", "/v1/assets/SAMPLE-0001", 405},
        {"GET", "/v1/people", 200},
        {"GET", "/v1/assets/SAMPLE-0001", 200},
        {"GET", "/v1/assets/SAMPLE-9999", 404},
        {"GET", "/v1/assets/SAMPLE-9999/locations", 404},
        {"GET", "/v1/assets/SAMPLE-0001/locations", 200},
        {"GET", "/v1/assets/SAMPLE-0001/where", 404},
        {"GET", "/v1/assets/SAMPLE-0001/thumb", 404},
        {"GET", "/v1/assets/SAMPLE-0001/thumb/512", 404},
        {"GET", "/v1/assets/SAMPLE-9999/thumb/256", 404},
        {"GET", "/v1/assets/SAMPLE-0001/file/edited", 404},
        {"GET", "/v1/assets/SAMPLE-0001/file/Original", 404},
        {"GET", "/v1/assets/SAMPLE-0001/other/original", 404},
        {"GET", "/v1/assets/SAMPLE-0001/file/original/more", 404},
        {"GET", "/v1/albums/SAMPLE-0001", 404},
        // Each piece is percent-decoded before matching; one that does not
        // decode to valid text is matched as written.
        {"GET", "/v1/assets/SAMPLE%2D0001", 200},
        {"GET", "/%76%31/info", 200},
        {"GET", "/v1/assets/%E0%A4", 404},
        {"GET", "/v1/assets/SAMPLE%2", 404},
        {"GET", "/v1/%E0%A4", 404},
    };
    for (const Case& c : cases)
        EXPECT_EQ(statusOf(responderLibrary().respond(c.method, c.path, {})), c.status) << c.method << " " << c.path;

    const auto info = JSONDecoder::pelorin().decode<ServerInfo>(std::get<SampleLibrary::JsonBody>(get("/v1/info")).bytes);
    EXPECT_EQ(info.assetCount, 336);
    // The sample has no people, and that is an empty list with status 200, not a 404.
    EXPECT_EQ(std::get<SampleLibrary::JsonBody>(get("/v1/people")).bytes,
              JSONEncoder::pelorin().encode(std::vector<PhotoCollection>{}));
    EXPECT_EQ(JSONDecoder::pelorin().decode<AssetRecord>(
                  std::get<SampleLibrary::JsonBody>(get("/v1/assets/SAMPLE%2D0001")).bytes),
              *responderLibrary().record("SAMPLE-0001"));
}

TEST(SampleLibraryResponder, PagesThroughTheLibraryByCursor) {
    const Page<AssetSummary> first = pageOf(get("/v1/assets"));
    ASSERT_EQ(first.items.size(), 200u);
    EXPECT_EQ(first.items.front().id, "SAMPLE-0036");
    // Records run by date, not by number: with the trips in number order, position 200 would hold
    // SAMPLE-0207.
    EXPECT_EQ(first.items.back().id, "SAMPLE-0175");
    // The cursor is the index of the next item, so the second page holds 336 - 200 = 136 items,
    // ends the list and carries no cursor.
    EXPECT_EQ(first.nextCursor, "200");
    EXPECT_EQ(first.items.front(), AssetSummary(*responderLibrary().record("SAMPLE-0036")));
    const Page<AssetSummary> second = pageOf(get("/v1/assets", {{"cursor", "200"}}));
    EXPECT_EQ(second.items.size(), 136u);
    EXPECT_FALSE(second.nextCursor);
    EXPECT_EQ(second.items.back().id, "SAMPLE-0299");
    const Page<AssetSummary> end = pageOf(get("/v1/assets", {{"cursor", "336"}}));
    EXPECT_TRUE(end.items.empty());
    EXPECT_FALSE(end.nextCursor);
    EXPECT_EQ(countOf(get("/v1/assets", {{"limit", "500"}})), 336u);
    EXPECT_EQ(countOf(get("/v1/assets", {{"limit", "+7"}})), 7u);
    EXPECT_EQ(pageOf(get("/v1/assets", {{"cursor", "+330"}, {"limit", "3"}})).nextCursor, "333");
}

TEST(SampleLibraryResponder, BadCursorsLimitsAndDatesAnswer400) {
    struct Case {
        const char* route;
        Query query;
        int64_t status;
    };
    // A cursor must be a whole number no larger than the number of matches: beach has 98, so 99 is
    // refused, and x has none, so 1 is refused but 0 passes. A limit that can be read must lie in
    // 1 to 500. Dates must be finite, may be negative, and take a point, not a comma. A limit or
    // date name without a value counts as not given.
    const std::vector<Case> cases{
        {"/v1/assets", {{"cursor", ""}}, 400},
        {"/v1/assets", {{"cursor", "-1"}}, 400},
        {"/v1/assets", {{"cursor", "337"}}, 400},
        {"/v1/assets", {{"cursor", "abc"}}, 400},
        {"/v1/assets", {{"cursor", " 1"}}, 400},
        {"/v1/assets", {{"cursor", "99999999999999999999"}}, 400},
        {"/v1/assets", {{"limit", "0"}}, 400},
        {"/v1/assets", {{"limit", "501"}}, 400},
        {"/v1/assets", {{"limit", "-3"}}, 400},
        // An unreadable limit is the default one.
        {"/v1/assets", {{"limit", "abc"}}, 200},
        {"/v1/assets", {{"limit", "+-5"}}, 200},
        {"/v1/assets", {{"limit", std::nullopt}}, 200},
        {"/v1/assets", {{"from", "abc"}}, 400},
        {"/v1/assets", {{"from", "inf"}}, 400},
        {"/v1/assets", {{"from", "nan"}}, 400},
        {"/v1/assets", {{"from", ""}}, 400},
        {"/v1/assets", {{"from", "1,5"}}, 400},
        {"/v1/assets", {{"until", "-inf"}}, 400},
        {"/v1/assets", {{"from", std::nullopt}}, 200},
        {"/v1/assets", {{"from", "-86400"}}, 200},
        {"/v1/assets", {{"from", "+1.5e9"}}, 200},
        {"/v1/search", {{"q", "beach"}, {"limit", "0"}}, 400},
        {"/v1/search", {{"q", "beach"}, {"cursor", "99"}}, 400},
        {"/v1/search", {{"q", "x"}, {"cursor", "1"}}, 400},
        {"/v1/search", {{"q", "x"}, {"cursor", "0"}}, 200},
        // Only the paged routes check the limit.
        {"/v1/albums", {{"limit", "0"}}, 200},
    };
    for (const Case& c : cases) EXPECT_EQ(statusOf(get(c.route, c.query)), c.status) << c.route << " " << c.query[0].name;
}

TEST(SampleLibraryResponder, FiltersOfTheAssetList) {
    struct Case {
        Query query;
        size_t count;
    };
    // The kind gif and favorite=true leave the list unfiltered at 336, while an album or person
    // that matches nothing gives 0. The pairs add up: 37 videos and 299 photos, or 120 items
    // before 2023-01-01 and 216 from then on, make 336.
    const std::vector<Case> cases{
        {{{"favorite", "1"}}, 44},
        {{{"favorite", "true"}}, 336},
        {{{"kind", "video"}}, 37},
        {{{"kind", "photo"}}, 299},
        {{{"kind", "gif"}}, 336},
        {{{"album", "Sunsets"}}, 49},
        {{{"album", "sunsets"}}, 0},
        {{{"event", "sample-event-4"}}, 22},
        {{{"place", "Chicago"}}, 38},
        {{{"person", "Ana"}}, 0},
        {{{"album", "Road Trip"}, {"kind", "video"}}, 11},
        // The first of two items of one name decides.
        {{{"kind", "video"}, {"kind", "photo"}}, 37},
        {{{"until", "1672531200"}}, 120},
        {{{"from", "1672531200"}}, 216},
    };
    for (const Case& c : cases) {
        Query query = c.query;
        // Without this the default page of 200 would cap the larger counts.
        query.push_back({"limit", "500"});
        EXPECT_EQ(countOf(get("/v1/assets", query)), c.count) << c.query[0].name << "=" << c.query[0].value.value_or("");
    }

    // "from" is inclusive and "until" exclusive, at the first item's instant.
    const std::string first = std::to_string(responderLibrary().record("SAMPLE-0001")->creationDate->secondsSince1970);
    const auto withFrom = responderLibrary().filtered({.place = "Rocky Mountains", .from = Date(std::stod(first))});
    // SAMPLE-0001 is the oldest of the 36 items there, so its instant keeps them all as from and
    // none as until.
    EXPECT_EQ(withFrom.size(), 36u);
    EXPECT_EQ(responderLibrary().filtered({.place = "Rocky Mountains", .until = Date(std::stod(first))}).size(), 0u);
    EXPECT_EQ(responderLibrary().filtered({.until = SampleLibrary::travelCutoff}).front().id, "SAMPLE-0240");
}

TEST(SampleLibraryResponder, SearchMatchesWordPrefixes) {
    struct Case {
        const char* q;
        size_t count;
    };
    // Every word must begin some word of the item, so a further word narrows the result: beach
    // finds 98, Beach 2024 only 36. Case is folded and punctuation splits words, which makes
    // golden-hour two words. Text with no words finds nothing, not everything.
    const std::vector<Case> cases{
        {"beach", 98},
        {"Beach 2024", 36},
        // Through the keyword and label "sunset" and the album "Sunsets".
        {"sun", 49},
        {"chic", 38},
        {"video", 37},
        {"videos", 37},
        {"2019 video", 4},
        {"x", 0},
        {"", 0},
        {"!!! ...", 0},
        {"CHICAGO,lakefront", 38},
        {"golden-hour", 49},
        {"road trip west", 32},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(responderLibrary().search(c.q).size(), c.count) << c.q;
        EXPECT_EQ(countOf(get("/v1/search", {{"q", c.q}, {"limit", "500"}})), c.count) << c.q;
    }
    EXPECT_EQ(countOf(get("/v1/search", {{"q", std::nullopt}})), 0u);
    const auto beach = pageOf(get("/v1/search", {{"q", "beach"}, {"limit", "50"}}));
    // The page holds 50 of the 98 matches, so the cursor points at the 51st.
    EXPECT_EQ(beach.nextCursor, "50");
}

TEST(SampleLibraryResponder, SearchWordsSplitOutsideLettersAndNumbers) {
    EXPECT_EQ(sampleSearchTokens("Road-Trip 2024"), (std::vector<std::string>{"road", "trip", "2024"}));
    // A combining mark is neither a letter nor a number: it splits the word.
    EXPECT_EQ(sampleSearchTokens("Cafe\xCC\x81s"), (std::vector<std::string>{"cafe", "s"}));
    // Here the accented letter is one code point, U+00E9, and stays in the word, unlike the e with
    // a combining mark above.
    EXPECT_EQ(sampleSearchTokens("Caf\xC3\xA9"), std::vector<std::string>{"caf\xC3\xA9"});
    EXPECT_EQ(sampleSearchTokens("\xD9\xA3x"), std::vector<std::string>{"\xD9\xA3x"});  // Arabic-Indic three
    // The byte 0xFF never occurs in UTF-8 and splits the word. The literal is in two parts because
    // the b would otherwise be read as part of the hex escape.
    EXPECT_EQ(sampleSearchTokens("a\xFF" "b"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(sampleSearchTokens(" ,.;").empty());
}

// Only a search with a word of digits alone can meet the year word, the one
// part of an answer that follows the time zone.
TEST(SampleLibraryResponder, OnlySearchesWithADigitWordFollowTheZone) {
    // Short digit words count too, since 2 or 20 can begin a year, but b2023 cannot. Doubled
    // slashes still reach search, while a further path piece does not.
    const struct {
        const char* path;
        std::vector<SampleLibrary::QueryItem> query;
        bool follows;
    } cases[] = {
        {"/v1/search", {{"q", "beach"}}, false},
        {"/v1/search", {{"q", "2023"}}, true},
        {"/v1/search", {{"q", "beach 20"}}, true},
        {"/v1/search", {{"q", "b2023"}}, false},
        {"//v1//search", {{"q", "2"}}, true},
        {"/v1/search", {{"q", std::nullopt}}, false},
        {"/v1/search", {}, false},
        {"/v1/assets", {{"q", "2023"}}, false},
        {"/v1/search/x", {{"q", "2023"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(SampleLibrary::answerFollowsTimeZone(c.path, c.query), c.follows);
    }
}

TEST(SampleLibraryResponder, MediaDescriptions) {
    struct Case {
        const char* path;
        SampleLibrary::Media media;
    };
    using Kind = SampleLibrary::Media::Kind;
    // The longest side is set to the asked size and the other is scaled: 4032x3024 at 256 gives
    // 256 * 3024 / 4032 = 192, and the 1280x720 video gives 144. A photo's original is described
    // as an image of 2400, not its full 4032, while a video keeps its own size.
    const std::vector<Case> cases{
        {"/v1/assets/SAMPLE-0001/thumb/256",
         {"SAMPLE-0001", 92, Kind::image(256), 256, 192, "image/jpeg", "SAMPLE-0001-256.jpg"}},
        {"/v1/assets/SAMPLE-0001/thumb/1600",
         {"SAMPLE-0001", 92, Kind::image(1600), 1600, 1200, "image/jpeg", "SAMPLE-0001-1600.jpg"}},
        {"/v1/assets/SAMPLE-0003/file/original",
         {"SAMPLE-0003", responderLibrary().seeds().at("SAMPLE-0003"), Kind::image(2400), 1800, 2400, "image/jpeg",
          "SAMPLE-0003-2400.jpg"}},
        {"/v1/assets/SAMPLE-0005/file/original",
         {"SAMPLE-0005", 460, Kind::video(), 1280, 720, "video/quicktime", "SAMPLE-0005-video.mov"}},
        // A video's thumbnail is a still.
        {"/v1/assets/SAMPLE-0005/thumb/256",
         {"SAMPLE-0005", 460, Kind::image(256), 256, 144, "image/jpeg", "SAMPLE-0005-256.jpg"}},
    };
    for (const Case& c : cases) {
        const auto response = get(c.path);
        ASSERT_TRUE(std::holds_alternative<SampleLibrary::Media>(response)) << c.path;
        EXPECT_EQ(std::get<SampleLibrary::Media>(response), c.media) << c.path;
    }
    // A record the library does not hold has seed 0; sizes never reach 0.
    AssetRecord thin;
    thin.id = "elsewhere";
    // The short side would be 256 * 1 / 10000, about 0.03, so it is raised to 1.
    thin.pixelWidth = 10000;
    thin.pixelHeight = 1;
    const auto media = responderLibrary().media(thin, Kind::image(256));
    EXPECT_EQ(media.seed, 0);
    EXPECT_EQ(std::pair(media.pixelWidth, media.pixelHeight), (std::pair<int64_t, int64_t>(256, 1)));
    EXPECT_EQ(Kind::image(5), Kind::image(5));
    EXPECT_FALSE(Kind::image(5) == Kind::video());
}

} // namespace
} // namespace pelorin
