#pragma once
// The handle of one SQLite catalog file (hub, destination archive or folder
// copy; all carry the same schema) or of a private in-memory catalog.
//
// Ownership: a handle owns its serial database queue and the connection in it
// for its whole life; share one handle per file by reference
// (std::shared_ptr) between all users in the process. Not copyable.
// Thread-safety: every operation is one read or one write transaction on the
// queue; any thread may call, and operations run one at a time. Static steps
// taking an `SQLiteDatabase&` run inside a transaction their caller opened on
// this queue and must not be called otherwise. A step that calls back into
// the same catalog is refused with CatalogReentrancyError.

#include "PelorinCatalog/Archives/ArchiveIdentity.h"
#include "PelorinCatalog/Archives/ArchiveRoot.h"
#include "PelorinCatalog/Catalog/DatabaseQueue.h"
#include "PelorinCatalog/Sources/MetadataLibrarySource.h"
#include "PelorinCatalog/Archives/ResourceReplica.h"
#include "PelorinCore/Records/AssetStorageLocation.h"
#include "PelorinCatalog/Archives/ReplicaCandidate.h"
#include "PelorinCore/Records/StorageDestinationSummary.h"
#include "PelorinCatalog/Archives/StorageLocation.h"
#include "PelorinCatalog/Cleanup/CleanupLedger.h"
#include "PelorinCore/Records/AssetRecord.h"
#include "PelorinCore/Records/AssetSummary.h"
#include "PelorinCore/Backup/BackupChunk.h"
#include "PelorinCore/Backup/BackupPlan.h"
#include "PelorinCore/Foundation/Date.h"
#include "PelorinCore/Records/ExportJob.h"
#include "PelorinCore/Records/LibraryStats.h"
#include "PelorinCore/Records/MediaKind.h"
#include "PelorinCore/Coding/Page.h"
#include "PelorinCore/Records/PhotoCollection.h"
#include "PelorinCore/Records/PhotoEvent.h"
#include "PelorinCore/Records/YearCount.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pelorin {

class LibraryLayout;
class VerifiedArchiveResource;
class WallClock;

class Catalog final {
public:
    struct Migration {
        std::string name;
        void (*apply)(SQLiteDatabase& db);
    };

    /// Where a catalog's file lies, which decides how it may be read.
    enum class Placement {
        /// On a drive that may be pulled out mid-read: read through calls
        /// only, so that a file gone is an error, never a signal.
        removable,
        /// In the program's own folder on this machine: also read through a
        /// memory map (up to `mappedBytes`), which spares a copy and a fresh
        /// cache page for every page read. Not on a network file system,
        /// whose file may vanish under the map just as a drive's.
        local,
    };
    static constexpr int64_t mappedBytes = int64_t(256) << 20;

    /// Opens the catalog file at `path`, creating it (0600) and any missing
    /// parent folders (0700) when absent, and migrates it to the latest
    /// schema. The file is treated as outside input: defensive mode, and its
    /// schema must be one our migrations made; neither its folder nor the
    /// file may be a link, and the file and any "-wal", "-shm" or "-journal"
    /// companion must be regular files (a FIFO there would block every read
    /// for ever). Write-ahead logging with a 5 s
    /// busy timeout on local file systems, the rollback journal on network
    /// file systems. Read as its `placement` allows.
    Catalog(FileSystem& files, const std::filesystem::path& path, Placement placement = Placement::removable);
    /// A private in-memory catalog with the full schema.
    Catalog();
    Catalog(const Catalog&) = delete;
    Catalog& operator=(const Catalog&) = delete;

    /// The named migrations in the order they are applied.
    static const std::vector<Migration>& migrator();
    /// Applies the first `count` migrations not yet recorded (tests build
    /// older files with it). Runs each in its own transaction. First installs
    /// the keyword tokenizer on `db`, which the search table of a file not
    /// yet moved to the standard tokenizer needs on every connection that
    /// touches it.
    static void migrate(SQLiteDatabase& db, size_t count);
    /// Names of the migrations recorded in the file, in the order applied.
    static std::vector<std::string> appliedMigrations(SQLiteDatabase& db);
    /// Refuses (CatalogSchemaError) a file whose tables, indexes, views and
    /// triggers are not exactly what the migrations it records made. Reads
    /// only the schema and the migration list, so it is safe on any file
    /// opened as outside input, before anything else is read from it.
    static void verifySchema(SQLiteDatabase& db);

    DatabaseQueue& db() { return *db_; }

