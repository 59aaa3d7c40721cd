/*
 * Turns encoded pictures into checked working images with feature prints, keeps them under a mutex
 * as references, and compares a photo with them. Adding and matching share one preparation path,
 * so a photo meets the same size and texture rules as a reference. Matching ranks the references
 * by print distance, registers the photo onto a shortlist from each room, and keeps the
 * registrations whose geometry and sample count hold up. Stop requests surface as
 * CancellationError between service calls, since the services are not given the token.
 */
#include "PelorinMedia/Spatial/SpatialImageMatcher.h"

#include "PelorinCore/Spatial/SpatialTextOrder.h"
#include "PelorinMedia/Spatial/SpatialImageError.h"

#include <algorithm>
#include <cmath>

namespace pelorin {

namespace {

constexpr int matcherSide = SpatialGrayImage::side;
constexpr int minThumbnailSide = 32;
// The stride does not divide the 384-pixel row (384 = 22 × 17 + 10), so the sampled columns shift
// from row to row instead of forming fixed vertical lines.
constexpr std::size_t textureStride = 17;
// A variance of 0.0025 is a standard deviation of 0.05, about 13 of 255 grey levels; an image at
// or below it is refused.
constexpr double minTextureVariance = 0.0025;

void stopIfRequested(const std::stop_token& stop) {
    if (stop.stop_requested()) throw CancellationError();
}

/// The variance of every 17th grey level, as levels from 0 to 1.
bool hasTexture(const std::vector<std::uint8_t>& gray) {
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < gray.size(); i += textureStride, ++n) sum += gray[i] / 255.0;
    const double mean = sum / double(n);
    double squares = 0;
    for (std::size_t i = 0; i < gray.size(); i += textureStride) {
        const double d = gray[i] / 255.0 - mean;
        squares += d * d;
    }
    return squares / double(n) > minTextureVariance;
}

// A point before the division by z. Callers test usable() first, so they never divide by a zero,
// negative or tiny z.
struct WarpedPoint {
    float x, y, z;
    /// A usable image: finite, and in front (z above 0.001).
    bool usable() const {
        return std::isfinite(x) && std::isfinite(y) && std::isfinite(z) && z > 0.001f;
    }
};

WarpedPoint warpPoint(const SpatialWarp& w, float x, float y) {
    return {x * w.c0[0] + y * w.c1[0] + w.c2[0], x * w.c0[1] + y * w.c1[1] + w.c2[1],
            x * w.c0[2] + y * w.c1[2] + w.c2[2]};
}

} // namespace

std::size_t SpatialImageMatcher::count() const {
    std::lock_guard lock(mutex_);
    return references_.size();
}

// Waits for a running match, which holds pointers into the map until it returns.
void SpatialImageMatcher::removeAll() {
    std::lock_guard lock(mutex_);
    references_.clear();
}

// Takes no lock itself: both callers already hold the mutex, which is not recursive.
SpatialPreparedImage SpatialImageMatcher::prepare(std::span<const std::uint8_t> image, const std::stop_token& stop) {
    using Kind = SpatialImageError::Kind;
    stopIfRequested(stop);
    if (image.size() > maxImageBytes) throw SpatialImageError(Kind::invalidImage);
    const auto thumbnail = services_.decoder.thumbnail(image);
    if (!thumbnail || thumbnail->width < minThumbnailSide || thumbnail->height < minThumbnailSide)
        throw SpatialImageError(Kind::invalidImage);
    SpatialPreparedImage prepared{services_.decoder.workingImage(*thumbnail), nullptr};
    // The texture check and the pixel indexing in verify rely on exactly 384 × 384 bytes, so the
    // decoder's result is checked here.
    if (prepared.gray.width != matcherSide || prepared.gray.height != matcherSide ||
        prepared.gray.pixels.size() != std::size_t(matcherSide) * matcherSide)
        throw SpatialImageError(Kind::invalidImage);
    if (!hasTexture(prepared.gray.pixels)) throw SpatialImageError(Kind::lowTexture);
    prepared.feature = services_.printer.print(prepared.gray);
    if (!prepared.feature) throw SpatialImageError(Kind::invalidImage);
    return prepared;
}

void SpatialImageMatcher::add(std::string_view referenceID, std::string_view roomID,
                              std::span<const std::uint8_t> image, std::stop_token stop) {
    std::lock_guard lock(mutex_);
    if (referenceID.empty() || roomID.empty()) throw SpatialImageError(SpatialImageError::Kind::invalidIdentifier);
    const std::string id(referenceID);
    // Checked before any decoding. With 96 references stored, a new identifier is refused but an
    // existing one can still be replaced.
    if (references_.size() >= maxReferences && !references_.contains(id))
        throw SpatialImageError(SpatialImageError::Kind::referenceLimit);
    // Everything that can reject the image happens before the map is touched, so a failed
    // replacement keeps the old reference.
    SpatialPreparedImage prepared = prepare(image, stop);
    references_.insert_or_assign(id, Reference{id, std::string(roomID), std::move(prepared)});
}

