/*
 * Turns calls about packs, indexing, search and explanations into named JSON requests to a worker,
 * and turns the replies into published state or completions. Indexing is a chain of callbacks, not
 * a loop: a step queues one thumbnail, the finished picture is posted back and sent to the worker,
 * and the reply starts the next step. Explanations advance one item per posted turn. Both capture
 * generation counters at the start and compare them later, so `configure`, `pause` and `shutdown`
 * can cut a chain off without waiting for it. `configure` must run before requests can succeed,
 * since it makes the worker.
 */
#include "App/Services/LocalAIController.h"

#include "App/Model/AppSettings.h"
#include "App/Services/AppFolders.h"
#include "App/Services/LocalAIError.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCore/Foundation/Cancellation.h"
#include "PelorinMedia/Thumbnails/Thumbnailer.h"
#include "Platform/Files/PosixFileSystem.h"
#include "Platform/Foundation/IdentifierSource.h"
#include "Platform/Settings/SettingsStore.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

namespace pelorin {

namespace {

// Appended to an item's content hash to form its fingerprint, so a change to either the file or
// this suffix gives a different fingerprint.
constexpr const char* kFingerprintSuffix = ":d1-qpack-v1";
constexpr std::size_t kResultLimit = 100;
constexpr std::size_t kExplanationImages = 3;

// An `exception_ptr` can only be examined by throwing it again. `failure` must not be null,
// because rethrowing a null pointer is undefined behaviour.
bool isCancellation(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Needs a non-null `failure`, like `isCancellation`. The text ends up in the published error, so
// something thrown that is no `std::exception` still gets a sentence.
std::string describe(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "Unknown error.";
    }
}

/// The name a user knows an item's file by.
std::string fileNameOf(const AssetRecord& asset) {
    // Falls back step by step: the original name unless empty, then the last part of the stored
    // path ("2024/05/a.jpg" gives "a.jpg"), then the item's id, so the result names the item even
    // without a primary resource.
    const std::optional<ResourceFile> primary = asset.primaryResource();
    if (primary && !primary->originalFilename.empty()) return primary->originalFilename;
    if (primary && primary->relativePath) return std::filesystem::path(*primary->relativePath).filename().string();
    return asset.id;
}

/// Names the items a run left out, the first few by file name.
std::string unreadableSentence(const std::vector<std::string>& names) {
    // With 7 names the first five are listed, followed by " and 2 more"; with exactly 5 nothing is
    // added. The caller passes at least one name, as an empty list would read "0 items".
    constexpr std::size_t kNamed = 5;
    std::string list;
    for (std::size_t i = 0; i < names.size() && i < kNamed; ++i) list += (i ? ", " : "") + names[i];
    if (names.size() > kNamed) list += " and " + std::to_string(names.size() - kNamed) + " more";
    return names.size() == 1 ? "1 item could not be read and was not indexed: " + list + "."
                             : std::to_string(names.size()) + " items could not be read and were not indexed: " + list +
                                   ".";
}

// One item's part of the explanation prompt. Labels "cat" and "sofa" without a place give "Stored
// labels: cat, sofa; place: unknown"; without labels the list is simply blank.
std::string metadataLine(const AssetRecord& record) {
    std::string labels;
    for (const auto& label : record.labels) labels += (labels.empty() ? "" : ", ") + label;
    return "Stored labels: " + labels + "; place: " + record.placeName.value_or("unknown");
}

// Checks the shape of one cluster from the worker's reply. "id", "medoid" and "ids" are required,
// "places" may be absent; a value of the wrong type rejects the whole cluster, and the caller then
// skips just that one.
std::optional<LocalAIController::Cluster> clusterFrom(const Json& element) {
    if (!element.is_object()) return std::nullopt;
    const auto text = [&](const char* key) -> std::optional<std::string> {
        // The key is tested first because `operator[]` on a const JSON object must not be used
        // with a missing key.
        if (!element.contains(key) || !element[key].is_string()) return std::nullopt;
        return element[key].get<std::string>();
    };
    // An absent key gives an empty list, while a wrong type gives none. That difference lets
    // "places" be left out, and is why "ids" needs its own `contains` test below.
    const auto texts = [&](const char* key) -> std::optional<std::vector<std::string>> {
        if (!element.contains(key)) return std::vector<std::string>{};
        if (!element[key].is_array()) return std::nullopt;
        std::vector<std::string> out;
        for (const Json& value : element[key]) {
            if (!value.is_string()) return std::nullopt;
            out.push_back(value.get<std::string>());
        }
        return out;
    };
    auto id = text("id"), medoid = text("medoid");
    auto ids = texts("ids"), places = texts("places");
    if (!id || !medoid || !ids || !places || !element.contains("ids")) return std::nullopt;
    return LocalAIController::Cluster{std::move(*id), std::move(*medoid), std::move(*ids), std::move(*places)};
}

/// The edges of a reply: every element a map of texts, else none at all.
std::vector<LocalAIController::Edge> edgesFrom(const Json& reply) {
    if (!reply.contains("edges") || !reply["edges"].is_array()) return {};
    std::vector<LocalAIController::Edge> edges;
    for (const Json& element : reply["edges"]) {
        // One malformed element drops the edges already collected too, unlike clusters, where the
        // good ones are kept.
        if (!element.is_object()) return {};
        LocalAIController::Edge edge;
        for (const auto& [key, value] : element.items()) {
            if (!value.is_string()) return {};
            edge.emplace(key, value.get<std::string>());
        }
        edges.push_back(std::move(edge));
    }
    return edges;
}

} // namespace

// The state of one indexing run, shared by the callbacks that carry it on. After construction the
// background job reads just `layout` and `storedCopies`; the fields that change are touched on the
// main thread, so no lock is needed.
struct LocalAIController::IndexRun {
    IndexRun(std::uint64_t generation, std::shared_ptr<Catalog> catalog, LibraryLayout layout,
             std::shared_ptr<ThumbnailProvider> storedCopies)
        : generation(generation), catalog(std::move(catalog)), layout(std::move(layout)),
          storedCopies(std::move(storedCopies)) {}
    std::uint64_t generation = 0;
    std::shared_ptr<Catalog> catalog;
    LibraryLayout layout;
    std::shared_ptr<ThumbnailProvider> storedCopies;
    bool cancelled = false;
    std::vector<AssetRecord> items;
    // Index of the item in work. It advances after the worker has accepted the item or its
    // thumbnail has failed, and the run is through when it equals `items.size()`.
    std::size_t next = 0;
    /// The file names of the items left out because they could not be read.
    std::vector<std::string> unreadable;
};

// The state of one explanation request, kept alive by the posted steps. `images` and `metadata`
// can differ in length, since an item may have a thumbnail but no record, or the reverse.
struct ExplainRun {
    std::uint64_t generation = 0;
    std::uint64_t explanationGeneration = 0;
    std::vector<std::string> ids;
    std::size_t next = 0;
    std::vector<std::string> images;
    std::vector<std::string> metadata;
    LocalAIController::ExplainSources sources;
    LocalAIController::TextCompletion done;
};

LocalAIController::Environment LocalAIController::Environment::system() {
    Environment environment;
    std::error_code failed;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", failed);
    // If the link cannot be read, `resources` stays empty; `configure` then makes no worker and
    // requests fail with the runtime-unavailable error.
    if (!failed) environment.resources = program.parent_path();
    try {
        environment.store = AppFolders::appFolder(processEnvironment()) / "Models";
    } catch (const std::exception&) {
        // No home folder: the worker gets no models folder, which it does not need.
    }
    environment.physicalMemory = [] {
        const long pages = ::sysconf(_SC_PHYS_PAGES), size = ::sysconf(_SC_PAGE_SIZE);
        // `sysconf` answers -1 when a value is unknown, which becomes 0 here and so refuses the
        // Plus pack. Each factor is widened before multiplying, so the product cannot overflow a
        // 32-bit `long`.
        return pages > 0 && size > 0 ? std::uint64_t(pages) * std::uint64_t(size) : std::uint64_t(0);
    };
    struct ThumbnailServices {
        PosixFileSystem files;
        RandomIdentifierSource identifiers;
    };
    // The services are held through a shared pointer because the function is copied along with the
    // environment and the `Thumbnailer` made per call works with them; they live as long as the
    // last copy.
    environment.thumbnail = [services = std::make_shared<ThumbnailServices>()](const LibraryLayout& layout,
                                                                               const AssetRecord& asset) {
        return Thumbnailer(layout, services->files, services->identifiers).thumbnail(asset, ThumbnailSize::large);
    };
    return environment;
}

LocalAIController::LocalAIController(SettingsStore& defaults, Environment environment)
    : defaults_(defaults), environment_(std::move(environment)),
      receiver_(std::make_shared<QueuedReceiver>(this)), thumbnails_(std::make_unique<BackgroundQueue>()) {
    // A factory already in the environment is kept, so a caller can supply another
    // `LocalAIRequesting`.
    if (!environment_.makeWorker)
        environment_.makeWorker = [](LocalAIWorker::Locations locations, std::shared_ptr<QueuedReceiver> receiver) {
            return std::make_unique<LocalAIWorker>(std::move(locations), std::move(receiver));
        };
    enabled_ = defaults_.boolean(SettingKeys::localAIPackEnabled).value_or(false);
    qualityEnabled_ = defaults_.boolean(SettingKeys::localAIQualityEnabled).value_or(false);
    plusEnabled_ = defaults_.boolean(SettingKeys::localAIPlusEnabled).value_or(false);
}

// The order matters. Posted callbacks hold a bare `this`, so the receiver is detached first;
// thumbnail jobs read `environment_`, so their queue goes while that member still exists; the
// worker goes last.
LocalAIController::~LocalAIController() {
    receiver_->detach();
    thumbnails_.reset();
    worker_.reset();
}

bool LocalAIController::plusAllowed() const {
    const std::uint64_t memory = environment_.physicalMemory ? environment_.physicalMemory() : 0;
    // Shifting by 33 counts whole units of 8 GiB, so 3 units are 24 GiB. A machine reporting 16
    // GiB gives 2 and is refused, as is one reporting a single byte less than 24 GiB.
    return (memory >> 33) >= 3;
}

void LocalAIController::rpc(const std::string& name, const Json& params, Reply done) {
    if (!worker_) {
        // The failure is posted instead of delivered directly, so `done` does not run inside the
        // caller's own call, before the caller has finished setting up its state.
        receiver_->post([done = std::move(done)] {
            done(Json(), std::make_exception_ptr(LocalAIError::runtimeUnavailable()));
        });
        return;
    }
    worker_->request(name, params, std::move(done));
}

void LocalAIController::configure(const LibraryLayout& layout, std::shared_ptr<ThumbnailProvider> storedCopies) {
    // Comes first, so callbacks of the old library that arrive from here on find their generation
    // outdated.
    ++generation_;
    storedCopies_ = std::move(storedCopies);
    // Cleared here because `finishIndex` leaves the state alone for an outdated run; otherwise
    // `busy` would stay set and block later indexing.
    setBusy(false);
    if (work_) work_->cancelled = true;
    if (worker_) worker_->stop();
    libraryID_ = layout.root();
    assign(clusters_, {});
    assign(edges_, {});
    if (!environment_.resources) return;
    const std::filesystem::path ai = *environment_.resources / "AI";
    worker_ = environment_.makeWorker(
        {ai / "pelorin-ai-worker/pelorin-ai-worker", ai / "llama-server", environment_.store,
         layout.root() / ".pelorin" / "ai-vectors.sqlite"},
        receiver_);
}

void LocalAIController::install(bool quality, bool plus, std::function<void()> done) {
    const auto finished = [done] {
        if (done) done();
    };
    // Tested before `busy_`, so the memory error is shown even while other work runs. `plus` is
    // refused on a small machine even without `quality`; on a large one it has no effect without
    // `quality`.
    if (plus && !plusAllowed()) {
        setError(std::string(kPlusMemoryError));
        return finished();
    }
    const std::uint64_t generation = generation_;
    // A refusal because of running work leaves error and progress as they are; `done` still runs,
    // here within the call itself.
    if (busy_) return finished();
    setBusy(true);
    setError(std::nullopt);
    setProgress("Downloading and verifying the selected pack\u2026");
    Json packs = Json::array({"embedding", "classifier"});
    if (quality) packs.push_back(plus ? "explanation_plus" : "explanation");
    rpc("install", Json{{"packs", packs}}, [this, generation, quality, plus, finished](const Json&, std::exception_ptr failure) {
        if (!failure) {
            // Recorded even if the generation has changed meanwhile: the flags describe installed
            // packs, not the library that was open when the download began.
            assign(enabled_, true);
            defaults_.setBoolean(SettingKeys::localAIPackEnabled, true);
            if (quality) {
                assign(qualityEnabled_, true);
                assign(plusEnabled_, plus);
                defaults_.setBoolean(SettingKeys::localAIQualityEnabled, true);
                defaults_.setBoolean(SettingKeys::localAIPlusEnabled, plus);
                setProgress("Quality pack ready. Explanations load only when requested.");
            } else {
                setProgress("Default pack ready. Originals stay unchanged.");
            }
        } else if (generation == generation_) {
            setError(describe(failure));
            setProgress("Pack installation did not complete.");
        }
        // After a `pause` or `configure`, `busy` may already belong to newer work, so an outdated
        // reply must not clear it.
        if (generation == generation_) setBusy(false);
        finished();
    });
}

// Publishes the paused state itself, since the outdated run's own ending is ignored. The worker
// object is kept and `work_` is only marked as cancelled.
void LocalAIController::pause() {
    ++generation_;
    if (work_) work_->cancelled = true;
    if (worker_) worker_->stop();
    setBusy(false);
    setProgress(kPausedProgress);
}

// Stops work as `pause` does, but publishes no change of its own.
void LocalAIController::shutdown() {
    ++generation_;
    if (work_) work_->cancelled = true;
    if (worker_) worker_->stop();
}

void LocalAIController::index(std::shared_ptr<Catalog> catalog, const LibraryLayout& layout) {
    if (!enabled_ || busy_) return;
    // Set before the catalog is read in a later turn, so a second call in between is refused.
    setBusy(true);
    setError(std::nullopt);
    auto run = std::make_shared<IndexRun>(generation_, std::move(catalog), layout, storedCopies_);
    work_ = run;
    receiver_->post([this, run] {
        try {
            for (AssetRecord& asset : run->catalog->allAssets(false)) {
                const std::optional<ResourceFile> primary = asset.primaryResource();
                // Items without a content hash are left out, because `indexItem` dereferences the
                // hash to build the fingerprint.
                if (primary && primary->sha256) run->items.push_back(std::move(asset));
            }
        } catch (...) {
            return finishIndex(run, std::current_exception());
        }
        indexStep(run);
    });
}

void LocalAIController::indexStep(const std::shared_ptr<IndexRun>& run) {
    // Also reached at once when there is nothing to index; the run then still loads the
    // connections and reports 0 assets.
    if (run->next == run->items.size()) {
        // A superseded run sends nothing more and never reports success.
        if (run->generation != generation_) return finishIndex(run, std::make_exception_ptr(CancellationError()));
        return loadConnectionsFor(run);
    }
    // Tested before each item. A run started with a layout whose root is not the configured
    // library ends here as a cancellation, before its first thumbnail.
    if (run->cancelled || libraryID_ != run->layout.root() || run->generation != generation_)
        return finishIndex(run, std::make_exception_ptr(CancellationError()));
    setProgress("Indexing " + std::to_string(run->next + 1) + " of " + std::to_string(run->items.size()) +
                ": embedding, then classification");
    // The job gets its own copies of the item and the receiver, so it does not read `run->next` or
    // `run->items` while the main thread may use them.
    thumbnails_->enqueue([this, run, receiver = receiver_, asset = run->items[run->next]](std::stop_token) {
        try {
            std::filesystem::path thumbnail = run->storedCopies
                                                  ? run->storedCopies->thumbnail(asset, ThumbnailSize::large)
                                                  : environment_.thumbnail(run->layout, asset);
            receiver->post([this, run, thumbnail] { indexItem(run, thumbnail); });
        } catch (const CancellationError&) {
            receiver->post([this, run, failure = std::current_exception()] { finishIndex(run, failure); });
        } catch (...) {
            // One unreadable file (a video cut short, a damaged photo) must
            // not keep the rest of a large library out of the index: it is
            // left out, named when the run ends, and tried again next run.
            receiver->post([this, run, name = fileNameOf(asset)] {
                run->unreadable.push_back(name);
                // Moves past the item here, since `indexItem`, whose reply normally does so, is
                // not reached. If the run was outdated meanwhile, the next `indexStep` ends it.
                ++run->next;
                indexStep(run);
            });
        }
    });
}

void LocalAIController::indexItem(const std::shared_ptr<IndexRun>& run, const std::filesystem::path& thumbnail) {
    // The thumbnail may have been finished after a pause or a change of library; without this test
    // the item would go to a worker now serving another library.
    if (run->generation != generation_) return finishIndex(run, std::make_exception_ptr(CancellationError()));
    const AssetRecord& asset = run->items[run->next];
    Json params{{"id", asset.id},
                {"image", thumbnail.string()},
                {"fingerprint", *asset.primaryResource()->sha256 + kFingerprintSuffix}};
    if (asset.creationDate) params["date"] = asset.creationDate->secondsSince1970;
    if (asset.placeName) params["place"] = *asset.placeName;
    rpc("index", params, [this, run](const Json&, std::exception_ptr failure) {
        // A failed request ends the whole run, unlike an unreadable thumbnail, which costs one
        // item.
        if (failure) return finishIndex(run, failure);
        ++run->next;
        indexStep(run);
    });
}

void LocalAIController::loadConnectionsFor(const std::shared_ptr<IndexRun>& run) {
    rpc("connections", Json::object(), [this, run](const Json& reply, std::exception_ptr failure) {
        if (failure) return finishIndex(run, failure);
        if (run->generation != generation_) return finishIndex(run, std::make_exception_ptr(CancellationError()));
        applyConnections(reply);
        // A successful run can thus end with an error showing as well: of 10 items with 2
        // unreadable, the error names the 2 and the progress says 8 assets indexed.
        if (!run->unreadable.empty()) setError(unreadableSentence(run->unreadable));
        setProgress(std::to_string(run->items.size() - run->unreadable.size()) +
                    " assets indexed. Search does not load the explanation model.");
        finishIndex(run, nullptr);
    });
}

void LocalAIController::loadConnections(std::function<void(std::exception_ptr)> done) {
    rpc("connections", Json::object(), [this, done = std::move(done)](const Json& reply, std::exception_ptr failure) {
        if (!failure) applyConnections(reply);
        if (done) done(failure);
    });
}

// Replaces both lists, so a reply without them empties them. Each `assign` emits its own change,
// so an observer can briefly see new clusters beside old edges.
void LocalAIController::applyConnections(const Json& reply) {
    std::vector<Cluster> clusters;
    if (reply.contains("clusters") && reply["clusters"].is_array())
        for (const Json& element : reply["clusters"])
            if (std::optional<Cluster> cluster = clusterFrom(element)) clusters.push_back(std::move(*cluster));
    assign(clusters_, std::move(clusters));
    assign(edges_, edgesFrom(reply));
}

// The common end of a run; a null `failure` means success. For an outdated run it does nothing,
// because whoever raised the generation has already settled the state and a newer run may own it.
void LocalAIController::finishIndex(const std::shared_ptr<IndexRun>& run, std::exception_ptr failure) {
    const bool current = run->generation == generation_;
    if (failure && current) {
        if (isCancellation(failure)) {
            setProgress(kPausedProgress);
        } else {
            setError(describe(failure));
            setProgress("Indexing stopped; saved rows remain available.");
        }
    }
    if (current) {
        setBusy(false);
        // `setBusy(false)` emits `changed`, and a directly connected observer may start a new run
        // within it. The comparison keeps that new run from being dropped.
        if (work_ == run) work_.reset();
    }
}

void LocalAIController::collectIds(const std::string& name, const Json& params, IdsCompletion done) {
    rpc(name, params, [done = std::move(done)](const Json& reply, std::exception_ptr failure) {
        if (failure) return done({}, failure);
        std::vector<std::string> ids;
        // Malformed hits are skipped and the worker's order is kept. A reply without "hits" counts
        // as a success with no results.
        if (reply.contains("hits") && reply["hits"].is_array())
            for (const Json& hit : reply["hits"])
                if (hit.is_object() && hit.contains("id") && hit["id"].is_string())
                    ids.push_back(hit["id"].get<std::string>());
        done(std::move(ids), nullptr);
    });
}

void LocalAIController::search(const std::string& query, const std::optional<std::string>& tag,
                               std::optional<Date> after, std::optional<Date> before, IdsCompletion done) {
    Json params{{"query", query}, {"limit", kResultLimit}};
    // Filters that are not set are left out of the request instead of being sent as null.
    if (tag) params["tag"] = *tag;
    if (after) params["after"] = after->secondsSince1970;
    if (before) params["before"] = before->secondsSince1970;
    collectIds("search", params, std::move(done));
}

void LocalAIController::similar(const std::string& id, IdsCompletion done) {
    collectIds("similar", Json{{"id", id}, {"limit", kResultLimit}}, std::move(done));
}

void LocalAIController::explain(std::vector<std::string> ids, ExplainSources sources, TextCompletion done) {
    if (!qualityEnabled_) {
        receiver_->post([done = std::move(done)] {
            done({}, std::make_exception_ptr(LocalAIError::qualityMissing()));
        });
        return;
    }
    auto run = std::make_shared<ExplainRun>();
    run->generation = generation_;
    run->explanationGeneration = explanationGeneration_;
    // The first three ids are kept and the rest dropped without an error; the limit holds for
    // items, so one without a thumbnail still uses up a place.
    if (ids.size() > kExplanationImages) ids.resize(kExplanationImages);
    run->ids = std::move(ids);
    run->sources = std::move(sources);
    run->done = std::move(done);
    receiver_->post([this, run] { explainStep(run); });
}

void LocalAIController::explainStep(std::shared_ptr<ExplainRun> run) {
    if (run->next < run->ids.size()) {
        // One item per turn of the event loop: a pause or an unload may come
        // in between, as they may while a thumbnail is being made.
        const std::string& id = run->ids[run->next++];
        if (run->sources.thumbnail)
            if (std::optional<std::filesystem::path> thumbnail = run->sources.thumbnail(id))
                run->images.push_back(thumbnail->string());
        std::optional<AssetRecord> record;
        try {
            if (run->sources.record) record = run->sources.record(id);
        } catch (const std::exception&) {
            // An unreadable record counts as none.
        }
        if (record) run->metadata.push_back(metadataLine(*record));
        receiver_->post([this, run] { explainStep(run); });
        return;
    }
    if (run->generation != generation_ || run->explanationGeneration != explanationGeneration_)
        return run->done({}, std::make_exception_ptr(CancellationError()));
    // Metadata alone is not enough: without a single picture the request fails before reaching the
    // worker.
    if (run->images.empty()) return run->done({}, std::make_exception_ptr(NoSuchFileError()));
    std::string prompt = kPromptStart;
    for (std::size_t i = 0; i < run->metadata.size(); ++i) prompt += (i ? "; " : "") + run->metadata[i];
    // The pack is chosen now, not when `explain` was called, so a Plus pack installed in between
    // is used.
    rpc("explain",
        Json{{"images", run->images}, {"pack", plusEnabled_ ? "explanation_plus" : "explanation"}, {"prompt", prompt}},
        [run](const Json& reply, std::exception_ptr failure) {
            if (failure) return run->done({}, failure);
            // A reply without a usable "text" is delivered as an empty string with no failure.
            run->done(reply.contains("text") && reply["text"].is_string() ? reply["text"].get<std::string>() : "",
                      nullptr);
        });
}

void LocalAIController::unloadExplanation() {
    // Raised even when no worker runs, so explanations still gathering their items end with a
    // cancellation instead of loading the model again.
    ++explanationGeneration_;
    if (!worker_ || !worker_->isRunning()) return;
    const std::uint64_t generation = generation_;
    receiver_->post([this, generation] {
        // The library may have changed before this turn comes; the request must not reach a newer
        // library's worker. Its reply is ignored.
        if (generation != generation_ || !worker_) return;
        worker_->request("unload", Json::object(), [](const Json&, std::exception_ptr) {});
    });
}

} // namespace pelorin
