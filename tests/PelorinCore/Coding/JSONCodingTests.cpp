#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Coding/MetadataValue.h"
#include "PelorinCore/Records/AssetRecord.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <random>
#include <clocale>
#include <map>
#include <stdexcept>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>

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

namespace {

/// Equal values of the same kinds all the way down (the library's own
/// equality takes 1, 1u and 1.0 for one another).
bool sameTree(const Json& a, const Json& b) {
    if (a.type() != b.type()) return false;
    switch (a.type()) {
    case Json::value_t::array:
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!sameTree(a[i], b[i])) return false;
        return true;
    case Json::value_t::object:
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it)
            if (!b.contains(it.key()) || !sameTree(it.value(), b.at(it.key()))) return false;
        return true;
    case Json::value_t::number_float: {
        const double x = a.get<double>(), y = b.get<double>();
        return x == y && std::signbit(x) == std::signbit(y);
    }
    default: return a == b;
    }
}

/// `text` damaged a few bytes at a time, as a drive damages it.
std::string damage(std::string text, std::mt19937_64& random) {
    const std::string alphabet("{}[],:\"\\ 0123456789.eE+-tfnulrsa\x01\xC3\xA9\xED\xF0\x80\xBF\0u", 41);
    for (int edits = 1 + static_cast<int>(random() % 3); edits > 0; --edits) {
        const std::size_t at = random() % (text.size() + 1);
        const char c = alphabet[random() % alphabet.size()];
        const auto operation = random() % 3;
        if (operation == 0 && at < text.size()) text[at] = c;
        else if (operation == 1 && at < text.size()) text.erase(at, 1);
        else text.insert(at, 1, c);
    }
    return text;
}

} // namespace

// The shared parser reads text its own way, for speed; it must build what
// the JSON library's parser builds from the same text and refuse what it
// refuses.
TEST(JsonParse, BuildsWhatTheLibrarysParserBuildsAndRefusesWhatItRefuses) {
    const std::vector<std::string> texts{
        // Values of every kind, nested, with all the spacing JSON allows.
        " {\"b\" : [1, -2, 3.5, -0.0, 0, -0, 1e3, 1E-2, 2.5e+2, true, false, null, \"x\"],\r\n\t\"a\": {}} ",
        "[]", "{}", "[[[]]]", "0", "-0", "\"\"", "null", "true", "false",
        // Integers at and past the edges of 64 bits, signed and unsigned.
        "[9223372036854775807, 9223372036854775808, -9223372036854775808, -9223372036854775809]",
        "[18446744073709551615, 18446744073709551616, 123456789012345678901234567890]",
        // Doubles: the nearest one, tiny ones, and ones too large.
        "[0.1, 2.2250738585072014e-308, 4.9e-324, 1e-400, -1e-400, 1.7976931348623157e308]", "1e400", "-1e309",
        // Strings: escapes, surrogate pairs, text in UTF-8, and broken ones.
        R"(["\" \\ \/ \b \f \n \r \t", "\u00e9\u20AC\ud83d\ude00", "\u0000", "é€😀"])",
        R"(["\ud83d"])", R"(["\ude00"])", R"(["\ud83d\u0041"])", R"(["\u12"])", R"(["\x"])", "[\"a\tb\"]",
        "[\"\xC3\"]", "[\"\xC0\x80\"]", "[\"\xED\xA0\x80\"]", "[\"\xF4\x90\x80\x80\"]", "[\"\xE0\x9F\xBF\"]",
        "[\"\xF0\x9F\x98\"]", "[\"\x80\"]", "[\"\xFF\"]",
        // A repeated key keeps its last value; a byte-order mark is skipped.
        R"({"k": 1, "k": [2], "j": 0})", "\xEF\xBB\xBF{\"a\": 1}", "\xEF\xBB{}",
        // Broken structure and numbers.
        "", " ", "[1,]", "[,1]", "{\"a\" 1}", "{\"a\":}", "{a:1}", "{\"a\":1,}", "[1 2]", "[1] x", "[1]]", "01", "-",
        "1.", ".5", "+1", "1e", "1e+", "--1", "[-01]", "tru", "nul", "NaN", "[Infinity]", "\"open", "[\"a\"",
        "{\"a\":1", "[1,", "[\"a\x01\"]", std::string("[1]\0", 4), std::string("[\"\0\"]", 4)};
    // And texts damaged a few bytes at a time, as a drive damages them.
    std::vector<std::string> damaged;
    const std::string record =
        R"({"a": [1, -2.5e3, "x\u00e9\ud83d\ude00", true, null, {"b": false, "c": "é€"}], "n": 18446744073709551615,)"
        R"( "m": -9223372036854775808, "z": 0.1})";
    std::mt19937_64 random(5);
    for (int k = 0; k < 3000; ++k) damaged.push_back(damage(record, random));
    for (const auto& list : {texts, damaged}) {
        for (const std::string& text : list) {
            SCOPED_TRACE(text);
            std::optional<Json> library;
            try {
                library = Json::parse(text);
            } catch (const Json::exception&) {
            }
            std::optional<Json> ours;
            try {
                ours = JSONDecoder::parse(text);
            } catch (const DecodingError& error) {
                EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
            }
            ASSERT_EQ(ours.has_value(), library.has_value()) << (library ? "refused" : "accepted") << " by ours only";
            if (ours) {
                EXPECT_TRUE(sameTree(*ours, *library)) << ours->dump() << " vs " << library->dump();
            }
            // A tree read straight from the text, without the document,
            // takes and refuses the same texts and holds the same values.
            const std::optional<MetadataValue> straight = JSONDecoder::readStraight<MetadataValue>(text);
            ASSERT_EQ(straight.has_value(), ours.has_value())
                << (ours ? "refused" : "accepted") << " when read straight";
            if (straight) {
                const MetadataValue viaDocument = JsonCoding<MetadataValue>::decode(JsonReader(*ours));
                EXPECT_EQ(*straight, viaDocument);
                EXPECT_EQ(JSONEncoder::pelorin().encode(*straight), JSONEncoder::pelorin().encode(viaDocument));
            }
        }
    }
}

