/*
 * Replaces the engine's collaborators with fakes whose answers a test scripts per item or place.
 * An item's id travels as the bytes of its thumbnail file; the fake vision takes encoded bytes as
 * an id, carries them on as the raster's pixels and looks up the scripted findings by them. Place
 * names go by the engine's own place key instead. The fixture owns the fakes and their scripts,
 * and mutexes guard what pool threads share with the test. A test fills the catalog and scripts,
 * makes an engine, runs it until idle, then reads the catalog, requests or reports.
 */
#pragma once
// An analysis engine over a temporary folder library whose catalog the test
// fills, with scripted thumbnails, vision findings and place names, shared by
// the engine's suites.

#include "CatalogTestSupport.h"
#include "PelorinCatalog/Analysis/AnalysisEngine.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCore/Media/ThumbnailProvider.h"
#include "PelorinMedia/Vision/VisionServices.h"
#include "Platform/Geocoding/ReverseGeocoder.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pelorin::test {

/// Thumbnails that are small files holding the item's id; a test may make
/// one item's request fail or wait for a signal.
class ScriptedThumbnails final : public ThumbnailProvider {
public:
    explicit ScriptedThumbnails(std::filesystem::path folder) : folder_(std::move(folder)) {
        std::filesystem::create_directories(folder_);
    }

    std::filesystem::path thumbnail(const AssetRecord& asset, ThumbnailSize size) override {
        EXPECT_EQ(size, ThumbnailSize::large);
        std::function<void()> hook;
        {
            std::unique_lock lock(mutex_);
            requested_.push_back(asset.id);
            // The hook is copied under the lock but called after its release, so one that waits
            // does not block other threads' requests. The id is recorded first, so a request whose
            // hook throws is still listed.
            if (const auto found = hooks_.find(asset.id); found != hooks_.end()) hook = found->second;
        }
        if (hook) hook();
        // The id is hashed because it may hold slashes, which would turn a file name into a path.
        const std::filesystem::path file = folder_ / (std::to_string(std::hash<std::string>()(asset.id)) + ".jpg");
        std::ofstream(file, std::ios::binary) << asset.id;
        return file;
    }

    /// Runs `hook` (which may throw or wait) when `id` is asked for.
    void onRequest(const std::string& id, std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        // A hook stays in place for later requests of the same id; setting another replaces it.
        hooks_[id] = std::move(hook);
    }
    std::vector<std::string> requested() {
        std::lock_guard lock(mutex_);
        return requested_;
    }

private:
    std::filesystem::path folder_;
    std::mutex mutex_;
    std::map<std::string, std::function<void()>> hooks_;
    std::vector<std::string> requested_;
};

/// What the fake vision finds in each item (by the id its thumbnail holds).
struct ScriptedFindings {
    std::mutex mutex;
    std::map<std::string, VisionObservations> seen;
    std::set<std::string> undecodable;
    std::set<std::string> failing;
    /// Slows each request by up to this many milliseconds (by id), so a pool
    /// finishes items out of order.
    int jitterMilliseconds = 0;
};

class ScriptedVision final : public VisionAnalyzer {
public:
    explicit ScriptedVision(ScriptedFindings& findings) : findings_(findings) {}

    std::optional<RasterImage> decode(std::span<const std::uint8_t> encoded) override {
        const std::string id(encoded.begin(), encoded.end());
        std::lock_guard lock(findings_.mutex);
        if (findings_.undecodable.count(id)) return std::nullopt;
        // The 1 by 1 size is nominal: `rgb` holds the whole id, whatever its length.
        return RasterImage{1, 1, std::vector<std::uint8_t>(encoded.begin(), encoded.end())};
    }
    VisionObservations perform(const RasterImage& image) override {
        const std::string id(image.rgb.begin(), image.rgb.end());
        int jitter = 0;
        {
            std::lock_guard lock(findings_.mutex);
            // Fails by throwing, unlike an undecodable item, for which `decode` returns nothing.
            if (findings_.failing.count(id)) throw VisionError("The picture of " + id + " could not be read.");
            jitter = findings_.jitterMilliseconds;
        }
        // The check also avoids a modulo by zero. With 20 the delay is 0 to 19 ms, the same for an
        // id throughout a run. The sleep happens without the lock, so workers overlap.
        if (jitter > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(std::hash<std::string>()(id) % jitter));
        std::lock_guard lock(findings_.mutex);
        // An id with no script gets empty observations, which this lookup inserts into the map; it
        // therefore needs the lock even though it looks like a read.
        return findings_.seen[id];
    }
    std::optional<std::uint64_t> perceptualHash(const RasterImage& image) override {
        // Setting the lowest bit keeps the hash from ever being zero: 6 becomes 7.
        return std::hash<std::string>()(std::string(image.rgb.begin(), image.rgb.end())) | 1;
    }

private:
    ScriptedFindings& findings_;
};