std::vector<SpatialMatchEvidence> SpatialImageMatcher::match(std::span<const std::uint8_t> image,
                                                             std::stop_token stop) {
    std::lock_guard lock(mutex_);
    stopIfRequested(stop);
    const SpatialPreparedImage photo = prepare(image, stop);

    struct Ranked {
        const Reference* reference;
        double distance;
    };
    std::vector<Ranked> ranking;
    ranking.reserve(references_.size());
    for (const auto& [id, reference] : references_)
        ranking.push_back({&reference, double(services_.printer.distance(*photo.feature, *reference.prepared.feature))});
    // Equal distances are ordered by identifier, which settles which reference gets a room's last
    // place.
    std::stable_sort(ranking.begin(), ranking.end(), [](const Ranked& a, const Ranked& b) {
        if (a.distance != b.distance) return a.distance < b.distance;
        return spatialTextLess(a.reference->id, b.reference->id);
    });

    std::map<std::string, int> perRoom;
    std::vector<SpatialMatchEvidence> evidence;
    for (const Ranked& ranked : ranking) {
        int& taken = perRoom[ranked.reference->room];
        if (taken >= candidatesPerRoom) continue;
        // The place is used up before the distance and registration checks. With distances 0.20,
        // 0.30, 0.40 and 0.42 in one room, the fourth is never tried, even if the first three
        // fail.
        ++taken;
        if (!(ranked.distance <= maxDistance)) continue; // NaN passes over too
        stopIfRequested(stop);
        std::optional<SpatialWarp> warp;
        try {
            warp = services_.registrar.registration(photo, ranked.reference->prepared);
        } catch (...) {
            // The handler catches everything, so a stop during registration has to be raised again
            // here or it would count as an ordinary failure.
            stopIfRequested(stop);
            continue; // a failed registration only passes this reference over
        }
        if (!warp) continue;
        auto verified = verify(*warp, photo.gray, ranked.reference->prepared.gray);
        if (!verified) continue;
        SpatialMatchEvidence e(ranked.reference->id, ranked.reference->room, ranked.distance,
                               verified->registrationError, verified->overlap);
        e.corners = std::move(verified->corners);
        evidence.push_back(std::move(e));
    }
    return evidence;
}

std::optional<SpatialImageMatcher::Verification> SpatialImageMatcher::verify(const SpatialWarp& warp,
                                                                             const SpatialGrayImage& candidate,
                                                                             const SpatialGrayImage& reference) {
    constexpr float s = float(matcherSide);
    // Counter-clockwise from the bottom left, as y runs upwards; the turn test below depends on
    // this order.
    const std::array<std::array<float, 2>, 4> corners{{{0, 0}, {s, 0}, {s, s}, {0, s}}};
    std::array<std::array<float, 2>, 4> images{};
    for (std::size_t i = 0; i < 4; ++i) {
        const WarpedPoint p = warpPoint(warp, corners[i][0], corners[i][1]);
        if (!p.usable()) return std::nullopt;
        images[i] = {p.x / p.z, p.y / p.z};
    }
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& a = images[i];
        const auto& b = images[(i + 1) % 4];
        const auto& c = images[(i + 2) % 4];
        // Cross product of two successive edges, positive for a left turn. A mirrored, folded or
        // collapsed outline gives a zero or negative turn somewhere and is refused; the negated
        // test refuses NaN as well.
        const float turn = (b[0] - a[0]) * (c[1] - b[1]) - (b[1] - a[1]) * (c[0] - b[0]);
        if (!(turn > 0)) return std::nullopt;
    }
    for (const auto& image : images)
        if (!(std::fabs(image[0]) < 3 * s && std::fabs(image[1]) < 3 * s)) return std::nullopt;

    std::vector<double> a, b;
    a.reserve(46 * 46);
    b.reserve(46 * 46);
    // 8 to 368 in steps of 8 gives 46 positions per axis, hence 46 × 46 = 2116 samples, the
    // divisor used for the overlap.
    for (int y = 8; y <= 368; y += 8) {
        for (int x = 8; x <= 368; x += 8) {
            const WarpedPoint p = warpPoint(warp, float(x), float(y));
            if (!p.usable()) continue;
            const float u = p.x / p.z, v = p.y / p.z;
            // Stopping below 383 keeps the rounded index inside the image: 382.7 rounds to 383,
            // the last column.
            if (!(u >= 0 && u < 383 && v >= 0 && v < 383)) continue;
            const int U = int(std::floor(u + 0.5f)), V = int(std::floor(v + 0.5f));
            // Rows are stored from the top while y counts from the bottom, so y = 8 reads row 375.
            a.push_back(candidate.pixels[std::size_t(383 - y) * matcherSide + std::size_t(x)] / 255.0);
            b.push_back(reference.pixels[std::size_t(383 - V) * matcherSide + std::size_t(U)] / 255.0);
        }
    }
    if (a.size() <= 100) return std::nullopt;
    const double n = double(a.size());
    double meanA = 0, meanB = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        meanA += a[i];
        meanB += b[i];
    }
    meanA /= n;
    meanB /= n;
    double error = 0;
    // Subtracting each image's mean cancels a uniform brightness difference: samples 0.6 and 0.8
    // against 0.4 and 0.6 give an error of 0.
    for (std::size_t i = 0; i < a.size(); ++i) error += std::fabs((a[i] - meanA) - (b[i] - meanB));
    Verification result{error / n, n / 2116.0, {}};
    // Corners are in units of the image side and may lie outside 0 to 1, since the outline check
    // allows anything under three sides from the origin.
    for (const auto& image : images) result.corners.push_back({image[0] / double(s), image[1] / double(s)});
    return result;
}

} // namespace pelorin