    // ---- schema steps -------------------------------------------------------
    static void installSearchIndex(SQLiteDatabase& db);
    static void installReplicaIndex(SQLiteDatabase& db);
    static void installExportPaths(SQLiteDatabase& db);
    /// The per-revision receipt journal of running chunks (created with the
    /// chunk table): recording one receipt appends one row instead of
    /// rewriting the whole manifest.
    static void installReceiptJournal(SQLiteDatabase& db);
    /// NFC, then lower-cased: two paths with one key are the same path.
    static std::string pathKey(std::string_view path);
    /// The search table's text for `text`: its keyword tokens, cut and folded
    /// as queries are, joined by spaces.
    static std::string searchTerms(std::string_view text);
    /// Writes the search row of the stored item `id` from its record (none
    /// when there is no such item). Every write of an item's record calls it:
    /// a trigger can only take the old row out, as folding is not in SQL.
    static void indexForSearch(SQLiteDatabase& db, const std::string& id);
    /// The same for `record`, just stored as its own encoding: the text the
    /// row is cut from is built from the record itself where that gives the
    /// very text the stored JSON gives, else read back as above.
    /// `rowid`: the row's, when the caller holds it already.
    static void indexForSearch(SQLiteDatabase& db, const AssetRecord& record,
                               std::optional<int64_t> rowid = std::nullopt);
    /// The text the search row of `record` is cut from, as the catalog's SQL
    /// over the record's own encoding reads it; none when a value holds a
    /// character that encoding escapes, whose reading this does not repeat.
    static std::optional<std::string> searchText(const AssetRecord& record);
    /// Rewrites the replica rows of `chunk` (none unless it is complete).
    static void indexReplicas(const BackupChunk& chunk, SQLiteDatabase& db);

    // ---- identities ---------------------------------------------------------
    static std::optional<ArchiveIdentity> archiveIdentity(SQLiteDatabase& db);
    std::optional<ArchiveIdentity> archiveIdentity();
    static std::optional<MetadataLibrarySource> metadataSource(SQLiteDatabase& db);
    std::optional<MetadataLibrarySource> metadataSource();
    /// Records `source` as this catalog's metadata source, after proving it
    /// still resolves (outside any transaction). In one write: a catalog that
    /// holds an archive identity, destinations or chunks of another library,
    /// or another metadata source, refuses with `conflict`; the same identity
    /// again writes nothing.
    void adoptMetadataSource(const MetadataLibrarySource& source, FileSystem& files, const FolderBookmarks& bookmarks);

    /// Binds an archive catalog to its library and destination in one write:
    /// MetadataSourceError `conflict` when its recorded photo library is
    /// another; ArchiveIdentityError `mismatch` when it is bound to another
    /// identity, or unbound but holding chunks of another library or
    /// destination; nothing written then. Binding again to the same identity
    /// writes nothing.
    void bindArchive(const UUID& sourceLibraryID, const UUID& destinationID);

    // ---- destinations and stored copies -------------------------------------
    /// The registered destinations of one library, by destination identifier.
    std::vector<StorageLocation> storageLocations(const UUID& sourceLibraryID);
    /// Inserts the destination's row, or replaces its name and bookmark. The
    /// root is proven first, outside any transaction (`root.resolve`: its
    /// errors unchanged, `rootChanged` for another folder). Then in one write:
    /// MetadataSourceError `conflict` when the catalog is pinned to another
    /// photo library; ArchiveIdentityError `mismatch` when the row exists for
    /// another identity, volume or inode. ArchiveIdentityError
    /// `invalidIdentity` for a blank name, before anything is read. The name
    /// is stored as given.
    void registerStorage(const ArchiveRoot& root, const std::string& name, const ArchiveRoot::Access& access);
    /// Removes the destination's row (only when it belongs to the library)
    /// and, whatever the row, every replica, chunk and plan of the
    /// destination, then each item left without a replica on any destination
    /// with its tags and export job; all in one write. Returns the number of
    /// item rows removed.
    int64_t forgetStorage(const UUID& destinationID, const UUID& sourceLibraryID);
    /// Runs `body` with verified read access to the file of `replica`: the
    /// row must still describe the current complete record of its chunk
    /// (else BackupChunkError `invalidManifest`, also for a destination no
    /// longer registered); then a shared lease on the destination (its errors,
    /// `writerBusy` at once when a writer holds it) and a verified handle on
    /// the file (its errors). A change while `body` runs fails the call even
    /// when `body` succeeded. CancellationError before anything is read.
    void withResourceReplica(const ResourceReplica& replica, const ArchiveRoot::Access& access, std::stop_token stop,
                             const std::function<void(VerifiedArchiveResource&)>& body);
    /// The stored copies of `resource` (same digest, role, size, name, type
    /// and resource type) whose chunk still holds `item` as it is now, on
    /// registered destinations; connected destinations first, otherwise in
    /// destination, chunk and position order. No digest: none, nothing read.
    std::vector<ReplicaCandidate> replicaCandidates(const AssetRecord& item, const ResourceFile& resource,
                                                    const UUID& sourceLibraryID, const ArchiveRoot::Access& access);
    /// The first candidate whose destination can be leased for reading now;
    /// busy or vanished destinations are skipped. CancellationError passes.
    std::optional<ResourceReplica> readableReplica(const AssetRecord& item, const ResourceFile& resource,
                                                   const UUID& sourceLibraryID, const ArchiveRoot::Access& access,
                                                   std::stop_token stop);
    /// Per destination holding rows of the item, in destination order, what
    /// it holds.
    std::vector<AssetStorageLocation> storageProvenance(const std::string& assetID, const UUID& sourceLibraryID,
                                                        const ArchiveRoot::Access& access);
    /// One summary per registered destination of the library, in
    /// destination order; destinations without rows have zero counts.
    std::vector<StorageDestinationSummary> destinationSummaries(const UUID& sourceLibraryID,
                                                                const ArchiveRoot::Access& access);

