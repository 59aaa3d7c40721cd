/*
 * Walks through the pairing exchange between a server and a phone. The server makes an invite with
 * a fresh secret and turns it into a link; the phone parses the link and makes a request whose
 * proof depends on that secret; the server verifies the request against its invite and answers
 * with a device key sealed under a key derived from the same secret. The tests check each stage,
 * then its refusals by error kind. Times are passed in as Date values, so no result hangs on the
 * system clock.
 */
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Foundation/Base64.h"
#include "PelorinCore/Foundation/Crypto.h"
#include "PelorinCore/Pairing/PairRequest.h"
#include "PelorinCore/Pairing/PairResponse.h"
#include "PelorinCore/Pairing/PairingError.h"
#include "PelorinCore/Pairing/PairingInvite.h"

#include <gtest/gtest.h>

#include <limits>

namespace pelorin {
namespace {

// The text is no real certificate; the pin is taken from the raw bytes without parsing them.
const CertificatePin kPin = CertificatePin::fromCertificateDER(crypto::bytesOf("certificate"));

// The default start has a fraction on purpose: 1000.7 + 600 = 1600.7, which must come out as 1600.
// Each call draws a new secret, so two invites from here are not interchangeable.
PairingInvite invite(double now = 1000.7) {
    return PairingInvite::make("S1", "Desk", {"192.168.1.20:47820"}, kPin, 600, Date(now));
}

// Wraps raw JSON without going through PairingInvite::make, so a test can build links that make
// would not produce.
std::string linkOf(const std::string& json) {
    return "pelorinphotos://pair?d=" + base64::encodeURL(crypto::bytesOf(json));
}

// If parsing succeeds, the failure is recorded and badProof returned, a kind no caller here
// expects, so the caller's comparison fails as well. Exceptions of other types pass through and
// fail the test.
PairingError::Kind parseFailure(const std::string& link) {
    try {
        PairingInvite::parse(link);
    } catch (const PairingError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "parsed: " << link;
    return PairingError::Kind::badProof;
}

// Works like parseFailure, with malformed as the kind that no caller expects.
PairingError::Kind verifyFailure(const PairRequest& request, const PairingInvite& inv, double now) {
    try {
        request.verify(inv, Date(now));
    } catch (const PairingError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "verified at " << now;
    return PairingError::Kind::malformed;
}

TEST(PairingInvite, MakesAWholeSecondExpiryAndRoundTripsThroughItsLink) {
    const PairingInvite made = invite();
    EXPECT_EQ(made.expiresAt, Date(1600));
    EXPECT_EQ(made.secret.size(), 43u);
    EXPECT_NE(made.secret, invite().secret);
    EXPECT_EQ(made.url().rfind("pelorinphotos://pair?d=", 0), 0u);
    EXPECT_EQ(PairingInvite::parse(made.url()), made);
    EXPECT_EQ(Json::parse(JSONEncoder::pelorin().encode(made))["tls"], kPin.base64url());
}

TEST(PairingInvite, RefusesEveryDefectOfTheLink) {
    const std::string good =
        R"({"serverID":"S","serverName":"N","hosts":["h.local:47820"],"secret":"x","expiresAt":1,"tls":")" +
        kPin.base64url() + "\"}";
    const std::string payload = base64::encodeURL(crypto::bytesOf(good));
    // The expiry of 1 is long past, yet the link parses: parsing checks the form, and expiry is
    // left to verify.
    EXPECT_EQ(PairingInvite::parse(linkOf(good)).hosts.front(), "h.local:47820");
    // Unknown parameters are skipped and the first "d" wins; the second would not decode to an
    // invite.
    EXPECT_EQ(PairingInvite::parse("pelorinphotos://pair?x=1&d=" + payload + "&d=zz").serverID, "S");
    // Scheme and host are compared exactly, so a different capital is refused like a misspelling.
    // The others lack "d", give it no value, or carry text that is not base64 or not JSON.
    for (const std::string& link : {
             "pelorinphoto://pair?d=" + payload, "PelorinPhotos://pair?d=" + payload,
             "pelorinphotos://Pair?d=" + payload, "pelorinphotos://pair?e=" + payload,
             std::string("pelorinphotos://pair?d"), std::string("pelorinphotos://pair?d=!!"),
             linkOf("{not json"), std::string("pelorinphotos://pair"),
         })
        EXPECT_EQ(parseFailure(link), PairingError::Kind::malformed) << link;
    // No pin is reported before the hosts are looked at.
    EXPECT_EQ(parseFailure(linkOf(R"({"serverID":"S","serverName":"N","hosts":[],"secret":"x","expiresAt":1})")),
              PairingError::Kind::insecureInvite);
    // Keeps the other fields valid, pin included, so the host list is the one possible cause of a
    // refusal.
    const auto withHosts = [&](const std::string& hosts) {
        return linkOf(R"({"serverID":"S","serverName":"N","secret":"x","expiresAt":1,"tls":")" + kPin.base64url() +
                      R"(","hosts":)" + hosts + "}");
    };
    for (const char* hosts : {R"(["10.0.0.2:47820","mac.example.ts.net:1"])", R"(["[::1]:47820"])"})
        EXPECT_NO_THROW(PairingInvite::parse(withHosts(hosts))) << hosts;
    // One bad entry spoils the whole list, as "ok:1" beside "bad host" shows, and an empty list is
    // refused too.
    for (const char* hosts : {R"([])", R"([""])", R"(["a/b"])", R"(["u@h"])", R"(["h?x"])", R"(["h#x"])",
                              R"(["ok:1","bad host"])", R"(["h:port"])"})
        EXPECT_EQ(parseFailure(withHosts(hosts)), PairingError::Kind::malformed) << hosts;
}

TEST(PairRequest, VerifiesInsideTheWindowOnlyAndChecksExpiryFirst) {
    const PairingInvite inv = invite(1000);
    const PairRequest request = PairRequest::make(inv, "phone-1", "Ann's phone", Date(1300.9));
    // The fraction is cut off, not rounded: 1300.9 becomes 1300. The checks below measure their
    // window from there.
    EXPECT_EQ(request.timestamp, 1300);
    EXPECT_EQ(request.proof.size(), 43u);
    EXPECT_NO_THROW(request.verify(inv, Date(1300)));
    EXPECT_NO_THROW(request.verify(inv, Date(1599.5)));  // 299 s after
    EXPECT_NO_THROW(request.verify(inv, Date(1001)));    // 299 s before
    // The time is cut to 1000, so the difference is 300 and already outside; the window takes
    // differences below 300 s.
    EXPECT_EQ(verifyFailure(request, inv, 1000.99), PairingError::Kind::clockSkew);  // 300 s before
    // 1600 is the expiry itself, which no longer counts as valid. The timestamp is also 300 s off
    // here, so the answer shows that expiry is checked before skew.
    EXPECT_EQ(verifyFailure(request, inv, 1600), PairingError::Kind::expired);
    PairRequest far = request;
    // 1300 minus the smallest int64 does not fit into an int64, so a plain subtraction would
    // overflow. The expected answer is still clockSkew.
    far.timestamp = std::numeric_limits<int64_t>::min();
    EXPECT_EQ(verifyFailure(far, inv, 1300), PairingError::Kind::clockSkew);
    // With timestamp and proof both wrong, an expired invite is still reported as expired.
    far.proof = "garbage";
    EXPECT_EQ(verifyFailure(far, inv, 1600), PairingError::Kind::expired);
}

TEST(PairRequest, AProofCoversIdentifierNameAndTimestamp) {
    const PairingInvite inv = invite(1000);
    const PairRequest request = PairRequest::make(inv, "phone-1", "Ann", Date(1200));
    struct Case {
        const char* what;
        void (*change)(PairRequest&);
    };
    // Each row spoils one field. Moving the timestamp by 1 s stays well inside the window, so the
    // refusal has to come from the proof. Cutting the proof to 40 characters leaves 30 bytes,
    // which decode but are too short.
    const Case cases[] = {
        {"id", [](PairRequest& r) { r.deviceID = "phone-2"; }},
        {"name", [](PairRequest& r) { r.deviceName = "Bob"; }},
        {"time", [](PairRequest& r) { r.timestamp += 1; }},
        {"not base64", [](PairRequest& r) { r.proof = "a b"; }},
        {"short", [](PairRequest& r) { r.proof = r.proof.substr(0, 40); }},
    };
    for (const auto& c : cases) {
        PairRequest changed = request;
        c.change(changed);
        EXPECT_EQ(verifyFailure(changed, inv, 1200), PairingError::Kind::badProof) << c.what;
    }
    PairingInvite badSecret = inv;
    // This secret is not base64. Verifying reports it as a bad proof, while making a request from
    // it throws.
    badSecret.secret = "***";
    EXPECT_EQ(verifyFailure(request, badSecret, 1200), PairingError::Kind::badProof);
    EXPECT_THROW(PairRequest::make(badSecret, "a", "b", Date(1)), PairingError);

    const auto key = base64::decodeURL(inv.secret).value();
    // The sign of the timestamp has to enter the proof, or -5 and 5 would give the same one.
    EXPECT_NE(PairRequest::proofOf(key, "a", "b", -5), PairRequest::proofOf(key, "a", "b", 5));
    EXPECT_EQ(JSONDecoder::pelorin().decode<PairRequest>(JSONEncoder::pelorin().encode(request)), request);
}

TEST(PairResponse, SealsAKeyOnlyTheInviteCanOpen) {
    const PairingInvite inv = invite();
    const auto deviceKey = crypto::randomBytes(32);
    const PairResponse response = PairResponse::make(inv, deviceKey);
    EXPECT_EQ(response.serverID, "S1");
    // 80 characters carry 60 bytes: the 32 of the device key and 28 that sealing adds.
    EXPECT_EQ(response.sealedDeviceKey.size(), 80u);
    EXPECT_EQ(response.openDeviceKey(inv), deviceKey);

    // ADD_FAILURE marks the test by itself, because the kind returned after it is also one that a
    // caller expects.
    const auto openFailure = [&](const PairResponse& r, const PairingInvite& i) {
        try {
            r.openDeviceKey(i);
        } catch (const CipherError& e) {
            return e.kind();
        }
        ADD_FAILURE();
        return CipherError::Kind::incorrectParameterSize;
    };
    PairResponse altered = response;
    // Picks a letter that differs from the present one, so the text is sure to change while
    // remaining valid base64url.
    altered.sealedDeviceKey[40] = altered.sealedDeviceKey[40] == 'A' ? 'B' : 'A';
    EXPECT_EQ(openFailure(altered, inv), CipherError::Kind::authenticationFailure);
    // The second invite has its own secret, so the derived key differs and authentication fails.
    EXPECT_EQ(openFailure(response, invite()), CipherError::Kind::authenticationFailure);
    PairResponse shortBox = response;
    // 27 bytes are one short of the 28 that sealing adds, so the size is refused before any
    // opening.
    shortBox.sealedDeviceKey = base64::encodeURL(std::vector<uint8_t>(27, 1));
    EXPECT_EQ(openFailure(shortBox, inv), CipherError::Kind::incorrectParameterSize);
    // Text that does not decode is a PairingError, not a CipherError, so openFailure would not
    // catch it.
    shortBox.sealedDeviceKey = "!";
    EXPECT_THROW(shortBox.openDeviceKey(inv), PairingError);
    EXPECT_NE(PairResponse::wrappingKey(deviceKey), PairResponse::wrappingKey(crypto::randomBytes(32)));
}

// The phone derives the same key on its own: HKDF-SHA256 of the invite
// secret with the protocol's salt and label, 32 bytes. The expected keys were
// computed apart, from the two HMAC steps of HKDF.
TEST(PairResponse, WrappingKeyIsTheProtocolsHkdf) {
    const auto hex = [](const std::array<uint8_t, 32>& key) { return crypto::hex(key); };
    std::vector<uint8_t> counting(32);
    for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<uint8_t>(i);
    // The input is the bytes 0 to 31. A changed salt, label or length would break this value, and
    // with it the agreement with the phone.
    EXPECT_EQ(hex(PairResponse::wrappingKey(counting)),
              "dc21e17631953af07038a80e2faf92c2e06afe9bd402f92774f5b7406045bbc8");
    EXPECT_EQ(hex(PairResponse::wrappingKey({})), "a35bc394d675f76cda251b686be8940b78eb4e1afcb0ab382971091a77ac8151");
}

} // namespace
} // namespace pelorin
