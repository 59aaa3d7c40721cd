#include "PelorinCatalog/Analysis/AnalysisEngine.h"

#include "PelorinCatalog/Analysis/ItemAnalysis.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/FolderCopy/SidecarWriter.h"
#include "PelorinCore/Foundation/Error.h"
#include "PelorinCore/Organizing/EventClusterer.h"
#include "PelorinCore/Records/GeoLocation.h"
#include "PelorinMedia/Vision/VisionServices.h"
#include "Platform/Geocoding/ReverseGeocoder.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <system_error>
#include <exception>
#include <map>
#include <utility>
#include <vector>

namespace pelorin {

/// One item as a pool thread left it: analysed, or with the failure's text.
struct AnalysisEngine::Analysed {
    AssetRecord record;
    std::optional<std::string> failure;
    /// Its picture was looked at; only then is its place looked up.
    bool lookedAt = false;
};

/// The pool threads of one run. Each takes the next unclaimed item, analyses
/// it with its own vision instance and files the result in that item's slot;
/// the run thread takes the slots in order with `take`. Ahead of the run
/// thread the pool stays at most `window` items, so a stopped run leaves
/// little analysed for nothing. The destructor stops the threads and waits.
class AnalysisEngine::Pool {
public:
    Pool(const Configuration& configuration, std::vector<AssetRecord> selected, std::stop_token runStop)
        : configuration_(configuration), selected_(std::move(selected)),
          window_(static_cast<std::size_t>(std::max(1, configuration.workers)) * 2),
          stopLink_(runStop, [this] { stop_.request_stop(); }) {
        const int count = std::max(1, std::min<int>(configuration.workers, static_cast<int>(selected_.size())));
        for (int i = 0; i < count; ++i) threads_.emplace_back([this] { work(); });
    }

    ~Pool() {
        stop_.request_stop();
        for (std::jthread& thread : threads_)
            if (thread.joinable()) thread.join();
    }

    /// The result of item `index`, waiting for it; nothing when the run was
    /// stopped first.
    std::optional<Analysed> take(std::size_t index) {
        std::unique_lock lock(mutex_);
        taken_ = index;
        changed_.notify_all();
        if (!changed_.wait(lock, stop_.get_token(), [&] { return results_.contains(index); })) return std::nullopt;
        return std::move(results_.extract(index).mapped());
    }

private:
    void work() {
        const std::stop_token stop = stop_.get_token();
        std::unique_ptr<VisionAnalyzer> vision;
        std::optional<std::string> visionFailure;
        try {
            vision = configuration_.makeVision();
        } catch (const std::exception& e) {
            visionFailure = e.what();
        }
        for (;;) {
            std::size_t index = 0;
            {
                std::unique_lock lock(mutex_);
                if (stop.stop_requested()) return;
                if (!changed_.wait(lock, stop, [&] { return next_ >= selected_.size() || next_ < taken_ + window_; }))
                    return;
                if (next_ >= selected_.size()) return;
                index = next_++;
            }
            Analysed analysed{selected_[index], visionFailure, false};
            if (analysed.record.perceptualHash) {
                // Looked at by an earlier run; taken again for its place.
                analysed.failure.reset();
                analysed.lookedAt = true;
            } else if (!visionFailure) {
                try {
                    analysed.lookedAt = ItemAnalysis::analyze(analysed.record, configuration_.thumbnails,
                                                              configuration_.files, *vision,
                                                              configuration_.folderCopy);
                } catch (const std::exception& e) {
                    analysed.failure = e.what();
                }
            }
            std::lock_guard lock(mutex_);
            results_.insert_or_assign(index, std::move(analysed));
            changed_.notify_all();
        }
    }

