#pragma once
// A volume space provider that answers from a script, for tests and disposable
// runs: folders are declared to be volumes with a fixed free-space figure or a
// capacity that the files stored below them use up.
//
// Shared object: hold it through a shared_ptr. Thread-safe; every change and
// lookup of the entries happens under one lock, and the fallback provider is
// asked outside it.

#include "Platform/Volumes/VolumeSpaceProvider.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pelorin {

class ScriptedVolumeSpace final : public VolumeSpaceProvider {
public:
    /// A scripted volume: a fixed free-space figure, or a total size of which
    /// the regular files below the volume's folder are taken away at each query.
    struct Volume {
        enum class Kind { free, capacity };
        Kind kind = Kind::free;
        int64_t bytes = 0;

        static Volume free(int64_t bytes) { return {Kind::free, bytes}; }
        static Volume capacity(int64_t bytes) { return {Kind::capacity, bytes}; }
        friend bool operator==(const Volume&, const Volume&) = default;
    };

    /// `fallback` answers for locations no scripted volume covers.
    explicit ScriptedVolumeSpace(std::shared_ptr<const VolumeSpaceProvider> fallback = nullptr);

    /// Declares the folder `location` a volume, replacing an earlier
    /// declaration of the same folder. `id` (default: the folder's path) is
    /// both its volume identifier and its physical-device key.
    void set(const std::filesystem::path& location, Volume volume, std::optional<std::string> id = std::nullopt);

    std::optional<int64_t> availableBytes(const std::filesystem::path& location) const override;
    std::optional<std::string> volumeIdentifier(const std::filesystem::path& location) const override;
    std::optional<std::string> physicalDeviceIdentifier(const std::filesystem::path& location) const override;

    /// Sum of the sizes of the regular files below `location`, hidden ones
    /// included; unreadable entries are skipped and an unreadable folder gives 0.
    static int64_t storedBytes(const std::filesystem::path& location);

private:
    struct Entry {
        std::string prefix;
        std::string id;
        Volume volume;
    };
    std::optional<Entry> lookup(const std::filesystem::path& location) const;
    static std::string normalised(const std::filesystem::path& location);

    mutable std::mutex lock_;
    std::vector<Entry> volumes_; // longest prefix first
    const std::shared_ptr<const VolumeSpaceProvider> fallback_;
};

} // namespace pelorin