    // ---- asset rows ---------------------------------------------------------
    void upsert(const std::vector<AssetRecord>& records);
    static void upsert(const std::vector<AssetRecord>& records, SQLiteDatabase& db);
    /// The stored record of `id`. A record this handle decoded or wrote
    /// lately is given again without decoding, when the stored text is still
    /// exactly the one it came from.
    std::optional<AssetRecord> asset(const std::string& id);
    /// Whether `record` is the very record `storeExported` gave lately for
    /// its item, as the shared coding reproduces it: one more trip through
    /// the coding would give it unchanged. False when the handle does not know.
    bool isReproduced(const AssetRecord& record);
    /// `asset` of each of `ids`, in their order, in one read.
    std::vector<std::optional<AssetRecord>> assets(const std::vector<std::string>& ids);
    std::vector<AssetRecord> allAssets(bool includeHidden);
    /// Writes analysis results into the stored record unless the analysis is
    /// stale; returns the updated record, or nothing.
    std::optional<AssetRecord> applyAnalysis(const AssetRecord& analysed);
    /// Decodes an item record. Throws DecodingError for a text longer than
    /// kMaxRecordBytes (before parsing it) or nested deeper than the shared
    /// decoder allows.
    static AssetRecord decode(std::string_view json);
    /// The longest stored `record` text of any table this catalog reads: room
    /// for two whole metadata trees as the embedded metadata reader caps them
    /// (32 MiB each: a photo and its paired video). A catalog on a drive is
    /// outside input, and a longer text is refused before it is parsed.
    static constexpr size_t kMaxRecordBytes = size_t(64) << 20;

    /// The keyword of an item set aside as a duplicate: it stays hidden, and
    /// keeps the keyword, whatever a later scan of the photo library says.
    static constexpr const char* setAsideKeyword = "pelorin:duplicate";

    // ---- paging and search --------------------------------------------------
    struct Filter {
        std::optional<std::string> album;
        std::optional<std::string> person;
        std::optional<std::string> event;
        std::optional<std::string> place;
        bool favoritesOnly = false;
        std::optional<MediaKind> kind;
        std::optional<Date> from;
        std::optional<Date> until;
        friend bool operator==(const Filter&, const Filter&) = default;
    };
    static constexpr int maxPageSize = 500;

    Page<AssetSummary> page(const Filter& filter, const std::optional<std::string>& cursor, int limit);
    Page<AssetSummary> keywordPage(std::string_view query, const std::optional<std::string>& cursor, int limit);

    /// The replicas of one item, ordered by destination, chunk and position.
    std::vector<ResourceReplica> replicas(const std::string& assetID, const UUID& sourceLibraryID, int limit);
    /// The replicas of one item on one destination, ordered by chunk and
    /// position. The destination is chosen before `limit` applies, so copies
    /// on other destinations never crowd these out.
    std::vector<ResourceReplica> replicas(const std::string& assetID, const UUID& sourceLibraryID,
                                          const UUID& destinationID, int limit);

    // ---- stored copies on one destination -----------------------------------
    /// The reads that test many items against one destination's stored
    /// copies, inside one read transaction with each statement prepared once.
    /// A chunk is read once per reader, and only as far as the test needs: its
    /// state and the text of each member; of a member asked for, only the fields
    /// the test compares are decoded.
    ///
    /// Exists only inside the body given to `readStoredCopies`, on the thread
    /// running it; it must not escape the body. Not copyable.
    class StoredCopies {
    public:
        struct Row {
            UUID chunkID;
            int64_t resourceIndex = 0;
        };
        /// The item's replica rows on the destination, ordered by chunk and
        /// position. The destination is chosen before the row limit applies.
        /// Read errors are thrown.
        std::vector<Row> rows(const std::string& assetID);
        /// `rows` of each of `assetIDs` (repeats allowed), read in a few
        /// queries instead of one per item; an item without rows has no entry.
        std::map<std::string, std::vector<Row>> rowsOf(const std::vector<std::string>& assetIDs);
        /// The state of the stored chunk; none when the catalog holds no such chunk.
        std::optional<BackupChunk::State> chunkState(const UUID& chunkID);
        /// `BackupChunk::matchesSource` on the stored chunk when it is
        /// complete; false when the catalog holds no such chunk or it is not
        /// complete (its members are not read then). A manifest that cannot be read member
        /// by member is read whole, so one damaged where the test reads it
        /// fails as `chunk` fails.
        bool chunkMatchesSource(const UUID& chunkID, const AssetRecord& record);
        /// The ids of those current `records` (as the photo library reports
        /// them) that the destination holds unchanged: one complete chunk
        /// lists the item as it is now and has a row for each of its
        /// resources. Each chunk is read at most once per reader.
        std::set<std::string> holdingCurrent(const std::vector<AssetRecord>& records);
        /// Rows a reader for `holdingCurrent` reads per item. Generous: an
        /// item has a handful of resources, and the rows are those of one
        /// destination only.
        static constexpr int kCurrentRowLimit = 500;

        StoredCopies(const StoredCopies&) = delete;
        StoredCopies& operator=(const StoredCopies&) = delete;

