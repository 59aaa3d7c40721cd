#pragma once
// Groups dated items into events: runs taken close together in time and
// place. A clusterer is an immutable value holding its three settings; a call
// reads nothing but its argument, never fails, and may run on any thread.

#include "PelorinCore/Records/AssetRecord.h"
#include "PelorinCore/Records/PhotoEvent.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pelorin {

class EventClusterer {
public:
    /// maxGap: the largest step in seconds between consecutive items of an
    /// event; maxDistanceMeters: the largest step from the last located item
    /// of the run; minAssets: shorter runs are dropped.
    EventClusterer(double maxGap, double maxDistanceMeters, int64_t minAssets)
        : maxGap_(maxGap), maxDistanceMeters_(maxDistanceMeters), minAssets_(minAssets) {}

    double maxGap() const { return maxGap_; }
    double maxDistanceMeters() const { return maxDistanceMeters_; }
    int64_t minAssets() const { return minAssets_; }

    /// Events in chronological order. Reads only each record's id, creation
    /// date and location; undated items belong to no event.
    std::vector<PhotoEvent> cluster(const std::vector<AssetRecord>& assets) const;

    /// Lower-case hex of FNV-1a 64 over "<first id>|<last id>", without
    /// leading zeros; stable while an event's ends stay the same.
    static std::string stableID(const std::vector<std::string>& assetIDs);

private:
    double maxGap_;
    double maxDistanceMeters_;
    int64_t minAssets_;
};

} // namespace pelorin
