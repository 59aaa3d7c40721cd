#pragma once
// Tells which registered reference picture a photo shows. References (the
// reference views of room scans) are added under an identifier and a room;
// a photo is compared with every one by feature print, registered onto the
// nearest three of each room within a distance of 0.45, and each
// registration is checked (a convex, upright outline within three image
// widths, more than 100 of 2,116 sample points landing on the reference).
// One SpatialMatchEvidence comes back for each reference that passed;
// SpatialMatchPolicy decides on them. Nothing is written anywhere.
//
// A serialised worker: every operation takes the matcher's lock, so callers
// on several threads wait their turn. The services must outlive the
// matcher; the matcher calls them under its lock.

#include "PelorinCore/Spatial/SpatialMatch.h"
#include "PelorinMedia/Spatial/SpatialImageServices.h"

#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

namespace pelorin {

class SpatialImageMatcher {
public:
    static constexpr std::size_t maxReferences = 96;
    static constexpr std::size_t maxImageBytes = 33'554'432;
    static constexpr double maxDistance = 0.45;
    static constexpr int candidatesPerRoom = 3;

    struct Services {
        SpatialImageDecoder& decoder;
        SpatialFeaturePrinter& printer;
        SpatialImageRegistrar& registrar;
    };

    /// The outcome of checking one registration.
    struct Verification {
        double registrationError = 0;
        double overlap = 0;
        std::vector<SpatialPoint> corners; ///< the photo's corners in the reference, 0..1
    };

    explicit SpatialImageMatcher(Services services) : services_(services) {}

    std::size_t count() const;
    /// Adds or replaces a reference. Throws SpatialImageError
    /// (invalidIdentifier first, then referenceLimit for a new identifier
    /// beyond 96, then invalidImage or lowTexture), the printer's error, or
    /// CancellationError; a failed add changes nothing.
    void add(std::string_view referenceID, std::string_view roomID, std::span<const std::uint8_t> image,
             std::stop_token stop = {});
    void removeAll();
    /// The evidence for every reference the photo was registered onto, in
    /// shortlist order. Throws SpatialImageError for an unusable photo (also
    /// with no references), the printer's errors, or CancellationError.
    std::vector<SpatialMatchEvidence> match(std::span<const std::uint8_t> image, std::stop_token stop = {});

    /// Checks a warp from `candidate` to `reference` (working images).
    static std::optional<Verification> verify(const SpatialWarp& warp, const SpatialGrayImage& candidate,
                                              const SpatialGrayImage& reference);

private:
    struct Reference {
        std::string id;
        std::string room;
        SpatialPreparedImage prepared;
    };
    SpatialPreparedImage prepare(std::span<const std::uint8_t> image, const std::stop_token& stop);

    Services services_;
    mutable std::mutex mutex_;
    std::map<std::string, Reference> references_; // guarded by mutex_
};

} // namespace pelorin
