/*
 * Makes and checks the proof that a phone knows an invite's secret. Phone and server build the
 * same message with `proofMessage` and key the HMAC with the decoded secret, not with its text.
 * `make` fills the fields first and computes the proof from them; `verify` computes the MAC again
 * from the received fields and compares. The JSON functions carry the proof as plain text and do
 * not check it.
 */
#include "PelorinCore/Pairing/PairRequest.h"

#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Foundation/Base64.h"
#include "PelorinCore/Foundation/Crypto.h"
#include "PelorinCore/Pairing/PairingError.h"
#include "PelorinCore/Pairing/PairingInvite.h"
#include "PelorinCore/Pairing/ProtocolLabels.h"
#include "PelorinCore/Pairing/ProtocolTime.h"

namespace pelorin {

namespace {

// In seconds, with both ends excluded: when the server's clock reads 1000, timestamps 701 to 1299
// pass, while 700 and 1300 are refused.
constexpr int64_t kPairingWindow = 300;

// Identifier "a1", name "Phone" and time 1000 give "PPv1|a1|Phone|1000". A change to the order or
// the separators changes the MAC, so both sides must change together.
std::string proofMessage(const std::string& deviceID, const std::string& deviceName, int64_t timestamp) {
    return std::string(pairing::kProofLabel) + deviceID + "|" + deviceName + "|" + std::to_string(timestamp);
}

} // namespace

PairRequest PairRequest::make(const PairingInvite& invite, std::string deviceID, std::string deviceName, Date now) {
    const auto key = base64::decodeURL(invite.secret);
    if (!key) throw PairingError(PairingError::Kind::malformed);
    PairRequest request;
    request.deviceID = std::move(deviceID);
    request.deviceName = std::move(deviceName);
    request.timestamp = pairing::wholeSeconds(now);
    // Reads the request's own fields, because the parameters they came from have already been
    // moved from.
    request.proof = proofOf(*key, request.deviceID, request.deviceName, request.timestamp);
    return request;
}

std::string PairRequest::proofOf(std::span<const uint8_t> key, const std::string& deviceID,
                                 const std::string& deviceName, int64_t timestamp) {
    return base64::encodeURL(
        crypto::hmacSha256(key, crypto::bytesOf(proofMessage(deviceID, deviceName, timestamp))));
}

void PairRequest::verify(const PairingInvite& invite, Date now) const {
    if (!(now < invite.expiresAt)) throw PairingError(PairingError::Kind::expired);
    if (!pairing::withinWindow(pairing::wholeSeconds(now), timestamp, kPairingWindow))
        throw PairingError(PairingError::Kind::clockSkew);
    const auto secret = base64::decodeURL(invite.secret);
    if (!secret) throw PairingError(PairingError::Kind::badProof);
    const auto given = base64::decodeURL(proof);
    if (!given) throw PairingError(PairingError::Kind::badProof);
    // The raw MAC bytes are compared, not their base64url text, so the given proof is decoded
    // first.
    const auto expected = crypto::hmacSha256(*secret, crypto::bytesOf(proofMessage(deviceID, deviceName, timestamp)));
    if (!crypto::constantTimeEqual(expected, *given)) throw PairingError(PairingError::Kind::badProof);
}

void JsonCoding<PairRequest>::encode(Json& out, const PairRequest& value) {
    JsonObjectWriter w(out);
    w.required("deviceID", value.deviceID);
    w.required("deviceName", value.deviceName);
    w.required("timestamp", value.timestamp);
    w.required("proof", value.proof);
}

PairRequest JsonCoding<PairRequest>::decode(const JsonReader& in) {
    in.requireObject();
    PairRequest v;
    v.deviceID = in.required<std::string>("deviceID");
    v.deviceName = in.required<std::string>("deviceName");
    v.timestamp = in.required<int64_t>("timestamp");
    v.proof = in.required<std::string>("proof");
    return v;
}

} // namespace pelorin