    const Configuration& configuration_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    /// Results filed and not yet taken, by index; at most `window_` of them,
    /// so a large selection costs no slot per item.
    std::map<std::size_t, Analysed> results_; // guarded by mutex_
    const std::vector<AssetRecord> selected_;
    std::size_t next_ = 0;  // guarded by mutex_: the next item to claim
    std::size_t taken_ = 0; // guarded by mutex_: the item the run thread waits for
    const std::size_t window_;
    std::stop_source stop_;
    std::stop_callback<std::function<void()>> stopLink_;
    std::vector<std::jthread> threads_;
};

AnalysisEngine::AnalysisEngine(Configuration configuration) : configuration_(std::move(configuration)) {}

AnalysisEngine::~AnalysisEngine() {
    std::jthread thread;
    {
        // As `stop()`, without a last report: the receiver may be going too.
        std::lock_guard lock(mutex_);
        runStop_.request_stop();
        ++generation_;
        thread = std::move(runThread_);
    }
    if (thread.joinable()) thread.join();
}

void AnalysisEngine::setLookUpPlaces(bool lookUp) {
    std::lock_guard lock(mutex_);
    lookUpPlaces_ = lookUp;
}

void AnalysisEngine::start() {
    std::lock_guard lock(mutex_);
    if (liveRuns_ > 0 && !runStop_.stop_requested()) return;
    const std::uint64_t generation = ++generation_;
    runStop_ = std::stop_source();
    ++liveRuns_;
    // A stopped run may still be ending: the new run waits for it first, so
    // two runs never touch the catalog at once.
    runThread_ = std::jthread([this, generation, stop = runStop_.get_token(),
                               previous = std::move(runThread_)]() mutable {
        if (previous.joinable()) previous.join();
        run(stop, generation);
    });
}

void AnalysisEngine::stop() {
    std::lock_guard publishing(publishMutex_);
    Status report;
    {
        std::lock_guard lock(mutex_);
        if (liveRuns_ == 0 || runStop_.stop_requested()) return;
        runStop_.request_stop();
        ++generation_;
        status_.running = false;
        report = status_;
    }
    // Waits out an item being stored: after this nothing more is written.
    { std::lock_guard committing(commitMutex_); }
    if (configuration_.onStatus) configuration_.onStatus(report);
}

AnalysisEngine::Status AnalysisEngine::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

void AnalysisEngine::waitUntilIdle() {
    {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [&] { return liveRuns_ == 0; });
    }
    // The last report may still be on its way.
    std::lock_guard publishing(publishMutex_);
}

std::string AnalysisEngine::placeKey(double latitude, double longitude) {
    // to_chars ignores the locale (the program's Qt sets the user's): the
    // key reads "48.86,2.35" everywhere.
    const auto put = [](char* at, char* last, double value) -> char* {
        const auto written = std::to_chars(at, last, value, std::chars_format::fixed, 2);
        return written.ec == std::errc() ? written.ptr : nullptr;
    };
    char key[128];
    char* end = put(key, key + 60, latitude);
    if (end) {
        *end++ = ',';
        end = put(end, key + sizeof key, longitude);
    }
    // A point no place can have (a catalog on a drive is outside input).
    if (!end) return "-";
    return std::string(key, end);
}

template <class Change>
void AnalysisEngine::updateStatus(std::uint64_t generation, Change&& change) {
    std::lock_guard publishing(publishMutex_);
    Status report;
    {
        std::lock_guard lock(mutex_);
        if (generation != generation_) return;
        if (!change(status_)) return;
        report = status_;
    }
    if (configuration_.onStatus) configuration_.onStatus(report);
}