        /// Where a stored member's compared fields lie in its chunk's text;
        /// `repeated` when one of them is given twice. The reader's own.
        struct MemberFields {
            std::optional<std::string_view> kind, creationDate, modificationDate, resources;
            bool repeated = false;
        };

    private:
        friend class Catalog;
        StoredCopies(SQLiteDatabase& db, const UUID& sourceLibraryID, const UUID& destinationID, int rowLimit);

        /// One chunk as far as it was read: narrowly (state, and where each
        /// member's compared fields lie in `record`, by member key), or whole
        /// when the narrow read failed.
        struct ChunkEntry {
            std::optional<BackupChunk::State> state;
            std::unique_ptr<const std::string> record;  // the spans of `members` point into it
            std::unordered_map<std::string, MemberFields> members;
            std::optional<BackupChunk> whole;
        };
        ChunkEntry& entry(const UUID& chunkID);
        std::optional<ChunkEntry> readNarrowly(const std::string& chunkID);
        ChunkEntry readWhole(const UUID& chunkID);

        SQLiteDatabase& db_;
        std::string sourceID_;
        std::string destinationID_;
        int64_t rowLimit_;
        SQLiteStatement rowsStatement_;
        std::map<size_t, SQLiteStatement> batchRows_;  // by the number of ids a statement takes
        std::optional<SQLiteStatement> chunkRecord_;  // prepared at the first chunk read
        std::map<UUID, ChunkEntry> chunks_;
    };
    /// Runs `body` with a reader of the destination's stored copies, in one
    /// read transaction. `rowLimit` bounds the rows read per item (1 to 500).
    void readStoredCopies(const UUID& sourceLibraryID, const UUID& destinationID, int rowLimit,
                          const std::function<void(StoredCopies&)>& body);

    // ---- chunk records ------------------------------------------------------
    /// The chunk as stored. Decoded once per handle while nothing changes
    /// it: the manifest this handle stored or read last is kept and given
    /// again (a copy) until a write touching the chunk tables goes through
    /// this handle or another connection commits.
    std::optional<BackupChunk> chunk(const UUID& id);
    std::vector<BackupChunk> chunks();
    /// A chunk as `chunksUnlessHeld` lists it: decoded, or recognised by
    /// the caller and so listed by its id alone.
    struct ListedChunk {
        UUID id;
        std::optional<BackupChunk> chunk;
    };
    /// What `chunks()` reads, in one read transaction and in the same order
    /// with the same errors, except that a chunk that SQLite reads as a
    /// complete chunk of `identity`'s library and destination, stored as its
    /// manifest alone (no journal rows), is offered to `held` with its
    /// manifest text first, and is not decoded when `held` answers true.
    /// `held` must answer true only for a text it knows to decode (one our
    /// own encoder wrote), so that SQLite's reading of it is the decoder's.
    std::vector<ListedChunk> chunksUnlessHeld(
        const ArchiveIdentity& identity, const std::function<bool(const UUID& id, const std::string& manifest)>& held);
    /// Whether chunk `id` is stored here as exactly `manifest`, with no
    /// journal rows, and the meta entry `mark` exists.
    bool holdsStoredChunk(const UUID& id, const std::string& manifest, const std::string& mark);
    /// Chunks read before through `chunk(id, decoded)`, each kept with the
    /// exact stored bytes (manifest and journal rows) it was decoded from.
    /// Owned by the caller, used by one thread at a time; it holds nothing of
    /// a catalog but those bytes, so one memo may serve handles opened anew
    /// on the same file.
    class DecodedChunks {
    public:
        std::size_t size() const { return entries_.size(); }
        void clear() { entries_.clear(); }
        /// How many chunks were decoded through this memo since it was made
        /// (reused decodes not counted): what a caller keeping it saves.
        int64_t decodes() const { return decodes_; }

