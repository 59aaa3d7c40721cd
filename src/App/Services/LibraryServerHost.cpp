/*
 * Runs the library server on a background thread, advertises it on the local network and makes
 * pairing invites holding its addresses and certificate pin. Each start stops the old server,
 * loads the identity if needed and launches a thread that waits for its predecessor, binds,
 * reports its port and sleeps until told to stop. Server threads report through Shared, under its
 * mutex, and reports from an outdated generation change no state. The task and identity members
 * have no lock, so starts, stops and invites must not overlap.
 */
#include "App/Services/LibraryServerHost.h"

#include "PelorinCore/Pairing/PairingInvite.h"
#include "PelorinServer/Identity/ServerIdentity.h"
#include "PelorinServer/Routes/LibraryApplication.h"
#include "Platform/Files/FolderBookmarks.h"
#include "Platform/Time/WallClock.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <sys/stat.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

namespace pelorin {

namespace {

constexpr double kInviteLifetime = 600;
constexpr const char* kServiceType = "_pelorinphotos._tcp";
constexpr const char* kProtocolVersion = "1";

} // namespace

// What the host and its server threads share, under one lock. A thread acts
// only while its generation is the current one: a stop or a newer start
// makes an older thread's news stale.
struct LibraryServerHost::Shared {
    ServiceAdvertiser& advertiser;
    std::function<void(const std::string&)> log;

    std::mutex mutex;
    // Raised by each stop(), and so by each start. A server thread keeps the value it was launched
    // with and compares it here.
    std::uint64_t generation = 0;
    bool running = false;
    std::optional<std::string> lastError;
    std::unique_ptr<Advertisement> advertisement;
    std::optional<int> boundPort;
    std::function<void()> handler;

    Shared(ServiceAdvertiser& advertiser, std::function<void(const std::string&)> log)
        : advertiser(advertiser), log(std::move(log)) {}

    void tell() {
        std::function<void()> call;
        {
            // The handler is copied under the lock but called without it, because it may call
            // isRunning() or port(), which take the same mutex.
            std::lock_guard lock(mutex);
            call = handler;
        }
        if (call) call();
    }

    // On the server thread, once the port is bound.
    void bound(std::uint64_t of, int port, const std::optional<AdvertisedService>& service) {
        {
            // The check and the publishing share one hold of the lock. A stop() therefore comes
            // either before, and this report is dropped, or after, and it finds the advertisement
            // to withdraw.
            std::lock_guard lock(mutex);
            if (of != generation) return;
            running = true;
            boundPort = port;
            if (service) {
                AdvertisedService published = *service;
                // The service was described before the bind. If port 0 was requested and the
                // system picked another, the picked one must be announced.
                published.port = port;
                advertisement = advertiser.publish(published);
            }
        }
        tell();
    }

    // On the server thread, when the run ended with an error.
    void failed(std::uint64_t of, const std::string& description) {
        // Logged before the generation check, so the error of an already replaced server still
        // reaches the log.
        log("Pelorin server stopped: " + description);
        std::unique_ptr<Advertisement> withdrawn;
        {
            std::lock_guard lock(mutex);
            if (of != generation) return;
            running = false;
            boundPort.reset();
            lastError = ServerHost::kStoppedFailure + description;
            // Only moved out here and destroyed after the lock is released, so withdrawing it does
            // not hold up readers of the state.
            withdrawn = std::move(advertisement);
        }
        withdrawn.reset();
        tell();
    }
};

// One server's thread and the sign that it has ended.
struct LibraryServerHost::Task {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    // Declared last and so destroyed first: the jthread asks for a stop and joins while the
    // members above still exist.
    std::jthread thread;

    void finish() {
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        ended.notify_all();
    }
    // The predicate makes this return at once when the task ended before the wait began, so a
    // missed notification does no harm.
    void waitUntilDone() {
        std::unique_lock lock(mutex);
        ended.wait(lock, [&] { return done; });
    }
    bool isDone() {
        std::lock_guard lock(mutex);
        return done;
    }
};

LibraryServerHost::LibraryServerHost(std::filesystem::path identityDirectory, Environment environment)
    : identityDirectory_(std::move(identityDirectory)), environment_(std::move(environment)),
      shared_(std::make_shared<Shared>(environment_.advertiser, environment_.log)) {}

LibraryServerHost::~LibraryServerHost() {
    // Dropped first, so that server threads ending during the teardown find no handler to call.
    setStateChangeHandler(nullptr);
    stop();
    for (const auto& task : retired_) task->thread.request_stop();
    retired_.clear();  // each thread is joined as its task goes
    // stopping_ shares the newest retired task, so that thread is joined here and not by the clear
    // above.
    stopping_.reset();
}

bool LibraryServerHost::isRunning() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->running;
}

std::optional<std::string> LibraryServerHost::lastError() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->lastError;
}

int LibraryServerHost::port() const {
    std::lock_guard lock(shared_->mutex);
    // The bound port while a server is up, otherwise the configured one. With 0 configured, this
    // gives 0 until the bind.
    return shared_->boundPort.value_or(environment_.port);
}

