// Registering and forgetting destinations in a catalog.

#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Catalog/StoredRecord.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Foundation/TextTrimming.h"

namespace pelorin {

// Keeps the table of registered destinations and what hangs on it, each change inside one write
// transaction so that a throw midway leaves no half-done state. Registering proves the folder
// first, then refuses a catalog that belongs to another library or an id already held by a
// different folder. Forgetting removes the destination's rows and then the items that have no copy
// left anywhere else.
void Catalog::registerStorage(const ArchiveRoot& root, const std::string& name, const ArchiveRoot::Access& access) {
    if (unicode::isBlank(name)) throw ArchiveIdentityError(ArchiveIdentityError::Kind::invalidIdentity);
    // Throws unless the folder can be reached and proven, before the transaction begins.
    root.resolve(access);
    const std::string id = root.identity.destinationID.uuidString();
    db_->write([&](SQLiteDatabase& db) {
        if (const auto source = metadataSource(db); source && source->sourceLibraryID != root.identity.sourceLibraryID)
            throw MetadataSourceError(MetadataSourceError::Kind::conflict);
        auto existing = db.prepare("SELECT record FROM storageLocation WHERE id=?");
        existing.bind(1, id);
        if (existing.step()) {
            const auto stored = decodeStoredRecord<StorageLocation>(existing.text(0));
            // A known id may be registered again, for a new name say, but only for the same
            // folder: identity, volume and inode must all agree.
            if (stored.root.identity != root.identity || stored.root.volumeID != root.volumeID ||
                stored.root.inode != root.inode)
                throw ArchiveIdentityError(ArchiveIdentityError::Kind::mismatch);
        }
        // On a repeat only the record is replaced.
        auto write = db.prepare("INSERT INTO storageLocation (id,sourceID,record) VALUES (?,?,?) "
                                "ON CONFLICT(id) DO UPDATE SET record=excluded.record");
        write.bindAll(id, root.identity.sourceLibraryID.uuidString(),
                      JSONEncoder::pelorin().encode(StorageLocation{name, root}));
        write.run();
    });
}

// Works on the catalog alone and opens no drive. Returns how many items were removed with their
// last copy.
int64_t Catalog::forgetStorage(const UUID& destinationID, const UUID& sourceLibraryID) {
    const std::string id = destinationID.uuidString();
    return db_->write([&](SQLiteDatabase& db) {
        auto row = db.prepare("DELETE FROM storageLocation WHERE id=? AND sourceID=?");
        row.bindAll(id, sourceLibraryID.uuidString());
        row.run();

        // Collected before the deletes below, since the replica rows are the only link from the
        // destination to its items.
        std::vector<std::string> candidates;
        auto items = db.prepare("SELECT DISTINCT assetID FROM resourceReplica WHERE destinationID=?");
        items.bind(1, id);
        while (items.step()) candidates.push_back(items.text(0));

        for (const char* sql : {"DELETE FROM resourceReplica WHERE destinationID=?",
                                "DELETE FROM backupChunk WHERE json_extract(record, '$.destinationID')=?",
                                "DELETE FROM backupPlan WHERE json_extract(record, '$.destinationID')=?"}) {
            auto s = db.prepare(sql);
            s.bind(1, id);
            s.run();
        }

        int64_t removed = 0;
        // Run after this destination's rows are gone, so any count above 0 means a copy elsewhere:
        // an item held on drives A and B survives forgetting A with its tags.
        auto remaining = db.prepare("SELECT COUNT(*) FROM resourceReplica WHERE assetID=?");
        auto tags = db.prepare("DELETE FROM assetTag WHERE assetID=?");
        auto job = db.prepare("DELETE FROM exportJob WHERE assetID=?");
        auto asset = db.prepare("DELETE FROM asset WHERE id=?");
        for (const auto& assetID : candidates) {
            remaining.reset();
            remaining.bind(1, assetID);
            const int64_t copies = remaining.step() ? remaining.int64(0) : 0;
            if (copies != 0) continue;
            // The item goes last because `changes` reports the latest statement only; with another
            // order, deleted tags or jobs would be counted as items.
            for (auto* s : {&tags, &job, &asset}) {
                s->reset();
                s->bind(1, assetID);
                s->run();
            }
            removed += db.changes();
        }
        return removed;
    });
}

} // namespace pelorin
