#pragma once
// The one local AI controller of the program: it remembers which packs are
// installed ("localAIPackEnabled", "localAIQualityEnabled",
// "localAIPlusEnabled"), installs packs, is bound to the open folder library
// and owns that library's worker, runs the indexing of the library's items,
// and passes searches, similar-item look-ups and explanations to the worker.
// It publishes the state the AI screen shows (`changed` after each change):
// the pack flags, `busy`, one `progress` sentence, the last `error`, and the
// related-image clusters and same-place edges of the last indexing run.
//
// Late results are harmless: `configure`, `pause` and `shutdown` replace the
// generation, `unloadExplanation` the explanation generation; a flow captures
// them when it starts and applies its remaining effects only while they
// still hold. A paused or rebound indexing run therefore never reports
// success: its connections and finishing sentence are dropped too.
//
// Without a worker (before `configure`, or when the worker program cannot
// start) every request fails at once with the "LocalAI" code 5 error.
//
// Threading: the Qt main thread for everything; completions arrive there
// through a `QueuedReceiver`, thumbnails of an indexing run are made on a
// background thread. Ownership: the model owns the one controller; it owns
// its worker, which it stops when it is destroyed.

#include "App/Controllers/BackgroundQueue.h"
#include "App/Services/LocalAIWorker.h"
#include "PelorinCore/Foundation/Date.h"
#include "PelorinCore/Layout/LibraryLayout.h"
#include "PelorinCore/Records/AssetRecord.h"

#include <QObject>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pelorin {

class Catalog;
class SettingsStore;
class ThumbnailProvider;

class LocalAIController : public QObject {
    Q_OBJECT

public:
    /// A group of related items; `medoid` is its most central member.
    struct Cluster {
        std::string id;
        std::string medoid;
        std::vector<std::string> ids;
        std::vector<std::string> places;
        friend bool operator==(const Cluster&, const Cluster&) = default;
    };
    /// A same-place connection as the worker names it ("from", "to").
    using Edge = std::map<std::string, std::string>;

    using WorkerFactory =
        std::function<std::unique_ptr<LocalAIRequesting>(LocalAIWorker::Locations, std::shared_ptr<QueuedReceiver>)>;

    struct Environment {
        /// Makes the worker of a library; by default a `LocalAIWorker`.
        WorkerFactory makeWorker;
        /// The folder holding "AI/pelorin-ai-worker/pelorin-ai-worker" and
        /// "AI/llama-server"; without one no worker is made.
        std::optional<std::filesystem::path> resources;
        /// The models folder handed to every worker; never created here.
        std::filesystem::path store;
        /// The computer's memory in bytes.
        std::function<std::uint64_t()> physicalMemory;
        /// The large thumbnail of an item of the library; run on a
        /// background thread; throws on failure.
        std::function<std::filesystem::path(const LibraryLayout&, const AssetRecord&)> thumbnail;

        /// The running program's: the folder of its executable, the models
        /// folder under the app folder, the memory `sysconf` reports, and
        /// thumbnails from the folder library's cache.
        static Environment system();
    };

    /// Where an explanation reads its items: the item's large thumbnail
    /// and its record, each nothing when there is none.
    struct ExplainSources {
        std::function<std::optional<std::filesystem::path>(const std::string& id)> thumbnail;
        std::function<std::optional<AssetRecord>(const std::string& id)> record;
    };

    using IdsCompletion = std::function<void(std::vector<std::string> ids, std::exception_ptr failure)>;
    using TextCompletion = std::function<void(std::string text, std::exception_ptr failure)>;

    static constexpr const char* kInitialProgress = "Models are downloaded only after you choose a pack.";
    static constexpr const char* kPausedProgress = "Indexing paused.";
    static constexpr const char* kPlusMemoryError = "Plus requires at least 24 GB unified memory.";
    static constexpr std::uint64_t kPlusMemory = std::uint64_t(24) << 30;
    static constexpr const char* kPromptStart =
        "Describe these images and their visible relationship briefly. Do not infer a person's identity. Metadata "
        "may be incomplete. ";

