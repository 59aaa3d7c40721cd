// Paired phones and the catalog's key/value settings.

#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Catalog/DatabaseDate.h"
#include "PelorinCore/Coding/ValueEquality.h"

namespace pelorin {

// Keeps the paired phones with their keys, and a table of named text settings. A phone is added
// when it is paired, its key is looked up by id, its last-seen time is updated separately, and its
// row is deleted on removal. Dates are stored as text and parsed again when the devices are
// listed. The hash at the end covers a device's whole content, not only its id.
void Catalog::addDevice(const std::string& id, const std::string& name, const std::vector<uint8_t>& key,
                        const WallClock& clock) {
    db_->write([&](SQLiteDatabase& db) {
        // The values follow the table's column order. The final NULL is the last-seen time, so a
        // row that replaces an earlier one starts again as not yet seen.
        auto s = db.prepare("INSERT OR REPLACE INTO device VALUES (?, ?, ?, ?, NULL)");
        s.bind(1, id);
        s.bind(2, name);
        s.bindBlob(3, key);
        s.bind(4, databaseDate::text(Date::now(clock)));
        s.run();
    });
}

std::vector<Catalog::Device> Catalog::devices() {
    return db_->read([](SQLiteDatabase& db) {
        auto s = db.prepare("SELECT id, name, key, pairedAt, lastSeenAt FROM device ORDER BY pairedAt");
        std::vector<Device> result;
        while (s.step()) {
            Device d;
            d.id = s.text(0);
            d.name = s.text(1);
            d.key = s.blob(2);
            const auto paired = databaseDate::parse(s.text(3));
            // One unreadable date fails the whole listing instead of leaving that device out.
            if (!paired) throw SQLiteError(20, "Stored pairing date is not a date: " + s.text(3));
            d.pairedAt = *paired;
            if (!s.isNull(4)) {
                const auto seen = databaseDate::parse(s.text(4));
                if (!seen) throw SQLiteError(20, "Stored last-seen date is not a date: " + s.text(4));
                d.lastSeenAt = *seen;
            }
            result.push_back(std::move(d));
        }
        return result;
    });
}

std::optional<std::vector<uint8_t>> Catalog::deviceKey(const std::string& id) {
    return db_->read([&](SQLiteDatabase& db) -> std::optional<std::vector<uint8_t>> {
        auto s = db.prepare("SELECT key FROM device WHERE id = ?");
        s.bind(1, id);
        if (!s.step()) return std::nullopt;
        return s.blob(0);
    });
}

// Only updates an existing row, so a late call for a removed phone doesn't bring it back.
void Catalog::touchDevice(const std::string& id, const WallClock& clock) noexcept {
    try {
        db_->write([&](SQLiteDatabase& db) {
            auto s = db.prepare("UPDATE device SET lastSeenAt = ? WHERE id = ?");
            s.bindAll(databaseDate::text(Date::now(clock)), id);
            s.run();
        });
    } catch (...) {
        // A failure to record the time must never fail the request behind it.
    }
}

void Catalog::removeDevice(const std::string& id) {
    db_->write([&](SQLiteDatabase& db) {
        auto s = db.prepare("DELETE FROM device WHERE id = ?");
        s.bind(1, id);
        s.run();
    });
}

// Returns nullopt both for a key with no row and for one stored with NULL; callers can't tell the
// two apart.
std::optional<std::string> Catalog::meta(const std::string& key) {
    return db_->read([&](SQLiteDatabase& db) -> std::optional<std::string> {
        auto s = db.prepare("SELECT value FROM meta WHERE key = ?");
        s.bind(1, key);
        if (!s.step()) return std::nullopt;
        return s.optionalText(0);
    });
}

// Passing nullopt doesn't delete the setting: the row stays, with no value.
void Catalog::setMeta(const std::string& key, const std::optional<std::string>& value) {
    db_->write([&](SQLiteDatabase& db) {
        auto s = db.prepare("INSERT OR REPLACE INTO meta VALUES (?, ?)");
        s.bind(1, key);
        s.bind(2, value);
        s.run();
    });
}

} // namespace pelorin

size_t std::hash<pelorin::Catalog::Device>::operator()(const pelorin::Catalog::Device& d) const noexcept {
    pelorin::Hasher h;
    h.add(d.id);
    h.add(d.name);
    // The length goes in before the bytes, which marks where the key ends and the dates begin. A
    // key of bytes 7 and 9 adds 2, 7, 9.
    h.add(static_cast<uint64_t>(d.key.size()));
    for (const uint8_t byte : d.key) h.add(static_cast<uint64_t>(byte));
    h.add(d.pairedAt);
    h.add(d.lastSeenAt);
    return h.value();
}