/// Place names by the key of the point asked for; records every request.
class ScriptedGeocoder final : public ReverseGeocoder {
public:
    std::vector<Placemark> placemarks(double latitude, double longitude) override {
        const std::string key = AnalysisEngine::placeKey(latitude, longitude);
        std::lock_guard lock(mutex);
        asked.push_back(key);
        if (failing.count(key)) {
            // Erased before the throw, so the next request for the same key succeeds; `asked` then
            // holds the key twice.
            failing.erase(key);
            throw std::runtime_error("The geocoder is busy.");
        }
        const auto found = places.find(key);
        // An unscripted point is an empty answer, not an error.
        if (found == places.end()) return {};
        return {found->second};
    }

    std::mutex mutex;
    std::map<std::string, Placemark> places;
    std::set<std::string> failing; ///< fail once each
    std::vector<std::string> asked;
};

// An engine made here refers to the fixture's thumbnails, findings and reports, so it must be
// destroyed before the fixture.
class AnalysisEngineTest : public ::testing::Test {
protected:
    // Declared first because the initializers of `root` and `thumbnails` use it.
    TempDir dir;
    std::filesystem::path root = dir.path() / "copy";
    std::shared_ptr<Catalog> catalog;
    ScriptedThumbnails thumbnails{dir.path() / "thumbnails"};
    ScriptedFindings findings;
    std::shared_ptr<ScriptedGeocoder> geocoder = std::make_shared<ScriptedGeocoder>();
    std::mutex reportsMutex;
    std::vector<AnalysisEngine::Status> reports;

    void SetUp() override {
        std::filesystem::create_directories(root / "photos");
        catalog = std::make_shared<Catalog>(systemFiles(), root / ".pelorin" / "catalog.sqlite");
    }

    std::unique_ptr<AnalysisEngine> makeEngine(int workers = 1, bool folderCopy = true) {
        return std::make_unique<AnalysisEngine>(AnalysisEngine::Configuration{
            .layout = LibraryLayout(root),
            .catalog = catalog,
            .thumbnails = thumbnails,
            .files = systemFiles(),
            .identifiers = systemIdentifiers(),
            .makeVision = [this] { return std::make_unique<ScriptedVision>(findings); },
            .geocoder = geocoder,
            .workers = workers,
            .folderCopy = folderCopy,
            .onStatus =
                [this](const AnalysisEngine::Status& status) {
                    std::lock_guard lock(reportsMutex);
                    reports.push_back(status);
                },
        });
    }

    /// A copied photo taken `minutes` after a fixed moment.
    AssetRecord item(const std::string& id, double minutes) {
        return makeAsset(id, 1'700'000'000 + minutes * 60);
    }

    AnalysisEngine::Status runOnce(AnalysisEngine& engine) {
        engine.start();
        // Without this wait the status could be that of a run still under way.
        engine.waitUntilIdle();
        return engine.status();
    }

    std::vector<AnalysisEngine::Status> takeReports() {
        std::lock_guard lock(reportsMutex);
        // Leaves the list empty, so the next call returns only reports that came after this one.
        return std::exchange(reports, {});
    }

    AssetRecord stored(const std::string& id) {
        auto record = catalog->asset(id);
        EXPECT_TRUE(record) << id;
        // A missing record fails the test but yields an empty one, so the caller's remaining
        // checks still run.
        return record.value_or(AssetRecord{});
    }
};

} // namespace pelorin::test