void LibraryServerHost::setStateChangeHandler(std::function<void()> handler) {
    std::lock_guard lock(shared_->mutex);
    shared_->handler = std::move(handler);
}

std::optional<CertificatePin> LibraryServerHost::certificatePin() const {
    if (!identity_) return std::nullopt;
    return identity_->pin();
}

std::shared_ptr<const ServerIdentity> LibraryServerHost::loadIdentity() {
    // Loaded once and then kept. A failed load leaves identity_ empty, so the next start or invite
    // tries again.
    if (identity_) return identity_;
    const std::string commonName =
        "Pelorin Photos on " + (environment_.computerName.empty() ? std::string("this computer") : environment_.computerName);
    try {
        identity_ = std::make_shared<const ServerIdentity>(
            ServerIdentity::loadOrCreate(environment_.files, environment_.identifiers, identityDirectory_, commonName,
                                         Date::now(environment_.clock)));
        std::lock_guard lock(shared_->mutex);
        shared_->lastError.reset();
    } catch (const std::exception& error) {
        std::lock_guard lock(shared_->mutex);
        shared_->lastError = kIdentityFailure + std::string(error.what());
    }
    return identity_;
}

void LibraryServerHost::start(const LibraryServer& server, const std::string& name, const std::string& serverID,
                              bool advertise, int port) {
    stop();
    // Set before launch(), which binds this port. It also stays in force for later starts that
    // name no port.
    environment_.port = port;
    const auto identity = loadIdentity();
    if (!identity) return;
    std::optional<AdvertisedService> service;
    if (advertise) service = AdvertisedService{kServiceType, name, port, {{"id", serverID}, {"v", kProtocolVersion}}};
    launch(server, *identity, std::move(service));
}

void LibraryServerHost::start(const LibraryLayout& layout, std::shared_ptr<Catalog> catalog,
                              const std::string& serverID, const std::string& name,
                              std::function<void(const std::string&)> onPaired) {
    // This overload takes no port: it uses the environment's, or that of the last start that named
    // one.
    stop();
    const auto identity = loadIdentity();
    if (!identity) return;
    const LibraryServer server{
        .layout = layout,
        .catalog = std::move(catalog),
        .serverID = serverID,
        .serverName = name,
        .thumbnails = environment_.folderThumbnails ? environment_.folderThumbnails(layout) : nullptr,
        .pairing = &pairing_,
        .archiveSourceLibraryID = std::nullopt,
        .onPaired = std::move(onPaired),
        .storageSummaries = nullptr,
        .semanticSearch = nullptr,
        .files = &environment_.files,
        .identifiers = &environment_.identifiers,
        .folders = &environment_.folders,
        .clock = &environment_.clock,
    };
    launch(server, *identity,
           AdvertisedService{kServiceType, name, environment_.port, {{"id", serverID}, {"v", kProtocolVersion}}});
}

bool LibraryServerHost::launch(const LibraryServer& server, const ServerIdentity& identity,
                               std::optional<AdvertisedService> service) {
    HttpServerOptions options;
    options.host = environment_.bindHost;
    options.port = static_cast<uint16_t>(environment_.port);
    std::shared_ptr<LibraryApplication> application;
    try {
        // Built on the caller's thread, so an error here ends the launch before any thread exists.
        // Bind errors come later, through Shared::failed.
        application = std::make_shared<LibraryApplication>(server, identity, options);
    } catch (const std::exception& error) {
        {
            std::lock_guard lock(shared_->mutex);
            shared_->lastError = kStartFailure + std::string(error.what());
        }
        return false;
    }
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(shared_->mutex);
        // Read after the caller's stop() has raised it, so the value belongs to this launch until
        // the next stop.
        generation = shared_->generation;
    }
    auto task = std::make_shared<Task>();
    // The thread shares Shared and the application instead of using the host itself. It holds its
    // own task weakly, because the task owns the thread and a strong pointer would keep both
    // alive.
    task->thread = std::jthread([shared = shared_, application, previous = stopping_, service = std::move(service),
                                 generation, self = std::weak_ptr<Task>(task)](std::stop_token stop) {
        // Called on every way out, since the next server's thread waits for it before binding.
        const auto done = [&] {
            if (auto me = self.lock()) me->finish();
        };
        // The old server releases the port before this one binds.
        if (previous) previous->waitUntilDone();
        // A stop may have arrived during the wait; this server then ends without ever binding.
        if (stop.stop_requested()) return done();
        try {
            const int port = application->start();
            shared->bound(generation, port, service);
        } catch (const std::exception& error) {
            shared->failed(generation, error.what());
            return done();
        }
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        // The predicate is never true, so only the stop request ends this wait. The mutex guards
        // no data; the wait merely needs one.
        wake.wait(lock, stop, [] { return false; });
        lock.unlock();
        // Must come before done(), which lets the next server bind the port.
        application->stop();
        shared->log("Pelorin server finished");
        done();
    });
    task_ = std::move(task);
    return true;
}

