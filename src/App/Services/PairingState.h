#pragma once
// The one open pairing invite of the phone server: set by the central state
// when it offers pairing, replaced by the next offer, closed (none) when the
// user cancels. The server's pairing route reads it and refuses answers to any
// other invite.
//
// Thread-safety: every member may be called from any thread (one mutex).

#include "PelorinCore/Foundation/Date.h"

#include <memory>
#include <mutex>
#include <string>

namespace pelorin {

/// The one-time pairing offer the iPhone screen shows as a QR code. Its
/// content is made by the phone server; the model only stores and clears it.
struct PairingInvite {
    /// The text the QR code carries.
    std::string code;
    Date expiresAt;
};

class PairingState {
public:
    /// Replaces the open invite; none closes pairing.
    void set(std::shared_ptr<const PairingInvite> invite) {
        std::lock_guard lock(mutex_);
        invite_ = std::move(invite);
    }
    std::shared_ptr<const PairingInvite> current() const {
        std::lock_guard lock(mutex_);
        return invite_;
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const PairingInvite> invite_; // guarded by mutex_
};

} // namespace pelorin
