// Adopting an older single-folder backup in place, month by month.

#include "PelorinCatalog/Archives/ArchiveWriter.h"
#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCatalog/Archives/RefusedInputError.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Catalog/DatabaseDate.h"
#include "PelorinCatalog/Execution/ArchiveExecution.h"
#include "PelorinCatalog/Execution/ChunkSidecars.h"
#include "PelorinCatalog/Export/StagingFolder.h"
#include "PelorinCatalog/Hub/StorageHub.h"
#include "PelorinCore/Backup/BackupChunkError.h"
#include "PelorinCore/Backup/BackupSelection.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Foundation/Calendar.h"
#include "PelorinCore/Foundation/Cancellation.h"
#include "PelorinCore/Foundation/MonthFormatter.h"
#include "PelorinCore/Foundation/SQLiteDatabase.h"
#include "PelorinCore/Layout/NoReplaceFileWrite.h"
#include "PelorinMedia/Reading/EmbeddedMetadata.h"
#include "Platform/Files/FileWrites.h"
#include "Platform/Time/WallClock.h"

#include <map>
#include <set>

namespace fs = std::filesystem;

namespace pelorin {

namespace {

constexpr const char* kLegacyEntryPrefix = "legacyImport:";
constexpr const char* kLegacyStagingPrefix = "pelorin-legacy-";
constexpr const char* kImportedSourceName = "Imported single-folder backup";
constexpr const char* kUndatedMonthName = "Undated";
/// The largest older catalog adopted: room for a library of a million items
/// with their records, indexes and search table. Anything larger is not one
/// of ours, and is refused before a byte of it is copied.
constexpr std::int64_t kMaxLegacyCatalogBytes = std::int64_t(2) << 30;

/// `path` without a trailing separator, so that the entry name of a folder
/// does not depend on how it was typed.
fs::path withoutTrailingSlash(fs::path path) {
    std::string text = path.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return fs::path(text);
}

/// What adoption reads of the older catalog before the months: every item
/// with its creation date (none when undated), and the proved items.
struct LegacyIndex {
    std::vector<std::pair<std::string, std::optional<Date>>> items;
    std::set<std::string> proved;
};

/// Copies the older catalog (and its write-ahead log, when there is one) to
/// `copy` and opens the copy as a drive's catalog is opened: never through a
/// link, defensive, trusted_schema off, every statement ending on `stop`, and
/// its schema compared with ours before anything else is read. Each file
/// taken must be a regular file of at most kMaxLegacyCatalogBytes.
std::unique_ptr<SQLiteDatabase> openCopy(FileSystem& files, IdentifierSource& identifiers, const fs::path& folder,
                                         const fs::path& copy, std::stop_token stop) {
    const fs::path original = folder / StorageHub::legacyCatalogPath;
    copyToNewFile(files, identifiers, original, copy, stop, kMaxLegacyCatalogBytes);
    const FileDescriptor catalogFolder = files.openFolder(original.parent_path());
    if (files.statAt(catalogFolder.get(), "catalog.sqlite-wal"))
        copyToNewFile(files, identifiers, fs::path(original.string() + "-wal"), fs::path(copy.string() + "-wal"),
                      stop, kMaxLegacyCatalogBytes);
    SQLiteDatabase::Options options;
    options.create = false;
    options.untrustedFile = true;
    options.noFollow = true;
    auto db = std::make_unique<SQLiteDatabase>(copy, options);
    db->cancelWhen(stop);
    Catalog::verifySchema(*db);
    return db;
}

LegacyIndex readIndex(SQLiteDatabase& db) {
    LegacyIndex index;
    SQLiteTransaction reading(db, SQLiteTransaction::Kind::deferred);
    auto items = db.prepare("SELECT id, creationDate FROM asset ORDER BY id");
    while (items.step()) {
        std::optional<Date> created;
        if (const auto text = items.optionalText(1)) {
            created = databaseDate::parse(*text);
            if (!created)
                throw DecodingError(DecodingError::Kind::dataCorrupted, "asset.creationDate", "Not a catalog date.");
        }
        index.items.emplace_back(items.text(0), created);
    }
    auto jobs = db.prepare("SELECT assetID FROM exportJob WHERE state='verified'");
    while (jobs.step()) index.proved.insert(jobs.text(0));
    reading.commit();
    return index;
}

/// The item ids of each month (the start of the month in the calendar),
/// months in date order; ids stay in id order.
using MonthGroups = std::map<double, std::vector<std::string>>;

struct Grouping {
    MonthGroups dated;
    std::vector<std::string> undated;
};

Grouping groupByMonth(const LegacyIndex& index, const Calendar& calendar) {
    Grouping grouping;
    for (const auto& [id, created] : index.items) {
        if (!created) {
            grouping.undated.push_back(id);
            continue;
        }
        grouping.dated[calendar.startOfMonth(*created).secondsSince1970].push_back(id);
    }
    return grouping;
}

/// The records of `ids` from the copy, in id order, read in one statement;
/// a record that is too long is refused before it is copied out of SQLite.
/// The folder is registered by now, and `monthsAdopted` months of it stand
/// as chunks: a refusal says what was added, which stays for the next try.
std::vector<AssetRecord> monthRecords(SQLiteDatabase& db, const std::vector<std::string>& ids,
                                      const fs::path& folder, int64_t monthsAdopted) {
    try {
        auto s = db.prepare("SELECT record FROM asset WHERE id IN (SELECT value FROM json_each(?)) ORDER BY id");
        s.bind(1, JSONEncoder::pelorin().encode(ids));
        std::vector<AssetRecord> records;
        records.reserve(ids.size());
        while (s.step()) {
            if (s.byteLength(0) > Catalog::kMaxRecordBytes)
                throw DecodingError(DecodingError::Kind::dataCorrupted, "asset.record", "Longer than any record.");
            records.push_back(Catalog::decode(s.text(0)));
        }
        return records;
    } catch (const std::exception& e) {
        const std::string problem = RefusedInputError::problemOf(e);
        if (problem.empty()) throw;
        throw RefusedInputError::afterAdoptionBegan(folder.string(), problem, monthsAdopted);
    }
}

/// One month of the adoption: its start (none for the undated items), name
/// and selection.
struct LegacyMonth {
    std::optional<Date> start;
    std::string name;
    BackupSelection selection = BackupSelection::all();
};

LegacyMonth describeMonth(std::optional<Date> start, const Calendar& calendar, const MonthFormatter& titles) {
    if (!start) return LegacyMonth{std::nullopt, kUndatedMonthName, BackupSelection::all()};
    LegacyMonth month{start, titles.title(*start), BackupSelection::all()};
    if (const auto end = calendar.addingMonths(1, *start))
        month.selection = BackupSelection::days(*start, end->adding(-1), calendar, false);
    return month;
}

/// Whether the older backup left what a proof of the record needs: its
/// photo-library metadata and, for each resource, a safe path, a size and a
/// 64-character digest.
bool carriesProof(const AssetRecord& record) {
    if (!record.photoKitMetadata || record.resources.empty()) return false;
    for (const ResourceFile& resource : record.resources) {
        if (!resource.relativePath || !BackupChunk::safeRelativePath(*resource.relativePath)) return false;
        if (!resource.byteSize || *resource.byteSize <= 0) return false;
        if (!resource.sha256 || resource.sha256->size() != 64) return false;
    }
    return true;
}

/// The month step: sorts every record of the month into exactly one count of
/// the report and makes the kept ones one completed chunk on the destination.
class MonthImport {
public:
    MonthImport(StorageHub& hub, const ArchiveRoot::Access& access, const OpenedArchive& archive,
                const WallClock& clock, std::stop_token stop, LegacyImportReport& report)
        : hub_(hub), access_(access), archive_(archive), clock_(clock), stop_(std::move(stop)), report_(report) {}

