/*
 * Implements a phone server host that ignores its arguments and answers both forms of start, and
 * each request for an invite, by recording the same failure sentence for lastError.
 */
#include "App/Services/ServerHost.h"

#include "App/Services/ServiceUnavailableError.h"

namespace pelorin {

void UnavailableServerHost::start(const LibraryServer&, const std::string&, const std::string&, bool, int) {
    lastError_ = ServiceUnavailableError::kPhoneServer;
}

void UnavailableServerHost::start(const LibraryLayout&, std::shared_ptr<Catalog>, const std::string&,
                                  const std::string&, std::function<void(const std::string&)>) {
    lastError_ = ServiceUnavailableError::kPhoneServer;
}

std::shared_ptr<const PairingInvite> UnavailableServerHost::newInvite(const std::string&, const std::string&) {
    lastError_ = ServiceUnavailableError::kPhoneServer;
    // The open invite in pairing_, if there is one, stays untouched.
    return nullptr;
}

} // namespace pelorin
