/*
 * Answers a phone's pairing request. The body is decoded, the open invite is checked and taken,
 * then a fresh 32-byte key is stored with the device and sent back in the answer. The invite is
 * taken before the device is stored, so a store that fails has to hand it back. Refusals leave as
 * HttpError: 400 for an undecodable body, 403 with no open invite, 401 for a failed check.
 */
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Foundation/Crypto.h"
#include "PelorinCore/Pairing/PairRequest.h"
#include "PelorinCore/Pairing/PairResponse.h"
#include "PelorinCore/Pairing/PairingError.h"
#include "PelorinServer/Routes/PairingState.h"
#include "PelorinServer/Routes/RouteSupport.h"
#include "Platform/Time/WallClock.h"

namespace pelorin {

namespace {

constexpr const char* kPairingClosed = "Pairing is not open on the Mac";
constexpr const char* kPairingRejected = "Pairing code rejected";

PairRequest decodePairRequest(const std::string& body) {
    try {
        return JSONDecoder::pelorin().decode<PairRequest>(body);
    } catch (const DecodingError& e) {
        throw HttpError(400, e.what());
    }
}

} // namespace

HttpResponse pairingRoute(const LibraryServer& server, const HttpRequest& request) {
    const PairRequest pair = decodePairRequest(request.body);
    const Date now = Date::now(*server.clock);
    // A phone whose identifier cannot appear in a signature header could
    // never sign a request: refuse it before it takes the invite.
    const bool unusableID = pair.deviceID.empty() || pair.deviceID.find(',') != std::string::npos;
    const PairingState::Taken taken = server.pairing->take([&](const PairingInvite& invite) {
        // Thrown inside `take`, so the invite stays open for another phone. With no open invite
        // this check does not run, and the answer is 403 whatever the identifier.
        if (unusableID) throw HttpError(401, kPairingRejected);
        try {
            pair.verify(invite, now);
        } catch (const PairingError&) {
            throw HttpError(401, kPairingRejected);
        }
    });
    if (!taken.invite) throw HttpError(403, kPairingClosed);

    const std::vector<uint8_t> deviceKey = crypto::randomBytes(32);
    try {
        server.catalog->addDevice(pair.deviceID, pair.deviceName, deviceKey, *server.clock);
    } catch (...) {
        server.pairing->restore(taken);
        throw;
    }
    if (server.onPaired) server.onPaired(pair.deviceName);
    return jsonResponse(JSONEncoder::pelorin().encode(PairResponse::make(*taken.invite, deviceKey)));
}

} // namespace pelorin
