/*
 * Gives the execution tests a scripted photo source, a staged resource that stores files through
 * the real ArchiveWriter, and helpers that bind a catalog to an archive, plan chunks and run them.
 * A planned chunk is saved in the catalog first, because runs find it there by its id. The
 * coordinator then has resources downloaded into staging and published, and a capture step writes
 * the sidecars and snapshot from the receipts gathered so far. The source keeps records and
 * contents under one mutex, so tests can change it during a run.
 */
#include "ExecutionTestSupport.h"

#include "PelorinCatalog/Execution/ChunkExecutor.h"
#include "PelorinCatalog/Export/StagingFolder.h"
#include "Platform/Time/WallClock.h"

#include "PelorinCatalog/Archives/StorageLocation.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Foundation/Calendar.h"
#include "PelorinCore/Foundation/Cancellation.h"

#include <fstream>
#include <optional>
#include <utility>

namespace fs = std::filesystem;

namespace pelorin::test {

// Builds one resource per string, the first as original and the rest as alternates. For id A with
// contents "x" and "yy" this gives A.jpg of 1 byte and A-1.jpg of 2 bytes. Adding an id again
// replaces it.
void ScriptedChunkSource::add(const std::string& id, double seconds, const std::vector<std::string>& contents) {
    AssetRecord r = makeAsset(id, seconds);
    // Drops the resources makeAsset supplied, so that index j means the same in the record and in
    // contents, as download relies on.
    r.resources.clear();
    for (size_t j = 0; j < contents.size(); ++j) {
        ResourceFile f;
        f.role = j == 0 ? ResourceRole::original : ResourceRole::alternate;
        f.originalFilename = id + (j == 0 ? "" : "-" + std::to_string(j)) + ".jpg";
        f.uti = "public.jpeg";
        f.byteSize = static_cast<int64_t>(contents[j].size());
        r.resources.push_back(f);
    }
    r.photoKitMetadata = MetadataValue::object({});
    std::lock_guard lock(mutex_);
    records_[id] = r;
    contents_[id] = contents;
}

// Only the record goes. A later scan no longer finds the asset, while a download for a record
// obtained earlier still gets its bytes.
void ScriptedChunkSource::remove(const std::string& id) {
    std::lock_guard lock(mutex_);
    records_.erase(id);
}

// Changes the record but neither its bytes, its size nor its modification date. An unknown id
// throws from at.
void ScriptedChunkSource::edit(const std::string& id) {
    std::lock_guard lock(mutex_);
    records_.at(id).resources.at(0).originalFilename = "renamed.jpg";
}

// Changes bytes, size and modification date together, as an edited photo would. A record without a
// date is treated as Date(0) and so ends at Date(1).
void ScriptedChunkSource::rewrite(const std::string& id, const std::string& firstContents) {
    std::lock_guard lock(mutex_);
    AssetRecord& r = records_.at(id);
    r.modificationDate = r.modificationDate.value_or(Date(0)).adding(1);
    r.resources.at(0).byteSize = static_cast<int64_t>(firstContents.size());
    contents_.at(id).at(0) = firstContents;
}

void ScriptedChunkSource::setMetadata(const std::string& id, MetadataValue metadata) {
    std::lock_guard lock(mutex_);
    records_.at(id).photoKitMetadata = std::move(metadata);
}

AssetRecord ScriptedChunkSource::record(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return records_.at(id);
}

std::vector<AssetRecord> ScriptedChunkSource::all() const {
    std::lock_guard lock(mutex_);
    std::vector<AssetRecord> out;
    for (const auto& [id, r] : records_) out.push_back(r);
    return out;
}

void ScriptedChunkSource::validate() {
    // Hooks run without the mutex held, so a test can edit or remove assets from inside one
    // without locking itself out.
    if (hook) hook("validate");
}

// Ids without a record are left out instead of raising an error, so the caller sees a deleted
// asset as a shorter result. The order is that of the set, not that of adding.
std::vector<AssetRecord> ScriptedChunkSource::scan(const std::set<std::string>& assetIDs) {
    if (hook) hook("scan");
    std::lock_guard lock(mutex_);
    std::vector<AssetRecord> out;
    for (const auto& id : assetIDs) {
        if (const auto found = records_.find(id); found != records_.end()) out.push_back(found->second);
    }
    return out;
}

void ScriptedChunkSource::download(const AssetRecord& asset, std::int64_t resourceIndex, const fs::path& destination,
                                   std::stop_token stop) {
    // The hook comes before the cancellation check, so a hook that requests a stop makes this very
    // download throw, before a file is written or the count rises.
    if (hook) hook("download " + asset.id + " " + std::to_string(resourceIndex));
    throwIfCancelled(stop);
    std::string bytes;
    {
        // The lock covers only the copy of the bytes; the file is written without it, so other
        // calls need not wait for the disk.
        std::lock_guard lock(mutex_);
        bytes = contents_.at(asset.id).at(static_cast<size_t>(resourceIndex));
    }
    std::ofstream(destination, std::ios::binary) << bytes;
    ++downloads_;
}

namespace {

/// A staged file in a folder of its own, removed with the object; nothing to
/// prove unless `proof` is set.
class ScriptedStagedResource final : public StagedResource {
public:
    ScriptedStagedResource(fs::path folder, ResourceFile resource, StagedProof proof,
                           std::function<void(const std::string&)> afterPublish)
        : folder_(std::move(folder)), resource_(std::move(resource)), proof_(std::move(proof)),
          afterPublish_(std::move(afterPublish)) {}
    ~ScriptedStagedResource() override {
        std::error_code ignored;
        // The error_code overload reports failure instead of throwing, since an exception leaving
        // a destructor would end the process.
        fs::remove_all(folder_, ignored);
    }

