// Filtered paging and keyword search over the visible timeline, newest first,
// with keyset cursors.

#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Catalog/CatalogQueryError.h"
#include "PelorinCatalog/Catalog/DatabaseDate.h"
#include "PelorinCatalog/Catalog/StoredRecord.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Records/KeywordSearch.h"

#include <charconv>
#include <cmath>

namespace pelorin {

namespace {

constexpr size_t maxCursorBytes = 8192;
constexpr size_t maxQueryBytes = 4096;
constexpr size_t maxTokens = 32;
constexpr size_t maxTokenBytes = 256;
constexpr double year10000 = 253402300800.0;

struct Cursor {
    bool undated = false;
    std::string dateText;  // when dated
    std::string id;
};

std::optional<Cursor> parseCursor(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const std::string& c = *text;
    if (c.size() > maxCursorBytes) throw CatalogQueryError(CatalogQueryError::Kind::invalidCursor);
    const auto bar = c.find('|');
    if (bar == std::string::npos || bar + 1 == c.size())
        throw CatalogQueryError(CatalogQueryError::Kind::invalidCursor);
    Cursor cursor;
    cursor.id = c.substr(bar + 1);
    const std::string_view key(c.data(), bar);
    if (key == "u") {
        cursor.undated = true;
        return cursor;
    }
    double seconds = 0;
    const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), seconds);
    if (ec != std::errc() || end != key.data() + key.size() || !std::isfinite(seconds) ||
        std::fabs(seconds) >= year10000)
        throw CatalogQueryError(CatalogQueryError::Kind::invalidCursor);
    cursor.dateText = databaseDate::text(Date(seconds));
    return cursor;
}

std::string cursorAfter(const AssetRecord& last) {
    if (!last.creationDate) return "u|" + last.id;
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, last.creationDate->secondsSince1970);
    return std::string(buffer, result.ptr) + "|" + last.id;
}

std::string joinClauses(const std::vector<std::string>& clauses) {
    std::string out;
    for (size_t i = 0; i < clauses.size(); ++i) {
        if (i > 0) out += " AND ";
        out += clauses[i];
    }
    return out;
}

void checkLimit(int limit) {
    if (limit < 1 || limit > Catalog::maxPageSize) throw CatalogQueryError(CatalogQueryError::Kind::invalidLimit);
}

} // namespace

Page<AssetSummary> Catalog::queryPage(Query query, const std::optional<std::string>& cursorText, int limit) {
    checkLimit(limit);
    const auto cursor = parseCursor(cursorText);

    // The order is dated items newest first, then undated items, each by id
    // descending. It is read in two keyset ranges, each a plain walk of the
    // visible-timeline index: a row-value comparison past a dated cursor, and
    // the undated items after them. Any page costs the same at any depth.
    struct Range {
        std::vector<std::string> clauses;
        std::vector<std::string> arguments;
    };
    std::vector<Range> ranges;
    if (!cursor || !cursor->undated) {
        Range dated{query.clauses, query.arguments};
        dated.clauses.push_back("a.creationDate IS NOT NULL");
        if (cursor) {
            dated.clauses.push_back("(a.creationDate, a.id) < (?, ?)");
            dated.arguments.push_back(cursor->dateText);
            dated.arguments.push_back(cursor->id);
        }
        ranges.push_back(std::move(dated));
    }
    Range undated{query.clauses, query.arguments};
    undated.clauses.push_back("a.creationDate IS NULL");
    if (cursor && cursor->undated) {
        undated.clauses.push_back("a.id < ?");
        undated.arguments.push_back(cursor->id);
    }
    ranges.push_back(std::move(undated));

    const auto wanted = static_cast<size_t>(limit) + 1;
    std::vector<AssetRecord> records = db_->read([&](SQLiteDatabase& db) {
        // Rows are chosen and ordered by their keys alone; only the page's own
        // records are read. (A sort over many matches, as a keyword query
        // can have, would otherwise carry every match's record through it.)
        std::vector<int64_t> rowids;
        for (const Range& range : ranges) {
            if (rowids.size() >= wanted) break;
            auto s = db.prepare("SELECT a.rowid FROM asset a " + query.join + " WHERE " + joinClauses(range.clauses) +
                                " ORDER BY a.creationDate DESC, a.id DESC LIMIT ?");
            int index = 1;
            for (const auto& argument : range.arguments) s.bind(index++, argument);
            s.bind(index, static_cast<int64_t>(wanted - rowids.size()));
            while (s.step()) rowids.push_back(s.int64(0));
        }
        std::vector<AssetRecord> found;
        found.reserve(rowids.size());
        auto record = db.prepare("SELECT record FROM asset WHERE rowid=?");
        for (const int64_t rowid : rowids) {
            record.reset();
            record.bind(1, rowid);
            if (record.step()) found.push_back(decode(record.text(0)));
        }
        return found;
    });

    Page<AssetSummary> page;
    const size_t count = std::min(records.size(), static_cast<size_t>(limit));
    page.items.reserve(count);
    for (size_t i = 0; i < count; ++i) page.items.emplace_back(records[i]);
    if (records.size() > static_cast<size_t>(limit)) page.nextCursor = cursorAfter(records[count - 1]);
    return page;
}

