#pragma once
// Valid room-scan parts for the spatial tests, and the outcome of a reader
// that must fail in one of two ways.

#include "PelorinCore/Foundation/Error.h"
#include "PelorinCore/Spatial/SpatialRoomScan.h"
#include "PelorinCore/Spatial/SpatialScanError.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace pelorin::test {

/// A camera at (x, y, z) looking along its depth axis (dx, dy, dz).
inline std::vector<float> pose(float x, float y, float z, float dx = 0, float dy = 0, float dz = 1) {
    return {1, 0, 0, 0, 0, 1, 0, 0, dx, dy, dz, 0, x, y, z, 1};
}

inline SpatialScanView validView(std::string id, std::size_t imageBytes = 64) {
    std::vector<std::uint8_t> image(imageBytes);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + id.size());
    return {std::move(id), std::move(image), pose(0.25f, 1.5f, -0.1f), 1.47f, 0.1001f};
}

inline std::vector<SpatialScanView> validViews(int count) {
    std::vector<SpatialScanView> views;
    for (int i = 0; i < count; ++i) views.push_back(validView("view-" + std::to_string(i)));
    return views;
}

inline SpatialRoomScan validScan(int views = 3) {
    return SpatialRoomScan(*UUID::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF"), " Kitchen ",
                           std::vector<std::uint8_t>(100, 0x5A), validViews(views));
}

enum class ReadOutcome { ok, invalidScan, readerError };

inline const char* describe(ReadOutcome outcome) {
    switch (outcome) {
    case ReadOutcome::ok: return "ok";
    case ReadOutcome::invalidScan: return "invalidScan";
    case ReadOutcome::readerError: return "readerError";
    }
    return "?";
}

/// Runs `read`; any other exception than the two fails the test.
inline ReadOutcome outcomeOf(const std::function<void()>& read) {
    try {
        read();
        return ReadOutcome::ok;
    } catch (const SpatialScanError&) {
        return ReadOutcome::invalidScan;
    } catch (const DecodingError&) {
        return ReadOutcome::readerError;
    }
}

} // namespace pelorin::test
