#pragma once
// The one open pairing invite of the phone server: opened by the program
// when the user asks to pair a phone, replaced by the next offer, closed
// (none) when the user cancels or a phone has paired.
//
// One invite pairs one phone: the pairing route checks the invite and takes
// it in one step (`take`), so two phones racing with the same invite cannot
// both pass. If storing the phone then fails, `restore` puts the invite back,
// unless the program has opened or closed an invite in the meantime.
//
// Thread-safety: a serialised worker; every member may be called from any
// thread (one mutex). `take` runs its check under the lock: the check must
// be quick and must not call back into this object.

#include "PelorinCore/Pairing/PairingInvite.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace pelorin {

class PairingState {
public:
    /// Replaces the open invite; none closes pairing.
    void set(std::shared_ptr<const PairingInvite> invite) {
        std::lock_guard lock(mutex_);
        invite_ = std::move(invite);
        ++generation_;
    }
    std::shared_ptr<const PairingInvite> current() const {
        std::lock_guard lock(mutex_);
        return invite_;
    }

    /// What `take` found.
    struct Taken {
        std::shared_ptr<const PairingInvite> invite;  ///< none: pairing was not open
        uint64_t generation = 0;
    };
    /// With no open invite, returns none and calls nothing. Otherwise calls
    /// `check` with the invite under the lock; when it returns, closes
    /// pairing and returns the invite; when it throws, leaves the invite open
    /// and passes the exception on.
    Taken take(const std::function<void(const PairingInvite&)>& check) {
        std::lock_guard lock(mutex_);
        if (!invite_) return {};
        check(*invite_);
        Taken taken{std::move(invite_), ++generation_};
        invite_.reset();
        return taken;
    }
    /// Reopens a taken invite, unless `set` was called after the `take`.
    void restore(const Taken& taken) {
        std::lock_guard lock(mutex_);
        if (generation_ != taken.generation || !taken.invite) return;
        invite_ = taken.invite;
        ++generation_;
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const PairingInvite> invite_;  // guarded by mutex_
    uint64_t generation_ = 0;                      // guarded by mutex_; bumped by every change
};

} // namespace pelorin
