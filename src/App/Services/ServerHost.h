#pragma once
// The phone server as the central state drives it: a host that starts the
// library server over the library of the current storage mode, stops it,
// opens one-time pairing invites and tells whether it runs and why it last
// failed. The server itself (routes, TLS identity, discovery) belongs to its
// own subsystem; `UnavailableServerHost` stands in for it until then.
//
// Threading: every member is called on the thread that owns the host (the Qt
// main thread), except that the host may call its state-change handler from
// any thread; the receiver moves it to its own thread. Ownership: the model
// owns its one host for the life of the process.

#include "PelorinCore/Pairing/CertificatePin.h"
#include "PelorinServer/Routes/LibraryServer.h"
#include "PelorinServer/Routes/PairingState.h"
#include "PelorinCore/Records/StorageDestinationSummary.h"
#include "PelorinCore/Foundation/UUID.h"
#include "PelorinCore/Layout/LibraryLayout.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pelorin {

class Catalog;
class ThumbnailProvider;

class ServerHost {
public:
    static constexpr int kPort = 47820;
    /// Prefixes of the failure sentences recorded in `lastError`.
    static constexpr const char* kIdentityFailure = "Couldn't create this Mac's encryption identity: ";
    static constexpr const char* kStartFailure = "Couldn't start the encrypted server: ";
    static constexpr const char* kStoppedFailure = "The encrypted server stopped: ";

    virtual ~ServerHost() = default;

    /// Made with the host and never replaced.
    virtual PairingState& pairing() = 0;
    virtual bool isRunning() const = 0;
    /// The sentence of the last failure: a failed start, or a running server
    /// that ended with an error. `stop` leaves it unchanged.
    virtual std::optional<std::string> lastError() const = 0;

    /// Native form: stops a running server first, then starts `server` on
    /// `port`, advertised under `name` when `advertise`. A failure is recorded
    /// in `lastError` and leaves the host not running; never throws.
    virtual void start(const LibraryServer& server, const std::string& name, const std::string& serverID,
                       bool advertise, int port) = 0;
    /// Folder-copy form: the server over a folder library, on `kPort`,
    /// advertised. Failures as the native form.
    virtual void start(const LibraryLayout& layout, std::shared_ptr<Catalog> catalog, const std::string& serverID,
                       const std::string& name, std::function<void(const std::string& deviceName)> onPaired) = 0;
    /// Ends the server and its advertisement; keeps `lastError`.
    virtual void stop() = 0;
    /// A new invite, already opened on `pairing` (replacing any open one), or
    /// none when the host has no identity and cannot make one (the reason is
    /// then in `lastError`). Does not need the server to run.
    virtual std::shared_ptr<const PairingInvite> newInvite(const std::string& serverID, const std::string& name) = 0;

    /// `handler` is called, from any thread, whenever `isRunning` or
    /// `lastError` change on their own (a running server that dies), so the
    /// owner can show it at once. Replaces an earlier handler; none clears it.
    virtual void setStateChangeHandler(std::function<void()> handler) = 0;

    /// The pin of the server's certificate once its identity is loaded (the
    /// security code the pairing screen shows), else none.
    virtual std::optional<CertificatePin> certificatePin() const { return std::nullopt; }
};

/// The host of this version: it has no server to start. Every start records
/// `ServiceUnavailableError::kPhoneServer` as its failure and leaves the host
/// not running; an invite is never made. The pairing state is real.
class UnavailableServerHost final : public ServerHost {
public:
    PairingState& pairing() override { return pairing_; }
    bool isRunning() const override { return false; }
    std::optional<std::string> lastError() const override { return lastError_; }
    void start(const LibraryServer& server, const std::string& name, const std::string& serverID, bool advertise,
               int port) override;
    void start(const LibraryLayout& layout, std::shared_ptr<Catalog> catalog, const std::string& serverID,
               const std::string& name, std::function<void(const std::string&)> onPaired) override;
    void stop() override {}
    std::shared_ptr<const PairingInvite> newInvite(const std::string& serverID, const std::string& name) override;
    void setStateChangeHandler(std::function<void()>) override {}

private:
    PairingState pairing_;
    std::optional<std::string> lastError_;
};

} // namespace pelorin
