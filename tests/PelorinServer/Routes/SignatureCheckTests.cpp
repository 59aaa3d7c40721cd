/*
 * Drives signed and unsigned GET requests through the server fixture and checks the status each
 * one earns. The class builds Authorization values by hand, so a test can sign one thing and send
 * another, or date a signature in the past or future. The fixture's clock supplies the time for
 * signing, and advancing it ages a signature without real waiting. The paired device lives in the
 * fixture's catalog, which the tests also read to see what a request left behind.
 */
#include "PelorinCore/Pairing/RequestSigner.h"
#include "Routes/RouteTestSupport.h"

#include <gtest/gtest.h>

namespace pelorin {
namespace {

using test::FolderServerFixture;

class SignatureCheck : public ::testing::Test, public FolderServerFixture {
protected:
    // Positive `age` dates the signature before the fixture's clock and a negative one after it:
    // -299 gives now + 299 s.
    std::string header(const std::string& method, const std::string& path, const std::vector<uint8_t>& key,
                       int64_t age = 0, const std::string& device = kDevice) {
        return RequestSigner::sign(method, path, device, key, Date::now(clock).adding(-static_cast<double>(age)));
    }
};

TEST_F(SignatureCheck, EverySignedRouteRefusesAnUnsignedRequest) {
    // The one route here that answers 200 without a signature.
    EXPECT_EQ(call("GET", "/v1/info").status, 200);
    for (const char* target : {"/v1/assets", "/v1/assets/A1%2FL0%2F001", "/v1/assets/A1%2FL0%2F001/thumb/256",
                               "/v1/assets/A1%2FL0%2F001/file/original", "/v1/assets/A1%2FL0%2F001/locations",
                               "/v1/storage", "/v1/years", "/v1/albums", "/v1/people", "/v1/places", "/v1/stats",
                               "/v1/events", "/v1/search?q=x"}) {
        const auto answer = call("GET", target);
        EXPECT_EQ(answer.status, 401) << target;
        EXPECT_EQ(answer.body, "") << target;
        // Asserts just that a signature gets past the 401, so a route may still answer with
        // another status.
        EXPECT_NE(signedCall(target).status, 401) << target;
    }
}

TEST_F(SignatureCheck, RefusesEveryBadSignatureAlike) {
    const std::vector<uint8_t> otherKey(32, 0x17);
    // The second key belongs to a paired device, so the case below that signs as phone-1 with it
    // is refused for the mismatch of device and key, not for an unknown key.
    pairDevice("phone-2", otherKey);
    const std::string stats = "/v1/stats";
    struct Case {
        const char* what;
        std::string target;
        std::string authorization;
        int status;
    };
    // Each row changes one thing about a good request. Age must stay below 300 s in either
    // direction, while file and thumb paths accept up to 21599 s. The row with /file/ in the query
    // is 301 s old: it would pass if the query could earn the long window. The last two rows fix
    // what is signed: the path still percent-encoded, without its query.
    const Case cases[] = {
        {"good", stats, header("GET", stats, deviceKey), 200},
        {"lower-case method signed", stats, header("get", stats, deviceKey), 200},
        {"malformed", stats, "Pelorin device=phone-1", 401},
        {"another scheme", stats, "Bearer abc", 401},
        {"another device's key", stats, header("GET", stats, otherKey), 401},
        {"another path", stats, header("GET", "/v1/years", deviceKey), 401},
        {"another method", stats, header("POST", stats, deviceKey), 401},
        {"unknown device", stats, header("GET", stats, deviceKey, 0, "phone-9"), 401},
        {"299 s old", stats, header("GET", stats, deviceKey, 299), 200},
        {"300 s old", stats, header("GET", stats, deviceKey, 300), 401},
        {"299 s ahead", stats, header("GET", stats, deviceKey, -299), 200},
        {"file 21599 s old", "/v1/assets/A1%2FL0%2F001/file/original",
         header("GET", "/v1/assets/A1%2FL0%2F001/file/original", deviceKey, 21599), 200},
        {"file 21600 s old", "/v1/assets/A1%2FL0%2F001/file/original",
         header("GET", "/v1/assets/A1%2FL0%2F001/file/original", deviceKey, 21600), 401},
        {"thumb 21599 s old", "/v1/assets/A1%2FL0%2F001/thumb/256",
         header("GET", "/v1/assets/A1%2FL0%2F001/thumb/256", deviceKey, 21599), 200},
        {"/file/ only in the query", "/v1/search?q=/file/", header("GET", "/v1/search", deviceKey, 301), 401},
        {"decoded path signed", "/v1/assets/A1%2FL0%2F001", header("GET", "/v1/assets/A1/L0/001", deviceKey), 401},
        {"query signed too", "/v1/search?q=a", header("GET", "/v1/search?q=a", deviceKey), 401},
    };
    const auto devicesBefore = catalog->devices();
    for (const auto& c : cases) {
        const auto answer = call("GET", c.target, {{"Authorization", c.authorization}});
        EXPECT_EQ(answer.status, c.status) << c.what;
        if (c.status == 401) {
            EXPECT_EQ(answer.body, "") << c.what;
        }
    }
    // A refused request, such as the one naming phone-9, must not add a device.
    EXPECT_EQ(catalog->devices().size(), devicesBefore.size());
}

TEST_F(SignatureCheck, ReplaysPassOnlyInsideTheWindowAndRemovedPhonesAreRefused) {
    const auto replayed = header("GET", "/v1/stats", deviceKey);
    EXPECT_EQ(call("GET", "/v1/stats", {{"Authorization", replayed}}).status, 200);
    EXPECT_EQ(call("GET", "/v1/stats", {{"Authorization", replayed}}).status, 200);
    // Brings the replayed signature to exactly 300 s, the first age refused. The signed call after
    // it still passes, so the refusal comes from age and not from the device.
    clock.advance(std::chrono::seconds(300));
    EXPECT_EQ(call("GET", "/v1/stats", {{"Authorization", replayed}}).status, 401);
    EXPECT_EQ(signedCall("/v1/stats").status, 200);
    catalog->removeDevice(kDevice);
    EXPECT_EQ(signedCall("/v1/stats").status, 401);
}

TEST_F(SignatureCheck, RecordsTheLastSightingAtMostOnceAMinute) {
    // Gives an empty optional both for a device never seen and for one not in the catalog.
    const auto lastSeen = [&] {
        for (const auto& d : catalog->devices())
            if (d.id == kDevice) return d.lastSeenAt;
        return std::optional<Date>();
    };
    EXPECT_FALSE(lastSeen());
    EXPECT_EQ(signedCall("/v1/assets/NOSUCH").status, 404);
    const auto first = lastSeen();
    ASSERT_TRUE(first) << "a signed request that ends in 404 still counts";
    // At 59 s after the first sighting the stored time must stay as it was; one more second makes
    // 60, and the time moves to the clock's present value.
    clock.advance(std::chrono::seconds(59));
    signedCall("/v1/stats");
    EXPECT_EQ(lastSeen(), first);
    clock.advance(std::chrono::seconds(1));
    signedCall("/v1/stats");
    EXPECT_EQ(lastSeen(), Date::now(clock));
}

} // namespace
} // namespace pelorin
