#pragma once
// The program's record of where one photo library is backed up: the hub
// folder with its catalog ("hub.sqlite"), a private "staging" folder for the
// temporary files of running operations and a "thumbnails" folder, the
// library's identity, and the registry of destination folders. It is the
// backup runner's hub (BackupHub).
//
// Ownership: the hub owns its catalog handle and shares it (`catalogHandle`),
// and shares the volume facts source it was given; whoever builds the hub
// keeps the file layer, identifier source and bookmarks of `access` alive for
// the hub's life. Open one hub per hub folder
// per process.
// Thread-safety: the fields never change after construction and the hub
// holds no lock; every method may run on any thread. Each catalog call is one
// transaction on the catalog's own queue; an operation that spans several
// calls says so.

#include "PelorinCatalog/Archives/ArchiveRoot.h"
#include "PelorinCatalog/Archives/StorageLocation.h"
#include "PelorinCatalog/Execution/BackupHub.h"
#include "PelorinCatalog/Hub/BackupPreflight.h"
#include "PelorinCatalog/Hub/DestinationStatus.h"
#include "PelorinCatalog/Hub/LegacyImportReport.h"
#include "PelorinCore/Backup/BackupChunk.h"
#include "PelorinCore/Backup/BackupPlan.h"
#include "PelorinCore/Backup/BackupSelection.h"
#include "PelorinCore/Backup/NativeBackupSource.h"
#include "PelorinCore/Foundation/UUID.h"
#include "Platform/Volumes/VolumeInfoSource.h"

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
#include <vector>

namespace pelorin {

class Calendar;
class Catalog;
struct DriveChunkMemos;
class VolumeSpaceProvider;
class WallClock;

class StorageHub final : public BackupHub {
public:
    /// A destination's archive catalog, relative to the destination folder.
    static constexpr const char* archiveCatalogPath = ".pelorin/archive.sqlite";
    /// The catalog of an older single-folder backup; its presence marks a
    /// legacy folder.
    static constexpr const char* legacyCatalogPath = ".pelorin/catalog.sqlite";
    /// The meta key holding the library's identity in the hub catalog.
    static constexpr const char* sourceLibraryKey = "nativeSourceLibraryID";
    /// How the nested-destination refusal names the hub folder.
    static constexpr const char* internalDataName = "Pelorin internal data";

    /// Opens or creates the hub in `directory`: creates the folder and its
    /// parents, resolves links in it, opens and migrates "hub.sqlite", reads
    /// the library's identity (a new random one is stored when there is none
    /// or it does not parse), creates "staging" (0700 when new) and removes
    /// every entry there whose name begins "pelorin-" (failures ignored, links
    /// never followed), then creates "thumbnails" and sweeps the leftovers of
    /// thumbnails a crash interrupted there. Throws the file layer's and
    /// the catalog's errors unchanged; no partial hub is made. Volume facts
    /// for `status` come from the system below the bookmarks' system root.
    StorageHub(const std::filesystem::path& directory, const ArchiveRoot::Access& access);
    ~StorageHub();
    StorageHub(const StorageHub&) = delete;
    StorageHub& operator=(const StorageHub&) = delete;

    /// The hub folder with symbolic links resolved.
    const std::filesystem::path& directory() const { return directory_; }
    Catalog& catalog() override { return *catalog_; }
    const std::shared_ptr<Catalog>& catalogHandle() const { return catalog_; }
    const UUID& sourceLibraryID() const { return sourceLibraryID_; }
    /// The file layer, identifier source and bookmarks the hub works with.
    const ArchiveRoot::Access& access() const { return access_; }
    std::filesystem::path stagingDirectory() const override { return directory_ / "staging"; }
    std::filesystem::path thumbnailsDirectory() const { return directory_ / "thumbnails"; }

    /// The registered destinations of this library sorted by name as a file
    /// manager sorts (ties in identifier order). Catalog errors are thrown.
    std::vector<StorageLocation> destinations();
    /// One registered destination; NativeStorageError `unknownDestination`.
    StorageLocation location(const UUID& destinationID);

