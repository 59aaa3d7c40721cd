// Registered destinations and the binding of an archive catalog to its
// library and destination.

#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Catalog/StoredRecord.h"
#include "PelorinCore/Coding/JSONCoding.h"

namespace pelorin {

// Returns the destinations in the text order of their ids, or an empty list when the library has
// none.
std::vector<StorageLocation> Catalog::storageLocations(const UUID& sourceLibraryID) {
    return db_->read([&](SQLiteDatabase& db) {
        auto s = db.prepare("SELECT record FROM storageLocation WHERE sourceID=? ORDER BY id");
        s.bind(1, sourceLibraryID.uuidString());
        std::vector<StorageLocation> result;
        while (s.step()) result.push_back(decodeStoredRecord<StorageLocation>(s.text(0)));
        return result;
    });
}

// Binds the catalog to one library and destination for good: the same pair again changes nothing,
// a different one is refused. The insert comes after all the checks, so a refusal writes no
// binding.
void Catalog::bindArchive(const UUID& sourceLibraryID, const UUID& destinationID) {
    const ArchiveIdentity wanted{sourceLibraryID, destinationID};
    db_->write([&](SQLiteDatabase& db) {
        // A catalog with no recorded metadata source passes this check.
        if (const auto source = metadataSource(db); source && source->sourceLibraryID != sourceLibraryID)
            throw MetadataSourceError(MetadataSourceError::Kind::conflict);
        if (const auto bound = archiveIdentity(db)) {
            if (*bound == wanted) return;
            throw ArchiveIdentityError(ArchiveIdentityError::Kind::mismatch);
        }
        // Chunks stored before the binding must all belong to the wanted pair; an empty table
        // passes. Column 0 is the id, so decoding starts at 1.
        auto chunks = db.prepare(std::string("SELECT id, ") + storedChunkColumns() + " FROM backupChunk");
        while (chunks.step()) {
            const auto chunk = decodeStoredChunk(chunks, 1);
            if (chunk.sourceLibraryID() != sourceLibraryID || chunk.destinationID() != destinationID)
                throw ArchiveIdentityError(ArchiveIdentityError::Kind::mismatch);
        }
        // The fixed id 1 is the primary key, so the table cannot take a second binding this way.
        auto insert = db.prepare("INSERT INTO archiveIdentity (id,record) VALUES (1,?)");
        insert.bind(1, JSONEncoder::pelorin().encode(wanted));
        insert.run();
    });
}

} // namespace pelorin
