// The matcher's own logic with fake image services: the picture checks, the
// shortlist, the order of registrations and the verification of a warp.
#include "PelorinMedia/Spatial/SpatialImageMatcher.h"

#include "PelorinMedia/Spatial/SpatialImageError.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>

using namespace pelorin;
using Kind = SpatialImageError::Kind;

namespace {

/// Picture bytes for the fake decoder: "<width>x<height>:<name>", a noisy
/// picture named by `name` ("grey" is one uniform level).
std::vector<std::uint8_t> fakePicture(const std::string& name, int width = 384, int height = 384) {
    const std::string text = std::to_string(width) + "x" + std::to_string(height) + ":" + name;
    return {text.begin(), text.end()};
}

// Returns the kind of the error `call` throws. When nothing is thrown, the failure is recorded
// first, so the placeholder returned at the end cannot make a test pass, even one that expects
// invalidIdentifier. Other exceptions pass through.
Kind failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const SpatialImageError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no SpatialImageError";
    return Kind::invalidIdentifier;
}

/// A warp moving every point by (dx, dy) and shearing x by `shear` · y.
SpatialWarp shifted(float dx, float dy, float shear = 0) { return SpatialWarp{{1, 0, 0}, {shear, 1, 0}, {dx, dy, 1}}; }

} // namespace

// Carries only the name, by which the fakes look up distances and warps.
struct SpatialFakePrint final : SpatialFeaturePrint {
    std::string name;
};

/// The printer names each print after the last picture decoded, which is
/// the one the matcher is preparing.
class SpatialFakeImageServices final : public SpatialImageDecoder, public SpatialFeaturePrinter, public SpatialImageRegistrar {
public:
    std::optional<SpatialGrayImage> thumbnail(std::span<const std::uint8_t> bytes) override {
        // Only the head is read: padding after it changes nothing.
        const std::string text(bytes.begin(), bytes.begin() + std::ptrdiff_t(std::min<std::size_t>(bytes.size(), 80)));
        int width = 0, height = 0;
        char name[64] = {};
        // All three parts must be present, so "hi" is refused like an undecodable picture. %63s
        // leaves room for the terminator in `name` and stops at white space, which keeps padding
        // out of the name.
        if (std::sscanf(text.c_str(), "%dx%d:%63s", &width, &height, name) != 3) return std::nullopt;
        SpatialGrayImage image{width, height, std::vector<std::uint8_t>(std::size_t(width) * height, 128)};
        if (std::string(name) != "grey") {
            // The seed comes from the name, so the same name gives the same pixels on each call,
            // which the test of an identical picture relies on.
            std::mt19937 random(std::hash<std::string>()(name));
            for (auto& p : image.pixels) p = static_cast<std::uint8_t>(random());
        }
        lastName = name;
        return image;
    }
    // Stretches the thumbnail to 384 × 384 by picking the nearest earlier pixel. With a height of
    // 32, row 383 reads 383 × 32 / 384 = 31, the last one, so the index stays in range. Only the
    // pixels are set; width and height keep their defaults.
    SpatialGrayImage workingImage(const SpatialGrayImage& thumbnail) override {
        SpatialGrayImage image;
        image.pixels.resize(384 * 384);
        for (int y = 0; y < 384; ++y)
            for (int x = 0; x < 384; ++x)
                image.pixels[std::size_t(y) * 384 + x] =
                    thumbnail.pixels[std::size_t(y * thumbnail.height / 384) * thumbnail.width + x * thumbnail.width / 384];
        return image;
    }
    std::shared_ptr<const SpatialFeaturePrint> print(const SpatialGrayImage&) override {
        auto print = std::make_shared<SpatialFakePrint>();
        // The grey picture passed in is ignored, so a picture must be decoded and printed before
        // the next one is decoded.
        print->name = lastName;
        return print;
    }
    float distance(const SpatialFeaturePrint& photo, const SpatialFeaturePrint& reference) override {
        const auto& p = static_cast<const SpatialFakePrint&>(photo).name;
        const auto& r = static_cast<const SpatialFakePrint&>(reference).name;
        const auto found = distances.find(r);
        // Equal names give 0 before the table is consulted. A reference without an entry is at 1,
        // beyond the cut, so it stays off the shortlist unless a test sets its distance.
        return p == r ? 0.0f : found == distances.end() ? 1.0f : found->second;
    }
    std::optional<SpatialWarp> registration(const SpatialPreparedImage&, const SpatialPreparedImage& reference) override {
        const std::string& name = static_cast<const SpatialFakePrint&>(*reference.feature).name;
        // Recorded before the possible throw, so the list holds attempts, failed ones included, in
        // the order the matcher made them.
        registered.push_back(name);
        if (failing.contains(name)) throw std::runtime_error("registration failed");
        const auto found = warps.find(name);
        // A name without an entry gets the identity; an entry holding nullopt stands for a
        // registration that found no warp.
        return found == warps.end() ? std::optional<SpatialWarp>(SpatialWarp{}) : found->second;
    }