namespace {

/// A random tree of every kind a stored tree holds, numbers at the edges of
/// their kinds among them.
MetadataValue randomTree(std::mt19937_64& random, int depth) {
    static const MetadataValue scalars[] = {
        MetadataValue::null(), MetadataValue::boolean(true), MetadataValue::integer(-3),
        MetadataValue::integer(std::numeric_limits<int64_t>::min()),
        MetadataValue::unsignedInteger(std::numeric_limits<uint64_t>::max()), MetadataValue::number(0.1),
        MetadataValue::number(-0.0), MetadataValue::number(1e300), MetadataValue::number(5e-324),
        MetadataValue::string(""), MetadataValue::string("Caf\u00e9 \"q\" \\ \x01 \U0001F600 \u65e5")};
    const auto pick = random() % (depth > 3 ? 1 : 4);
    if (pick == 0) return scalars[random() % std::size(scalars)];
    const std::size_t count = random() % 5;
    if (pick == 1) {
        MetadataValue::Array a;
        for (std::size_t i = 0; i < count; ++i) a.push_back(randomTree(random, depth + 1));
        return MetadataValue::array(std::move(a));
    }
    MetadataValue::Object o;
    for (std::size_t i = 0; i < count; ++i) {
        std::string key = i % 2 ? "{Exif}" + std::to_string(random() % 7)
                                : std::string(1, static_cast<char>('a' + random() % 26));
        o.emplace(std::move(key), randomTree(random, depth + 1));
    }
    return MetadataValue::object(std::move(o));
}

AssetRecord randomRecord(std::mt19937_64& random) {
    const auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
    AssetRecord r;
    r.id = "item-" + std::to_string(random() % 1000) + (chance(20) ? "-\u00e9\U0001F600" : "");
    r.kind = chance(50) ? MediaKind::photo : MediaKind::livePhoto;
    if (chance(70)) r.creationDate = Date(1714558272.25 + static_cast<double>(random() % 100000));
    if (chance(50)) r.modificationDate = Date(static_cast<double>(random() % 2000000000));
    if (chance(50)) r.timeZoneIdentifier = "Europe/Berlin";
    if (chance(50)) r.location = GeoLocation{52.52, -13.405, chance(50) ? std::optional<double>(34.0) : std::nullopt};
    r.pixelWidth = static_cast<int64_t>(random() % 10000);
    r.pixelHeight = -static_cast<int64_t>(random() % 10);
    if (chance(30)) r.duration = 2.5;
    r.isFavorite = chance(50);
    r.isHidden = chance(20);
    if (chance(20)) r.burstIdentifier = "burst";
    for (auto* list : {&r.albums, &r.keywords, &r.people, &r.labels})
        for (int i = static_cast<int>(random() % 3); i > 0; --i) list->push_back("w" + std::to_string(random() % 50));
    if (chance(30)) r.title = "Brandenburger \"Tor\"\n";
    if (chance(20)) r.caption = "";
    if (chance(20)) r.placeName = "Berlin";
    for (int i = static_cast<int>(random() % 4); i > 0; --i) {
        ResourceFile f;
        f.role = chance(50) ? ResourceRole::original : ResourceRole::pairedVideo;
        f.originalFilename = "IMG_" + std::to_string(random() % 10000) + ".HEIC";
        if (chance(70)) f.uti = "public.heic";
        if (chance(70)) f.relativePath = "2024/05/01/IMG.HEIC";
        if (chance(70)) f.byteSize = static_cast<int64_t>(random() % 5000000);
        if (chance(70)) f.sha256 = std::string(64, 'a');
        if (chance(50)) f.photoKitResourceType = 1;
        if (chance(60)) f.embeddedMetadata = randomTree(random, 0);
        r.resources.push_back(std::move(f));
    }
    if (chance(30)) r.photoKitMetadata = randomTree(random, 0);
    if (chance(20)) r.ocrText = "text";
    if (chance(20)) r.aiCaption = "a caption";
    if (chance(40)) r.perceptualHash = random();
    if (chance(20)) r.eventID = "event";
    return r;
}

/// The text of `record` as a writer other than ours might leave it: compact
/// or pretty, with members we do not know, optional members written as
/// null, integers written with a fraction, and members given twice.
std::string variedText(const AssetRecord& record, std::mt19937_64& random) {
    Json tree = toJson(record);
    const auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
    if (chance(30)) tree["futureMember"] = Json::parse(R"({"x": [1, {"y": null}], "z": "w"})");
    if (chance(30)) tree["title"] = nullptr;
    if (chance(20)) tree["perceptualHash"] = nullptr;
    if (chance(20)) tree["pixelWidth"] = 3024.0;
    if (chance(10)) tree["pixelHeight"] = 1.5;
    if (chance(10)) tree["isHidden"] = nullptr;
    if (chance(10)) tree.erase("kind");
    if (chance(10) && !tree["resources"].empty()) tree["resources"][0]["embeddedMetadata"] = nullptr;
    if (chance(10)) tree["resources"].push_back(nullptr);
    std::string text = chance(50) ? tree.dump() : tree.dump(2);
    // A member given twice keeps its last value.
    if (chance(20)) text.insert(text.find('{') + 1, R"("id": 7, "albums": ["gone"], )");
    return text;
}

/// What a decode gives or how it fails, as text.
std::string outcome(const std::function<AssetRecord()>& decode) {
    try {
        return "decoded " + JSONEncoder::pelorin().encode(decode());
    } catch (const DecodingError& error) {
        return "refused " + std::to_string(static_cast<int>(error.kind())) + " at " + error.codingPath() + ": " +
               error.description();
    } catch (const std::exception& error) {
        return std::string("failed: ") + error.what();
    }
}

} // namespace

