/*
 * Holds a JSON-like value type to its rules in three places: comparison across its cases, the trip
 * to and from JSON text, and conversion from the platform's dynamic values. Numbers compare by
 * value whatever case holds them, so many checks ask for kind() besides equality, which alone
 * would accept 3.0 for 3. Dates, bytes and non-finite floats become one-member objects under a key
 * starting with $, and from there they encode and decode like other objects.
 */
#include "PelorinCore/Coding/MetadataValue.h"

#include "PelorinCore/Coding/JSONCoding.h"
#include "TestSupport.h"

#include "CodingSupport.h"
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace pelorin;
using test::decoded;
using test::decomposed;
using test::encoded;
using test::precomposed;

namespace {

using MV = MetadataValue;

// The edges of the 64-bit ranges, where a comparison through double or a change of sign goes
// wrong: 2^63 - 1 has no exact double and rounds to 2^63.
constexpr uint64_t uint64Max = std::numeric_limits<uint64_t>::max();
constexpr int64_t int64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t int64Min = std::numeric_limits<int64_t>::min();


// Naming the element type here lets trees be written as nested braces, as in obj({{"a",
// MV::integer(2)}}), without spelling out a pair for each member.
MV obj(std::initializer_list<std::pair<const std::string, MV>> members) { return MV::object(MV::Object(members)); }


} // namespace