    /// `registerDestination` refusing an older single-folder backup.
    StorageLocation addDestination(const std::filesystem::path& folder, const std::string& name,
                                   std::stop_token stop = {});
    /// Claims `folder` as a destination named `name` (trimmed) and returns its
    /// record. Refusals, before anything is written (NativeStorageError):
    /// `invalidName`, `destinationOffline` (not a readable folder),
    /// `notWritable`, `legacyBackupFolder` (unless `allowLegacy`),
    /// `nestedDestination` (the hub folder, an ancestor of it or a folder in
    /// it, named "Pelorin internal data"; inside or around a connected
    /// destination, named after it; folders are compared by device and inode
    /// along their parents, never by spelling), `foreignArchive`; a marker
    /// that cannot be read or decoded throws that error. Then writes the
    /// marker (adopting an existing one of this library), binds and registers
    /// the archive catalog, registers the hub row and imports the archive's
    /// completed chunks. A failure there is thrown unchanged and nothing is
    /// undone: the next registration of the folder adopts what is there.
    /// `stop` is heeded by that import (CancellationError): the destination
    /// stays registered and the import's next run completes it.
    StorageLocation registerDestination(const std::filesystem::path& folder, const std::string& name,
                                        bool allowLegacy, std::stop_token stop = {});
    /// Renames a connected destination on the drive first, then in the hub.
    /// (Not plain `rename`: the layout check that keeps file-moving calls in
    /// the platform layer would take it for the system call.)
    /// NativeStorageError `invalidName`, `unknownDestination`,
    /// `destinationOffline` (current name); archive and catalog errors.
    void renameDestination(const UUID& destinationID, const std::string& name);
    /// Removes the destination and what the hub knows of it, in one write of
    /// the hub catalog; the folder is never touched. Returns the number of
    /// item rows removed. NativeStorageError `unknownDestination`.
    int64_t forgetDestination(const UUID& destinationID);

    /// The destination's record and its archive catalog, opened after the
    /// root check; the caller shares the catalog and the connection closes
    /// with the last owner. NativeStorageError `unknownDestination`,
    /// `destinationOffline` (its name); ArchiveIdentityError `mismatch` when
    /// the catalog has no identity or another one; opening errors unchanged.
    OpenedArchive openArchive(const UUID& destinationID) override;
    /// Imports every complete chunk of `archive`, in identifier order;
    /// returns how many. The first error ends the call (earlier chunks stay).
    /// An archive without identity, or holding any chunk of another library
    /// or destination, is refused whole first (ArchiveIdentityError
    /// `mismatch`): such a chunk never comes from our writes. `stop` is
    /// heeded before each chunk and each batch of its items
    /// (CancellationError); what was imported stays and a later call
    /// completes it.
    int64_t importCompletedChunks(Catalog& archive, std::stop_token stop = {});
    /// Copies one complete chunk of this library and its verified records
    /// into the hub catalog, keeping the hub's analysis of each item and any
    /// newer hub record. BackupChunkError `invalidManifest` for another chunk,
    /// `changedScope` when the hub holds another record under its id. Not one
    /// transaction: running it again completes an interrupted import. A chunk
    /// whose import finished (marked in the meta entry `importedChunkKey` +
    /// its id) and whose row the hub still holds is only compared, not
    /// imported again, so reconciling at each launch stays cheap.
    /// A drive is outside input: a receipt's modification date counts as no
    /// later than the chunk's completion and the clock's now, and is stored
    /// so, so that a date in the future never shadows later genuine backups.
    void importIntoHub(const BackupChunk& chunk) override;
    /// `importIntoHub`, heeding `stop` before each batch of items
    /// (CancellationError); the chunk is then not marked imported, so the
    /// next import of it writes the rest.
    void importIntoHub(const BackupChunk& chunk, std::stop_token stop);
    void importEncodedIntoHub(const BackupChunk& chunk, const std::string& manifest) override;
    /// The clock `importIntoHub` caps dates with (the computer's clock unless
    /// told otherwise). Call before sharing the hub; `clock` must outlive it.
    void useClock(const WallClock& clock) { clock_ = &clock; }
    /// Prefix of the meta entries that mark finished chunk imports.
    static constexpr const char* importedChunkKey = "hubImported:";

    // ---- already stored, slot records ---------------------------------------
    /// The ids of those current `records` (as the photo library reports them)
    /// that the destination holds unchanged: one complete chunk of it in the
    /// hub catalog lists the item as it is now and has a replica row for each
    /// of the item's resources. Answered from the hub catalog alone, reading
    /// each chunk at most once per call; nothing is written. Catalog read
    /// errors are thrown.
    std::set<std::string> storedOnDestination(const std::vector<AssetRecord>& records,
                                              const UUID& destinationID) override;
    /// The source's records of one slot, in the source's order: for the slot
    /// keyed "undated" its undated records (whatever its selection); for a
    /// slot whose selection has both bounds the records of that range that the
    /// selection contains; otherwise none, without asking the source. Source
    /// errors pass on unchanged. Uses no hub state. `use` chooses between the
    /// records a manifest keeps and the cheaper ones enough to compare.
    enum class RecordUse { manifest, comparison };
    static std::vector<AssetRecord> slotRecords(const BackupPlan::Slot& slot, NativeBackupSource& source,
                                                RecordUse use = RecordUse::manifest);
    /// `slotRecords`, as the backup runner asks for it.
    std::vector<AssetRecord> records(const BackupPlan::Slot& slot, NativeBackupSource& source) override;