    std::string lastName;
    std::map<std::string, float> distances;              ///< reference name → distance from any photo
    std::map<std::string, std::optional<SpatialWarp>> warps; ///< identity when absent
    std::set<std::string> failing;
    std::vector<std::string> registered;
};

class SpatialImageMatcherTest : public ::testing::Test {
protected:
    SpatialFakeImageServices fakes;
    // One object plays all three services. It is declared before the matcher and so outlives it.
    SpatialImageMatcher matcher{{fakes, fakes, fakes}};

    void addReference(const std::string& id, const std::string& room, float distance) {
        // The picture is named after the reference, so its print carries the id and the distance
        // set next is found under it. That distance is first needed when a photo is matched.
        matcher.add(id, room, fakePicture(id));
        fakes.distances[id] = distance;
    }
};

TEST_F(SpatialImageMatcherTest, PictureChecks) {
    const std::vector<std::uint8_t> exactly32MiB = [] {
        auto bytes = fakePicture("big");
        // Spaces bring the bytes to exactly the limit. The fake decoder still reads the name
        // "big", so the size alone decides between this picture and the one a byte longer.
        bytes.resize(SpatialImageMatcher::maxImageBytes, ' ');
        return bytes;
    }();
    std::vector<std::uint8_t> over32MiB = exactly32MiB;
    over32MiB.push_back(' ');
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::optional<Kind> failure;
    } cases[] = {
        {"a picture", fakePicture("a"), std::nullopt},
        {"empty", {}, Kind::invalidImage},
        {"text", {'h', 'i'}, Kind::invalidImage},
        {"32 MiB + 1", over32MiB, Kind::invalidImage},
        {"32 x 32", fakePicture("small", 32, 32), std::nullopt},
        {"384 x 28", fakePicture("strip", 384, 28), Kind::invalidImage},
        {"31 x 384", fakePicture("column", 31, 384), Kind::invalidImage},
        {"uniform grey", fakePicture("grey"), Kind::lowTexture},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.failure) {
            EXPECT_EQ(failure([&] { matcher.add("ref", "room", c.bytes); }), *c.failure);
            // A photo goes through the same checks as a reference, even while no reference is
            // stored.
            EXPECT_EQ(failure([&] { matcher.match(c.bytes); }), *c.failure);
            EXPECT_EQ(matcher.count(), 0u);
        } else {
            matcher.add("ref", "room", c.bytes);
            EXPECT_EQ(matcher.count(), 1u);
            // The refused cases expect a count of 0, so an accepted picture must not stay behind.
            matcher.removeAll();
        }
    }
    // Exactly 32 MiB passes the size check.
    matcher.add("ref", "room", exactly32MiB);
    EXPECT_EQ(matcher.count(), 1u);
}

