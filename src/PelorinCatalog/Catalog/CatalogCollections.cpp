// Read-side summaries of the items a catalog holds (albums, people, places,
// totals, years, the item count) and the stored event clusters.

#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Catalog/DatabaseDate.h"
#include "PelorinCatalog/Catalog/StoredRecord.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Foundation/Unicode.h"

#include <algorithm>
#include <unordered_map>

namespace pelorin {

namespace {

/// A stored date column; a text that is no catalog date fails the call
/// rather than giving a made-up value.
std::optional<Date> dateColumn(const SQLiteStatement& s, int column, const char* what) {
    // NULL means that no date is known and is passed on as nullopt; only text that is present but
    // unreadable throws.
    if (s.isNull(column)) return std::nullopt;
    const std::string text = s.text(column);
    const auto date = databaseDate::parse(text);
    if (!date) throw SQLiteError(20, std::string("Stored ") + what + " is not a date: " + text);
    return date;
}

// SQL's SUM over no rows is NULL, not 0, so the totals of an empty catalog need this step.
int64_t integerColumn(const SQLiteStatement& s, int column) { return s.isNull(column) ? 0 : s.int64(column); }

} // namespace

// Builds one collection per tag name of the given kind, largest first. Any kind other than
// "person" is labelled an album. Hidden items don't count, and a name carried only by hidden items
// gives no collection.
std::vector<PhotoCollection> Catalog::tags(const std::string& kind) {
    const PhotoCollection::Kind collectionKind =
        kind == "person" ? PhotoCollection::Kind::person : PhotoCollection::Kind::album;
    return db_->read([&](SQLiteDatabase& db) {
        auto s = db.prepare(
            "SELECT t.name, COUNT(*) AS n, MAX(a.creationDate) AS newest,\n"
            "  (SELECT a2.id FROM assetTag t2 JOIN asset a2 ON a2.id = t2.assetID\n"
            "    WHERE t2.kind = t.kind AND t2.name = t.name ORDER BY a2.isFavorite DESC, a2.creationDate DESC LIMIT 1) "
            "AS cover\n"
            "FROM assetTag t JOIN asset a ON a.id = t.assetID\n"
            "WHERE t.kind = ? AND a.isHidden = 0 GROUP BY t.name ORDER BY n DESC");
        s.bind(1, kind);
        std::vector<PhotoCollection> result;
        while (s.step()) {
            PhotoCollection c;
            c.id = s.text(0);
            c.kind = collectionKind;
            c.name = c.id;
            c.count = s.int64(1);
            // MAX skips NULL dates, so this is the newest known capture date, and it stays empty
            // when none of the counted items has one.
            c.end = dateColumn(s, 2, "capture date");
            c.coverAssetID = s.optionalText(3);
            result.push_back(std::move(c));
        }
        return result;
    });
}

// Groups the records by place name in memory, because names are matched by their composed Unicode
// form. "Café" written with a single é and with e plus a combining accent fall into the same
// group. The id and name shown keep the spelling of the first record met.
std::vector<PhotoCollection> Catalog::places() {
    const std::vector<AssetRecord> records = allAssets(false);
    struct Group {
        PhotoCollection collection;
        double latitudes = 0;
        double longitudes = 0;
        int64_t located = 0;
    };
    std::vector<Group> groups;
    std::unordered_map<std::string, size_t> byName;  // canonical composition -> group
    for (const AssetRecord& r : records) {
        if (!r.placeName) continue;
        // The value offered is the index the new group will get when it is pushed below. If the
        // name is already known, try_emplace leaves the stored index alone and added is false.
        auto [it, added] = byName.try_emplace(unicode::nfc(*r.placeName), groups.size());
        if (added) {
            Group g;
            g.collection.id = *r.placeName;
            g.collection.kind = PhotoCollection::Kind::place;
            g.collection.name = *r.placeName;
            g.collection.coverAssetID = r.id;  // records come newest first
            groups.push_back(std::move(g));
        }
        // Taken only after the push, which may move the vector's elements; the map holds indexes
        // rather than pointers for the same reason.
        Group& g = groups[it->second];
        PhotoCollection& c = g.collection;
        ++c.count;
        // Items without a date still count towards the place but leave its time span as it is.
        if (r.creationDate) {
            if (!c.start || *r.creationDate < *c.start) c.start = r.creationDate;
            if (!c.end || *r.creationDate > *c.end) c.end = r.creationDate;
        }
        if (r.location) {
            g.latitudes += r.location->latitude;
            g.longitudes += r.location->longitude;
            // Counted apart from c.count, so items without coordinates don't pull the average
            // towards zero. With three items, two of them at latitudes 48 and 50, the place lies
            // at 98 / 2 = 49.
            ++g.located;
        }
    }
    std::vector<PhotoCollection> result;
    result.reserve(groups.size());
    for (Group& g : groups) {
        // With no located item the place keeps no location, which also avoids dividing by zero.
        if (g.located > 0)
            g.collection.location = GeoLocation{g.latitudes / static_cast<double>(g.located),
                                                g.longitudes / static_cast<double>(g.located), std::nullopt};
        result.push_back(std::move(g.collection));
    }
    // Places with equal counts stay in the order in which they were first met.
    std::stable_sort(result.begin(), result.end(),
                     [](const PhotoCollection& a, const PhotoCollection& b) { return a.count > b.count; });
    return result;
}

LibraryStats Catalog::stats() {
    return db_->read([](SQLiteDatabase& db) {
        LibraryStats stats;
        // A comparison in SQLite yields 1 or 0, so its SUM counts the matching rows: two photos
        // and one video give 2 and 1. Hidden items are included here, unlike in yearCounts.
        auto s = db.prepare(
            "SELECT SUM(kind != 'video') AS photos, SUM(kind = 'video') AS videos, SUM(bytes) AS bytes,\n"
            "       MIN(creationDate) AS oldest, MAX(creationDate) AS newest FROM asset");
        if (s.step()) {
            stats.photos = integerColumn(s, 0);
            stats.videos = integerColumn(s, 1);
            stats.bytes = integerColumn(s, 2);
            stats.oldest = dateColumn(s, 3, "capture date");
            stats.newest = dateColumn(s, 4, "capture date");
        }
        // finishBackupIfVerified writes this value; until it has done so, lastBackup keeps its
        // default.
        auto last = db.prepare("SELECT value FROM meta WHERE key = 'lastBackup'");
        if (last.step() && !last.isNull(0)) stats.lastBackup = Date::parseISO8601(last.text(0), false);
        return stats;
    });
}

std::vector<YearCount> Catalog::yearCounts() {
    return db_->read([](SQLiteDatabase& db) {
        auto s = db.prepare(
            "SELECT CAST(strftime('%Y', creationDate) AS INTEGER) AS y, COUNT(*) AS n FROM asset\n"
            "WHERE isHidden = 0 AND creationDate IS NOT NULL GROUP BY y ORDER BY y DESC");
        std::vector<YearCount> result;
        while (s.step()) {
            // strftime gives NULL for text it can't read as a date. Such rows form a group of
            // their own, which is left out instead of being reported as a year.
            if (s.isNull(0)) continue;
            result.push_back(YearCount{s.int64(0), s.int64(1)});
        }
        return result;
    });
}

// Counts every row, hidden items too, so it can exceed the sum of yearCounts.
int64_t Catalog::count() {
    return db_->read([](SQLiteDatabase& db) {
        auto s = db.prepare("SELECT COUNT(*) FROM asset");
        return s.step() ? integerColumn(s, 0) : int64_t{0};
    });
}

// Swaps the whole set of events for the given one; an empty list leaves no events and no item
// assigned to one.
void Catalog::replaceEvents(const std::vector<PhotoEvent>& events) {
    const auto encoder = JSONEncoder::pelorin();
    db_->write([&](SQLiteDatabase& db) {
        db.execute("DELETE FROM event");
        // Clears every item first, because those that belong to none of the new events would
        // otherwise keep the id of a deleted event.
        db.execute("UPDATE asset SET eventID = NULL");
        auto insert = db.prepare("INSERT INTO event VALUES (?, ?)");
        auto assign = db.prepare("UPDATE asset SET eventID = ? WHERE id = ?");
        for (const PhotoEvent& event : events) {
            // Both statements are reused across the loops and must be reset before they take new
            // values.
            insert.reset();
            insert.bindAll(event.id, encoder.encode(event));
            insert.run();
            for (const std::string& assetID : event.assetIDs) {
                assign.reset();
                // If an item is listed in more than one event, the last one processed wins. An id
                // with no asset row changes nothing here, though it stays in the event's record.
                assign.bindAll(event.id, assetID);
                assign.run();
            }
        }
    });
}

std::vector<PhotoEvent> Catalog::events() {
    std::vector<PhotoEvent> result = db_->read([](SQLiteDatabase& db) {
        // Row order is insertion order, which breaks ties between equal starts.
        auto s = db.prepare("SELECT record FROM event ORDER BY rowid");
        std::vector<PhotoEvent> stored;
        while (s.step()) stored.push_back(decodeStoredRecord<PhotoEvent>(s.text(0)));
        return stored;
    });
    std::stable_sort(result.begin(), result.end(),
                     [](const PhotoEvent& a, const PhotoEvent& b) { return a.start > b.start; });
    return result;
}

} // namespace pelorin