    // ---- destination status ---------------------------------------------
    /// The hub of the other constructor, with the volume facts read from
    /// `volumes` (a scripted source in tests) instead of the system below the
    /// bookmarks' system root. `volumes` must not be null.
    StorageHub(const std::filesystem::path& directory, const ArchiveRoot::Access& access,
               std::shared_ptr<const VolumeInfoSource> volumes);
    /// The destination's live status; never throws. A folder that fails the
    /// root check (missing, replaced, another marker) is offline. Otherwise
    /// online at its resolved path with what its volume tells; a volume that
    /// tells nothing leaves those facts absent. Not writable on a read-only
    /// volume, else as the file layer's writability test says.
    DestinationStatus status(const StorageLocation& location);
    /// One status per registered destination, in `destinations()` order;
    /// throws only when the registry cannot be read.
    std::vector<DestinationStatus> statuses();

    // ---- what the hub learns from the drives ------------------------------
    /// Imports the complete chunks of every connected destination, in
    /// `destinations()` order; returns how many chunks were imported, those
    /// the hub already held included. Never throws: an unreadable registry
    /// counts as no destination, a destination that cannot be opened is
    /// passed over, and one whose import fails counts 0 (what it imported
    /// before the failure stays). A stop ends it early, counting what was
    /// imported; the next call completes an import the stop cut short.
    int64_t reconcileConnectedDestinations(std::stop_token stop = {});
    /// Every chunk of the destination's archive, whatever its state: chunks
    /// with a start date first in ascending order of it, then the undated
    /// ones; equal starts by name in byte order. `openArchive`'s errors, the
    /// archive's read errors and `importCompletedChunks`'s refusal of a chunk
    /// of another library or destination are thrown; the archive is closed
    /// either way.
    std::vector<BackupChunk> destinationChunks(const UUID& destinationID);
    /// What a drive holds beyond its complete chunks: the verified copies
    /// (receipts) that a run left in a chunk it never finished there, as when
    /// the drive filled up and the plan went on on another drive.
    struct UnfinishedChunkCopies {
        int64_t assets = 0;
        int64_t resources = 0;
        int64_t bytes = 0;  ///< the summed size hints of those resources
        friend bool operator==(const UnfinishedChunkCopies&, const UnfinishedChunkCopies&) = default;
    };
    /// Per connected destination, the items with a receipt in the chunk of a
    /// stored plan's unfinished slot there that no complete chunk of that
    /// destination in the hub lists (each item once, however many such
    /// chunks hold it). The hub knows these chunks only by identifier, so the
    /// receipts are read from the drive: a destination that is offline or
    /// whose archive cannot be read is left out, and so is a running plan,
    /// whose chunk counts once its run has ended. These copies are not in the
    /// replica index and nothing that relies on a verified copy uses them;
    /// they only say what the drive holds. Destinations without any are left
    /// out. Never throws: an unreadable plan list counts as no plan.
    std::map<UUID, UnfinishedChunkCopies> copiesInUnfinishedChunks();
    /// The same, decoding only the chunks that changed on their drive since
    /// the caller's last refresh through `decoded` (by destination). A full
    /// drive's unfinished chunk holds thousands of receipts, and the screens
    /// refresh their figures often. `decoded` belongs to the caller and is
    /// used by one thread at a time; the memos of destinations and chunks no
    /// longer asked about are dropped.
    std::map<UUID, UnfinishedChunkCopies> copiesInUnfinishedChunks(DriveChunkMemos& decoded);
    /// The mean size in bytes (truncated) of this library's stored resource
    /// copies in the hub, a resource stored on two drives counting twice;
    /// nothing when there are none. Read errors are thrown.
    std::optional<int64_t> averageStoredResourceBytes();

    // Planning: month slots, the space preflight, and the plans made from it.