TEST_F(SpatialImageMatcherTest, IdentifiersAndTheReferenceLimit) {
    // The picture is empty too, so the expected kind shows that identifiers are checked before the
    // picture.
    EXPECT_EQ(failure([&] { matcher.add("", "room", {}); }), Kind::invalidIdentifier);
    EXPECT_EQ(failure([&] { matcher.add("ref", "", fakePicture("a")); }), Kind::invalidIdentifier);
    for (int i = 0; i < 96; ++i) matcher.add("ref-" + std::to_string(i), "A", fakePicture("p" + std::to_string(i)));
    EXPECT_EQ(failure([&] { matcher.add("ref-96", "A", fakePicture("q")); }), Kind::referenceLimit);
    // Replacing one of the 96 works, room and picture included.
    matcher.add("ref-5", "B", fakePicture("replacement"));
    EXPECT_EQ(matcher.count(), 96u);
    // The other 95 references have no distance set and stay beyond the cut, so the single result
    // must come from the replaced entry.
    fakes.distances["replacement"] = 0.1f;
    const auto evidence = matcher.match(fakePicture("photo"));
    ASSERT_EQ(evidence.size(), 1u);
    EXPECT_EQ(evidence[0].referenceID, "ref-5");
    EXPECT_EQ(evidence[0].roomID, "B");
    // The id exists, so the limit does not apply, and the picture is what fails. The count shows
    // that a failed replacement does not drop the entry.
    EXPECT_EQ(failure([&] { matcher.add("ref-7", "A", fakePicture("grey")); }), Kind::lowTexture);
    EXPECT_EQ(matcher.count(), 96u);
}

TEST_F(SpatialImageMatcherTest, ShortlistsTheNearestThreeOfEachRoomWithinTheCut) {
    // Without references the answer is an empty list and not an error.
    EXPECT_TRUE(matcher.match(fakePicture("photo")).empty());
    addReference("a1", "A", 0.10f);
    addReference("a2", "A", 0.20f);
    addReference("a3", "A", 0.30f);
    addReference("a4", "A", 0.35f);
    addReference("b1", "B", 0.40f);
    addReference("c1", "C", 0.45f);
    addReference("d1", "D", 0.4500001f);
    addReference("e2", "E", 0.25f);
    addReference("e1", "E", 0.25f);
    const auto evidence = matcher.match(fakePicture("photo"));
    // a4 is within the cut but only fourth in room A, and d1 is just beyond 0.45, while c1 at the
    // cut stays. The rest go by distance across rooms; e1 and e2 tie at 0.25 and go by id,
    // although e2 was added first.
    const std::vector<std::string> order{"a1", "a2", "e1", "e2", "a3", "b1", "c1"};
    EXPECT_EQ(fakes.registered, order);
    std::vector<std::string> reported;
    for (const auto& e : evidence) reported.push_back(e.referenceID);
    EXPECT_EQ(reported, order);
    // The float is widened to double, and double(0.10f) is not the same number as 0.10.
    EXPECT_DOUBLE_EQ(evidence[0].distance, double(0.10f));
}

TEST_F(SpatialImageMatcherTest, FailedRegistrationsPassTheReferenceOver) {
    addReference("a1", "A", 0.1f);
    addReference("a2", "A", 0.2f);
    addReference("a3", "A", 0.3f);
    fakes.failing.insert("a1");
    // The two ways to fail side by side: a1 throws, a2 returns no warp. Neither may end the match
    // before a3 is tried.
    fakes.warps["a2"] = std::nullopt;
    const auto evidence = matcher.match(fakePicture("photo"));
    ASSERT_EQ(evidence.size(), 1u);
    EXPECT_EQ(evidence[0].referenceID, "a3");

    std::stop_source stop;
    stop.request_stop();
    // A cancellation must reach the caller and not be passed over like a failed registration. The
    // stopped add stores nothing, so three references remain.
    EXPECT_THROW(matcher.match(fakePicture("photo"), stop.get_token()), CancellationError);
    EXPECT_THROW(matcher.add("a4", "A", fakePicture("a4"), stop.get_token()), CancellationError);
    EXPECT_EQ(matcher.count(), 3u);
}

TEST_F(SpatialImageMatcherTest, TheIdentityWarpOfAnIdenticalPicture) {
    addReference("a1", "A", 0.1f);
    // The photo has the reference's name, so the fake gives distance 0 in spite of the 0.1 set
    // above, and the pixels are equal too.
    const auto evidence = matcher.match(fakePicture("a1"));
    ASSERT_EQ(evidence.size(), 1u);
    EXPECT_EQ(evidence[0].overlap, 1.0);
    EXPECT_EQ(evidence[0].registrationError, 0.0);
    EXPECT_EQ(evidence[0].distance, 0.0);
    // Corners are fractions of the picture, from the top left by way of the top right.
    EXPECT_EQ(evidence[0].corners, (std::vector<SpatialPoint>{{0, 0}, {1, 0}, {1, 1}, {0, 1}}));
}

