/*
 * Covers three small building blocks of the connection between devices: the pin of a certificate,
 * the rules for building addresses, and the key under which a thumbnail is cached. A pin is made
 * from a 32-byte digest or from certificate bytes, travels as base64url text and can later be
 * matched against a certificate. Address building and cache keys answer with nothing when their
 * input does not qualify, and the tests rely on that rather than on exceptions.
 */
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Foundation/Base64.h"
#include "PelorinCore/Foundation/Crypto.h"
#include "PelorinCore/Pairing/CertificatePin.h"
#include "PelorinCore/Pairing/ThumbnailCacheKey.h"
#include "PelorinCore/Pairing/TransportPolicy.h"
#include "PelorinCore/Records/ResourceFile.h"

#include <gtest/gtest.h>

namespace pelorin {
namespace {

TEST(CertificatePin, HoldsExactly32BytesInEveryForm) {
    EXPECT_FALSE(CertificatePin::fromSha256(std::vector<uint8_t>(31)));
    EXPECT_FALSE(CertificatePin::fromSha256(std::vector<uint8_t>(33)));
    std::vector<uint8_t> bytes(32);
    // The products wrap at 256 (29 * 9 = 261 becomes 5), which gives 32 different byte values, so
    // a swapped or lost byte would show.
    for (size_t i = 0; i < 32; ++i) bytes[i] = static_cast<uint8_t>(i * 9);
    const CertificatePin pin = *CertificatePin::fromSha256(bytes);
    const std::string text = pin.base64url();
    // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters without padding.
    // Decoding also accepts padding and the standard base64 alphabet.
    EXPECT_EQ(text.size(), 43u);
    const auto decode = [](const std::string& json) { return JSONDecoder::pelorin().decode<CertificatePin>(json); };
    EXPECT_EQ(JSONEncoder::pelorin().encode(pin), "\"" + text + "\"");
    EXPECT_EQ(decode("\"" + text + "=\""), pin);
    EXPECT_EQ(decode("\"" + base64::encode(bytes) + "\""), pin);
    // 42 characters hold 31 whole bytes and 44 hold 33, so both miss the length by one. The object
    // "{}" is passed without quotes to test a value that is no string; its message is left open.
    for (const std::string& bad : {text.substr(0, 42), text + "A", std::string("{}")}) {
        try {
            decode(bad.front() == '{' ? bad : "\"" + bad + "\"");
            ADD_FAILURE() << bad;
        } catch (const DecodingError& e) {
            if (bad.front() != '{') {
                EXPECT_EQ(e.description(), "Certificate pin must be 32 bytes");
            }
        }
    }
}

TEST(CertificatePin, DisplayCodeAndMatching) {
    std::vector<uint8_t> bytes(32, 0xFF);
    const uint8_t head[] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    std::copy(std::begin(head), std::end(head), bytes.begin());
    EXPECT_EQ(CertificatePin::fromSha256(bytes)->displayCode(), "001A-2B3C-4D5E");
    // The code shows the first six bytes alone, so changing the seventh leaves it as it was.
    // Different pins can thus share a display code, and matching has to go by the whole digest.
    bytes[6] = 0;
    EXPECT_EQ(CertificatePin::fromSha256(bytes)->displayCode(), "001A-2B3C-4D5E");

    std::string der = "pretend certificate";
    const CertificatePin pin = CertificatePin::fromCertificateDER(crypto::bytesOf(der));
    EXPECT_TRUE(pin.matches(crypto::bytesOf(der)));
    der[3] ^= 1;
    EXPECT_FALSE(pin.matches(crypto::bytesOf(der)));
}

// A host may carry a numeric port, but nothing that would shift the parts of the address, such as
// a slash, "@", "?" or "#". The path must begin with a slash, and the scheme is compared without
// regard to case.
TEST(TransportPolicy, BuildsHttpsAddressesOnlyFromPlainHosts) {
    EXPECT_EQ(TransportPolicy::url("192.168.1.2:47820", "/v1/info"), "https://192.168.1.2:47820/v1/info");
    for (const char* host : {"", "a/b", "u@h", "h?q", "h#f", "h h", "h:x", ":47820", "[zz]:1"})
        EXPECT_FALSE(TransportPolicy::url(host, "/v1/info")) << host;
    EXPECT_FALSE(TransportPolicy::url("h", "v1"));
    EXPECT_TRUE(TransportPolicy::isSecure("HTTPS://x/"));
    EXPECT_FALSE(TransportPolicy::isSecure("http://x/"));
    EXPECT_FALSE(TransportPolicy::isSecure(""));
}

TEST(ThumbnailCacheKey, HashesIdentifierRoleAndDigest) {
    ResourceFile r;
    r.role = ResourceRole::original;
    EXPECT_FALSE(ThumbnailCacheKey::key("A", r));
    // An empty digest counts as no digest, so such a file gets no key.
    r.sha256 = "";
    EXPECT_FALSE(ThumbnailCacheKey::key("A", r));
    r.sha256 = "abc";
    // Digests taken with sha256sum of the joined texts, e.g.
    // printf 'A\noriginal\nabc' | sha256sum
    EXPECT_EQ(ThumbnailCacheKey::key("A", r), "10c9417bfb40e84227317fff116ecaee88cf5505b8e02f2404490f7855962d63");
    ResourceFile edited = r;
    edited.role = ResourceRole::edited;
    edited.sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    EXPECT_EQ(ThumbnailCacheKey::key("X/L0/001", edited),
              "14a6c7eb69ff3722b3de8ac262fbe72bfab67f54833949f0332d0796718fdab4");
    // Same identifier and digest as the first key, but another role, so the edited and original
    // pictures do not share a cache entry.
    edited.sha256 = "abc";
    EXPECT_EQ(ThumbnailCacheKey::key("A", edited), "3c7abf10cd77c998f5cb54f8faed2a35b3e5c269e747830d851a7e5b8bc09c44");
    EXPECT_TRUE(crypto::isLowercaseSha256Hex(*ThumbnailCacheKey::key("A\nB", r)));
}

} // namespace
} // namespace pelorin
