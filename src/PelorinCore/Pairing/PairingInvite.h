#pragma once
// The one-time pairing offer a phone scans as a QR code: who the server is,
// where to reach it, the secret that proves the scan and the pin of the
// server's certificate. Its link is "pelorinphotos://pair?d=" followed by
// the base64url of its JSON. A plain value; every operation is pure and
// thread-safe. The one open invite of a server lives in its pairing state.

#include "PelorinCore/Coding/JSONCodingFwd.h"
#include "PelorinCore/Foundation/Date.h"
#include "PelorinCore/Pairing/CertificatePin.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin {

struct PairingInvite {
    std::string serverID;
    std::string serverName;
    /// Addresses the phone may try, each "address:port" or "name:port".
    std::vector<std::string> hosts;
    /// base64url of 32 random bytes (43 characters when made here).
    std::string secret;
    /// The first instant at which the invite is refused.
    Date expiresAt;
    std::optional<CertificatePin> tls;

    /// A new invite with a fresh secret from the system's random generator,
    /// expiring at floor(now + ttl) seconds.
    static PairingInvite make(std::string serverID, std::string serverName, std::vector<std::string> hosts,
                              const CertificatePin& tls, double ttl, Date now);

    /// The link a QR code carries. Throws EncodingError only when the JSON
    /// cannot be written.
    std::string url() const;

    /// The invite of a scanned link. Throws PairingError `insecureInvite` for
    /// an invite without pin, else `malformed` for any defect of the link,
    /// its JSON or its hosts. Expiry and secret are not looked at.
    static PairingInvite parse(std::string_view link);

    friend bool operator==(const PairingInvite&, const PairingInvite&) = default;
};

template <>
struct JsonCoding<PairingInvite> {
    static void encode(Json& out, const PairingInvite& value);
    static PairingInvite decode(const JsonReader& in);
};

} // namespace pelorin