// Asks the thread to end but does not wait for it; the next launch does that through stopping_.
// The state handler is not called here, as only the server threads call it.
void LibraryServerHost::stop() {
    if (task_) {
        task_->thread.request_stop();
        stopping_ = task_;
        retired_.push_back(std::move(task_));
        task_.reset();
    }
    // Dropping a task joins its thread, so only finished ones go. The one in stopping_ stays, even
    // when finished, until a newer task takes its place.
    std::erase_if(retired_, [&](const std::shared_ptr<Task>& task) { return task != stopping_ && task->isDone(); });
    std::unique_ptr<Advertisement> withdrawn;
    {
        std::lock_guard lock(shared_->mutex);
        // From here on, a report from the old thread no longer matches and is ignored.
        ++shared_->generation;
        shared_->running = false;
        shared_->boundPort.reset();
        withdrawn = std::move(shared_->advertisement);
    }
    withdrawn.reset();
}

std::shared_ptr<const PairingInvite> LibraryServerHost::newInvite(const std::string& serverID,
                                                                  const std::string& name) {
    const auto identity = loadIdentity();
    if (!identity) return nullptr;
    const std::string port = std::to_string(this->port());
    std::vector<std::string> hosts;
    // Only IPv4 addresses come back, so a plain colon before the port is unambiguous.
    for (const std::string& address : localAddresses(environment_.interfaces())) hosts.push_back(address + ":" + port);
    // Runs an external tool and waits for it, so making an invite can hold the caller for about
    // two seconds.
    if (const auto tailnet = askTailscale(environment_.tailscaleTools)) hosts.push_back(*tailnet + ":" + port);
    auto invite = std::make_shared<const PairingInvite>(PairingInvite::make(
        serverID, name, std::move(hosts), identity->pin(), kInviteLifetime, Date::now(environment_.clock)));
    // A server started from a layout holds a pointer to pairing_, so a new invite needs no
    // restart.
    pairing_.set(invite);
    return invite;
}

// Container and virtual machine bridges carry addresses that other devices usually cannot reach,
// so they are of no use in an invite.
bool LibraryServerHost::isBridgeInterface(const std::string& name) {
    return name.starts_with("docker") || name.starts_with("br-") || name.starts_with("virbr") ||
           name.starts_with("veth");
}

std::vector<std::string> LibraryServerHost::localAddresses(const std::vector<NetworkInterface>& interfaces) {
    std::vector<std::string> preferred, others;
    for (const NetworkInterface& entry : interfaces) {
        if (!entry.up || entry.loopback || !entry.ipv4 || entry.address.empty() || isBridgeInterface(entry.name))
            continue;
        // Common home ranges go first, and each group keeps its order: addresses starting 172.16.,
        // 192.168. and 10. come out as 192.168., 10., 172.16.
        const bool home = entry.address.starts_with("192.168.") || entry.address.starts_with("10.");
        (home ? preferred : others).push_back(entry.address);
    }
    preferred.insert(preferred.end(), others.begin(), others.end());
    return preferred;
}

std::optional<std::string> LibraryServerHost::tailscaleName(const std::string& answer) {
    // With exceptions turned off, malformed text gives a discarded value, which the next line
    // turns into no name.
    const nlohmann::json json = nlohmann::json::parse(answer, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    const auto self = json.find("Self");
    if (self == json.end() || !self->is_object()) return std::nullopt;
    const auto dnsName = self->find("DNSName");
    if (dnsName == self->end() || !dnsName->is_string()) return std::nullopt;
    std::string name = dnsName->get<std::string>();
    if (name.empty()) return std::nullopt;
    // The name may be fully qualified: "desk.tailnet." becomes "desk.tailnet". A lone dot becomes
    // empty and gives no name.
    if (name.back() == '.') name.pop_back();
    if (name.empty()) return std::nullopt;
    return name;
}

std::optional<std::string> LibraryServerHost::askTailscale(const std::vector<std::filesystem::path>& tools) {
    for (const std::filesystem::path& tool : tools) {
        struct stat st {};
        // The regular-file test matters because a directory can pass the execute check too.
        if (::stat(tool.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(tool.c_str(), X_OK) != 0) continue;
        const auto run = runBounded(tool, {"status", "--json"}, std::chrono::seconds(2), 1 << 20);
        // The first usable tool decides: if it fails or times out, the others are not tried, which
        // limits the wait to one run.
        if (!run || run->timedOut) return std::nullopt;
        return tailscaleName(run->output);
    }
    return std::nullopt;
}

std::vector<std::filesystem::path> LibraryServerHost::defaultTailscaleTools() {
    return {"/Applications/Tailscale.app/Contents/MacOS/Tailscale", "/usr/local/bin/tailscale",
            "/opt/homebrew/bin/tailscale", "/usr/bin/tailscale"};
}

// The line is passed as an argument and not as the format, so percent signs in it are logged as
// they are.
void LibraryServerHost::systemLog(const std::string& line) { ::syslog(LOG_NOTICE, "%s", line.c_str()); }

} // namespace pelorin
