#pragma once
// Chunk runs against a real archive on a fake volume: a scripted photo
// library whose items, bytes and failures each test sets, a resource exporter
// that stages and publishes like the real one, and the chunk executor as the
// core of the archived runs. Also the wiring a plan run gives one chunk, for
// the end-to-end tests against any BackupHub.

#include "ArchiveTestSupport.h"
#include "CatalogTestSupport.h"
#include "PelorinCatalog/Archives/ArchiveWriter.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Execution/ArchiveExecution.h"
#include "PelorinCatalog/Execution/BackupHub.h"
#include "PelorinCatalog/Execution/ChunkResourceCoordinator.h"
#include "PelorinCatalog/Execution/ChunkSidecars.h"
#include "PelorinCore/Backup/BackupChunk.h"
#include "PelorinCore/Backup/BackupChunkError.h"
#include "PelorinCore/Backup/BackupPlan.h"
#include "PelorinCore/Backup/ChunkResourceSource.h"
#include "PelorinCore/Backup/NativeBackupSource.h"
#include "TestSupport.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

namespace pelorin {
class WallClock;
}

namespace pelorin::test {

/// A photo library held in memory: items with one or more resources whose
/// bytes are given; `hook` runs before every call with its name ("validate",
/// "scan", "download <id> <index>") so a test can change the library or fail.
class ScriptedChunkSource final : public ChunkResourceSource {
public:
    explicit ScriptedChunkSource(UUID library) : library_(library) {}

    /// A photo created at `seconds` whose resources hold `contents`.
    void add(const std::string& id, double seconds, const std::vector<std::string>& contents);
    void remove(const std::string& id);
    /// Renames the item's first resource, so it no longer matches its plan.
    void edit(const std::string& id);
    /// Changes the item in place, as an edit saved into its file does: new
    /// bytes for its first resource and a later modification date.
    void rewrite(const std::string& id, const std::string& firstContents);
    void setMetadata(const std::string& id, MetadataValue metadata);
    AssetRecord record(const std::string& id) const;
    std::vector<AssetRecord> all() const;
    int downloads() const { return downloads_; }

    std::function<void(const std::string& call)> hook;

    UUID sourceLibraryID() const override { return library_; }
    void validate() override;
    std::vector<AssetRecord> scan(const std::set<std::string>& assetIDs) override;
    void download(const AssetRecord& asset, std::int64_t resourceIndex, const std::filesystem::path& destination,
                  std::stop_token stop) override;

private:
    UUID library_;
    mutable std::mutex mutex_;
    std::map<std::string, AssetRecord> records_;
    std::map<std::string, std::vector<std::string>> contents_;
    std::atomic<int> downloads_{0};
};

/// Passes every call on to the source it wraps; a test overrides the calls it
/// watches or changes. The wrapped source outlives this one.
class ForwardingSource : public ChunkResourceSource {
public:
    explicit ForwardingSource(ChunkResourceSource& inner) : inner_(inner) {}
    UUID sourceLibraryID() const override { return inner_.sourceLibraryID(); }
    void validate() override { inner_.validate(); }
    std::vector<AssetRecord> scan(const std::set<std::string>& assetIDs) override { return inner_.scan(assetIDs); }
    void download(const AssetRecord& asset, std::int64_t resourceIndex, const std::filesystem::path& destination,
                  std::stop_token stop) override {
        inner_.download(asset, resourceIndex, destination, stop);
    }

private:
    ChunkResourceSource& inner_;
};

/// A staged resource's proof: gets the resource as scanned and the stop token
/// the coordinator passed; throws to fail it.
using StagedProof = std::function<void(const ResourceFile& resource, std::stop_token stop)>;

/// Stages, checks and publishes one resource as the archive exporter does;
/// `afterPublish` (when set) runs with the archive path after each publish.
/// Without `proof` nothing is proven, so each resource is published as soon as
/// the ones before it are.
/// Staging that never runs ahead: each resource is staged (on a worker)
/// only once the one before it is published, so the source's calls come in
/// the chunk's order, as a test scripting them by name expects.
ChunkResourceCoordinator::Lookahead oneAtATime();

ResourceExporter stagingExporter(std::function<void(const std::string&)> afterPublish = {}, StagedProof proof = {});

/// The capture step of a chunk run as a plan run makes it: publishes the
/// sidecars and snapshot of chunk `id` as `catalog` holds it when called,
/// for the library `sourceName`, dated `date`. `catalog` must outlive it.
ArchiveExecution::CaptureStep sidecarCapture(Catalog& catalog, const UUID& id, std::string sourceName = "Library",
                                             Date date = Date(2500), std::stop_token stop = {});

/// The chunk executor's core on `catalog`, completing chunks at Date(3000).
ChunkRunCore executorCore(Catalog& catalog);

/// Binds an archive catalog to `root` and registers the destination as `name`.
void bindArchiveCatalog(Catalog& catalog, const ArchiveRoot& root, const std::string& name = "Drive");

/// A destination on fake volume "A" with its archive catalog, a scripted
/// library and the execution objects over them.
struct ArchiveRun {
    FakeVolumes volumes;
    FolderBookmarks folders = volumes.folders();
    ArchiveRoot::Access access{systemFiles(), systemIdentifiers(), folders};
    std::filesystem::path folder = volumes.mountPoint("A") / "Backups";
    TempDir staging;
    UUID library = randomUUID();
    UUID destination = randomUUID();
    ArchiveRoot root;
    Catalog catalog;
    ScriptedChunkSource source{library};
    ArchiveExecution execution{catalog, access, executorCore(catalog)};
    ChunkResourceCoordinator coordinator{catalog, execution, access, stagingExporter(), oneAtATime()};

