// The Avahi client behind makeAvahiServiceAdvertiser: one client on its own
// poll thread, one entry group per advertisement. The client is made with
// AVAHI_CLIENT_NO_FAIL, so a daemon that starts (or restarts) later is found
// and every live advertisement is published then.

#include "Platform/Discovery/ServiceAdvertiser.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <set>

namespace pelorin {

namespace {

class AvahiServiceAdvertiser;

/// One published service; its members are touched only under the poll lock.
class AvahiAdvertisement final : public Advertisement {
public:
    AvahiAdvertisement(AvahiServiceAdvertiser& owner, AdvertisedService service)
        : owner(owner), service(std::move(service)), name(this->service.name) {}
    ~AvahiAdvertisement() override;

    AvahiServiceAdvertiser& owner;
    const AdvertisedService service;
    std::string name;  ///< the name in use, after any renaming
    AvahiEntryGroup* group = nullptr;
};

class AvahiServiceAdvertiser final : public ServiceAdvertiser {
public:
    explicit AvahiServiceAdvertiser(FailureLog log) : log_(std::move(log)) {
        poll_ = avahi_threaded_poll_new();
        if (!poll_) {
            failure_ = "no poll thread";
            return;
        }
        int error = 0;
        AvahiClient* made =
            avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL, &clientChanged, this, &error);
        client_ = made;  // the callback may have seen a client that was freed again
        if (!client_) {
            failure_ = avahi_strerror(error);
            return;
        }
        if (avahi_threaded_poll_start(poll_) < 0) {
            avahi_client_free(client_);
            client_ = nullptr;
            failure_ = "the poll thread did not start";
        }
    }

    ~AvahiServiceAdvertiser() override {
        if (poll_) avahi_threaded_poll_stop(poll_);
        if (client_) avahi_client_free(client_);
        if (poll_) avahi_threaded_poll_free(poll_);
    }

    std::unique_ptr<Advertisement> publish(const AdvertisedService& service) override {
        auto advertisement = std::make_unique<AvahiAdvertisement>(*this, service);
        if (!client_) {
            report("Pelorin server not advertised: " + failure_);
            return advertisement;
        }
        avahi_threaded_poll_lock(poll_);
        live_.insert(advertisement.get());
        if (avahi_client_get_state(client_) == AVAHI_CLIENT_S_RUNNING)
            commit(*advertisement);
        else
            report("Pelorin server not advertised yet: the Avahi daemon is not running");
        avahi_threaded_poll_unlock(poll_);
        return advertisement;
    }

    void withdraw(AvahiAdvertisement& advertisement) {
        if (!client_) return;
        avahi_threaded_poll_lock(poll_);
        live_.erase(&advertisement);
        if (advertisement.group) avahi_entry_group_free(advertisement.group);
        advertisement.group = nullptr;
        avahi_threaded_poll_unlock(poll_);
    }

private:
    void report(const std::string& line) {
        if (log_) log_(line);
    }

    // Poll lock held. Adds the service under its current name, renaming it
    // for as long as the name is taken locally.
    void commit(AvahiAdvertisement& advertisement) {
        if (!advertisement.group) {
            advertisement.group = avahi_entry_group_new(client_, &groupChanged, &advertisement);
            if (!advertisement.group) {
                report("Pelorin server not advertised: " + std::string(avahi_strerror(avahi_client_errno(client_))));
                return;
            }
        }
        AvahiStringList* txt = nullptr;
        for (const auto& [key, value] : advertisement.service.txt)
            txt = avahi_string_list_add_pair(txt, key.c_str(), value.c_str());
        txt = avahi_string_list_reverse(txt);
        for (int attempt = 0; attempt < 16; ++attempt) {
            int rc = avahi_entry_group_add_service_strlst(
                advertisement.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                advertisement.name.c_str(), advertisement.service.type.c_str(), nullptr, nullptr,
                static_cast<uint16_t>(advertisement.service.port), txt);
            if (rc == AVAHI_ERR_COLLISION) {
                rename(advertisement);
                continue;
            }
            if (rc < 0 || (rc = avahi_entry_group_commit(advertisement.group)) < 0)
                report("Pelorin server not advertised: " + std::string(avahi_strerror(rc)));
            break;
        }
        avahi_string_list_free(txt);
    }

    static void rename(AvahiAdvertisement& advertisement) {
        char* next = avahi_alternative_service_name(advertisement.name.c_str());
        if (next) {
            advertisement.name = next;
            avahi_free(next);
        }
    }

    static void groupChanged(AvahiEntryGroup* group, AvahiEntryGroupState state, void* context) {
        auto& advertisement = *static_cast<AvahiAdvertisement*>(context);
        // Called from inside avahi_entry_group_new, before the field is set.
        if (!advertisement.group) advertisement.group = group;
        if (state == AVAHI_ENTRY_GROUP_COLLISION) {
            // Another host took the name: the next alternative is published.
            rename(advertisement);
            avahi_entry_group_reset(group);
            advertisement.owner.commit(advertisement);
        } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
            advertisement.owner.report(
                "Pelorin server not advertised: " +
                std::string(avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group)))));
        }
    }

    static void clientChanged(AvahiClient* client, AvahiClientState state, void* context) {
        auto& self = *static_cast<AvahiServiceAdvertiser*>(context);
        if (!self.client_) self.client_ = client;  // called from inside avahi_client_new
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            for (AvahiAdvertisement* advertisement : self.live_) self.commit(*advertisement);
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The host name changes: the services are published again once
            // the daemon runs.
            for (AvahiAdvertisement* advertisement : self.live_)
                if (advertisement->group) avahi_entry_group_reset(advertisement->group);
            break;
        case AVAHI_CLIENT_CONNECTING:
            // The daemon went away: its groups are gone with it.
            for (AvahiAdvertisement* advertisement : self.live_) advertisement->group = nullptr;
            break;
        case AVAHI_CLIENT_FAILURE:
            self.report("Pelorin server not advertised: " + std::string(avahi_strerror(avahi_client_errno(client))));
            break;
        }
    }

    FailureLog log_;
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    std::string failure_;
    std::set<AvahiAdvertisement*> live_;
};

AvahiAdvertisement::~AvahiAdvertisement() { owner.withdraw(*this); }

} // namespace

std::unique_ptr<ServiceAdvertiser> makeAvahiServiceAdvertiser(ServiceAdvertiser::FailureLog log) {
    return std::make_unique<AvahiServiceAdvertiser>(std::move(log));
}

} // namespace pelorin
