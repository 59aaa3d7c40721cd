#pragma once
// The server's answer to a valid pairing request: the phone's new device key
// sealed with ChaCha20-Poly1305 under a key derived by HKDF-SHA256 from the
// invite's secret, so only the phone that scanned the invite can open it.
// A plain value; pure and thread-safe.

#include "PelorinCore/Coding/JSONCodingFwd.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace pelorin {

struct PairingInvite;

struct PairResponse {
    std::string serverID;
    std::string serverName;
    /// base64url of nonce (12 bytes), ciphertext and tag (16 bytes).
    std::string sealedDeviceKey;

    /// Seals `deviceKey` under the invite's secret with a fresh random nonce.
    /// Throws PairingError `malformed` when the secret is not base64url.
    static PairResponse make(const PairingInvite& invite, std::span<const uint8_t> deviceKey);
    /// The phone side. Throws PairingError `malformed` when the secret or the
    /// sealed key is not base64url, CipherError `incorrectParameterSize` for
    /// fewer than 28 sealed bytes, `authenticationFailure` for another secret
    /// or altered bytes.
    std::vector<uint8_t> openDeviceKey(const PairingInvite& invite) const;
    /// HKDF-SHA256 of the secret's raw bytes with the protocol's salt and label.
    static std::array<uint8_t, 32> wrappingKey(std::span<const uint8_t> secret);

    friend bool operator==(const PairResponse&, const PairResponse&) = default;
};

template <>
struct JsonCoding<PairResponse> {
    static void encode(Json& out, const PairResponse& value);
    static PairResponse decode(const JsonReader& in);
};

} // namespace pelorin
