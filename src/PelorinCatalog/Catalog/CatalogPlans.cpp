// Plan records: every backup plan as one JSON row; a save never changes a
// stored plan's scope, nor takes a slot away from its chunk.

#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Catalog/StoredRecord.h"
#include "PelorinCore/Backup/BackupChunkError.h"
#include "PelorinCore/Backup/BackupPlan.h"
#include "PelorinCore/Coding/JSONCoding.h"

#include <algorithm>

namespace pelorin {

namespace {

bool sameScope(const BackupPlan& s, const BackupPlan& p) {
    if (s.sourceLibraryID() != p.sourceLibraryID() || s.destinationID() != p.destinationID() ||
        !(s.selection() == p.selection()) || !(s.createdAt() == p.createdAt()))
        return false;
    if (s.slots.size() != p.slots.size()) return false;
    for (size_t i = 0; i < s.slots.size(); ++i) {
        const auto& a = s.slots[i];
        const auto& b = p.slots[i];
        if (a.id != b.id || !(a.selection == b.selection)) return false;
        // A slot never loses its chunk, and a finished slot keeps the chunk
        // it finished with. An unfinished one may move on to a chunk that
        // replaces its own: a month whose items changed in the library since
        // it was planned is planned again, with the proven receipts carried.
        if (a.chunkID && a.chunkID != b.chunkID &&
            (!b.chunkID || BackupPlan::Slot::isFinished(a.state) || BackupPlan::Slot::isFinished(b.state)))
            return false;
    }
    return true;
}

} // namespace

std::vector<BackupPlan> Catalog::backupPlans() {
    auto plans = db_->read([](SQLiteDatabase& db) {
        auto s = db.prepare("SELECT record FROM backupPlan");
        std::vector<BackupPlan> result;
        while (s.step()) result.push_back(decodeStoredRecord<BackupPlan>(s.text(0)));
        return result;
    });
    std::stable_sort(plans.begin(), plans.end(),
                     [](const BackupPlan& a, const BackupPlan& b) { return a.createdAt() > b.createdAt(); });
    return plans;
}

std::optional<BackupPlan> Catalog::backupPlan(const UUID& id) {
    return db_->read([&](SQLiteDatabase& db) -> std::optional<BackupPlan> {
        auto s = db.prepare("SELECT record FROM backupPlan WHERE id=?");
        s.bind(1, id.uuidString());
        if (!s.step()) return std::nullopt;
        return decodeStoredRecord<BackupPlan>(s.text(0));
    });
}

void Catalog::saveBackupPlan(const BackupPlan& plan) { saveBackupPlans({plan}); }

void Catalog::saveBackupPlans(const std::vector<BackupPlan>& plans) {
    // Each record is encoded and decoded once before the write, so a record
    // that would not read back is refused before anything is stored.
    std::vector<std::pair<BackupPlan, std::string>> encoded;
    encoded.reserve(plans.size());
    for (const BackupPlan& plan : plans) {
        std::string json = JSONEncoder::pelorin().encode(plan);
        BackupPlan checked = JSONDecoder::pelorin().decode<BackupPlan>(json);
        encoded.emplace_back(std::move(checked), std::move(json));
    }
    db_->write([&](SQLiteDatabase& db) {
        for (const auto& [p, json] : encoded) {
            const std::string id = p.id().uuidString();
            auto s = db.prepare("SELECT record FROM backupPlan WHERE id=?");
            s.bind(1, id);
            if (s.step()) {
                const BackupPlan stored = decodeStoredRecord<BackupPlan>(s.text(0));
                if (!sameScope(stored, p)) throw BackupChunkError(BackupChunkError::Code::changedScope);
            }
            auto write = db.prepare("INSERT OR REPLACE INTO backupPlan (id, record) VALUES (?, ?)");
            write.bindAll(id, json);
            write.run();
        }
    });
}

void Catalog::deleteBackupPlan(const UUID& id) {
    db_->write([&](SQLiteDatabase& db) {
        auto s = db.prepare("DELETE FROM backupPlan WHERE id=?");
        s.bind(1, id.uuidString());
        s.run();
    });
}

} // namespace pelorin
