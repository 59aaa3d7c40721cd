// The one-pass layout reader must accept exactly what the shared decoder's
// parser accepts, since its callers answer from a text without ever handing
// it to that parser; each case is checked against nlohmann's own verdict.

#include "PelorinCore/Coding/JsonSpans.h"
#include "PelorinCore/Coding/JSONCoding.h"

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelorin {
namespace {

bool parserAccepts(const std::string& text) { return nlohmann::json::accept(text); }

TEST(JsonSpans, AcceptsExactlyTheTextsTheDecoderParses) {
    const std::vector<std::string> values{
        // accepted
        "{}", " { \"a\" : [1, -0, 0.5, 2e10, -3.25E-2, true, false, null] } ", "{\"s\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"}",
        "{\"u\":\"\\u00e9\\ud83d\\ude00\"}", "{\"utf8\":\"caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x82\xAC\"}",
        "{\"deep\":[[[{\"x\":[]}]]]}", "{\"a\":1,\"a\":2}",
        // refused
        "", "{", "{\"a\":}", "{\"a\":1,}", "{\"a\" 1}", "{a:1}", "{\"a\":01}", "{\"a\":1.}", "{\"a\":.5}",
        "{\"a\":1e}", "{\"a\":+1}", "{\"a\":1e999}", "{\"a\":tru}", "{\"a\":nul}", "{\"a\":[1 2]}",
        "{\"a\":\"\\x\"}", "{\"a\":\"\\u12\"}", "{\"a\":\"\\ud83d\"}", "{\"a\":\"\\ude00\"}",
        "{\"a\":\"\\ud83d\\u0041\"}", "{\"a\":\"tab\there\"}", "{\"a\":\"open}", "{\"a\":1} {}", "{\"a\":1}x",
        "{\"a\":\"\xC0\xAF\"}", "{\"a\":\"\xED\xA0\x80\"}", "{\"a\":\"\xF4\x90\x80\x80\"}", "{\"a\":\"\xE2\x82\"}",
        "{\"a\":\"\x80\"}", "{\"a\":\"\xFF\"}"};
    for (const std::string& text : values) {
        EXPECT_EQ(JsonSpans::objectMembers(text).has_value(), parserAccepts(text)) << text;
        // The outline checks as much, whichever member it lists.
        EXPECT_EQ(JsonSpans::outline(text, "a").has_value(), parserAccepts(text)) << text;
        const std::string listed = "{\"list\":[" + text + "]}";
        if (!text.empty()) {
            EXPECT_EQ(JsonSpans::outline(listed, "list").has_value(), parserAccepts(listed)) << listed;
        }
        const std::string wrapped = "[" + text + "]";
        if (!text.empty()) {
            EXPECT_EQ(JsonSpans::arrayElements(wrapped).has_value(), parserAccepts(wrapped)) << wrapped;
        }
    }
}

TEST(JsonSpans, EveryByteOfALongStringIsLookedAtWhereverItFalls) {
    // Plain text is passed over a word at a time; a byte that needs a look
    // must be caught at every position within and across words.
    const std::vector<std::pair<std::string, bool>> specials{
        {"\x01", false}, {"\x1f", false}, {"\x7f", true}, {"\x80", false}, {"\xC3\xA9", true}, {"\\\"", true},
        {"\"", false}, {"\\", false}, {"\\u00e9", true}};
    for (const auto& [special, accepted] : specials) {
        for (size_t at = 0; at < 20; ++at) {
            const std::string body = std::string(at, 'a') + special + std::string(19 - at, 'z');
            const std::string text = "\"" + body + "\"";
            ASSERT_EQ(JsonSpans::stringValue(text).has_value(), accepted) << special << " at " << at;
            ASSERT_EQ(parserAccepts(text), accepted) << special << " at " << at;
            if (accepted) {
                EXPECT_EQ(*JsonSpans::stringValue(text), nlohmann::json::parse(text).get<std::string>()) << at;
            }
        }
    }
}

TEST(JsonSpans, SpansAreTheValuesAsWrittenAndKeysAndStringsAreDecoded) {
    const std::string text = "{ \"st\\u0061te\" : \"complete\" ,\"members\":[ {\"id\":\"b\"} , 7,\"x\" ],"
                             "\"n\":null, \"n\":-1.5e3 }";
    const auto members = JsonSpans::objectMembers(text);
    ASSERT_TRUE(members);
    ASSERT_EQ(members->size(), 4u);
    EXPECT_EQ((*members)[0].key, "state");
    EXPECT_EQ((*members)[0].value, "\"complete\"");
    EXPECT_EQ((*members)[1].value, "[ {\"id\":\"b\"} , 7,\"x\" ]");
    // Repeated keys are all reported, in order.
    EXPECT_EQ((*members)[2].key, "n");
    EXPECT_EQ((*members)[3].value, "-1.5e3");

    const auto elements = JsonSpans::arrayElements((*members)[1].value);
    ASSERT_TRUE(elements);
    EXPECT_EQ(*elements, (std::vector<std::string_view>{"{\"id\":\"b\"}", "7", "\"x\""}));

    EXPECT_EQ(JsonSpans::stringValue("\"a\\u00e9\\ud83d\\ude00\\n\""), "a\xC3\xA9\xF0\x9F\x98\x80\n");
    EXPECT_EQ(JsonSpans::stringValue(" \"x\" "), "x");
    EXPECT_EQ(JsonSpans::stringValue("7"), std::nullopt);
    EXPECT_EQ(JsonSpans::stringValue("\"a\"\"b\""), std::nullopt);
    // An object is not an array and the other way round.
    EXPECT_EQ(JsonSpans::arrayElements("{}"), std::nullopt);
    EXPECT_EQ(JsonSpans::objectMembers("[]"), std::nullopt);
}

TEST(JsonSpans, AnOutlineListsTheMembersOfTheObjectsUnderItsKey) {
    const std::string text = "{\"state\":\"complete\", \"members\" : [ {\"id\":\"a\",\"kind\":\"photo\"}, {} ,"
                             "{\"i\\u0064\":[1,{\"x\":2}]} ], \"members\":7}";
    const auto outline = JsonSpans::outline(text, "members");
    ASSERT_TRUE(outline);
    ASSERT_EQ(outline->members.size(), 3u);
    EXPECT_EQ(outline->members[1].value, "[ {\"id\":\"a\",\"kind\":\"photo\"}, {} ,{\"i\\u0064\":[1,{\"x\":2}]} ]");
    ASSERT_TRUE(outline->listed);
    ASSERT_EQ(outline->listed->size(), 3u);
    const auto& first = (*outline->listed)[0];
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].key, "id");
    EXPECT_EQ(first[0].value, "\"a\"");
    EXPECT_EQ(first[1].value, "\"photo\"");
    EXPECT_TRUE((*outline->listed)[1].empty());
    ASSERT_EQ((*outline->listed)[2].size(), 1u);
    EXPECT_EQ((*outline->listed)[2][0].key, "id");
    EXPECT_EQ((*outline->listed)[2][0].value, "[1,{\"x\":2}]");

    // Nothing listed when the key is missing, not an array, or lists anything but objects.
    EXPECT_FALSE(JsonSpans::outline(text, "state")->listed);
    EXPECT_FALSE(JsonSpans::outline(text, "absent")->listed);
    EXPECT_FALSE(JsonSpans::outline("{\"m\":[{},1,{}]}", "m")->listed);
    // An empty list is listed as empty.
    EXPECT_TRUE(JsonSpans::outline("{\"m\":[]}", "m")->listed->empty());
}