// Records are decoded straight from their text, without the document; they
// must come out exactly as through the document, and be refused with the
// very error the document's decoder gives.
TEST(JsonDecode, ReadsRecordsStraightFromTextAsThroughTheDocument) {
    std::mt19937_64 random(11);
    int straight = 0, refused = 0;
    for (int k = 0; k < 600; ++k) {
        const AssetRecord record = randomRecord(random);
        const std::string plain = JSONEncoder::pelorin().encode(record);
        std::vector<std::string> texts{plain, variedText(record, random)};
        for (int d = 0; d < 2; ++d) texts.push_back(damage(texts[random() % 2], random));
        // What the encoder writes is always read straight.
        const std::optional<AssetRecord> fromPlain = JSONDecoder::readStraight<AssetRecord>(plain);
        ASSERT_TRUE(fromPlain.has_value());
        EXPECT_EQ(*fromPlain, jsonReproduction(record));
        for (const std::string& text : texts) {
            SCOPED_TRACE(text);
            const std::string expected =
                outcome([&] { return JsonCoding<AssetRecord>::decode(JsonReader(JSONDecoder::parse(text))); });
            EXPECT_EQ(outcome([&] { return JSONDecoder::pelorin().decode<AssetRecord>(text); }), expected);
            if (const auto read = JSONDecoder::readStraight<AssetRecord>(text)) {
                ++straight;
                EXPECT_EQ(outcome([&] { return *read; }), expected);
                const AssetRecord viaDocument = JsonCoding<AssetRecord>::decode(JsonReader(JSONDecoder::parse(text)));
                EXPECT_EQ(*read, viaDocument);
            }
            if (expected.starts_with("refused")) ++refused;
        }
    }
    // Both ways were taken often enough for the comparison to mean something.
    EXPECT_GT(straight, 800) << refused;
    EXPECT_GT(refused, 400) << straight;
}

