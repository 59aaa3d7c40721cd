#pragma once
// The phone's pairing request, the JSON body of POST "/v1/pair": who the
// phone is, its clock, and an HMAC-SHA256 proof under the invite's secret
// that it scanned the invite. A plain value; pure and thread-safe.

#include "PelorinCore/Coding/JSONCodingFwd.h"
#include "PelorinCore/Foundation/Date.h"

#include <cstdint>
#include <span>
#include <string>

namespace pelorin {

struct PairingInvite;

struct PairRequest {
    std::string deviceID;
    std::string deviceName;
    /// The phone's clock in whole seconds since 1970.
    int64_t timestamp = 0;
    /// base64url of the 32-byte proof.
    std::string proof;

    /// The phone side: a request with its proof at `now`. Throws PairingError
    /// `malformed` when the invite's secret is not base64url.
    static PairRequest make(const PairingInvite& invite, std::string deviceID, std::string deviceName, Date now);
    /// base64url of HMAC-SHA256(key, label + id + "|" + name + "|" + timestamp).
    static std::string proofOf(std::span<const uint8_t> key, const std::string& deviceID,
                               const std::string& deviceName, int64_t timestamp);

    /// The server side, in this order: PairingError `expired` unless `now` is
    /// before the invite's expiry, `clockSkew` when the timestamp is 300 s or
    /// more from `now`, `badProof` when the secret or proof does not decode
    /// or the proof does not match (compared in constant time).
    void verify(const PairingInvite& invite, Date now) const;

    friend bool operator==(const PairRequest&, const PairRequest&) = default;
};

template <>
struct JsonCoding<PairRequest> {
    static void encode(Json& out, const PairRequest& value);
    static PairRequest decode(const JsonReader& in);
};

} // namespace pelorin