    private:
        friend class Catalog;
        struct Entry {
            std::string stored;
            std::shared_ptr<const BackupChunk> chunk;
        };
        std::map<UUID, Entry> entries_;
        int64_t decodes_ = 0;
    };
    /// What `chunk(id)` gives, without decoding again a chunk whose manifest
    /// and journal, read in this very transaction, are byte for byte those
    /// its copy in `decoded` came from. The memo follows what was read: a
    /// changed chunk replaces its entry; one that is gone or fails to decode
    /// (the error thrown as `chunk(id)` throws it) leaves none.
    std::shared_ptr<const BackupChunk> chunk(const UUID& id, DecodedChunks& decoded);
    /// Runs `work(i)` once for every i below `count` and returns when all
    /// are done; the calls may run side by side, and none throws.
    using ForEachIndex = std::function<void(std::size_t count, const std::function<void(std::size_t)>& work)>;
    /// `chunk(id, decoded)` for each of `ids`, the stored bytes read in one
    /// transaction: a chunk that is gone or fails to decode is given as
    /// nothing (its error not reported), and the memo follows as `chunk`
    /// makes it. The manifests to decode are decoded through `forEach`,
    /// after the read and outside it: a drive's months are decoded side by
    /// side where the caller allows it.
    std::map<UUID, std::shared_ptr<const BackupChunk>> chunks(const std::vector<UUID>& ids, DecodedChunks& decoded,
                                                              const ForEachIndex& forEach);
    /// What `chunk(id)` gives, shared with this handle's own copy of the
    /// chunk it stored or read last rather than copied: a completed month's
    /// thousands of members and receipts are not copied for each reader. The
    /// chunk given never changes; a later save makes the handle a copy of
    /// its own first. Nothing when the catalog holds no such chunk.
    std::shared_ptr<const BackupChunk> sharedChunk(const UUID& id);
    /// A chunk as `sharedChunk` gives it, with the manifest text this handle's
    /// own encoder made of it when this handle stored that very revision
    /// whole (its row then holds exactly that text); otherwise no text.
    struct ChunkWithManifest {
        std::shared_ptr<const BackupChunk> chunk;
        std::shared_ptr<const std::string> manifest;
    };
    ChunkWithManifest sharedChunkWithManifest(const UUID& id);
    /// Stores the next revision of a chunk, running `publishing` inside the
    /// same write transaction just before the update. A running chunk that
    /// gains or replaces one receipt is stored as one journal row (cost
    /// independent of the chunk's size); the journal is folded into the
    /// manifest row on every other change and whenever it grows as long as the
    /// chunk has members, so reads see whole manifests either way. When
    /// `chunk` was made from the revision this handle stored last (or a copy
    /// of it), only the receipt it changed is compared. A save that would
    /// store more than the chunk's readers take (`maximumManifestBytes` of
    /// its member count) is refused with ChunkRecordLimitError (writing)
    /// before anything is stored or published; a journal row that would pass
    /// it only by counting replaced receipts twice folds the journal instead.
    void saveChunk(const BackupChunk& chunk, const std::function<void()>& publishing);
    void saveChunk(const BackupChunk& chunk);
    /// As above, giving `publishing` the manifest text the save stores (the
    /// chunk encoded once for both), or an empty text when the save is
    /// stored as one journal row.
    void saveChunkPublishing(const BackupChunk& chunk,
                             const std::function<void(const std::string& manifest)>& publishing);
    /// The same for a chunk the caller is done with: once the save has
    /// committed, `chunk` is moved into what this handle keeps of it (left
    /// valid but unspecified) rather than copied, so a month's chunk is
    /// neither copied nor freed on the caller's thread. A save that fails
    /// or is refused leaves `chunk` as it was.
    void saveChunk(BackupChunk&& chunk);
    void saveChunkPublishing(BackupChunk&& chunk,
                             const std::function<void(const std::string& manifest)>& publishing);
    /// Copies a chunk into this catalog once; a different copy later is
    /// refused. True when this call stored it, false when it was held already.
    /// The chunk is encoded a batch of items at a time, never as one tree.
    bool importChunk(const BackupChunk& chunk);
    /// The same with the chunk already encoded: `manifest` must be the text
    /// the shared coding makes of `chunk` (as `sharedChunkWithManifest` gives
    /// it), so a completed month is not encoded a second time.
    bool importChunk(const BackupChunk& chunk, const std::string& manifest);

    // ---- plan records -------------------------------------------------------
    std::vector<BackupPlan> backupPlans();
    std::optional<BackupPlan> backupPlan(const UUID& id);
    void saveBackupPlan(const BackupPlan& plan);
    /// Saves every plan in one write transaction, in order: all of them are
    /// stored or none is (BackupChunkError `changedScope` for any plan whose
    /// stored record has another scope, as `saveBackupPlan`).
    void saveBackupPlans(const std::vector<BackupPlan>& plans);
    void deleteBackupPlan(const UUID& id);

    // ---- paired devices and meta --------------------------------------------
    struct Device {
        std::string id;
        std::string name;
        std::vector<uint8_t> key;
        Date pairedAt;
        std::optional<Date> lastSeenAt;
        friend bool operator==(const Device&, const Device&) = default;
    };
    /// Paired now, by `clock`.
    void addDevice(const std::string& id, const std::string& name, const std::vector<uint8_t>& key,
                   const WallClock& clock);
    std::vector<Device> devices();
    /// Nothing when no device has `id`. A failed read throws (SQLiteError,
    /// CatalogReentrancyError) rather than pass for an unknown device; a
    /// caller that must answer every failure alike (the signed-request check)
    /// maps the error itself.
    std::optional<std::vector<uint8_t>> deviceKey(const std::string& id);
    /// Seen now, by `clock`. A failure to record it is dropped: it must never
    /// fail the request that was seen.
    void touchDevice(const std::string& id, const WallClock& clock) noexcept;
    void removeDevice(const std::string& id);
    /// Nothing when `key` has no row or a NULL value. A failed read throws,
    /// like every other read here.
    std::optional<std::string> meta(const std::string& key);
    void setMeta(const std::string& key, const std::optional<std::string>& value);

