#pragma once
// The routes of the phone library API over one `LibraryServer`: information
// and pairing without a signature, everything else under "/v1" behind the
// signed-request check. Refusals carry the status and message of their case;
// any other failure answers 500.
//
// The router and its handlers may be called from many threads at once.

#include "PelorinServer/Http/Router.h"
#include "PelorinServer/Routes/LibraryServer.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace pelorin {

class Catalog;

/// The signature check in front of the signed routes: 401 without message
/// for any failure; on success it records the phone as seen, at most once a
/// minute per phone.
class SignatureMiddleware {
public:
    static constexpr int64_t kFileWindow = 21600;
    static constexpr int64_t kWindow = 300;
    static constexpr double kSeenInterval = 60;

    SignatureMiddleware(std::shared_ptr<Catalog> catalog, const WallClock& clock);
    /// Throws HttpError 401; returns the verified device identifier.
    std::string check(const HttpRequest& request);

private:
    std::shared_ptr<Catalog> catalog_;
    const WallClock& clock_;
    std::mutex mutex_;
    std::unordered_map<std::string, double> lastTouched_;  // guarded by mutex_
};

Router makeLibraryRouter(const LibraryServer& server);

/// How many body bytes a request of these routes may carry, from its head:
/// only pairing takes a body (up to the transport's limit); every other
/// request must come without one.
uint64_t libraryBodyAllowance(const HttpRequest& head);

} // namespace pelorin