    ArchiveRun();

    /// A planned chunk of the given items of the library, stored.
    BackupChunk plan(const std::vector<std::string>& ids);
    /// Runs the chunk through the coordinator; the capture writes sidecars
    /// and the snapshot.
    void run(const UUID& chunkID, bool resumeInterrupted = false, std::stop_token stop = {});
    BackupChunk stored(const UUID& chunkID) { return *catalog.chunk(chunkID); }
    /// Runs `body` with an exclusive lease on the destination.
    void withWriter(const std::function<void(ArchiveWriter&)>& body);
};

/// One chunk as a plan run hands it over: a fresh chunk executor on the
/// archive catalog, the real resource exporter staging under `staging`, and a
/// capture that publishes the chunk's sidecars and snapshot. `clock` completes
/// the chunk and dates the snapshot. Everything referenced must outlive the run.
struct PlanRunChunk {
    Catalog& archive;
    ArchiveRoot root;
    const ArchiveRoot::Access& access;
    ChunkResourceSource& source;
    std::string sourceName;
    std::filesystem::path staging;
    const WallClock& clock;
};

/// Runs (or, with `resumeInterrupted`, takes over) the stored chunk `id`;
/// the coordinator's errors pass on.
void runAsPlanRun(const PlanRunChunk& run, const UUID& id, bool resumeInterrupted = false, std::stop_token stop = {});

/// The slot of one calendar month (1 to 9) of 2021, titled "Month <m>".
BackupPlan::Slot monthOf2021(int month);

/// Plans the slot's records, read through the hub from `library`, as a chunk
/// stored in the destination's archive catalog.
BackupChunk planSlot(BackupHub& hub, const UUID& destination, const BackupPlan::Slot& slot,
                     NativeBackupSource& library, const WallClock& clock);

/// Opens the destination through the hub, runs the chunk as a plan run does
/// (staging under the hub's folder) and imports it into the hub once it ran.
void runAndImport(BackupHub& hub, const UUID& destination, const ArchiveRoot::Access& access,
                  ChunkResourceSource& source, const std::string& sourceName, const WallClock& clock, const UUID& id,
                  std::stop_token stop = {});

/// The BackupChunkError code `call` throws, or nothing (other errors pass).
std::optional<BackupChunkError::Code> chunkError(const std::function<void()>& call);

} // namespace pelorin::test
