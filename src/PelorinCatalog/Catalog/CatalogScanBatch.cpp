// Scan batches of the folder copy: each scanned item merged into what the
// catalog knows, stored and given an export job, all in one write; and a
// walk over every stored item in identifier order.

#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Catalog/CatalogQueryError.h"
#include "PelorinCore/Layout/BackupMerge.h"
#include "PelorinCore/Foundation/Cancellation.h"
#include "PelorinCore/Coding/JSONCoding.h"

#include <algorithm>
#include <unordered_set>

namespace pelorin {

Page<AssetRecord> Catalog::assetRecords(const std::optional<std::string>& afterID, int limit, std::stop_token stop) {
    if (limit < 1 || limit > maxPageSize) throw CatalogQueryError(CatalogQueryError::Kind::invalidLimit);
    throwIfCancelled(stop);
    std::vector<AssetRecord> records = db_->read([&](SQLiteDatabase& db) {
        auto s = db.prepare(afterID ? "SELECT record FROM asset WHERE id > ? ORDER BY id LIMIT ?"
                                    : "SELECT record FROM asset ORDER BY id LIMIT ?");
        int index = 1;
        if (afterID) s.bind(index++, *afterID);
        s.bind(index, static_cast<int64_t>(limit) + 1);
        std::vector<AssetRecord> found;
        while (s.step()) found.push_back(decode(s.text(0)));
        return found;
    });
    Page<AssetRecord> page;
    const bool more = records.size() > static_cast<size_t>(limit);
    if (more) records.resize(static_cast<size_t>(limit));
    page.items = std::move(records);
    if (more && !page.items.empty()) page.nextCursor = page.items.back().id;
    return page;
}

namespace {

bool carries(const AssetRecord& item, const char* keyword) {
    return std::find(item.keywords.begin(), item.keywords.end(), keyword) != item.keywords.end();
}

/// The photo library knows nothing of items set aside as duplicates: its
/// scan would show them again and drop their mark.
void keepSetAside(const AssetRecord& stored, AssetRecord& merged) {
    if (!carries(stored, Catalog::setAsideKeyword)) return;
    merged.isHidden = true;
    if (!carries(merged, Catalog::setAsideKeyword)) merged.keywords.push_back(Catalog::setAsideKeyword);
}

} // namespace

void Catalog::mergeScanBatch(const std::vector<AssetRecord>& batch, std::stop_token stop) {
    if (batch.size() > static_cast<size_t>(maxPageSize)) throw CatalogQueryError(CatalogQueryError::Kind::invalidLimit);
    std::unordered_set<std::string> seen;
    seen.reserve(batch.size());
    for (const AssetRecord& r : batch)
        if (r.id.empty() || !seen.insert(r.id).second) throw CatalogQueryError(CatalogQueryError::Kind::invalidLimit);
    if (batch.empty()) return;
    throwIfCancelled(stop);
    db_->write([&](SQLiteDatabase& db) {
        auto read = db.prepare("SELECT record FROM asset WHERE id=?");
        auto reset = db.prepare(
            "INSERT INTO exportJob (assetID,state,attempts,nextAttemptAt,lastError) VALUES (?,'pending',0,NULL,NULL)\n"
            "ON CONFLICT(assetID) DO UPDATE SET state='pending',attempts=0,nextAttemptAt=NULL,lastError=NULL");
        auto keep = db.prepare("INSERT OR IGNORE INTO exportJob (assetID,state) VALUES (?,'pending')");
        std::vector<AssetRecord> one(1);
        const auto encoder = JSONEncoder::pelorin();
        for (const AssetRecord& r : batch) {
            throwIfCancelled(stop);
            read.reset();
            read.bind(1, r.id);
            std::optional<AssetRecord> stored;
            if (read.step()) stored = decode(read.text(0));
            one[0] = BackupMerge::mergeCopyingChanges(r, stored);
            if (stored) keepSetAside(*stored, one[0]);
            upsert(one, db);
            // Compared as it reads back: a metadata tree that is null is stored
            // as absent, and must not count as a change at every scan. The
            // round trip is paid only when the record seems to have changed.
            const bool changed =
                stored && !(one[0] == *stored) && !(decode(encoder.encode(one[0])) == *stored);
            SQLiteStatement& job = changed ? reset : keep;
            job.reset();
            job.bind(1, r.id);
            job.run();
        }
    });
}

} // namespace pelorin
