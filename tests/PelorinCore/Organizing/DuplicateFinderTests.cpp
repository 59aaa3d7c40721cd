/*
 * Checks how assets are gathered into duplicate groups, first by equal file digest and then by
 * perceptual hashes that differ in few bits. Small tables fix the expected groups, and a large
 * generated set compares the indexed search with the one that looks at every pair. Further tests
 * cover the choice of the suggested keeper, the bit layout of the hash, and a group's identifier
 * and JSON form. The helpers build bare records and reduce results to reason and members, so a
 * grouping failure is not mixed up with a keeper failure.
 */
#include "PelorinCore/Organizing/DuplicateFinder.h"

#include "PelorinCore/Coding/JSONCoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

namespace pelorin {
namespace {

using DuplicateFinder::findGroups;

// Without a digest the record gets no resource at all, and without a hash its perceptualHash stays
// empty, so a case can make an asset eligible for one kind of match, both or neither.
AssetRecord item(const char* id, std::optional<std::string> sha = {}, std::optional<uint64_t> hash = {}) {
    AssetRecord r;
    r.id = id;
    if (sha) {
        ResourceFile file;
        file.role = ResourceRole::original;
        file.sha256 = sha;
        r.resources.push_back(file);
    }
    r.perceptualHash = hash;
    return r;
}

struct Expected {
    DuplicateReason reason;
    std::vector<std::string> ids;
};

// Drops the suggested keeper but keeps the order of groups and of members, so the tables check
// ordering too.
std::vector<Expected> shape(const std::vector<DuplicateGroup>& groups) {
    std::vector<Expected> out;
    for (const auto& g : groups) out.push_back({g.reason, g.assetIDs});
    return out;
}

// EXPECT_EQ on the vectors needs this; argument-dependent lookup finds it because it stands in the
// same namespace as Expected.
bool operator==(const Expected& a, const Expected& b) { return a.reason == b.reason && a.ids == b.ids; }

// GoogleTest finds this by its name and signature and uses it to print a mismatch as reason and
// ids instead of raw bytes.
void PrintTo(const Expected& e, std::ostream* os) {
    *os << rawValue(e.reason) << ":";
    for (const auto& id : e.ids) *os << " " << id;
}

TEST(DuplicateFinder, GroupsIdenticalFilesThenSimilarPictures) {
    using enum DuplicateReason;
    struct Case {
        const char* name;
        std::vector<AssetRecord> items;
        int64_t threshold;
        std::vector<Expected> groups;
    };
    // Distances count differing bits: 0 and 15 differ in 4, 0 and 31 in 5. In the chain, 0 and 255
    // are 8 apart, yet both are 4 away from 15, so the three join at threshold 4. In the first
    // digest case "c" has the same hash as "a", but "a" already belongs to the identical pair, so
    // "c" finds no partner. In the last case the group of three leads, and the identical pair
    // precedes the similar pair of equal size.
    const std::vector<Case> cases = {
        {"nothing", {}, 4, {}},
        {"no digest or hash", {item("a"), item("b")}, 4, {}},
        {"same digest, far pictures; the look-alike of one stays out",
         {item("a", "d1", 0), item("b", "d1", ~0ull), item("c", {}, 0)},
         4,
         {{identicalFile, {"a", "b"}}}},
        {"digests are case-sensitive", {item("a", "abc"), item("b", "ABC")}, 4, {}},
        {"four bits apart join", {item("a", {}, 0), item("b", {}, 15)}, 4, {{visuallySimilar, {"a", "b"}}}},
        {"five bits apart do not", {item("a", {}, 0), item("b", {}, 31)}, 4, {}},
        {"chains join", {item("a", {}, 0), item("b", {}, 255), item("c", {}, 15)}, 4, {{visuallySimilar, {"a", "b", "c"}}}},
        {"threshold 0 joins equals only",
         {item("a", {}, 7), item("b", {}, 6), item("c", {}, 7)},
         0,
         {{visuallySimilar, {"a", "c"}}}},
        {"a negative threshold joins nothing", {item("a", {}, 7), item("b", {}, 7)}, -1, {}},
        {"64 joins everything", {item("a", {}, 0), item("b", {}, ~0ull), item("c", {}, 12345)}, 64,
         {{visuallySimilar, {"a", "b", "c"}}}},
        {"larger groups first; identical before similar at equal size",
         {item("p", {}, 1), item("q", {}, 1), item("x", "d", {}), item("y", "d", {}), item("s", {}, ~0ull),
          item("t", {}, ~0ull), item("u", {}, ~0ull)},
         4,
         {{visuallySimilar, {"s", "t", "u"}}, {identicalFile, {"x", "y"}}, {visuallySimilar, {"p", "q"}}}},
    };
    for (const auto& c : cases) {
        // Both searches must meet the same table, so an expectation cannot be bent to suit one of
        // them.
        EXPECT_EQ(shape(findGroups(c.items, c.threshold)), c.groups) << c.name;
        EXPECT_EQ(shape(DuplicateFinder::findGroupsPairwise(c.items, c.threshold)), c.groups) << c.name;
    }
}

TEST(DuplicateFinder, TheBlockIndexFindsWhatComparingEveryPairFinds) {
    // A fixed seed makes the engine give the same sequence on each run, so a failure can be
    // repeated.
    std::mt19937_64 random(20261214);
    std::vector<AssetRecord> items;
    for (int i = 0; i < 10000; ++i) {
        uint64_t hash = random();
        // Plant neighbours: flip up to six bits of an earlier hash, and now
        // and then repeat one exactly.
        if (i > 0 && random() % 4 == 0) {
            // The i > 0 test above keeps the modulo from dividing by zero while the list is still
            // empty.
            hash = *items[random() % items.size()].perceptualHash;
            // The count runs from 0 to 6. A bit picked twice flips back, so the distance from the
            // copied hash can be smaller than the count but not larger.
            for (uint64_t flips = random() % 7; flips > 0; --flips) hash ^= 1ull << (random() % 64);
        }
        items.push_back(item(("i" + std::to_string(i)).c_str(), {}, hash));
    }
    for (int64_t threshold : {0, 4, 12}) {
        const auto fast = findGroups(items, threshold);
        const auto slow = DuplicateFinder::findGroupsPairwise(items, threshold);
        // Two empty results would compare equal and prove nothing, so at least one group is
        // required first.
        ASSERT_GT(fast.size(), 0u) << threshold;
        EXPECT_EQ(fast, slow) << threshold;
    }
}

// In the first three rows the losing asset is ahead on criteria that rank lower, which shows they
// are not added up: an edited asset of 1×10 pixels and 1 byte beats an unedited one of 99×10 and
// 99 bytes.
TEST(DuplicateFinder, SuggestsTheKeeperByFavouriteEditPixelsBytesThenOrder) {
    auto make = [](bool favourite, bool edited, int64_t width, int64_t bytes) {
        AssetRecord r;
        r.isFavorite = favourite;
        ResourceFile original;
        original.role = ResourceRole::original;
        original.byteSize = bytes;
        r.resources.push_back(original);
        if (edited) {
            ResourceFile edit;
            edit.role = ResourceRole::edited;
            r.resources.push_back(edit);
        }
        r.pixelWidth = width;
        // The height is the same throughout, so the width alone decides the pixel count: widths 5
        // and 6 give 50 and 60.
        r.pixelHeight = 10;
        return r;
    };
    struct Case {
        const char* name;
        AssetRecord first, second;
        int keeper;
    };
    const Case cases[] = {
        {"favourite wins", make(false, true, 99, 99), make(true, false, 1, 1), 1},
        {"then edited", make(false, true, 1, 1), make(false, false, 99, 99), 0},
        {"then pixels", make(false, false, 5, 1), make(false, false, 6, 0), 1},
        {"then bytes", make(false, false, 5, 10), make(false, false, 5, 11), 1},
        {"all equal: the first", make(true, true, 5, 5), make(true, true, 5, 5), 0},
    };
    for (const auto& c : cases) {
        std::vector<AssetRecord> pair{c.first, c.second};
        // The records come from make without ids; they are named here so the result can be told
        // apart, above all in the tie.
        pair[0].id = "first";
        pair[1].id = "second";
        EXPECT_EQ(DuplicateFinder::bestKeeper(pair).id, c.keeper == 0 ? "first" : "second") << c.name;
    }
}

TEST(DuplicateFinder, HashesAndDistances) {
    // Eight rows of nine grey values give eight neighbouring pairs per row, hence 64 bits. A bit
    // is set when a pixel is brighter than the one to its right, so equal and rising rows both
    // give 0.
    std::array<uint8_t, 72> flat{}, falling{}, rising{};
    flat.fill(128);
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 9; ++c) {
            falling[9 * r + c] = static_cast<uint8_t>(200 - c);
            rising[9 * r + c] = static_cast<uint8_t>(c);
        }
    EXPECT_EQ(DuplicateFinder::dHash(flat), 0u);
    EXPECT_EQ(DuplicateFinder::dHash(falling), ~0ull);
    EXPECT_EQ(DuplicateFinder::dHash(rising), 0u);
    std::array<uint8_t, 72> corner{};
    corner[0] = 1;  // row 0, column 0 brighter than its neighbour: the top bit
    corner[70] = 1;  // row 7, column 7: the lowest bit
    // Bits fill from the highest down, row by row. Index 70 is 9 * 7 + 7, the left side of the
    // last pair; column 8 serves solely as a right-hand neighbour.
    EXPECT_EQ(DuplicateFinder::dHash(corner), (1ull << 63) | 1ull);
    EXPECT_EQ(DuplicateFinder::hamming(42, 42), 0);
    EXPECT_EQ(DuplicateFinder::hamming(0, ~0ull), 64);
}

// The identifier sorts a copy, so the same members in another order give the same id, while
// assetIDs keeps its order in the JSON. The id is derived and therefore not written out.
TEST(DuplicateFinder, GroupIDsAreSortedMembersAndJSONKeepsTheStoredFields) {
    DuplicateGroup group{DuplicateReason::visuallySimilar, {"b", "a", "c"}, "a"};
    EXPECT_EQ(group.id(), "a,b,c");
    Json encoded;
    JsonCoding<DuplicateGroup>::encode(encoded, group);
    EXPECT_EQ(encoded.dump(), R"({"assetIDs":["b","a","c"],"reason":"visuallySimilar","suggestedKeeper":"a"})");
    EXPECT_EQ(JsonCoding<DuplicateGroup>::decode(JsonReader(encoded)), group);
    // Decoding is strict: an unknown reason or an absent keeper throws instead of falling back to
    // a default.
    Json wrongReason = encoded;
    wrongReason["reason"] = "similar";
    EXPECT_ANY_THROW(JsonCoding<DuplicateGroup>::decode(JsonReader(wrongReason)));
    Json missingKeeper = encoded;
    missingKeeper.erase("suggestedKeeper");
    EXPECT_ANY_THROW(JsonCoding<DuplicateGroup>::decode(JsonReader(missingKeeper)));
}

} // namespace
} // namespace pelorin
