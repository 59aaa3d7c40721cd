#pragma once
// Publishing a network service on the local network by DNS-SD (multicast
// DNS), and withdrawing it again. `AvahiServiceAdvertiser` talks to the
// system's Avahi daemon; tests use `RecordingServiceAdvertiser`.
//
// Thread-safety: `publish` may be called from any thread; an advertisement
// may be dropped on any thread. Ownership: an advertisement holds what it
// needs of its advertiser; the advertiser must outlive its advertisements.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace pelorin {

struct AdvertisedService {
    /// "_pelorinphotos._tcp", without the domain.
    std::string type;
    std::string name;
    int port = 0;
    /// Key and value of each TXT entry, in order.
    std::vector<std::pair<std::string, std::string>> txt;
    friend bool operator==(const AdvertisedService&, const AdvertisedService&) = default;
};

/// Live while held: dropping it withdraws the service.
class Advertisement {
public:
    virtual ~Advertisement() = default;
};

class ServiceAdvertiser {
public:
    /// How a failure to publish is told (the server serves on regardless).
    using FailureLog = std::function<void(const std::string& line)>;

    virtual ~ServiceAdvertiser() = default;
    /// Starts publishing `service` in the "local" domain. Never throws: a
    /// failure (no daemon, a refused record) is logged and the returned
    /// advertisement holds nothing. A name that is taken on the network is
    /// replaced by the daemon's alternative name and published again.
    virtual std::unique_ptr<Advertisement> publish(const AdvertisedService& service) = 0;
};

/// A recording advertiser for tests: what is published now, in order.
class RecordingServiceAdvertiser final : public ServiceAdvertiser {
public:
    std::unique_ptr<Advertisement> publish(const AdvertisedService& service) override;
    std::vector<AdvertisedService> published() const;
    /// Every service ever published, withdrawn ones included.
    std::vector<AdvertisedService> history() const;

private:
    class Entry;
    mutable std::mutex mutex_;
    std::vector<std::pair<const Entry*, AdvertisedService>> live_;
    std::vector<AdvertisedService> history_;
};

/// The advertiser of the system's Avahi daemon, over its own client thread.
/// Without a daemon, or when the daemon goes away, each publication logs
/// why through `log` and holds nothing.
std::unique_ptr<ServiceAdvertiser> makeAvahiServiceAdvertiser(ServiceAdvertiser::FailureLog log);

} // namespace pelorin