namespace {

template <class T>
T throughText(const T& value) {
    return JSONDecoder::pelorin().decode<T>(JSONEncoder::pelorin().encode(value));
}

/// What `step` throws, by kind: "encoding", "decoding", "other" or "none".
std::string thrownBy(const std::function<void()>& step) {
    try {
        step();
    } catch (const EncodingError&) {
        return "encoding";
    } catch (const DecodingError&) {
        return "decoding";
    } catch (...) {
        return "other";
    }
    return "none";
}

MetadataValue nestedArrays(int levels) {
    MetadataValue value = MetadataValue::integer(1);
    for (int i = 0; i < levels; ++i) value = MetadataValue::array({value});
    return value;
}

} // namespace

// Receipts and item records are decoded from their tree instead of their
// text; whatever the text would change on the way (an integral fraction read
// back as an integer, a null read back as absent, a small unsigned read back
// signed) must come out the same, down to the bytes it encodes to again.
TEST(JsonReproduction, GivesWhatTheTextDecodesTo) {
    MetadataValue::Object exif;
    exif["FNumber"] = MetadataValue::number(2.0);
    exif["ExposureTime"] = MetadataValue::number(0.0125);
    exif["Huge"] = MetadataValue::unsignedInteger(std::numeric_limits<uint64_t>::max());
    exif["Small"] = MetadataValue::unsignedInteger(7);
    exif["Negative"] = MetadataValue::integer(-3);
    exif["NegativeZero"] = MetadataValue::number(-0.0);
    exif["Hole"] = MetadataValue::null();
    exif["Caf\u00E9"] = MetadataValue::string("e\u0301 \U0001F600 \x01 \"quoted\"");
    exif["List"] = MetadataValue::array({MetadataValue::number(1e300), MetadataValue::boolean(true), nestedArrays(40)});

    AssetRecord record;
    record.id = "item-\u00E9";
    record.kind = MediaKind::photo;
    record.creationDate = Date(1672531200.123456789);
    record.duration = 3.0;
    record.perceptualHash = std::numeric_limits<uint64_t>::max();
    record.photoKitMetadata = MetadataValue::null();
    ResourceFile full;
    full.originalFilename = "IMG_0001.JPG";
    full.byteSize = 12;
    full.embeddedMetadata = MetadataValue::object(exif);
    ResourceFile empty;
    empty.role = ResourceRole::edited;
    empty.originalFilename = "IMG_0001.HEIC";
    empty.embeddedMetadata = MetadataValue::null();
    record.resources = {full, empty};

    const AssetRecord viaText = throughText(record);
    const AssetRecord reproduced = jsonReproduction(record);
    EXPECT_EQ(reproduced, viaText);
    EXPECT_EQ(JSONEncoder::pelorin().encode(reproduced), JSONEncoder::pelorin().encode(viaText));
    // The trip does change this record, so the comparison above is not idle.
    EXPECT_NE(JSONEncoder::pelorin().encode(viaText), JSONEncoder::pelorin().encode(record));
    EXPECT_FALSE(reproduced.photoKitMetadata.has_value());
    EXPECT_FALSE(reproduced.resources.at(1).embeddedMetadata.has_value());
    EXPECT_TRUE(survivesText(toJson(record)));
}