void AnalysisEngine::run(std::stop_token stop, std::uint64_t generation) {
    std::optional<std::string> failure;
    try {
        runSteps(stop, generation);
    } catch (const CancellationError&) {
        // Stopped: no error is recorded and no events are regrouped.
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // The last report and the end of the run in one step: a `start()` that
    // sees this report as not running starts a new run.
    std::lock_guard publishing(publishMutex_);
    Status report;
    bool current = false;
    {
        std::lock_guard lock(mutex_);
        current = generation == generation_;
        if (current) {
            if (failure) status_.lastError = std::move(failure);
            status_.running = false;
            report = status_;
        }
        --liveRuns_;
        idle_.notify_all();
    }
    if (current && configuration_.onStatus) configuration_.onStatus(report);
}

void AnalysisEngine::runSteps(std::stop_token stop, std::uint64_t generation) {
    changeAndPublish(generation, [&](Status& s) {
        s.running = true;
        s.generation = generation;
    });
    bool lookUp = false;
    {
        std::lock_guard lock(mutex_);
        lookUp = lookUpPlaces_;
    }
    std::vector<AssetRecord> selected;
    for (AssetRecord& record : configuration_.catalog->allAssets(true)) {
        const std::optional<ResourceFile> primary = record.primaryResource();
        if (!primary || !primary->sha256) continue;
        const bool unnamed = lookUp && record.location && !record.placeName;
        if (!record.perceptualHash || unnamed) selected.push_back(std::move(record));
    }
    const auto total = static_cast<std::int64_t>(selected.size());
    changeAndPublish(generation, [&](Status& s) {
        s.total = total;
        s.analyzed = 0;
    });

    if (!selected.empty()) {
        Pool pool(configuration_, std::move(selected), stop);
        for (std::int64_t i = 0; i < total; ++i) {
            if (stop.stop_requested()) throw CancellationError();
            std::optional<Analysed> analysed = pool.take(static_cast<std::size_t>(i));
            if (!analysed) throw CancellationError();
            commit(std::move(*analysed), stop, generation);
        }
    }
    regroupEvents(stop);
}

void AnalysisEngine::commit(Analysed analysed, std::stop_token stop, std::uint64_t generation) {
    std::optional<std::string> failure = std::move(analysed.failure);
    if (!failure) {
        try {
            AssetRecord& record = analysed.record;
            bool lookUp = false;
            {
                std::lock_guard lock(mutex_);
                lookUp = lookUpPlaces_;
            }
            if (analysed.lookedAt && lookUp && !record.placeName && record.location) record.placeName = placeName(*record.location);
            std::lock_guard committing(commitMutex_);
            if (stop.stop_requested()) throw CancellationError();
            if (const std::optional<AssetRecord> stored = configuration_.catalog->applyAnalysis(record)) {
                const std::optional<ResourceFile> primary = stored->primaryResource();
                if (configuration_.folderCopy && primary && primary->relativePath)
                    SidecarWriter(configuration_.layout, configuration_.files, configuration_.identifiers)
                        .write(*stored);
            }
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    // The count changes with every item, the report only every tenth.
    updateStatus(generation, [&](Status& s) {
        if (failure) s.lastError = *failure;
        ++s.analyzed;
        return s.analyzed % publishEvery == 0;
    });
}

void AnalysisEngine::regroupEvents(std::stop_token stop) {
    const EventClusterer clusterer(eventGapSeconds, eventDistanceMeters, eventMinAssets);
    std::vector<PhotoEvent> events = clusterer.cluster(configuration_.catalog->allAssets(false));
    std::lock_guard committing(commitMutex_);
    if (stop.stop_requested()) throw CancellationError();
    configuration_.catalog->replaceEvents(events);
}

std::optional<std::string> AnalysisEngine::placeName(const GeoLocation& location) {
    const std::string key = placeKey(location.latitude, location.longitude);
    if (const auto cached = placeCache_.find(key); cached != placeCache_.end()) return cached->second;
    if (!configuration_.geocoder) return std::nullopt;
    try {
        const std::vector<Placemark> found = configuration_.geocoder->placemarks(location.latitude, location.longitude);
        if (found.empty()) return std::nullopt;
        const Placemark& first = found.front();
        std::optional<std::string> name = first.locality;
        if (!name) name = first.subAdministrativeArea;
        if (!name) name = first.administrativeArea;
        if (!name) name = first.country;
        if (name) placeCache_.emplace(key, *name);
        return name;
    } catch (const std::exception&) {
        // A failed look-up names nothing and is asked again next time.
        return std::nullopt;
    }
}

} // namespace pelorin
