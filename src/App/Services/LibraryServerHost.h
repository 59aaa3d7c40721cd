#pragma once
// The phone server host of the program: it loads (or makes) the computer's
// TLS identity once, runs the library server on every IPv4 address at its
// port, advertises it on the local network, and makes pairing invites that
// list the addresses (and the Tailscale name) at which the computer can be
// reached.
//
// Each server runs on a thread of its own (the server's own event loop
// inside), started after the previously stopped server has ended, so the
// port is free before the new one binds. `isRunning` turns true only once
// the port is bound, and only then is the service advertised; a server that
// cannot bind, or fails later, turns it false, records "The encrypted server
// stopped: …" and withdraws the advertisement. Each change made on a server
// thread is told through the state-change handler.
//
// Pairing invites list only the addresses of real interfaces: bridge
// interfaces of containers and virtual machines ("docker*", "br-*",
// "virbr*", "veth*") are left out, since a phone can never reach them.
//
// Threading: every member is called on the owner's thread (the Qt main
// thread); server threads only touch the shared state under its lock and
// never the host itself. The destructor stops the server and waits for every
// server thread. Ownership: the environment's references must outlive the
// host.

#include "App/Services/ServerHost.h"
#include "Platform/Discovery/NetworkInterfaces.h"
#include "Platform/Discovery/ServiceAdvertiser.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pelorin {

class FileSystem;
class FolderBookmarks;
class IdentifierSource;
class ThumbnailProvider;
class WallClock;
struct ServerIdentity;

class LibraryServerHost : public ServerHost {
public:
    struct Environment {
        FileSystem& files;
        IdentifierSource& identifiers;
        const FolderBookmarks& folders;
        const WallClock& clock;
        ServiceAdvertiser& advertiser;
        /// The computer's name, for the identity's common name.
        std::string computerName;
        /// Thumbnails of a folder library served by the folder-copy start.
        std::function<std::shared_ptr<ThumbnailProvider>(const LibraryLayout& layout)> folderThumbnails;
        /// The interface list of `localAddresses`.
        std::function<std::vector<NetworkInterface>()> interfaces = systemNetworkInterfaces;
        /// Where the Tailscale tool is looked for, in order.
        std::vector<std::filesystem::path> tailscaleTools = defaultTailscaleTools();
        /// The address every server binds.
        std::string bindHost = "0.0.0.0";
        /// The port before any native start sets one (the folder-copy start
        /// keeps the current port). 0 binds an ephemeral port, which invites
        /// then name once it is bound.
        int port = kPort;
        /// Lines for the system log.
        std::function<void(const std::string& line)> log = systemLog;
    };

    LibraryServerHost(std::filesystem::path identityDirectory, Environment environment);
    ~LibraryServerHost() override;
    LibraryServerHost(const LibraryServerHost&) = delete;
    LibraryServerHost& operator=(const LibraryServerHost&) = delete;

    PairingState& pairing() override { return pairing_; }
    bool isRunning() const override;
    std::optional<std::string> lastError() const override;
    void start(const LibraryServer& server, const std::string& name, const std::string& serverID, bool advertise,
               int port) override;
    void start(const LibraryLayout& layout, std::shared_ptr<Catalog> catalog, const std::string& serverID,
               const std::string& name, std::function<void(const std::string&)> onPaired) override;
    void stop() override;
    std::shared_ptr<const PairingInvite> newInvite(const std::string& serverID, const std::string& name) override;
    void setStateChangeHandler(std::function<void()> handler) override;
    std::optional<CertificatePin> certificatePin() const override;

    /// The port of the running server once bound, else the configured one.
    int port() const;
    /// The identity once loaded (for the security code), else none.
    std::shared_ptr<const ServerIdentity> identity() const { return identity_; }

    /// The IPv4 addresses of `interfaces` that are up and not loopback,
    /// bridges left out, those beginning "192.168." or "10." first, each
    /// group in list order.
    static std::vector<std::string> localAddresses(const std::vector<NetworkInterface>& interfaces);
    /// The name in the Tailscale tool's answer to "status --json":
    /// "Self"."DNSName" without a final dot; none for anything unusable.
    static std::optional<std::string> tailscaleName(const std::string& answer);
    /// Asks the first executable of `tools`, bounded to 2 s and 1 MiB of
    /// output; none when there is none or its answer is unusable.
    static std::optional<std::string> askTailscale(const std::vector<std::filesystem::path>& tools);
    static std::vector<std::filesystem::path> defaultTailscaleTools();
    /// One line to syslog(3).
    static void systemLog(const std::string& line);

    /// Bridge interface names never offered to a phone.
    static bool isBridgeInterface(const std::string& name);

private:
    struct Shared;
    struct Task;

    std::shared_ptr<const ServerIdentity> loadIdentity();
    bool launch(const LibraryServer& server, const ServerIdentity& identity,
                std::optional<AdvertisedService> advertisement);

    const std::filesystem::path identityDirectory_;
    Environment environment_;
    PairingState pairing_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<const ServerIdentity> identity_;
    std::shared_ptr<Task> task_;
    std::shared_ptr<Task> stopping_;
    std::vector<std::shared_ptr<Task>> retired_;
};

} // namespace pelorin