// What the text cannot carry is refused just as the text round trip refuses it.
TEST(JsonReproduction, FailsAsTheTextRoundTripFails) {
    const std::vector<std::pair<std::string, MetadataValue>> cases{
        {"non-finite", MetadataValue::array({MetadataValue::number(std::numeric_limits<double>::infinity())})},
        {"string not UTF-8", MetadataValue::array({MetadataValue::string("bad \xC3\x28")})},
        {"key not UTF-8", MetadataValue::object({{"bad \xFF", MetadataValue::integer(1)}})},
        {"surrogate", MetadataValue::string("\xED\xA0\x80")},
        {"too deep", nestedArrays(JSONDecoder::maxDepth + 1)},
    };
    for (const auto& [name, value] : cases) {
        SCOPED_TRACE(name);
        if (name != "non-finite") {  // that one is refused by toJson already
            EXPECT_FALSE(survivesText(toJson(value)));
        }
        const std::string expected = thrownBy([&] { throughText(value); });
        EXPECT_NE(expected, "none");
        EXPECT_EQ(thrownBy([&] { jsonReproduction(value); }), expected);
    }
    Json infinite = Json::array();
    infinite.push_back(std::numeric_limits<double>::infinity());
    EXPECT_FALSE(survivesText(infinite));
    EXPECT_TRUE(survivesText(toJson(nestedArrays(JSONDecoder::maxDepth))));
    EXPECT_EQ(jsonReproduction(nestedArrays(JSONDecoder::maxDepth)), throughText(nestedArrays(JSONDecoder::maxDepth)));
}

namespace {

/// A record-like object whose values are all the kinds the writer meets.
Json varied(std::size_t i) {
    Json value = Json::object();
    value["id"] = "item-" + std::to_string(i);
    value["title"] = i % 3 == 0 ? Json("Caf\u00e9 \"quoted\"\n\ttab \\ back") : Json(nullptr);
    value["bytes"] = static_cast<std::int64_t>(i) * 1'000'003 - 7;
    value["big"] = std::numeric_limits<std::uint64_t>::max() - i;
    value["seconds"] = 1'672'531'200.125 + static_cast<double>(i) / 3.0;
    value["flags"] = Json::array({i % 2 == 0, nullptr, Json::object(), Json::array()});
    value["nested"] = Json::object({{"albums", Json::array({"\u65e5\u672c", "\xf0\x9f\x93\xb7"})}, {"empty", ""}});
    return value;
}

} // namespace