    // ---- the cleanup's deletion ledger ---------------------------------------
    /// Inserts or replaces the run's row.
    void saveCleanupRun(const CleanupRun& run);
    /// Every stored run, newest start first (ties in the order read). The
    /// first row that does not decode fails the call.
    std::vector<CleanupRun> cleanupRuns();
    /// Inserts or replaces one row per entry (keyed by run and item), all in
    /// one write: none is stored when one fails.
    void saveLedger(const std::vector<CleanupLedgerEntry>& entries);
    /// The same with each row's record already encoded: `records[i]` is
    /// `entries[i]` as JSONEncoder::pelorin() writes it (one each, or
    /// std::invalid_argument).
    void saveLedger(const std::vector<CleanupLedgerEntry>& entries, const std::vector<std::string>& records);
    /// A batch's closing record in one write: the entries as `saveLedger`
    /// stores them, then the run with its `deleted` (entries deleted or
    /// restored) and `notDeleted` counts recounted from the ledger after
    /// them, which are also set on `run`. Neither is stored when one fails.
    void saveLedgerAndRun(const std::vector<CleanupLedgerEntry>& entries, const std::vector<std::string>& records,
                          CleanupRun& run);
    /// The run's entries deleted or restored, and those not deleted, counted
    /// by the state each entry's row was written with.
    std::pair<int64_t, int64_t> cleanupRunCounts(const UUID& runID);
    /// The entries matching every given filter (an empty asset list matches
    /// none), newest `recordedAt` first and, at equal times, the larger asset
    /// id first. The first row that does not decode fails the call.
    std::vector<CleanupLedgerEntry> ledgerEntries(std::optional<CleanupEntryState> state = std::nullopt,
                                                  const std::optional<std::vector<std::string>>& assetIDs = std::nullopt,
                                                  const std::optional<UUID>& runID = std::nullopt);
    /// Where the replica rows of the library place each of `assetIDs`: by
    /// destination, the chunks holding the item, each once, in the order
    /// `replicas` lists the rows. Items without rows are absent. One read
    /// for every item, from the index alone (no record decoded); a row whose
    /// identifiers are not canonical UUID text is passed over.
    std::map<std::string, std::map<UUID, std::vector<UUID>>> replicaChunks(const std::vector<std::string>& assetIDs,
                                                                        const UUID& sourceLibraryID);

    // ---- collections, statistics and events ---------------------------------
    /// Albums ("album") or people ("person") with their visible items, most
    /// items first; the cover may be a hidden item.
    std::vector<PhotoCollection> tags(const std::string& kind);
    /// Visible items grouped by canonically equal place name, most items first.
    std::vector<PhotoCollection> places();
    LibraryStats stats();
    /// Visible dated items per UTC year, newest year first.
    std::vector<YearCount> yearCounts();
    /// Every item row, hidden ones included. A failed read throws.
    int64_t count();
    /// Replaces every event and every item's event membership in one write.
    void replaceEvents(const std::vector<PhotoEvent>& events);
    /// The stored events, latest start first (ties in insertion order).
    std::vector<PhotoEvent> events();

    // ---- export job queue ---------------------------------------------------
    /// Creates missing jobs as pending; existing jobs stay as they are.
    void enqueue(const std::vector<std::string>& assetIDs);
    /// Creates or replaces the job's row whole.
    void save(const ExportJob& job);
    /// Due jobs in claim order: pending and downloading before failed ones,
    /// then fewer attempts, then id. A negative limit means no limit.
    std::vector<ExportJob> dueJobs(int64_t limit, Date now,
                                   const std::optional<std::set<std::string>>& assetIDs = std::nullopt);
    /// Jobs per known state; states without jobs are absent.
    std::map<ExportState, int64_t> jobCounts();
    std::vector<ExportJob> failedJobs();
    /// Whether every named item has a row, a verified job and a complete copy.
    /// Reads only.
    bool finishChunkIfVerified(const std::set<std::string>& assetIDs);
    /// When every item is verified and completely copied and no other job is
    /// open, records `now` as "lastBackup" (a library without items and jobs
    /// counts as finished).
    bool finishBackupIfVerified(Date now);
    /// After a scan that read the whole library and found exactly
    /// `presentIDs`: in one write, every pending, downloading or failed job of
    /// an item that left the library becomes `skipped` (it can never be
    /// copied, and must not hold the backup up), and a skipped job of an item
    /// that is back becomes pending with no attempts. Returns how many jobs
    /// changed. Throws CancellationError before writing, or the database's
    /// error.
    int64_t reconcileJobs(const std::set<std::string>& presentIDs, std::stop_token stop = {});
    /// In one write: reads the stored record of `processed.id`, copies the
    /// stored-file fields (`relativePath`, `byteSize`, `sha256`,
    /// `embeddedMetadata`) of each resource of `processed` onto the stored
    /// resource at the same position when it is the same file (role,
    /// original name and resource type), stores the record and, when given,
    /// `job`. Every other field keeps what a scan stored meanwhile. Returns
    /// the stored record, or nothing (and writes nothing) without a row.
    std::optional<AssetRecord> storeResourceFields(const AssetRecord& processed,
                                                   const std::optional<ExportJob>& job = std::nullopt);
    /// An item's copy is complete: photo-library metadata, at least one
    /// resource, and every resource with a relative path free of "..", a
    /// positive size, a lower-case SHA-256 and embedded metadata.
    static bool isCopyComplete(const AssetRecord& record);
    /// In one write: the exported record of an item, whose resources carry
    /// their stored copies, is merged into the item's stored record
    /// (`BackupMerge::merge`, then the exported resources replace the
    /// stored ones, so what an earlier merge kept stays), stored as `upsert`
    /// stores it, and `job` is stored. Gives the record exactly as `asset`
    /// reads it back, without reading it again.
    AssetRecord storeExported(AssetRecord exported, const ExportJob& job);
    /// One exported record with its `storeExported` worked out ahead against
    /// the stored text it was read with.
    struct PreparedExport {
        AssetRecord exported;
        /// The stored text the merge started from; empty: there was no row.
        std::optional<std::string> basis;
        /// Whether the fields below hold the work; else it is done at the store.
        bool ready = false;
        AssetRecord kept;
        std::string json;
        AssetRecord record;
        /// Whether `record` was decoded from the tree `json` was written
        /// from, which the shared coding reproduces unchanged.
        bool reproduced = false;
        /// Whether the stored record has `kept`'s albums and people: the
        /// row's tags stand as they are.
        bool sameTags = false;
    };
    /// Reads the stored records of `exported` (inside the calling thread's
    /// group, when it holds one) and works out each one's merge, text and
    /// read-back record on every core, in the order given. An item whose
    /// work fails is left for the store, which meets the same error there.
    std::vector<PreparedExport> prepareExported(std::vector<AssetRecord> exported);
    /// `storeExported(prepared.exported, job)`, taking the work done ahead
    /// when the row still holds the text it was done against.
    AssetRecord storeExported(PreparedExport prepared, const ExportJob& job);

