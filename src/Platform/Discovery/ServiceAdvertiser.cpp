/*
 * Records advertisements in memory without touching the network. Publishing adds the service to
 * the live list and to the history; destroying the returned entry takes it off the live list
 * alone. One mutex guards both lists.
 */
#include "Platform/Discovery/ServiceAdvertiser.h"

#include <algorithm>

namespace pelorin {

class RecordingServiceAdvertiser::Entry final : public Advertisement {
public:
    explicit Entry(RecordingServiceAdvertiser& owner) : owner_(owner) {}
    ~Entry() override {
        std::lock_guard lock(owner_.mutex_);
        // Matched by the entry's address: of two equal services published, dropping one leaves the
        // other live.
        std::erase_if(owner_.live_, [this](const auto& entry) { return entry.first == this; });
    }

private:
    RecordingServiceAdvertiser& owner_;
};

std::unique_ptr<Advertisement> RecordingServiceAdvertiser::publish(const AdvertisedService& service) {
    auto entry = std::make_unique<Entry>(*this);
    std::lock_guard lock(mutex_);
    live_.emplace_back(entry.get(), service);
    history_.push_back(service);
    return entry;
}

std::vector<AdvertisedService> RecordingServiceAdvertiser::published() const {
    std::lock_guard lock(mutex_);
    std::vector<AdvertisedService> out;
    for (const auto& [entry, service] : live_) out.push_back(service);
    return out;
}

std::vector<AdvertisedService> RecordingServiceAdvertiser::history() const {
    std::lock_guard lock(mutex_);
    return history_;
}

} // namespace pelorin