    void run(const LegacyMonth& month, const std::vector<AssetRecord>& records, const std::set<std::string>& proved) {
        const std::set<std::string> stored = hub_.storedOnDestination(records, report_.destinationID);
        report_.alreadyStored += static_cast<int64_t>(stored.size());
        std::vector<AssetRecord> candidates;
        for (const AssetRecord& record : records) {
            if (stored.contains(record.id)) continue;
            if (proved.contains(record.id) && carriesProof(record) && month.selection.contains(record))
                candidates.push_back(record);
            else
                ++report_.skippedUnverified;
        }
        if (candidates.empty()) return;

        const ArchiveRoot& root = archive_.location.root;
        const std::optional<BackupChunk> chunk = withArchiveWriter(
            root, access_, ArchiveWriter::Options{archive_.location.name, stop_},
            [&](ArchiveWriter& writer) { return buildChunk(month, std::move(candidates), writer); });
        if (!chunk) return;
        hub_.importIntoHub(*chunk);
        ++report_.importedChunks;
        report_.importedAssets += static_cast<int64_t>(chunk->members().size());
    }

private:
    std::optional<BackupChunk> buildChunk(const LegacyMonth& month, std::vector<AssetRecord> candidates,
                                          ArchiveWriter& writer) {
        std::vector<AssetRecord> kept;
        for (AssetRecord& candidate : candidates) {
            throwIfCancelled(stop_);
            if (matchesFiles(candidate, writer))
                kept.push_back(std::move(candidate));
            else
                ++report_.skippedMismatch;
        }
        if (kept.empty()) return std::nullopt;

        Catalog& catalog = *archive_.catalog;
        BackupChunk chunk(hub_.sourceLibraryID(), report_.destinationID, "Imported backup \u00B7 " + month.name,
                          month.selection, kept, Date::now(clock_), access_.identifiers);
        catalog.saveChunk(chunk);
        chunk.begin();
        catalog.saveChunk(chunk);
        for (const AssetRecord& record : kept) {
            chunk.recordVerified(record);
            catalog.saveChunk(chunk);
        }
        chunk.complete(writeSnapshot(chunk, writer), Date::now(clock_));
        catalog.saveChunk(chunk, [&] {
            const std::string manifest = JSONEncoder::pelorin().encode(chunk);
            writer.write({reinterpret_cast<const uint8_t*>(manifest.data()), manifest.size()},
                         ArchiveExecution::manifestPath(chunk.id(), chunk.revision()),
                         ArchiveWriter::ExistingFilePolicy::refuse);
        });
        return chunk;
    }