    /// The month slots of `selection` over the library's dated span `bounds`
    /// (earliest to latest capture date; absent when nothing is dated), in
    /// ascending month order, never the undated slot. Months are cut in the
    /// selection's zone when it has a start and names a known zone, otherwise
    /// in `calendar`'s. Each slot covers the whole days of its month that lie
    /// in the covered span (both selection ends when it has them, else the
    /// bounds), is keyed "yyyy-MM" and titled "MMMM yyyy" in `titleLocale`
    /// (an ICU locale identifier; the screens pass the user's current one).
    /// Pending, with no planned items. BackupPlanningError `invalidDates`.
    static std::vector<BackupPlan::Slot> monthSlots(const BackupSelection& selection,
                                                    const std::optional<ClosedDateRange>& bounds,
                                                    const Calendar& calendar, std::string_view titleLocale);
    /// What backing up `selection` from `source` onto the destination would
    /// involve, keeping `reserveBytes` free there; writes nothing. Checks the
    /// destination before touching the library: NativeStorageError
    /// `unknownDestination`, `destinationOffline` (its name). Then one source
    /// query and one already-stored test per month slot (and for the undated
    /// slot when the selection includes undated items), in month order; slots
    /// with nothing to copy are left out, and so are items without any file
    /// (counted apart). Overhead: 1 MiB plus 16 KiB per item to copy, none
    /// when there is none. `stop` is honoured before each slot's query
    /// (CancellationError). Source errors, BackupPlanningError (dates, sizes,
    /// reserve) and catalog errors are thrown unchanged.
    BackupPreflight preflight(const UUID& destinationID, const BackupSelection& selection,
                              NativeBackupSource& source, int64_t reserveBytes, const Calendar& calendar,
                              std::string_view titleLocale, std::stop_token stop);
    /// A new `ready` plan of the preflight's slots, stored and read back.
    /// The name is trimmed. Refusals, before anything is written:
    /// NativeStorageError `invalidName`, then `nothingToBackUp` (no slots),
    /// then the capacity's BackupPlanningError (`authorizeStart`). With
    /// `spanDrives` a destination too small for the whole plan is accepted
    /// (the rest goes to another drive later) and the plan records accepted
    /// uncertainty. `clock` stamps its creation. Catalog errors unchanged.
    BackupPlan createPlan(const BackupPreflight& preflight, const std::string& name, bool acceptUncertainty,
                          BackupOrder order, bool spanDrives, const WallClock& clock);
    /// Moves the unfinished slots of a plan (reset to pending, without chunk,
    /// error or count) into a new `ready` plan on another destination, and
    /// closes the old plan as `continued`, linked both ways. The new plan and
    /// the closed old one are stored in one catalog transaction, so a crash
    /// never leaves two open plans over the same months. Refusals, before
    /// anything is written: NativeStorageError `cannotContinue` (plan gone;
    /// running, complete or already continued; the same destination; the new
    /// destination on the same volume as the old one, asked of `provider`
    /// when both roots prove themselves), `unknownDestination`,
    /// `destinationOffline` (the new destination's name), `nothingToBackUp`.
    BackupPlan continuePlan(const UUID& planID, const UUID& destinationID, const VolumeSpaceProvider& provider,
                            const WallClock& clock);

    // ---- adopting an older single-folder backup ------------------------------
    // The older backup keeps the whole library in one folder with its catalog
    // at ".pelorin/catalog.sqlite". Adoption registers that folder in place as
    // a destination and records, month by month, the items the older backup
    // had proved and whose files still match, as completed chunks whose
    // receipts point at the files where they lie. No item file is copied,
    // moved or changed; paired phones are not carried over (they pair again).

    /// Progress of an adoption: items of the months done so far, of all items.
    using LegacyImportProgress = std::function<void(int64_t done, int64_t total)>;
    /// The older catalog of `folder`.
    static std::filesystem::path legacyCatalogURL(const std::filesystem::path& folder);
    /// Whether an entry exists at the older catalog's path of `folder` (links
    /// on the way followed); nothing else is checked. Never throws.
    static bool isLegacyBackup(const std::filesystem::path& folder, FileSystem& files);
    /// The destination a completed adoption of `folder` (links resolved)
    /// registered it as; nothing when none completed or the entry cannot be
    /// read.
    std::optional<UUID> legacyImportDestination(const std::filesystem::path& folder);
    /// Adopts the older backup at `folder` as the destination `name`, using
    /// the months, month titles and time zone of `calendar` and `clock`'s now
    /// for the chunks. The older catalog is read only from a private copy in
    /// staging ("pelorin-legacy-<UUID>", removed at the end whatever
    /// happens). `progress` is called after each month on the calling thread.
    /// Running it again continues: items already stored count as such and are
    /// not read again. Errors: NativeStorageError `notLegacyBackup` before
    /// anything is written; then the copy's, the registration's, the
    /// archive's and the catalogs' errors unchanged; CancellationError before
    /// a month or an item. Months finished before a failure stay adopted; the
    /// completion entry is written only when every month is done.
    LegacyImportReport importLegacyBackup(const std::filesystem::path& folder, const std::string& name,
                                          const Calendar& calendar, const WallClock& clock,
                                          const LegacyImportProgress& progress, std::stop_token stop = {});

private:
    void refuseNestedFolder(const std::filesystem::path& folder);
    /// `importIntoHub`, with the chunk's manifest text when the caller has it.
    void importIntoHub(const BackupChunk& chunk, const std::string* manifest, std::stop_token stop);

    ArchiveRoot::Access access_;
    std::filesystem::path directory_;
    std::shared_ptr<Catalog> catalog_;
    UUID sourceLibraryID_;
    std::shared_ptr<const VolumeInfoSource> volumeInfo_;
    const WallClock* clock_;  // never null; set before the hub is shared
};

} // namespace pelorin
