/*
 * Ties a catalog to one metadata source: the source is resolved first, then a single write
 * compares its library ID with the archive identity, storage locations and chunks before recording
 * it.
 */
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Catalog/StoredRecord.h"
#include "PelorinCore/Backup/BackupChunk.h"
#include "PelorinCore/Coding/JSONCoding.h"

namespace pelorin {

void Catalog::adoptMetadataSource(const MetadataLibrarySource& source, FileSystem& files,
                                  const FolderBookmarks& bookmarks) {
    // Runs before the write begins, so a source that fails to resolve leaves the catalog
    // unchanged.
    source.resolveDatabase(files, bookmarks);
    db_->write([&](SQLiteDatabase& db) {
        const auto conflict = [] { return MetadataSourceError(MetadataSourceError::Kind::conflict); };
        if (const auto identity = archiveIdentity(db); identity && identity->sourceLibraryID != source.sourceLibraryID)
            throw conflict();
        const std::string ours = source.sourceLibraryID.uuidString();
        auto destinations = db.prepare("SELECT DISTINCT sourceID FROM storageLocation");
        // A null sourceID also differs from our ID and so counts as a conflict.
        while (destinations.step())
            if (destinations.optionalText(0) != ours) throw conflict();
        // The id fills column 0, so the chunk's own columns are decoded from 1.
        auto chunks = db.prepare(std::string("SELECT id, ") + storedChunkColumns() + " FROM backupChunk");
        while (chunks.step())
            if (decodeStoredChunk(chunks, 1).sourceLibraryID() != source.sourceLibraryID)
                throw conflict();
        // Adopting the same identity again succeeds and keeps the stored record as it was.
        if (const auto existing = metadataSource(db)) {
            if (!existing->hasSameIdentity(source)) throw conflict();
            return;
        }
        db.prepare("INSERT INTO meta (key,value) VALUES (?,?)")
            .bindAll(MetadataLibrarySource::metaKey, JSONEncoder::pelorin().encode(source))
            .run();
    });
}

} // namespace pelorin
