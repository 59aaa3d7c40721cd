#pragma once
// The on-device analysis of one backed-up library (a folder library copy, or
// the drive backups' catalog): for every item not analysed yet (no
// perceptual hash) whose primary file has been copied, it reads the large
// thumbnail, asks the vision services for text lines, labels and faces,
// computes the difference hash, optionally names the place, stores the
// results in the catalog and, in a folder copy, rewrites the item's
// sidecars. An item analysed while place names were not looked up is taken
// again, for its place alone, by a run that looks them up. Every run ends by
// regrouping the whole library (hidden items left out) into events. Nothing
// leaves this computer.
//
// A run is one std::jthread with its own stop source. Up to `workers` pool
// threads analyse the pictures, each with its own vision instance; the run
// thread takes their results in selection order, so place look-ups, catalog
// writes, sidecars and status reports happen exactly in that order. A
// failing item is counted, its error becomes `lastError`, and the run goes
// on; the item keeps no hash, so the next run tries it again.
//
// Generations: each `start()` and `stop()` begins a new generation. A run
// publishes only while its generation is current and writes nothing to the
// catalog, the sidecars or the events after it was stopped, so a stopped run
// (or one whose engine was dropped for another library) never reports
// anything after `stop()` returned.
//
// Threading: the operations may be called from any thread. The status
// callback is called on the engine's threads (and in `stop()` on the
// caller's), one report at a time, in order, never while the engine holds its
// state lock. The destructor stops the run (without a last report) and
// waits for it. Ownership: the
// catalog and geocoder are shared; the thumbnails, file layer and identifier
// source are borrowed and must outlive the engine.

#include "PelorinCore/Layout/LibraryLayout.h"
#include "PelorinCore/Records/AssetRecord.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace pelorin {

class Catalog;
class FileSystem;
class IdentifierSource;
class ReverseGeocoder;
class ThumbnailProvider;
class VisionAnalyzer;
struct GeoLocation;

class AnalysisEngine {
public:
    /// The progress of the current (or last) run. A plain value.
    struct Status {
        bool running = false;
        /// Items of the run processed so far, failures included.
        std::int64_t analyzed = 0;
        /// Items the run selected.
        std::int64_t total = 0;
        /// The newest failure; a later run without failures keeps it.
        std::optional<std::string> lastError;
        /// The run this report belongs to; 0 before the first.
        std::uint64_t generation = 0;
        friend bool operator==(const Status&, const Status&) = default;
    };
    using StatusCallback = std::function<void(const Status&)>;

    /// Everything an engine starts from; creation starts no work.
    struct Configuration {
        LibraryLayout layout;
        std::shared_ptr<Catalog> catalog;
        ThumbnailProvider& thumbnails;
        FileSystem& files;
        IdentifierSource& identifiers;
        /// Makes one vision instance per pool thread (never null).
        std::function<std::unique_ptr<VisionAnalyzer>()> makeVision;
        std::shared_ptr<ReverseGeocoder> geocoder;
        /// Pool threads that analyse pictures at once; at least 1.
        int workers = 1;
        /// The catalog is a folder library copy's: its files lie under the
        /// layout at their relative paths and the sidecars are written beside
        /// them. False for the catalog of the drive backups, whose pictures
        /// the thumbnails read from the verified copies by digest; nothing is
        /// written beside those.
        bool folderCopy = true;
        StatusCallback onStatus;
    };

    /// Status publications every this many items.
    static constexpr std::int64_t publishEvery = 10;
    /// Classifications kept per item, most confident first as given.
    static constexpr std::size_t maxLabels = 12;
    /// A classification is kept when its confidence is above this.
    static constexpr float labelThreshold = 0.35f;
    /// The largest thumbnail file read; ours are far smaller.
    static constexpr std::int64_t maxThumbnailBytes = std::int64_t(64) << 20;
    /// The events settings: a new event after a gap of more than 3 hours or a
    /// step of more than 25 km, and events of at least 3 items.
    static constexpr double eventGapSeconds = 10800;
    static constexpr double eventDistanceMeters = 25000;
    static constexpr std::int64_t eventMinAssets = 3;

    explicit AnalysisEngine(Configuration configuration);
    ~AnalysisEngine();
    AnalysisEngine(const AnalysisEngine&) = delete;
    AnalysisEngine& operator=(const AnalysisEngine&) = delete;

    /// Whether place names are looked up (true at creation). A run under way
    /// uses the new value for the items it takes after the call.
    void setLookUpPlaces(bool lookUp);
    /// Starts a run unless one is under way. A run that is still ending after
    /// `stop()` is waited for by the new run's thread, not by the caller.
    void start();
    /// Stops the run under way: publishes the status as not running at once,
    /// and the run writes and reports nothing more. Does nothing when idle.
    void stop();

    /// A copy of the status as last changed.
    Status status() const;
    /// Waits until no run thread is left (tests and tools).
    void waitUntilIdle();

    /// The place-cache key of a point: latitude and longitude with two
    /// decimals each, joined by a comma ("48.86,2.35"), whatever the locale.
    /// Coordinates are finite degrees (at most 3 digits before the point).
    static std::string placeKey(double latitude, double longitude);

private:
    struct Analysed;
    class Pool;

    void run(std::stop_token stop, std::uint64_t generation);
    void runSteps(std::stop_token stop, std::uint64_t generation);
    void commit(Analysed analysed, std::stop_token stop, std::uint64_t generation);
    void regroupEvents(std::stop_token stop);
    std::optional<std::string> placeName(const GeoLocation& location);

    /// Changes the status unless `generation` is stale, and publishes it
    /// when `change` returns true.
    template <class Change>
    void updateStatus(std::uint64_t generation, Change&& change);
    template <class Change>
    void changeAndPublish(std::uint64_t generation, Change&& change) {
        updateStatus(generation, [&](Status& s) {
            change(s);
            return true;
        });
    }

    Configuration configuration_;

    mutable std::mutex mutex_;
    Status status_;               // guarded by mutex_
    bool lookUpPlaces_ = true;    // guarded by mutex_
    std::uint64_t generation_ = 0; // guarded by mutex_; the current run's
    int liveRuns_ = 0;            // guarded by mutex_; run threads not yet ended
    std::stop_source runStop_;    // guarded by mutex_
    std::jthread runThread_;      // guarded by mutex_
    std::condition_variable_any idle_;

    /// Place names by rounded coordinates; touched by the run thread only.
    std::map<std::string, std::string> placeCache_;
    /// Orders the reports: held while one is copied and delivered.
    std::mutex publishMutex_;
    /// Held while one item (or the events) is written, so that `stop()` can
    /// wait out a write under way.
    std::mutex commitMutex_;
};

} // namespace pelorin
