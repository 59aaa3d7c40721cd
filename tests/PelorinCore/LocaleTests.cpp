#include "PelorinCore/JSONCoding.h"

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