    LocalAIController(SettingsStore& defaults, Environment environment);
    ~LocalAIController() override;

    /// Binds the controller to a backed-up library: ends current work, stops
    /// the old worker and makes one for the library, whose index lives under
    /// `layout`'s root. `storedCopies` null: a folder library, its pictures
    /// from `Environment::thumbnail`; otherwise the drive backups' catalog
    /// (`layout` the hub folder), its pictures made from the verified copies.
    virtual void configure(const LibraryLayout& layout, std::shared_ptr<ThumbnailProvider> storedCopies = nullptr);
    /// Starts indexing the catalog's visible items, when a pack is
    /// installed and nothing else runs; returns at once.
    virtual void index(std::shared_ptr<Catalog> catalog, const LibraryLayout& layout);

    /// Checks and records the packs; reports through the observed state.
    /// `done` (optional) runs when the attempt has ended or was refused.
    void install(bool quality, bool plus, std::function<void()> done = {});
    void pause();
    void shutdown();
    void search(const std::string& query, const std::optional<std::string>& tag, std::optional<Date> after,
                std::optional<Date> before, IdsCompletion done);
    void similar(const std::string& id, IdsCompletion done);
    void explain(std::vector<std::string> ids, ExplainSources sources, TextCompletion done);
    void unloadExplanation();
    /// Asks the worker for the clusters and edges and shows them; `done`
    /// gets the failure, which leaves both as they were.
    void loadConnections(std::function<void(std::exception_ptr)> done);

    bool enabled() const { return enabled_; }
    bool qualityEnabled() const { return qualityEnabled_; }
    bool plusEnabled() const { return plusEnabled_; }
    bool busy() const { return busy_; }
    const std::string& progress() const { return progress_; }
    const std::optional<std::string>& error() const { return error_; }
    const std::vector<Cluster>& clusters() const { return clusters_; }
    const std::vector<Edge>& edges() const { return edges_; }
    /// The memory rule of the Plus pack.
    bool plusAllowed() const;

Q_SIGNALS:
    void changed();

private:
    struct IndexRun;
    using Reply = std::function<void(const Json& reply, std::exception_ptr failure)>;

    void rpc(const std::string& name, const Json& params, Reply done);
    void indexStep(const std::shared_ptr<IndexRun>& run);
    void indexItem(const std::shared_ptr<IndexRun>& run, const std::filesystem::path& thumbnail);
    void finishIndex(const std::shared_ptr<IndexRun>& run, std::exception_ptr failure);
    void loadConnectionsFor(const std::shared_ptr<IndexRun>& run);
    void applyConnections(const Json& reply);
    void explainStep(std::shared_ptr<struct ExplainRun> run);
    void collectIds(const std::string& name, const Json& params, IdsCompletion done);

    template <class T>
    void assign(T& field, T value) {
        if (field == value) return;
        field = std::move(value);
        Q_EMIT changed();
    }
    void setBusy(bool value) { assign(busy_, value); }
    void setProgress(std::string value) { assign(progress_, std::move(value)); }
    void setError(std::optional<std::string> value) { assign(error_, std::move(value)); }

    SettingsStore& defaults_;
    Environment environment_;
    std::shared_ptr<QueuedReceiver> receiver_;
    bool enabled_ = false;
    bool qualityEnabled_ = false;
    bool plusEnabled_ = false;
    bool busy_ = false;
    std::string progress_ = kInitialProgress;
    std::optional<std::string> error_;
    std::vector<Cluster> clusters_;
    std::vector<Edge> edges_;
    std::unique_ptr<LocalAIRequesting> worker_;
    std::shared_ptr<IndexRun> work_;
    std::optional<std::filesystem::path> libraryID_;
    /// The pictures of the drive backups' catalog; null for a folder library.
    std::shared_ptr<ThumbnailProvider> storedCopies_;
    std::uint64_t generation_ = 0;
    std::uint64_t explanationGeneration_ = 0;
    std::unique_ptr<BackgroundQueue> thumbnails_;  // last but one: its jobs post to receiver_
};

} // namespace pelorin