    fs::path file() const { return folder_ / "resource.jpeg"; }
    std::int64_t byteSize() const override { return static_cast<std::int64_t>(fs::file_size(file())); }
    // An empty function means there is nothing to prove. Callers must ask this first, because
    // prove would call the empty function and throw.
    bool needsProof() const override { return static_cast<bool>(proof_); }
    void prove(std::stop_token stop) override { proof_(resource_, stop); }
    void prepare(const std::string& relativePath, ArchiveWriter& writer, std::stop_token stop) override {
        // Makes the copy ahead of publishing, for one particular path; publish uses it only if it
        // is asked for that same path.
        prepared_ = writer.prepareCopy(file(), relativePath, stop);
    }
    ResourceFile publish(const std::string& relativePath, ArchiveWriter& writer,
                         ArchiveWriter::ExistingFilePolicy policy, std::stop_token stop) override {
        throwIfCancelled(stop);
        // Takes the prepared copy out of the member, so a second publish cannot use one that was
        // already moved away.
        std::optional<ArchiveWriter::Prepared> prepared = std::exchange(prepared_, std::nullopt);
        // A copy prepared for a.jpg serves only a publish to a.jpg. For any other path, or with
        // nothing prepared, the staged file is copied now and an unused preparation is dropped on
        // return.
        const ArchiveWriter::Published stored = prepared && prepared->relativePath() == relativePath
                                                    ? writer.publishPrepared(std::move(*prepared), policy)
                                                    : writer.copyFile(file(), relativePath, policy);
        // Runs once the file is in the archive but before the record is returned. A callback that
        // throws here leaves a stored file whose receipt the caller never gets.
        if (afterPublish_) afterPublish_(relativePath);
        ResourceFile out = resource_;
        out.relativePath = relativePath;
        // Size and digest are those the writer reports for the stored file, replacing what the
        // planned record said.
        out.byteSize = stored.byteSize;
        out.sha256 = stored.sha256;
        out.embeddedMetadata = MetadataValue::object({});
        return out;
    }

private:
    fs::path folder_;
    ResourceFile resource_;
    StagedProof proof_;
    std::function<void(const std::string&)> afterPublish_;
    std::optional<ArchiveWriter::Prepared> prepared_;
};

} // namespace

// Limits the lookahead to one resource and one prover. The byte budget of 1,073,741,824 is far
// above small test contents, so the count is what limits the work.
ChunkResourceCoordinator::Lookahead oneAtATime() {
    ChunkResourceCoordinator::Lookahead lookahead;
    lookahead.resources = 1;
    lookahead.bytes = std::int64_t{1} << 30;
    lookahead.provers = 1;
    return lookahead;
}

ResourceExporter stagingExporter(std::function<void(const std::string&)> afterPublish, StagedProof proof) {
    ResourceExporter exporter;
    exporter.makeStaging = [](const fs::path& stagingParent) {
        return std::make_shared<StagingFolder>(systemFiles(), systemIdentifiers(), stagingParent, "pelorin-stage-");
    };
    // Captures the callbacks by value, because the exporter is used after this function has
    // returned.
    exporter.stage = [afterPublish, proof](const ResourceFile& resource, ArchiveWriter& writer,
                                           const std::shared_ptr<StagingFolder>& staging,
                                           const std::function<void(const fs::path&)>& download,
                                           std::stop_token stop) -> std::unique_ptr<StagedResource> {
        throwIfCancelled(stop);
        writer.validate();
        // Each resource gets a folder of its own, which lets all staged files share one fixed name
        // and lets each object delete its folder whole.
        const fs::path stage = staging->path() / staging->uniqueName("resource");
        fs::create_directory(stage);
        // Created before the download, so that if the download or a check below throws, the
        // destructor clears the folder.
        auto staged = std::make_unique<ScriptedStagedResource>(stage, resource, proof, afterPublish);
        download(staged->file());
        throwIfCancelled(stop);
        // Checked again because the archive may have changed, and a stop may have been requested,
        // while the download ran.
        writer.validate();
        // The order matters: file_size would throw its own error for a missing file, so that case
        // is caught first. An empty file is refused too, so a source asset with empty contents
        // cannot be staged.
        if (!fs::is_regular_file(staged->file()) || fs::file_size(staged->file()) == 0)
            throw BackupChunkError(BackupChunkError::Code::incomplete);
        return staged;
    };
    return exporter;
}

ChunkRunCore executorCore(Catalog& catalog) {
    auto clock = std::make_shared<ScriptedWallClock>(std::chrono::system_clock::time_point(std::chrono::seconds(3000)));
    auto executor = std::make_shared<ChunkExecutor>(catalog, *clock);
    // The executor was given the clock itself and not the shared pointer, so the lambda holds both
    // to keep the clock alive as long as the executor. The catalog is not held and remains the
    // caller's to keep.
    return [clock, executor](const ChunkRunRequest& request, const ChunkRunSteps& steps) {
        executor->run(request, steps);
    };
}

void bindArchiveCatalog(Catalog& catalog, const ArchiveRoot& root, const std::string& name) {
    // Both rows go in through one write call: the archive's identity under the fixed id 1, and its
    // location under the destination and library ids.
    catalog.db().write([&](SQLiteDatabase& db) {
        auto identity = db.prepare("INSERT INTO archiveIdentity (id, record) VALUES (1, ?)");
        identity.bind(1, JSONEncoder::pelorin().encode(root.identity));
        identity.run();
        auto location = db.prepare("INSERT INTO storageLocation (id, sourceID, record) VALUES (?, ?, ?)");
        location.bindAll(root.identity.destinationID.uuidString(), root.identity.sourceLibraryID.uuidString(),
                         JSONEncoder::pelorin().encode(StorageLocation{name, root}));
        location.run();
    });
}

ArchiveRun::ArchiveRun() {
    // The folder must exist before it is registered, and registration yields the root whose
    // identity the catalog is bound to.
    fs::create_directories(folder);
    root = ArchiveRoot::registerFolder(folder, ArchiveIdentity{library, destination}, access);
    bindArchiveCatalog(catalog, root);
}

BackupChunk ArchiveRun::plan(const std::vector<std::string>& ids) {
    std::vector<AssetRecord> members;
    for (const auto& id : ids) members.push_back(source.record(id));
    BackupChunk chunk(library, destination, "Month", BackupSelection::all(), members, Date(1000), identifiers);
    // Saved before returning, since run receives only the id and the capture step reads the chunk
    // back from the catalog. Members keep the order of ids, and an unknown id throws.
    catalog.saveChunk(chunk);
    return chunk;
}

void ArchiveRun::run(const UUID& chunkID, bool resumeInterrupted, std::stop_token stop) {
    coordinator.runResources(chunkID, root, source, staging.path(), resumeInterrupted,
                             sidecarCapture(catalog, chunkID, "Library", Date(2500), stop), stop);
}

void ArchiveRun::withWriter(const std::function<void(ArchiveWriter&)>& body) {
    withArchiveWriter(root, access, ArchiveWriter::Options{"Drive", {}}, body);
}

// Runs a saved chunk with the real resource exporter instead of the scripted one. The locals are
// destroyed in reverse order, so the executor outlives the execution and coordinator built on it.
void runAsPlanRun(const PlanRunChunk& run, const UUID& id, bool resumeInterrupted, std::stop_token stop) {
    ChunkExecutor executor(run.archive, run.clock);
    ArchiveExecution execution(run.archive, run.access, executor.core());
    ChunkResourceCoordinator coordinator(run.archive, execution, run.access,
                                         archiveResourceExporter(systemFiles(), systemIdentifiers()));
    coordinator.runResources(id, run.root, run.source, run.staging, resumeInterrupted,
                             sidecarCapture(run.archive, id, run.sourceName, Date::now(run.clock), stop), stop);
}

ArchiveExecution::CaptureStep sidecarCapture(Catalog& catalog, const UUID& id, std::string sourceName, Date date,
                                             std::stop_token stop) {
    return [&catalog, id, sourceName = std::move(sourceName), date, stop](ArchiveWriter& writer) {
        // Read when the step runs, not when it is made, so the receipts recorded during the run
        // are included. The catalog is captured by reference and must outlive the step, and the
        // chunk must already be saved.
        const BackupChunk c = *catalog.chunk(id);
        return ChunkSidecarWriter::publish(c, c.receipts(), sourceName, writer, date, systemIdentifiers(), stop);
    };
}

// Takes months 1 to 11, because the end is derived from the first of the next month in the same
// year. Month 5 gives the slot "2021-5", starting on 2021-05-01 and ending just before 2021-06-01.
BackupPlan::Slot monthOf2021(int month) {
    const auto firstOf = [](int m) {
        // The date text needs two digits, so 9 becomes 2021-09-01 and 10 becomes 2021-10-01; the
        // slot's own id stays unpadded.
        return *Date::parseISO8601((m < 10 ? "2021-0" : "2021-") + std::to_string(m) + "-01T00:00:00Z", false);
    };
    return BackupPlan::Slot("2021-" + std::to_string(month), "Month " + std::to_string(month),
                            BackupSelection::days(firstOf(month), firstOf(month + 1).adding(-1),
                                                  Calendar::gregorianUTC(), false),
                            0);
}

// The slot's records are looked up once, here, and fixed as the chunk's members, then saved in the
// destination's own catalog.
BackupChunk planSlot(BackupHub& hub, const UUID& destination, const BackupPlan::Slot& slot,
                     NativeBackupSource& library, const WallClock& clock) {
    const OpenedArchive opened = hub.openArchive(destination);
    BackupChunk chunk(library.sourceLibraryID(), destination, slot.title, slot.selection,
                      hub.records(slot, library), Date::now(clock), identifiers);
    opened.catalog->saveChunk(chunk);
    return chunk;
}

void runAndImport(BackupHub& hub, const UUID& destination, const ArchiveRoot::Access& access,
                  ChunkResourceSource& source, const std::string& sourceName, const WallClock& clock, const UUID& id,
                  std::stop_token stop) {
    // Must stay in scope through the import, because the run works on the catalog it owns.
    const OpenedArchive opened = hub.openArchive(destination);
    runAsPlanRun({*opened.catalog, opened.location.root, access, source, sourceName, hub.stagingDirectory(), clock},
                 id, false, stop);
    // Reads the chunk again so that the hub receives its state after the run. If the run throws,
    // nothing is imported.
    hub.importIntoHub(*opened.catalog->chunk(id));
}

// Returns no value when the call succeeds, so comparing the result with a code fails in that case.
// Other exception types pass through and fail the test by themselves.
std::optional<BackupChunkError::Code> chunkError(const std::function<void()>& call) {
    try {
        call();
    } catch (const BackupChunkError& e) {
        return e.code();
    }
    return std::nullopt;
}

} // namespace pelorin::test