TEST(SpatialImageMatcherVerify, RefusesWarpsThatCannotBeRight) {
    SpatialGrayImage noise;
    noise.pixels.resize(384 * 384);
    std::mt19937 random(7);
    for (auto& p : noise.pixels) p = static_cast<std::uint8_t>(random());
    // Both pictures are the same noise. The stretched warps accepted below show that differing
    // pixels alone do not lead to a refusal, so these cases test the geometry.
    const auto verify = [&](const SpatialWarp& warp) { return SpatialImageMatcher::verify(warp, noise, noise); };

    // The columns of the warp are listed one after another, so this is x → 383 − x. It maps the
    // picture onto itself, which leaves the reversed orientation as the reason to refuse it.
    EXPECT_FALSE(verify(SpatialWarp{{-1, 0, 0}, {0, 1, 0}, {383, 0, 1}})) << "mirrored";
    EXPECT_FALSE(verify(SpatialWarp{{1, 0, 0}, {0, 1, 0}, {0, 0, 0.001f}})) << "a corner at z = 0.001";
    // Stretched three times from the origin, the picture keeps its first 15
    // columns of points in view (x <= 120): only the far corners decide.
    EXPECT_FALSE(verify(SpatialWarp{{3, 0, 0}, {0, 1, 0}, {0, 0, 1}})) << "a corner at x = 1152";
    // With y <= 120 in view, 15 × 46 = 690 points remain, far more than the 100 that are too few
    // below. The refusal therefore comes from the corner at 3 × 384 = 1152.
    EXPECT_FALSE(verify(SpatialWarp{{1, 0, 0}, {0, 3, 0}, {0, 0, 1}})) << "a corner at y = 1152";
    EXPECT_TRUE(verify(SpatialWarp{{2.999f, 0, 0}, {0, 1, 0}, {0, 0, 1}})) << "corners at x = 1151.6";
    EXPECT_TRUE(verify(SpatialWarp{{1, 0, 0}, {0, 2.999f, 0}, {0, 0, 1}})) << "corners at y = 1151.6";
    // Comparisons with NaN are false, so a check that only refuses values found too large would
    // let this warp through.
    EXPECT_FALSE(verify(SpatialWarp{{1, 0, 0}, {0, 1, 0}, {0, 0, std::nanf("")}})) << "NaN";

    // Shifted right by D/8 and sheared by y/64, the warp keeps fewer points
    // the further it goes, one at a time: row j (y = 8j) keeps the x = 8i
    // with 64i + j + D < 3064 (all exact in floats).
    const auto keptPoints = [](int shift) {
        // Counts the kept points of the 46 × 46 grid at multiples of 8 from 8 to 368. Without a
        // shift the largest sum is 64 × 46 + 46 = 2990, so all 2116 are kept.
        int kept = 0;
        for (int j = 1; j <= 46; ++j)
            for (int i = 1; i <= 46; ++i) kept += 64 * i + j + shift < 3064 ? 1 : 0;
        return kept;
    };
    // Since j stays below 64, no two points share the sum 64i + j, and each step of the shift
    // drops at most one point; both counts must therefore occur. Two full columns of 46 and 8
    // points of the third make 100, at shift 2863; shift 2862 keeps 101.
    std::optional<int> shift100, shift101;
    for (int shift = 0; shift < 3064; ++shift) {
        if (keptPoints(shift) == 100) shift100 = shift;
        if (keptPoints(shift) == 101) shift101 = shift;
    }
    ASSERT_TRUE(shift100 && shift101);
    // A hundred points are still too few and 101 are enough. The division by 8 turns the shift
    // into pixels: 2863 / 8 = 357.875.
    EXPECT_FALSE(verify(shifted(float(*shift100) / 8, 0, 1.0f / 64)));
    const auto at101 = verify(shifted(float(*shift101) / 8, 0, 1.0f / 64));
    ASSERT_TRUE(at101);
    EXPECT_DOUBLE_EQ(at101->overlap, 101.0 / 2116);
}