    // ---- scan batches -------------------------------------------------------
    /// Up to `limit` (1 to 500) stored items after `afterID` in identifier
    /// (byte) order; the cursor is the last item's id when more follow.
    Page<AssetRecord> assetRecords(const std::optional<std::string>& afterID, int limit, std::stop_token stop = {});
    /// Merges every record of the batch (at most 500, distinct non-empty ids)
    /// with its stored record, stores it and queues its export job, all in one
    /// write: a changed item's job is reset to pending, a new or unchanged
    /// item's job is created when missing and otherwise kept.
    void mergeScanBatch(const std::vector<AssetRecord>& batch, std::stop_token stop = {});

    // ---- export-path reservations -------------------------------------------
    /// Reserves (or finds again) the archive path of every resource of every
    /// member of a running chunk, keyed by item id, each list in resource
    /// order. A slot reserved before keeps its stored path, which must be safe
    /// and lie in the slot's own folder ("resources/<chunk>/<member>/<resource>/");
    /// the path computed now may differ from it after a change of the
    /// machine's time zone. The root folder is proven before and after, the
    /// catalog's identity, registered location and chunk must all belong to
    /// the root; all paths are reserved in one write or none. Errors:
    /// ArchiveIdentityError (`rootChanged`, `mismatch`), BackupChunkError
    /// (`invalidManifest`, also for a stored path outside its slot),
    /// CancellationError, and database, bookmark and marker errors unchanged.
    std::map<std::string, std::vector<std::string>> reserveChunkExportPaths(
        const UUID& chunkID, const ArchiveRoot& root, std::stop_token stop, const ArchiveRoot::Access& access);
    /// The same for one resource of one member.
    std::string reserveChunkExportPath(const UUID& chunkID, const std::string& assetID, int64_t resourceIndex,
                                       const ArchiveRoot& root, std::stop_token stop,
                                       const ArchiveRoot::Access& access);
    /// Reserves (or finds again) the folder-copy path of one resource: the
    /// layout's path, or its stem with "_<n>" when that is taken. For an
    /// item's primary resource, whose sidecars take its stem, a path also
    /// counts as taken when a path of another item (or an ownerless one) in
    /// its folder has the same stem, compared case-insensitively, so two
    /// items' sidecars never share a name. A path found
    /// again must be safe and lie under "Library/". Errors: CatalogQueryError
    /// (`invalidQuery`), CancellationError, database errors.
    std::string reserveLegacyExportPath(const AssetRecord& asset, int64_t resourceIndex, const LibraryLayout& layout,
                                        std::stop_token stop = {});
    /// The owner keys of reservations, compact JSON arrays of texts.
    static std::string chunkOwnerKey(const UUID& sourceLibraryID, const UUID& destinationID, const UUID& chunkID,
                                     const std::string& assetID, int64_t resourceIndex);
    /// Precondition: `resourceIndex` lies within the item's resources.
    static std::string legacyOwnerKey(const AssetRecord& asset, int64_t resourceIndex);

private:
    struct Query {
        std::vector<std::string> clauses;
        std::vector<std::string> arguments;
        std::string join;
    };
    Page<AssetSummary> queryPage(Query query, const std::optional<std::string>& cursor, int limit);