Page<AssetSummary> Catalog::page(const Filter& f, const std::optional<std::string>& cursor, int limit) {
    Query q;
    q.clauses.push_back("a.isHidden = 0");
    const char* tagClause = "EXISTS (SELECT 1 FROM assetTag t WHERE t.assetID=a.id AND t.kind=? AND t.name=?)";
    if (f.album) {
        q.clauses.push_back(tagClause);
        q.arguments.push_back("album");
        q.arguments.push_back(*f.album);
    }
    if (f.person) {
        q.clauses.push_back(tagClause);
        q.arguments.push_back("person");
        q.arguments.push_back(*f.person);
    }
    if (f.event) {
        q.clauses.push_back("a.eventID = ?");
        q.arguments.push_back(*f.event);
    }
    if (f.place) {
        q.clauses.push_back("a.placeName = ?");
        q.arguments.push_back(*f.place);
    }
    if (f.favoritesOnly) q.clauses.push_back("a.isFavorite = 1");
    if (f.kind) {
        q.clauses.push_back("a.kind = ?");
        q.arguments.emplace_back(rawValue(*f.kind));
    }
    if (f.from) {
        q.clauses.push_back("a.creationDate >= ?");
        q.arguments.push_back(databaseDate::text(*f.from));
    }
    if (f.until) {
        q.clauses.push_back("a.creationDate < ?");
        q.arguments.push_back(databaseDate::text(*f.until));
    }
    return queryPage(std::move(q), cursor, limit);
}

Page<AssetSummary> Catalog::keywordPage(std::string_view query, const std::optional<std::string>& cursor, int limit) {
    if (query.size() > maxQueryBytes) throw CatalogQueryError(CatalogQueryError::Kind::invalidQuery);
    const auto tokens = KeywordSearch::tokens(query);
    if (tokens.size() > maxTokens) throw CatalogQueryError(CatalogQueryError::Kind::invalidQuery);
    if (tokens.empty()) return queryPage(Query{{"0"}, {}, ""}, cursor, limit);
    std::string match;
    for (const auto& token : tokens) {
        if (token.size() > maxTokenBytes) throw CatalogQueryError(CatalogQueryError::Kind::invalidQuery);
        if (!match.empty()) match += " AND ";
        // Tokens hold only letters, marks and digits, so quoting makes each a
        // plain prefix term whatever the user typed.
        match += "\"" + token + "\"*";
    }
    // The matches are a filter on the timeline walk rather than its driver:
    // SQLite builds the set of matching rowids once and stops walking the
    // visible-timeline index after one page, instead of fetching and sorting
    // every match of a short prefix. The unary plus keeps the planner from
    // turning the set back into row look-ups.
    return queryPage(Query{{"a.isHidden=0", "+a.rowid IN (SELECT rowid FROM assetSearch WHERE assetSearch MATCH ?)"},
                           {match},
                           ""},
                     cursor, limit);
}

std::vector<ResourceReplica> Catalog::replicas(const std::string& assetID, const UUID& sourceLibraryID, int limit) {
    checkLimit(limit);
    return db_->read([&](SQLiteDatabase& db) {
        auto s = db.prepare("SELECT record FROM resourceReplica WHERE sourceID=? AND assetID=?\n"
                            "ORDER BY destinationID,chunkID,resourceIndex LIMIT ?");
        s.bindAll(sourceLibraryID.uuidString(), assetID, static_cast<int64_t>(limit));
        std::vector<ResourceReplica> result;
        while (s.step()) result.push_back(decodeStoredRecord<ResourceReplica>(s.text(0)));
        return result;
    });
}

std::vector<ResourceReplica> Catalog::replicas(const std::string& assetID, const UUID& sourceLibraryID,
                                               const UUID& destinationID, int limit) {
    checkLimit(limit);
    return db_->read([&](SQLiteDatabase& db) {
        auto s = db.prepare("SELECT record FROM resourceReplica WHERE sourceID=? AND assetID=? AND destinationID=?\n"
                            "ORDER BY chunkID,resourceIndex LIMIT ?");
        s.bindAll(sourceLibraryID.uuidString(), assetID, destinationID.uuidString(), static_cast<int64_t>(limit));
        std::vector<ResourceReplica> result;
        while (s.step()) result.push_back(decodeStoredRecord<ResourceReplica>(s.text(0)));
        return result;
    });
}

} // namespace pelorin