TEST(JsonSpans, NestingBeyondTheLimitIsRefusedNotFollowed) {
    const auto nested = [](int depth) {
        return "{\"a\":" + std::string(static_cast<size_t>(depth - 1), '[') +
               std::string(static_cast<size_t>(depth - 1), ']') + "}";
    };
    // The shared decoder draws the line at the same depth.
    EXPECT_TRUE(JsonSpans::objectMembers(nested(JsonSpans::maximumDepth)));
    EXPECT_NO_THROW(JSONDecoder::parse(nested(JsonSpans::maximumDepth)));
    EXPECT_FALSE(JsonSpans::objectMembers(nested(JsonSpans::maximumDepth + 1)));
    // Listed objects count their depth as any other value does.
    EXPECT_TRUE(JsonSpans::outline(nested(JsonSpans::maximumDepth), "a"));
    EXPECT_FALSE(JsonSpans::outline(nested(JsonSpans::maximumDepth + 1), "a"));
    const auto listedNested = [](int depth) {
        return "{\"a\":[{\"b\":" + std::string(static_cast<size_t>(depth - 3), '[') +
               std::string(static_cast<size_t>(depth - 3), ']') + "}]}";
    };
    EXPECT_TRUE(JsonSpans::outline(listedNested(JsonSpans::maximumDepth), "a"));
    EXPECT_FALSE(JsonSpans::objectMembers(listedNested(JsonSpans::maximumDepth + 1)));
    EXPECT_FALSE(JsonSpans::outline(listedNested(JsonSpans::maximumDepth + 1), "a"));
    EXPECT_THROW(JSONDecoder::parse(nested(JsonSpans::maximumDepth + 1)), DecodingError);
    // Far deeper than any stack would bear if it were followed.
    EXPECT_FALSE(JsonSpans::objectMembers(nested(1'000'000)));
}

} // namespace
} // namespace pelorin
