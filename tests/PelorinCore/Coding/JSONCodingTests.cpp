#include "PelorinCore/Coding/JSONCoding.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

using namespace pelorin;

// Under PELORIN_TEST_LOCALE the process really runs with a comma decimal
// separator; otherwise this only checks the plain C formatting.
TEST(Locale, JsonNumbersIgnoreTheProcessLocale) {
    if (const char* name = std::getenv("PELORIN_TEST_LOCALE"); name && *name) {
        ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    }
    Json value = Json::object();
    value["pi"] = 3.25;
    value["date"] = 978307200.5;
    EXPECT_EQ(JSONEncoder::pelorin().encodeJson(value), "{\n  \"date\": 978307200.5,\n  \"pi\": 3.25\n}");
    const Json back = JSONDecoder::parse("{\"x\": 1.5}");
    EXPECT_EQ(back["x"].get<double>(), 1.5);
}

// Outside JSON (markers, manifests, catalogs from a drive) must not be able to
// nest deeply enough to exhaust the stack of the recursive walks after parsing.
TEST(JsonParse, RefusesNestingBeyondTheLimitAndKeepsStringsOutOfTheCount) {
    const auto nested = [](int depth, char open, char close) {
        return std::string(static_cast<size_t>(depth), open) + std::string(static_cast<size_t>(depth), close);
    };
    EXPECT_NO_THROW(JSONDecoder::parse(nested(JSONDecoder::maxDepth, '[', ']')));
    EXPECT_THROW(JSONDecoder::parse(nested(JSONDecoder::maxDepth + 1, '[', ']')), DecodingError);
    EXPECT_THROW(JSONDecoder::parse(nested(100000, '[', ']')), DecodingError);
    std::string objects;
    for (int i = 0; i <= JSONDecoder::maxDepth; ++i) objects += "{\"a\":";
    objects += "1" + std::string(static_cast<size_t>(JSONDecoder::maxDepth + 1), '}');
    EXPECT_THROW(JSONDecoder::parse(objects), DecodingError);
    // Brackets inside strings are text, not nesting.
    EXPECT_NO_THROW(JSONDecoder::parse("[\"" + std::string(10000, '[') + "\"]"));
    EXPECT_THROW(JSONDecoder::parse("[1,"), DecodingError);
}