TEST(JsonEncoder, WritesLongListsAndMapsOnSeveralThreadsAsTheOneWriterWould) {
    const std::size_t n = codeEachInParallelFrom + 37;
    Json list = Json::array();
    Json map = Json::object();
    for (std::size_t i = 0; i < n; ++i) {
        list.push_back(varied(i));
        map["key \"" + std::to_string(i) + "\" \u00e9"] = varied(n - i);
    }
    Json shortList = Json::array({varied(1), varied(2)});
    // Long containers at the top, one, two and three levels down (the last
    // written in one piece), beside short ones and empty ones.
    const std::vector<Json> trees{
        list,
        map,
        Json::object({{"members", list}, {"receipts", map}, {"name", "M\u00e4rz"}, {"none", Json::object()}}),
        Json::object({{"outer", Json::object({{"members", list}, {"few", shortList}})}, {"n", 1}}),
        Json::array({Json::object({{"deeper", Json::object({{"members", list}})}})}),
        Json::object({{"few", shortList}, {"empty", Json::array()}}),
    };
    for (const Json& tree : trees)
        EXPECT_EQ(JSONEncoder::pelorin().encodeJson(tree), tree.dump(2, ' ', false, Json::error_handler_t::strict));
}

TEST(JsonEncoder, EncodesEachElementOfALongListOrMapAsTheOneCoderWould) {
    std::vector<AssetRecord> records;
    std::map<std::string, AssetRecord> byID;
    for (int i = 0; i < static_cast<int>(codeEachInParallelFrom) + 5; ++i) {
        AssetRecord record;
        record.id = "A/" + std::to_string(i);
        record.title = "Photo " + std::to_string(i);
        record.albums = {"Trip", std::to_string(i % 7)};
        records.push_back(record);
        byID.emplace(record.id, record);
    }
    Json list;
    Json map;
    encodeEach(list, records);
    encodeEach(map, byID);
    EXPECT_EQ(list, toJson(records));
    EXPECT_EQ(map, toJson(byID));
}

// A save codes several long lists, and a run saves hundreds of times: the
// elements go to the process's helper threads, not to threads made per list.
TEST(JsonEncoder, LongListsReuseTheSameHelperThreads) {
    std::mutex threadsMutex;
    std::set<pid_t> threads;
    for (int list = 0; list < 40; ++list) {
        codeEach(codeEachInParallelFrom * 2, [&](std::size_t) {
            std::this_thread::sleep_for(std::chrono::microseconds(20));
            std::lock_guard lock(threadsMutex);
            threads.insert(::gettid());
        });
    }
    EXPECT_GT(threads.size(), 1u) << "the work never left the calling thread";
    EXPECT_LE(threads.size(), std::max<std::size_t>(std::thread::hardware_concurrency(), 1));
}

TEST(JsonEncoder, ALongListFailsWithTheFirstFailingElementAfterAllHaveRun) {
    const std::size_t n = codeEachInParallelFrom * 2;
    std::vector<std::atomic<int>> ran(n);
    try {
        codeEach(n, [&](std::size_t i) {
            ++ran[i];
            if (i == 300 || i == 301 || i == n - 1) throw std::runtime_error(std::to_string(i));
        });
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "300");
    }
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(ran[i].load(), 1) << i;

    // Invalid UTF-8 deep in a long list is refused as the one writer refuses it.
    Json list = Json::array();
    for (std::size_t i = 0; i < n; ++i) list.push_back(varied(i));
    list[n / 2]["title"] = "bad \xff byte";
    EXPECT_THROW(JSONEncoder::pelorin().encodeJson(list), Json::type_error);

    // A non-finite number deep in a long list is named where it is.
    list[n / 2]["title"] = "fine";
    list[n - 3]["nested"]["seconds"] = std::numeric_limits<double>::quiet_NaN();
    const Json tree = Json::object({{"members", list}});
    try {
        JSONEncoder::pelorin().encodeJson(tree);
        FAIL() << "no error";
    } catch (const EncodingError& e) {
        EXPECT_NE(std::string(e.what()).find("members[" + std::to_string(n - 3) + "].nested.seconds"), std::string::npos)
            << e.what();
    }
    // As the one writer, which looks for non-finite numbers first, the
    // number is the error though a bad byte comes before it.
    Json both = tree;
    both["members"][1]["title"] = "bad \xff byte";
    EXPECT_THROW(JSONEncoder::pelorin().encodeJson(both), EncodingError);
}
