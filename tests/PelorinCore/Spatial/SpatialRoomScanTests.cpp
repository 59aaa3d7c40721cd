/*
 * Checks the rules for a finished room scan and for the draft that comes before it, and that both
 * survive being written as JSON and read back. A scan is held to strict bounds and refused when it
 * breaks one, while a draft repairs its name and may still lack views or a map. Once a draft is
 * ready and complete, it yields a scan with the same contents. Most cases start from a valid
 * object and change one thing, so the outcome can be traced to that change.
 */
#include "PelorinCore/Spatial/SpatialRoomScan.h"

#include "PelorinCore/Foundation/Base64.h"
#include "PelorinCore/Spatial/SpatialScanDraft.h"
#include "SpatialFixtures.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

using namespace pelorin;
using test::ReadOutcome;

namespace {

std::string repeated(std::string_view piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

// One edit to a valid scan and whether the result still passes. The edit is a function so that it
// can reach any field.
struct ScanRule {
    const char* name;
    std::function<void(SpatialRoomScan&)> change;
    bool valid;
};

} // namespace

TEST(SpatialRoomScan, ValidationRules) {
    // Names are limited by characters as a reader sees them, so 120 of these pass although they
    // take 240 code points and 360 bytes.
    const std::string acute = "e\xCC\x81"; // one character, two code points
    // Sizes may equal their limit: 32 MiB is 33,554,432 bytes and 2 MiB is 2,097,152. The ends of
    // the projection range, 0.1 and 20, are themselves refused. Of the transform, elements 3 and
    // 11 must be close to 0 and element 15 close to 1: being off by 0.0005 passes, by 0.001 does
    // not. View ids are compared after Unicode composition but with regard to case.
    const ScanRule rules[] = {
        {"unchanged", [](SpatialRoomScan&) {}, true},
        {"schema version 2", [](SpatialRoomScan& s) { s.schemaVersion = 2; }, false},
        {"blank name", [](SpatialRoomScan& s) { s.name = " \t\r\n\xE2\x80\xA8\xC2\x85"; }, false},
        {"empty name", [](SpatialRoomScan& s) { s.name = ""; }, false},
        {"120 characters", [](SpatialRoomScan& s) { s.name = std::string(120, 'a'); }, true},
        {"121 characters", [](SpatialRoomScan& s) { s.name = std::string(121, 'a'); }, false},
        {"121st a trailing space", [](SpatialRoomScan& s) { s.name = std::string(120, 'a') + " "; }, false},
        {"120 decomposed accents", [&](SpatialRoomScan& s) { s.name = repeated(acute, 120); }, true},
        {"121 decomposed accents", [&](SpatialRoomScan& s) { s.name = repeated(acute, 121); }, false},
        {"120 emoji families", [](SpatialRoomScan& s) {
             // Three emoji held together by zero-width joiners count as one character, though each
             // family takes 18 bytes, or 2,160 bytes for the whole name.
             s.name = repeated("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 120); }, true},
        {"empty world map", [](SpatialRoomScan& s) { s.worldMap.clear(); }, false},
        {"world map of 32 MiB", [](SpatialRoomScan& s) { s.worldMap.resize(33'554'432); }, true},
        {"world map of 32 MiB + 1", [](SpatialRoomScan& s) { s.worldMap.resize(33'554'433); }, false},
        {"no views", [](SpatialRoomScan& s) { s.views.clear(); }, false},
        {"12 views", [](SpatialRoomScan& s) { s.views = test::validViews(12); }, true},
        {"13 views", [](SpatialRoomScan& s) { s.views = test::validViews(13); }, false},
        {"ids differing in case", [](SpatialRoomScan& s) { s.views[0].id = "A"; s.views[1].id = "a"; }, true},
        {"same id", [](SpatialRoomScan& s) { s.views[2].id = s.views[0].id; }, false},
        {"canonically equal ids", [](SpatialRoomScan& s) { s.views[0].id = "Caf\xC3\xA9"; s.views[1].id = "Cafe\xCC\x81"; }, false},
        {"empty view id", [](SpatialRoomScan& s) { s.views[1].id = ""; }, false},
        {"view id of one space", [](SpatialRoomScan& s) { s.views[1].id = " "; }, true},
        {"empty image", [](SpatialRoomScan& s) { s.views[0].image.clear(); }, false},
        {"image of 2 MiB", [](SpatialRoomScan& s) { s.views[0].image.resize(2'097'152); }, true},
        {"image of 2 MiB + 1", [](SpatialRoomScan& s) { s.views[0].image.resize(2'097'153); }, false},
        {"15-element transform", [](SpatialRoomScan& s) { s.views[0].cameraTransform.pop_back(); }, false},
        {"17-element transform", [](SpatialRoomScan& s) { s.views[0].cameraTransform.push_back(0); }, false},
        {"NaN in the transform", [](SpatialRoomScan& s) { s.views[2].cameraTransform[5] = std::nanf(""); }, false},
        {"infinity in the position", [](SpatialRoomScan& s) {
             // Position values must be finite but have no limit in size, as the next case with
             // -1e30 shows.
             s.views[2].cameraTransform[13] = std::numeric_limits<float>::infinity(); }, false},
        {"far position", [](SpatialRoomScan& s) { s.views[0].cameraTransform[12] = -1e30f; }, true},
        {"element 15 of 1.0005", [](SpatialRoomScan& s) { s.views[0].cameraTransform[15] = 1.0005f; }, true},
        {"element 3 of 0.002", [](SpatialRoomScan& s) { s.views[0].cameraTransform[3] = 0.002f; }, false},
        {"element 11 of -0.001", [](SpatialRoomScan& s) { s.views[0].cameraTransform[11] = -0.001f; }, false},
        {"projection of 0.1", [](SpatialRoomScan& s) { s.views[0].projectionX = 0.1f; }, false},
        {"projection of 20", [](SpatialRoomScan& s) { s.views[0].projectionY = 20.0f; }, false},
        {"projection of 19.99", [](SpatialRoomScan& s) { s.views[0].projectionY = 19.99f; }, true},
        {"NaN projection", [](SpatialRoomScan& s) { s.views[1].projectionX = std::nanf(""); }, false},
    };
    for (const ScanRule& rule : rules) {
        SCOPED_TRACE(rule.name);
        // A new scan for every rule keeps one edit from reaching the next case.
        SpatialRoomScan scan = test::validScan();
        rule.change(scan);
        if (rule.valid) {
            EXPECT_NO_THROW(scan.validate());
            // Round trips of the large cases are for the file readers' tests.
            if (scan.worldMap.size() < 1'000'000) {
                const std::string bytes = scan.encoded();
                EXPECT_TRUE(SpatialRoomScan::decode(bytes) == scan);
            }
        } else {
            EXPECT_THROW(scan.validate(), SpatialScanError);
            // Encoding applies the same rules itself, so an invalid scan cannot be written by a
            // caller who forgets to validate.
            EXPECT_THROW(scan.encoded(), SpatialScanError);
        }
    }
}

TEST(SpatialRoomScan, FileFormRoundTripsFloatsAndKeepsTheNameUntrimmed) {
    SpatialRoomScan scan = test::validScan(2);
    // Covers the largest float, the smallest normal one, values below it and a negative zero,
    // which a shortened decimal form would lose. Elements 3, 7 and 11 stay 0 and element 15 stays
    // 1, or the scan would not be valid.
    scan.views[0].cameraTransform = {0.1f, -0.0f, 1e-38f, 0, 3.4028235e38f, 1.17549435e-38f, 0.33333334f, 0,
                                     7.0f, 1e-45f, -2.5f, 0, 123456.79f, -0.3f, 1e20f, 1};
    // The next float above 0.1f, which is itself refused, so dropping the last digit would move
    // the value onto the excluded bound.
    scan.views[1].projectionX = 0.10000001f;
    const std::string bytes = scan.encoded();
    // The encoded form is a single line.
    EXPECT_EQ(bytes.find('\n'), std::string::npos);
    const auto json = nlohmann::json::parse(bytes);
    EXPECT_EQ(json["id"], "6F9619FF-8B86-D011-B42D-00C04FC964FF");
    EXPECT_EQ(json["schemaVersion"], 1);
    EXPECT_EQ(json["name"], " Kitchen ");
    EXPECT_EQ(json["worldMap"], base64::encode(scan.worldMap));
    const SpatialRoomScan back = SpatialRoomScan::decode(bytes);
    EXPECT_EQ(back, scan);
    // Equality treats -0.0 and 0.0 as the same, so the comparison above would miss a lost sign;
    // element 1 is the negative zero.
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(std::signbit(back.views[0].cameraTransform[i]), std::signbit(scan.views[0].cameraTransform[i]));

    // Lower-case identifiers and unknown keys are read.
    auto edited = json;
    edited["id"] = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
    // An unknown key is skipped, so a file carrying additional fields can still be read.
    edited["futureKey"] = {1, 2};
    EXPECT_EQ(SpatialRoomScan::decode(edited.dump()), scan);
}

TEST(SpatialRoomScan, RefusesToWriteAFileItCouldNotReadBack) {
    // Within every bound, yet 32 MiB of map and twelve 2 MiB pictures make
    // about 75 MiB of Base64.
    SpatialRoomScan scan = test::validScan(12);
    scan.worldMap.resize(SpatialRoomScan::maxWorldMapBytes);
    for (SpatialScanView& view : scan.views) view.image.resize(SpatialScanView::maxImageBytes);
    // Each field passes by itself; the refusal that follows comes from the size of the encoded
    // whole.
    EXPECT_NO_THROW(scan.validate());
    EXPECT_THROW(scan.encoded(), SpatialScanError);
}

TEST(SpatialScanDraft, NamesAreTrimmedCutAndDefaulted) {
    const UUID id = test::validScan().id;
    EXPECT_EQ(SpatialScanDraft(id, " \t\n ", {}, std::nullopt, false).name, "Room Scan");
    EXPECT_EQ(SpatialScanDraft(id, "  Den\n", {}, std::nullopt, false).name, "Den");
    // A draft shortens a long name where a finished scan refuses it.
    EXPECT_EQ(SpatialScanDraft(id, std::string(130, 'x'), {}, std::nullopt, false).name, std::string(120, 'x'));
    // The cut falls between whole characters: 390 bytes become 360, and no accent is parted from
    // its letter.
    EXPECT_EQ(SpatialScanDraft(id, repeated("e\xCC\x81", 130), {}, std::nullopt, false).name,
              repeated("e\xCC\x81", 120));
}

TEST(SpatialScanDraft, RulesAndTheFinishedScan) {
    const UUID id = test::validScan().id;
    const std::vector<std::uint8_t> map(10, 1);
    // The two outcomes are separate: a draft can be fit to save without being finished, but none
    // here is finished without being fit to save.
    struct Case {
        const char* name;
        SpatialScanDraft draft;
        bool encodes;
        bool finished;
    } cases[] = {
        {"no views", SpatialScanDraft(id, "Hall", {}, std::nullopt, false), false, false},
        {"ready without a map", SpatialScanDraft(id, "Hall", test::validViews(3), std::nullopt, true), false, false},
        {"ready with an empty map", SpatialScanDraft(id, "Hall", test::validViews(3), std::vector<std::uint8_t>{}, true),
         false, false},
        {"not ready, empty map", SpatialScanDraft(id, "Hall", test::validViews(1), std::vector<std::uint8_t>{}, false),
         false, false},
        {"not ready, no map", SpatialScanDraft(id, "Hall", test::validViews(1), std::nullopt, false), true, false},
        {"two views, ready", SpatialScanDraft(id, "Hall", test::validViews(2), map, true), true, false},
        {"three views, not ready", SpatialScanDraft(id, "Hall", test::validViews(3), map, false), true, false},
        {"three views, ready", SpatialScanDraft(id, "Hall", test::validViews(3), map, true), true, true},
        {"thirteen views", SpatialScanDraft(id, "Hall", test::validViews(13), map, true), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.encodes) {
            const std::string bytes = c.draft.encoded();
            EXPECT_EQ(SpatialScanDraft::decode(bytes), c.draft);
            // An absent map leaves its key out of the file altogether.
            EXPECT_EQ(nlohmann::json::parse(bytes).contains("worldMap"), c.draft.worldMap.has_value());
        } else {
            EXPECT_THROW(c.draft.encoded(), SpatialScanError);
        }
        // Asking an unfit draft for its scan gives an empty result and does not throw, unlike
        // encoding it.
        const auto scan = c.draft.roomScan();
        ASSERT_EQ(scan.has_value(), c.finished);
        if (scan) {
            EXPECT_EQ(*scan, SpatialRoomScan(id, "Hall", map, test::validViews(3)));
        }
    }
    // A JSON null reads as no world map.
    auto json = nlohmann::json::parse(SpatialScanDraft(id, "Hall", test::validViews(1), std::nullopt, false).encoded());
    // Encoding would omit the key, so the null has to be put in by hand to reach this path in the
    // decoder.
    json["worldMap"] = nullptr;
    EXPECT_FALSE(SpatialScanDraft::decode(json.dump()).worldMap);
}