// Equal values must hash alike, or a hashed container could hold 3 and 3.0 as two keys. Unequal
// rows ask nothing of the hash, since collisions are allowed.
TEST(MetadataValue, EqualityAndHashAgree) {
    struct Case {
        const char* name;
        MV a, b;
        bool equal;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The numeric rows are those a plain cast gets wrong: -1 and unsigned 2^64 - 1 share the same
    // 64 bits, and the largest signed integer becomes 2^63 as a double, yet both pairs must
    // differ. -2^63 is exact as a double, so that pair is equal. Two canonical spellings of one
    // text are equal both as values and as object keys.
    const Case cases[] = {
        {"number 3.0 vs integer 3", MV::number(3.0), MV::integer(3), true},
        {"number 3.0 vs unsigned 3", MV::number(3.0), MV::unsignedInteger(3), true},
        {"integer 3 vs unsigned 3", MV::integer(3), MV::unsignedInteger(3), true},
        {"integer -1 vs unsigned max", MV::integer(-1), MV::unsignedInteger(uint64Max), false},
        {"unsigned 2^63 vs number 2^63", MV::unsignedInteger(uint64_t{1} << 63), MV::number(9223372036854775808.0), true},
        {"integer max vs number 2^63", MV::integer(int64Max), MV::number(9223372036854775808.0), false},
        {"integer min vs number -2^63", MV::integer(int64Min), MV::number(-9223372036854775808.0), true},
        {"number 3.5 vs integer 3", MV::number(3.5), MV::integer(3), false},
        {"plus and minus zero", MV::number(0.0), MV::number(-0.0), true},
        {"minus zero vs integer 0", MV::number(-0.0), MV::integer(0), true},
        {"nan vs nan", MV::number(nan), MV::number(nan), false},
        {"bool true vs integer 1", MV::boolean(true), MV::integer(1), false},
        {"bool vs bool", MV::boolean(false), MV::boolean(false), true},
        {"canonical strings", MV::string(precomposed), MV::string(decomposed), true},
        {"different strings", MV::string("a"), MV::string("b"), false},
        {"string vs number", MV::string("1"), MV::integer(1), false},
        {"null vs null", MV::null(), MV(), true},
        {"null vs empty object", MV::null(), MV::object({}), false},
        {"empty array vs empty object", MV::array({}), MV::object({}), false},
        {"array order matters", MV::array({MV::integer(1), MV::integer(2)}), MV::array({MV::integer(2), MV::integer(1)}),
         false},
        {"array numeric elements", MV::array({MV::number(1.0), MV::string(precomposed)}),
         MV::array({MV::unsignedInteger(1), MV::string(decomposed)}), true},
        {"array length", MV::array({MV::null()}), MV::array({}), false},
        {"object equal values", obj({{"a", MV::integer(2)}, {"b", MV::null()}}),
         obj({{"b", MV::null()}, {"a", MV::number(2.0)}}), true},
        {"object different key set", obj({{"a", MV::integer(1)}}), obj({{"b", MV::integer(1)}}), false},
        {"object extra key", obj({{"a", MV::integer(1)}}), obj({{"a", MV::integer(1)}, {"b", MV::integer(1)}}), false},
        {"object canonical keys", obj({{precomposed, MV::integer(1)}}), obj({{decomposed, MV::integer(1)}}), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.name;
        // Asked in both orders, because a comparison that branches on the left value's case could
        // be right one way only.
        EXPECT_EQ(c.b == c.a, c.equal) << c.name << " (reversed)";
        if (c.equal) {
            EXPECT_EQ(c.a.hash(), c.b.hash()) << c.name;
        }
    }
}

// JSON text doesn't say which case a number had, so decoding tries signed, then unsigned, then
// double, and keeps the first that holds the value exactly.
TEST(MetadataValue, DecodingPicksTheFirstCaseThatFits) {
    struct Case {
        const char* json;
        MV::Case kind;
        MV expected;
    };
    // One step past each range moves to the next case: 9223372036854775807 is signed,
    // 9223372036854775808 unsigned, and 18446744073709551616, which is 2^64, a double. The value
    // counts, not the spelling, so 3.0 and 1e2 come back as integers 3 and 100.
    const Case cases[] = {
        {"null", MV::Case::null, MV::null()},
        {"true", MV::Case::boolean, MV::boolean(true)},
        {"1", MV::Case::integer, MV::integer(1)},
        {"0", MV::Case::integer, MV::integer(0)},
        {"-9223372036854775808", MV::Case::integer, MV::integer(int64Min)},
        {"9223372036854775807", MV::Case::integer, MV::integer(int64Max)},
        {"9223372036854775808", MV::Case::unsignedInteger, MV::unsignedInteger(uint64_t{1} << 63)},
        {"18446744073709551615", MV::Case::unsignedInteger, MV::unsignedInteger(uint64Max)},
        {"18446744073709551616", MV::Case::number, MV::number(18446744073709551616.0)},
        {"3.0", MV::Case::integer, MV::integer(3)},
        {"1e2", MV::Case::integer, MV::integer(100)},
        {"2.5", MV::Case::number, MV::number(2.5)},
        {"\"x\"", MV::Case::string, MV::string("x")},
        {"[]", MV::Case::array, MV::array({})},
        {"{}", MV::Case::object, MV::object({})},
        {"{\"$date\": 12.5}", MV::Case::object, obj({{"$date", MV::number(12.5)}})},
        {"[1, [true, null], {\"k\": \"v\"}]", MV::Case::array,
         MV::array({MV::integer(1), MV::array({MV::boolean(true), MV::null()}), obj({{"k", MV::string("v")}})})},
    };
    for (const auto& c : cases) {
        const MV v = decoded<MV>(c.json);
        // The case is checked on its own, since a number 3.0 would pass the equality check against
        // integer 3.
        EXPECT_EQ(v.kind(), c.kind) << c.json;
        EXPECT_EQ(v, c.expected) << c.json;
    }
}

// The tree holds one member of each case, with the unsigned one too large for the signed range, so
// that decoding has to find that case again from the digits.
TEST(MetadataValue, EncodesAsOneBareValueAndRoundTrips) {
    const MV tree = obj({
        {"bool", MV::boolean(false)},
        {"int", MV::integer(-42)},
        {"uint", MV::unsignedInteger(uint64Max)},
        {"num", MV::number(0.1)},
        {"str", MV::string(precomposed)},
        {"arr", MV::array({MV::null(), MV::integer(1)})},
        {"obj", obj({{"nested", MV::string("x")}})},
        {"nil", MV::null()},
    });
    const std::string text = encoded(tree);
    // The digits must come out exactly; by way of a double, 2^64 - 1 would be written as
    // 18446744073709551616.
    EXPECT_NE(text.find("18446744073709551615"), std::string::npos);
    // A wrapper naming the case would put this key into the text.
    EXPECT_EQ(text.find("\"integer\""), std::string::npos);
    const MV back = decoded<MV>(text);
    EXPECT_EQ(back, tree);
    EXPECT_EQ(back.hash(), tree.hash());
    // Encoding again gives the same text, so the output doesn't depend on whether the tree was
    // built by hand or decoded.
    EXPECT_EQ(encoded(back), text);
    EXPECT_EQ(encoded(MV::integer(5)), "5");
    EXPECT_EQ(encoded(MV::null()), "null");
}

// JSON has no spelling for infinity or NaN. The encoder throws instead of writing a substitute,
// even when the number sits inside an array inside an object and the element before it is fine.
TEST(MetadataValue, NonFiniteNumberFailsTheWholeEncoding) {
    for (const double d : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_THROW(encoded(MV::number(d)), EncodingError);
        EXPECT_THROW(encoded(obj({{"deep", MV::array({MV::integer(1), MV::number(d)})}})), EncodingError);
    }
}

TEST(MetadataValue, ConvertsPlatformValues) {
    using P = PlatformValue;
    auto conv = [](P::Dictionary d) { return metadataValueFromPlatform(P{std::move(d)}); };

    EXPECT_EQ(metadataValueFromPlatform(P{P::NullMarker{}}).kind(), MV::Case::null);
    EXPECT_EQ(metadataValueFromPlatform(P{std::string("t")}), MV::string("t"));

    const MV b = metadataValueFromPlatform(P{P::Boolean{true}});
    EXPECT_EQ(b.kind(), MV::Case::boolean);
    const MV one = metadataValueFromPlatform(P{P::Integer{1}});
    EXPECT_EQ(one.kind(), MV::Case::integer);
    EXPECT_NE(b, one);

    // Conversion follows the source type, so a whole float stays a number here, while the JSON
    // text 3.0 decodes to an integer. Equality and hash still treat it as 3.
    const MV three = metadataValueFromPlatform(P{P::Floating{3.0}});
    EXPECT_EQ(three.kind(), MV::Case::number);
    EXPECT_EQ(three, MV::integer(3));
    EXPECT_EQ(three, MV::unsignedInteger(3));
    EXPECT_EQ(three.hash(), MV::integer(3).hash());
    EXPECT_EQ(three.hash(), MV::unsignedInteger(3).hash());

    const MV big = metadataValueFromPlatform(P{P::Unsigned64{uint64Max}});
    EXPECT_EQ(big.kind(), MV::Case::unsignedInteger);
    EXPECT_EQ(*big.unsignedValue(), uint64Max);
    // 7 would fit the signed case but stays unsigned, again by its source type.
    EXPECT_EQ(metadataValueFromPlatform(P{P::Unsigned64{7}}).kind(), MV::Case::unsignedInteger);

    // Unlike MV::number(d), which makes the encoder throw, a converted non-finite float becomes a
    // string under a tag, so the metadata around it can still be encoded.
    for (const double d : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN()}) {
        const MV v = metadataValueFromPlatform(P{P::Floating{d}});
        ASSERT_EQ(v.kind(), MV::Case::object);
        ASSERT_EQ(v.objectValue()->size(), 1u);
        // A fatal check, because the next line follows this pointer.
        ASSERT_NE(v.member("$nonfinite"), nullptr);
        EXPECT_EQ(v.member("$nonfinite")->kind(), MV::Case::string);
        EXPECT_NO_THROW(encoded(v));
    }

    // Dates are kept as seconds since 1970. A quarter second is exact in binary, so plain equality
    // is enough.
    const MV date = metadataValueFromPlatform(P{Date(1700000000.25)});
    EXPECT_EQ(date, obj({{"$date", MV::number(1700000000.25)}}));
    EXPECT_EQ(date.member("$date")->kind(), MV::Case::number);

    // Bytes use the padded standard Base64 alphabet: fb ff fe gives +//+, and the f left over
    // gives Zg==.
    const MV data = metadataValueFromPlatform(P{P::Bytes{{0xfb, 0xff, 0xfe, 'f'}}});
    EXPECT_EQ(data, obj({{"$data", MV::string("+//+Zg==")}}));

    EXPECT_EQ(metadataValueFromPlatform(P{P::Unsupported{"CGImage"}}), obj({{"$unsupportedType", MV::string("CGImage")}}));

    // Conversion goes down through dictionaries and lists, so the bytes are tagged where they
    // stand; the single byte 1 gives AQ==.
    const MV nested = conv({{P{std::string("a")}, P{P::List{P{P::Integer{1}}, P{P::Bytes{{1}}}}}}});
    EXPECT_EQ(nested, obj({{"a", MV::array({MV::integer(1), obj({{"$data", MV::string("AQ==")}})})}}));

    // One key that is not a string replaces the whole dictionary with a tagged object. The size of
    // 1 counts the tag: the entry under "a" is gone too.
    const MV numericKey = conv({{P{std::string("a")}, P{P::Integer{1}}}, {P{P::Integer{2}}, P{P::Integer{3}}}});
    ASSERT_EQ(numericKey.kind(), MV::Case::object);
    ASSERT_EQ(numericKey.objectValue()->size(), 1u);
    EXPECT_NE(numericKey.member("$unsupportedType"), nullptr);
}

// Decoding doesn't turn a tag back into a date or bytes; the object stays an object. The golden
// files pin the text itself, which a round trip alone would not, since encoder and decoder could
// change together.
TEST(MetadataValue, TaggedFormsDecodeAsPlainObjects) {
    using P = PlatformValue;
    struct Case {
        const char* golden;
        PlatformValue value;
    };
    const Case cases[] = {
        {"golden/metadata-data.json", P{P::Bytes{{'h', 'i', 0, 0xff}}}},
        {"golden/metadata-date.json", P{Date(1709294400.5)}},
        {"golden/metadata-nonfinite.json", P{P::Floating{-std::numeric_limits<double>::infinity()}}},
        {"golden/metadata-unsupported.json", P{P::Unsupported{"NSURL"}}},
    };
    for (const auto& c : cases) {
        const MV v = metadataValueFromPlatform(c.value);
        const std::string text = encoded(v);
        test::expectMatchesGolden(text, c.golden);
        const MV back = decoded<MV>(text);
        EXPECT_EQ(back.kind(), MV::Case::object) << c.golden;
        EXPECT_EQ(back, v) << c.golden;
        EXPECT_EQ(encoded(back), text) << c.golden;
    }
}

// Empty text is an error, not null, and the bare word NaN is refused as a number.
TEST(MetadataValue, RefusesWhatIsNotJson) {
    EXPECT_THROW(decoded<MV>("{"), DecodingError);
    EXPECT_THROW(decoded<MV>(""), DecodingError);
    EXPECT_THROW(decoded<MV>("NaN"), DecodingError);
}