    /// Whether every resource of the record is on the drive as recorded; fills
    /// in the embedded metadata of resources that have none. Any failure to
    /// read a file counts as a mismatch; cancellation ends the import.
    bool matchesFiles(AssetRecord& record, ArchiveWriter& writer) {
        for (ResourceFile& resource : record.resources) {
            try {
                const ArchiveWriter::Published found = writer.digest(*resource.relativePath);
                if (found.byteSize != *resource.byteSize || found.sha256 != *resource.sha256) return false;
                if (!resource.embeddedMetadata) resource.embeddedMetadata = embeddedMetadata(resource, writer);
            } catch (const CancellationError&) {
                throw;
            } catch (const std::exception&) {
                return false;
            }
            if (!resource.embeddedMetadata) return false;
        }
        return true;
    }

    /// The file's embedded metadata, read from the folder the root resolves
    /// to once it is proven to still be the leased one; nothing on any error.
    std::optional<MetadataValue> embeddedMetadata(const ResourceFile& resource, ArchiveWriter& writer) {
        try {
            writer.validate();
            const fs::path folder = archive_.location.root.resolve(access_);
            return EmbeddedMetadata::read(folder / *resource.relativePath, resource.uti, stop_);
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    MetadataSnapshotReceipt writeSnapshot(const BackupChunk& chunk, ArchiveWriter& writer) {
        const ChunkSourceMetadata snapshot{chunk.id(),      hub_.sourceLibraryID(), Date::now(clock_),
                                           kImportedSourceName, chunk.members(),   std::nullopt,
                                           std::nullopt};
        const std::string path = "metadata/" + chunk.id().uuidString() + "/legacy-import-" +
                                 UUID::newFrom(access_.identifiers).uuidString() + ".json";
        const std::string text = JSONEncoder::pelorin().encode(snapshot);
        writer.write({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, path,
                     ArchiveWriter::ExistingFilePolicy::refuse);
        const ArchiveWriter::Published written = writer.digest(path);
        return MetadataSnapshotReceipt(path, written.byteSize, written.sha256);
    }

    StorageHub& hub_;
    ArchiveRoot::Access access_;
    const OpenedArchive& archive_;
    const WallClock& clock_;
    std::stop_token stop_;
    LegacyImportReport& report_;
};

} // namespace

fs::path StorageHub::legacyCatalogURL(const fs::path& folder) { return folder / legacyCatalogPath; }

bool StorageHub::isLegacyBackup(const fs::path& folder, FileSystem& files) {
    try {
        const auto opened = openFolderIfPresent(files, files.resolvedPath(folder));
        return opened && files.statAt(opened->get(), legacyCatalogPath).has_value();
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<UUID> StorageHub::legacyImportDestination(const fs::path& folder) {
    try {
        const fs::path resolved = withoutTrailingSlash(access_.files.resolvedPath(folder));
        const auto stored = catalog_->meta(kLegacyEntryPrefix + resolved.string());
        return stored ? UUID::parse(*stored) : std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

LegacyImportReport StorageHub::importLegacyBackup(const fs::path& chosen, const std::string& name,
                                                  const Calendar& calendar, const WallClock& clock,
                                                  const LegacyImportProgress& progress, std::stop_token stop) {
    FileSystem& files = access_.files;
    const fs::path folder = withoutTrailingSlash(files.resolvedPath(chosen));
    if (!isLegacyBackup(folder, files)) throw NativeStorageError(NativeStorageError::Code::notLegacyBackup);

    // The older catalog is outside input and not ours to change: only a
    // private copy is ever opened, with whatever its write-ahead log holds.
    const StagingFolder staging(files, access_.identifiers, stagingDirectory(), kLegacyStagingPrefix);
    const fs::path copy = staging.path() / "catalog.sqlite";
    std::optional<LegacyIndex> read;
    std::unique_ptr<SQLiteDatabase> legacy;
    try {
        legacy = openCopy(files, access_.identifiers, folder, copy, stop);
        read = readIndex(*legacy);
    } catch (const std::exception&) {
        RefusedInputError::rethrowNaming(RefusedInputError::Subject::olderBackup, folder.string());
    }
    const LegacyIndex& index = *read;

    const StorageLocation registered = registerDestination(folder, name, true);
    LegacyImportReport report(registered.root.identity.destinationID);
    report.legacyAssets = static_cast<int64_t>(index.items.size());

    Grouping grouping = groupByMonth(index, calendar);
    std::vector<std::pair<std::optional<Date>, std::vector<std::string>>> months;
    for (auto& [start, ids] : grouping.dated) months.emplace_back(Date(start), std::move(ids));
    if (!grouping.undated.empty()) months.emplace_back(std::nullopt, std::move(grouping.undated));

    const MonthFormatter titles(calendar.timeZone(), MonthFormatter::currentLocale());
    const OpenedArchive archive = openArchive(report.destinationID);
    MonthImport step(*this, access_, archive, clock, stop, report);
    int64_t done = 0;
    for (const auto& [start, ids] : months) {
        throwIfCancelled(stop);
        const std::vector<AssetRecord> records = monthRecords(*legacy, ids, folder, report.importedChunks);
        step.run(describeMonth(start, calendar, titles), records, index.proved);
        done += static_cast<int64_t>(records.size());
        if (progress) progress(done, report.legacyAssets);
    }
    catalog_->setMeta(kLegacyEntryPrefix + folder.string(), report.destinationID.uuidString());
    return report;
}

} // namespace pelorin
