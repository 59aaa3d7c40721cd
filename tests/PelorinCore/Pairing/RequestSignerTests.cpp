/*
 * Checks how request headers are signed, parsed and verified, with one fixed 32-byte key on both
 * sides. The parsing test feeds raw header text to the parser, while the verification test signs
 * one request and replays it with a changed clock, method, path or key lookup. A refusal arrives
 * as an exception, so a helper turns it into an optional kind that a table can compare. Times are
 * given as plain seconds, so the results do not depend on the real clock.
 */
#include "PelorinCore/Pairing/PairingError.h"
#include "PelorinCore/Pairing/RequestSigner.h"

#include <gtest/gtest.h>

#include <limits>

namespace pelorin {
namespace {

const std::vector<uint8_t> kKey(32, 7);

// Captures id by value because the returned lookup outlives the reference parameter. A different
// id yields no key, which verify must report as unknownDevice.
RequestSigner::KeyLookup knows(const std::string& id) {
    return [id](const std::string& asked) -> std::optional<std::vector<uint8_t>> {
        if (asked == id) return kKey;
        return std::nullopt;
    };
}

// Gives nothing when verification succeeds. Other exception types are not caught here, so they
// fail the calling test instead of passing for a refusal.
std::optional<PairingError::Kind> failure(const std::string& header, const std::string& method,
                                          const std::string& path, double now, int64_t maxAge,
                                          const RequestSigner::KeyLookup& lookup) {
    try {
        RequestSigner::verify(header, method, path, Date(now), maxAge, lookup);
    } catch (const PairingError& e) {
        return e.kind();
    }
    return std::nullopt;
}

TEST(RequestSigner, ParsesTheHeaderByItsRules) {
    using P = RequestSigner::Parsed;
    struct Case {
        const char* header;
        std::optional<P> parsed;
    };
    // A repeated key takes its last non-empty value: device=A,device=B gives B, yet sig=S,sig=
    // keeps S. A pair splits at its first equals sign, so sig==S= gives =S=. Whitespace is dropped
    // before a key but not after a number, so "ts=100 " is refused.
    const Case cases[] = {
        {"Pelorin device=A,ts=100,sig=S", P{"A", 100, "S"}},
        {"Pelorin device=A, ts=100, sig=S", P{"A", 100, "S"}},
        {"Pelorin device=A,\t ts=+100,sig=S", P{"A", 100, "S"}},
        {"Pelorin device=A,ts=-7,sig=S", P{"A", -7, "S"}},
        {"Pelorin device=A,device=B,ts=1,sig=S,x=y", P{"B", 1, "S"}},
        {"Pelorin device=A,ts=1,sig==S=", P{"A", 1, "=S="}},
        {"Pelorin device=A,ts=1,,=x,sig=S,sig=", P{"A", 1, "S"}},
        {"Pelorin device=a,b,ts=1,sig=S", P{"a", 1, "S"}},
        {"Pelorin \xC2\xA0ts=1,device=A,sig=S", P{"A", 1, "S"}},
        {"pelorin device=A,ts=100,sig=S", std::nullopt},
        {"Pelorin  device=A,ts=100,sig=S", P{"A", 100, "S"}},
        {"Pelorin device=A,ts=100 ,sig=S", std::nullopt},
        {"Pelorin device=A,ts=9223372036854775808,sig=S", std::nullopt},
        {"Pelorin device=A,ts=-9223372036854775808,sig=S", P{"A", std::numeric_limits<int64_t>::min(), "S"}},
        {"Pelorin device=A,ts=+-1,sig=S", std::nullopt},
        {"Pelorin device=A,ts=,sig=S", std::nullopt},
        {"Pelorin device=A,sig=S", std::nullopt},
        {"Pelorin", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(RequestSigner::parse(c.header), c.parsed) << c.header;
}

TEST(RequestSigner, VerifiesWithinTheWindowAndInTheStatedOrder) {
    // The time is cut to whole seconds, so 10000.9 is signed as 10000. The method is signed in
    // upper case, which lets "get" verify as "GET".
    const std::string header = RequestSigner::sign("get", "/v1/assets/a%2Fb", "A", kKey, Date(10000.9));
    EXPECT_EQ(RequestSigner::verify(header, "GET", "/v1/assets/a%2Fb", Date(10000), 300, knows("A")), "A");
    struct Case {
        double now;
        int64_t window;
        std::optional<PairingError::Kind> result;
    };
    // The window is exclusive on both sides of ts 10000: 10299 and 9701 are 299 seconds away and
    // pass, while 10300 and 9700 are exactly 300 away and fail.
    const Case windows[] = {
        {10299, 300, std::nullopt}, {10300, 300, PairingError::Kind::clockSkew},
        {9701, 300, std::nullopt},  {9700, 300, PairingError::Kind::clockSkew},
        {31599, 21600, std::nullopt}, {31600, 21600, PairingError::Kind::clockSkew},
    };
    for (const auto& c : windows)
        EXPECT_EQ(failure(header, "GET", "/v1/assets/a%2Fb", c.now, c.window, knows("A")), c.result) << c.now;

    // The signature covers the path as escaped text, so %2F and a plain slash are different paths.
    EXPECT_EQ(failure(header, "GET", "/v1/assets/a/b", 10000, 300, knows("A")), PairingError::Kind::badSignature);
    EXPECT_EQ(failure(header, "POST", "/v1/assets/a%2Fb", 10000, 300, knows("A")),
              PairingError::Kind::badSignature);
    EXPECT_EQ(failure(header, "GET", "/v1/assets/a%2Fb", 10000, 300, knows("B")),
              PairingError::Kind::unknownDevice);
    EXPECT_EQ(failure("Pelorin device=A,ts=10000,sig=not*base64", "GET", "/", 10000, 300, knows("A")),
              PairingError::Kind::badSignature);
    // Stale before unknown, unknown before a garbled signature.
    EXPECT_EQ(failure("Pelorin device=Z,ts=1,sig=*", "GET", "/", 10000, 300, knows("A")),
              PairingError::Kind::clockSkew);
    EXPECT_EQ(failure("Pelorin device=Z,ts=10000,sig=*", "GET", "/", 10000, 300, knows("A")),
              PairingError::Kind::unknownDevice);
    // Subtracting the smallest int64 from 10000 overflows signed 64-bit arithmetic, so the age has
    // to be judged without wrapping into the window.
    EXPECT_EQ(failure("Pelorin device=A,ts=-9223372036854775808,sig=x", "GET", "/", 10000, 21600, knows("A")),
              PairingError::Kind::clockSkew);
    EXPECT_EQ(failure("Bearer x", "GET", "/", 10000, 300, knows("A")), PairingError::Kind::malformed);

    // The counter is captured by reference, and one verification may ask for the key just once.
    int lookups = 0;
    const RequestSigner::KeyLookup counting = [&](const std::string&) -> std::optional<std::vector<uint8_t>> {
        ++lookups;
        return kKey;
    };
    RequestSigner::verify(header, "GET", "/v1/assets/a%2Fb", Date(10000), 300, counting);
    EXPECT_EQ(lookups, 1);
    EXPECT_EQ(RequestSigner::message("get", "/p", -3), "GET|/p|-3");
}

} // namespace
} // namespace pelorin