    /// A stored manifest with its journal applied, and the journal's length.
    struct StoredChunk {
        BackupChunk chunk;
        int64_t journalRows = 0;
        /// The text this handle encoded `chunk` into and stored whole as its
        /// row; none when the chunk was read (a drive's text is outside
        /// input, never passed on as ours) or advanced by journal rows.
        std::shared_ptr<const std::string> manifest;
        /// The stored manifest's bytes and its journal rows', as a reader
        /// adds them up against the chunk's cap.
        int64_t recordBytes = 0;
    };
    static std::optional<StoredChunk> storedChunk(const UUID& id, SQLiteDatabase& db);
    static void checkIdentities(const BackupChunk& chunk, SQLiteDatabase& db);
    std::map<std::string, std::vector<std::string>> reserveChunkPaths(
        const UUID& chunkID, const ArchiveRoot& root, const std::optional<std::pair<std::string, int64_t>>& only,
        std::stop_token stop, const ArchiveRoot::Access& access);

    /// The last chunk manifest this handle stored or read, so that the next
    /// save or read of the same chunk need not read and decode the whole
    /// manifest again. It is used only while no other write went through this
    /// queue and no other connection committed since (PRAGMA data_version). A
    /// save changes it only after its commit: a receipt step advances it by
    /// that receipt, other saves replace it; a read replaces it with what it
    /// read. Touched only on the queue. The stored chunk may be shared with
    /// readers of `sharedChunk`: it is changed only while nobody shares it.
    struct ChunkCache {
        UUID id;
        std::shared_ptr<StoredChunk> stored;
        uint64_t writesBegun = 0;
        int64_t dataVersion = 0;
    };
    std::optional<ChunkCache> chunkCache_;
    /// The cache, when it holds chunk `id` as the file holds it now: it has
    /// seen every write begun on this queue (`writesSeen` of them) and no
    /// other connection has committed since.
    const StoredChunk* cachedChunk(const UUID& id, uint64_t writesSeen, int64_t dataVersion) const;
    /// Chunk `id` as stored now, from the cache when it is current, else read
    /// (and then kept as the cache); none when the catalog holds no such
    /// chunk. For a read, or a write that touches no chunk table and has
    /// called `keepChunkCacheAcross`.
    const StoredChunk* currentChunk(const UUID& id, SQLiteDatabase& db);
    /// Called first in the body of a write that touches no chunk table: a
    /// cache current before it stays current after it, so the items a run
    /// records between its receipt saves do not make each save read the
    /// whole manifest again.
    void keepChunkCacheAcross();
    /// `saveChunkPublishing`, moving `*taken` (which is `chunk`) into the
    /// cache after the commit when it is given.
    void saveChunkPublishing(const BackupChunk& chunk, BackupChunk* taken,
                             const std::function<void(const std::string& manifest)>& publishing);

    /// Writes one item's row, tags, search row and stored paths, its record
    /// already encoded as `json` (inside the caller's write).
    static void upsertEncoded(const AssetRecord& record, const std::string& json, SQLiteDatabase& db);
    /// Names the record's stored paths in the export path table (inside the caller's write).
    static void insertExportPaths(const AssetRecord& record, SQLiteDatabase& db);
    /// Whether row `rowid` holds in its own columns what `upsertEncoded`
    /// would write there for `record`, all but the digest, the size and the
    /// record itself (and the event, which a row keeps).
    static bool holdsColumnsOf(SQLiteDatabase& db, int64_t rowid, const AssetRecord& record);
    /// Works out `prepared` against the stored text `basis` (no row: empty).
    static void prepareExport(PreparedExport& prepared, std::optional<AssetRecord> stored);

    /// Item records this handle decoded or wrote lately, each with the exact
    /// text it reads back from: a read that finds that very text takes the
    /// record instead of decoding it again (a text decodes to one record
    /// only, so this is never stale). Bounded by count and bytes; touched
    /// only on the queue.
    struct RecentRecord {
        std::string text;
        AssetRecord record;
        /// Whether this handle encoded the text itself (else it was read).
        bool encodedHere = false;
        /// Whether `record` is known to be as the shared coding reproduces
        /// it (one more trip through the coding gives it unchanged): decoded
        /// from the very tree its text was written from.
        bool reproduced = false;
    };
    std::unordered_map<std::string, RecentRecord> recentRecords_;
    std::size_t recentRecordBytes_ = 0;
    /// `text`, stored for item `id`, decoded: the recent record when it came
    /// from that very text, else decoded now (and kept).
    AssetRecord recentRecord(const std::string& id, std::string text);
    /// Whether `text`, stored for item `id`, decodes to a record `test`
    /// accepts: `recentRecord` without copying the recent record out (or the
    /// text, when it is the recent one's).
    bool recentRecordPasses(const std::string& id, std::string_view text,
                            const std::function<bool(const AssetRecord&)>& test);
    /// Keeps `record` as what `text`, stored for item `id`, decodes to; the
    /// caller vouches that it is.
    void rememberRecord(const std::string& id, std::string text, const AssetRecord& record, bool encodedHere = false,
                        bool reproduced = false);
    /// A text that decodes to `record`, the item `id`'s: the text this handle
    /// encoded lately for the item when that text decodes to this very
    /// record, else the record encoded now. A text read from the file is not
    /// taken: another tool may have laid it out at any length.
    std::string recordText(const std::string& id, const AssetRecord& record) const;

    std::unique_ptr<DatabaseQueue> db_;
};

} // namespace pelorin

template <>
struct std::hash<pelorin::Catalog::Device> {
    size_t operator()(const pelorin::Catalog::Device& d) const noexcept;
};
