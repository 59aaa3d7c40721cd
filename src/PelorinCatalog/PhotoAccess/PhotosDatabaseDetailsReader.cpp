/*
 * Works out which tables and columns a copied photo database has, then answers requests for item
 * details from it. Discovery runs in the constructor, and its result, either a Schema or an error
 * sentence, stays fixed for the reader's lifetime. A details() call reduces each id to an
 * upper-cased UUID, takes rows it already knows from rows_ and passes the rest in batches to
 * query(), which builds its SQL from the Schema. Rows go into rows_ through remember() as they
 * were read, and the date check comes afterwards, so one remembered row can serve requests with
 * different dates.
 */
#include "PelorinCatalog/PhotoAccess/PhotosDatabaseDetailsReader.h"

#include "PelorinCore/Foundation/Unicode.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <set>

namespace pelorin {

namespace {

using Schema = PhotosDatabaseDetailsReader::Schema;
using SchemaError = PhotosDatabaseDetailsReader::SchemaError;

/// Seconds from 1970 to the photo database's reference date, 2001-01-01 UTC.
constexpr double kReferenceDate = 978307200.0;

// Changes ASCII letters only and leaves other bytes as they are, so UTF-8 text survives and the
// locale has no influence. SQLite's built-in UPPER() follows the same rule, which lets the two be
// compared.
std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

/// Only such names are ever written into a statement.
bool isSafeIdentifier(std::string_view name) {
    // The empty name needs its own test, because all_of is true for an empty range.
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// Gives the column names upper-cased, so that discovery can look them up by one spelling. A table
// that doesn't exist yields no rows and a failed read is caught, so both come back as an empty set
// and look to discover() like missing columns.
std::set<std::string> columnsOf(SQLiteDatabase& db, std::string_view table) {
    std::set<std::string> columns;
    try {
        auto st = db.prepare("SELECT name FROM pragma_table_info(?)");
        st.bind(1, table);
        while (st.step())
            if (auto name = st.optionalText(0)) columns.insert(upper(*name));
    } catch (const SQLiteError&) {
        return {};
    }
    return columns;
}

// Expects any spelling and compares in upper case. A failed read counts as an absent table.
bool tableExists(SQLiteDatabase& db, std::string_view table) {
    try {
        auto st = db.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND UPPER(name)=?");
        st.bind(1, upper(table));
        return st.step();
    } catch (const SQLiteError&) {
        return false;
    }
}

// The order of `names` is the order of preference: with both present, the earlier one is returned.
std::optional<std::string> firstOf(const std::set<std::string>& columns, std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (columns.count(name)) return std::string(name);
    return std::nullopt;
}

SchemaError unrecognized(const std::string& subject) {
    return {"This version of Photos stores " + subject + " in a way Pelorin doesn't recognize yet."};
}

/// The one name of `columns` ending in `suffix`, when there is exactly one.
std::optional<std::string> onlyEndingIn(const std::set<std::string>& columns, std::string_view suffix) {
    std::optional<std::string> found;
    for (const std::string& c : columns) {
        if (!std::string_view(c).ends_with(suffix)) continue;
        // A second match makes the choice ambiguous, so the answer is nothing rather than
        // whichever name sorts first.
        if (found) return std::nullopt;
        found = c;
    }
    return found;
}

std::optional<Schema::KeywordJoin> findKeywordJoin(SQLiteDatabase& db) {
    std::vector<std::string> candidates;
    try {
        // The escape makes the underscore literal, since a bare one in LIKE stands for any single
        // character. Z_1KEYWORDS matches, while ZXKEYWORDS, which an unescaped pattern would
        // accept, does not.
        auto st = db.prepare(
            "SELECT name FROM sqlite_master WHERE type='table' AND name LIKE 'Z\\_%KEYWORDS' ESCAPE '\\'");
        while (st.step())
            if (auto name = st.optionalText(0)) candidates.push_back(*name);
    } catch (const SQLiteError&) {
        return std::nullopt;
    }
    for (const std::string& table : candidates) {
        // LIKE ignores case and a name may hold anything: only a plain
        // upper-case identifier is ever spliced into a statement.
        if (!isSafeIdentifier(table)) continue;
        // These names come back upper-cased whatever their spelling in the file, while `table`
        // keeps its own. A lower-case table name has therefore been skipped above, but lower-case
        // columns still qualify; SQLite ignores case in identifiers.
        const auto columns = columnsOf(db, table);
        const auto attributes = onlyEndingIn(columns, "ASSETATTRIBUTES");
        const auto keyword = onlyEndingIn(columns, "KEYWORDS");
        if (!attributes || !keyword || !isSafeIdentifier(*attributes) || !isSafeIdentifier(*keyword)) continue;
        // The first candidate with exactly one column of each kind wins, and later ones are not
        // looked at.
        return Schema::KeywordJoin{table, *attributes, *keyword};
    }
    return std::nullopt;
}

/// Trims the platform's whitespace set (space separators and tab, not line breaks).
bool isBlankName(std::string_view text) {
    // The entries differ in length as UTF-8: a space is one byte, U+00A0 two and U+2003 three.
    // Removing the matched entry's own size keeps the view on a character boundary, so a space
    // followed by U+2003 loses one byte, then three, and is blank.
    static const std::vector<std::string_view> spaces = {
        " ",      "\t",     "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
        "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u202F", "\u205F", "\u3000"};
    while (!text.empty()) {
        const auto it = std::find_if(spaces.begin(), spaces.end(), [&](std::string_view s) { return text.starts_with(s); });
        if (it == spaces.end()) return false;
        text.remove_prefix(it->size());
    }
    // An empty name gets here without entering the loop and counts as blank too, which query()
    // relies on when it picks a person's name.
    return true;
}

// This and the two helpers below keep SQL NULL apart from an empty text or a zero. The index must
// be a real column, so query() tests its -1 markers before calling them.
std::optional<std::string> textColumn(SQLiteStatement& st, int column) {
    if (st.isNull(column)) return std::nullopt;
    return st.text(column);
}

std::optional<int64_t> integerColumn(SQLiteStatement& st, int column) {
    if (st.isNull(column)) return std::nullopt;
    return st.int64(column);
}

std::optional<double> realColumn(SQLiteStatement& st, int column) {
    if (st.isNull(column)) return std::nullopt;
    return st.real(column);
}

// Malformed UTF-8 is replaced by U+FFFD; with the library's default handler dump() would throw,
// and one odd id would fail the whole batch.
std::string jsonText(const nlohmann::json& array) {
    return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

/// Distinct under canonical equivalence, ascending by code point after normalisation.
std::vector<std::string> distinctSorted(const std::vector<std::string>& values) {
    std::map<std::string, std::string> byKey;
    // emplace leaves an existing key alone, so the first spelling met is the one kept. "é" as one
    // code point and as "e" plus a combining accent share a key and give one entry.
    for (const std::string& v : values) byKey.emplace(unicode::nfc(v), v);
    std::vector<std::string> out;
    out.reserve(byKey.size());
    // The map iterates in key order, and comparing UTF-8 strings byte by byte gives code point
    // order, so no separate sort is needed.
    for (auto& [key, value] : byKey) out.push_back(value);
    return out;
}

PhotosDetails unavailable(std::string_view reason) {
    return PhotosDetails::unavailable(std::string(reason), std::string(PhotosDatabaseDetailsReader::sourceName));
}

// Builds the per-item statement. The selected columns and their order are a contract with query(),
// which reads them by position; a column added or moved here must be matched by the index
// arithmetic there.
std::string mainStatement(const Schema& s) {
    std::string sql = "SELECT a.Z_PK AS assetPK, UPPER(a.ZUUID) AS uuid, a." + s.assetModified + " AS modified";
    for (std::size_t i = 0; i < s.scopeColumns.size(); ++i)
        sql += ", a." + s.scopeColumns[i] + " AS scope" + std::to_string(i);
    sql += ",\n       aa.Z_PK AS attrPK, aa." + s.titleColumn + " AS title";
    if (s.timeZoneName) sql += ", aa." + *s.timeZoneName + " AS tzName";
    if (s.timeZoneOffset) sql += ", aa." + *s.timeZoneOffset + " AS tzOffset";
    // LEFT JOIN keeps an asset that has no attributes or description row, so query() can tell an
    // item without a details record from one that isn't in the database. Two matching rows on the
    // joined side repeat the asset, which query() then reports as listed more than once.
    sql += ", d." + s.descriptionText + " AS caption\nFROM " + s.asset + " a\nLEFT JOIN " + s.attributes + " aa ON aa." +
           s.attributesAsset + " = a.Z_PK\nLEFT JOIN " + s.description + " d ON d." + s.descriptionAttributes +
           " = aa.Z_PK\nWHERE UPPER(a.ZUUID) IN (SELECT value FROM json_each(?))";
    return sql;
}

// Reads one batch in up to three steps: the items themselves, then keywords by attributes key,
// then people by asset key. The two key maps filled in the first step lead later rows back to
// their UUID. `uuids` must already be upper-cased, as the statement compares them with
// UPPER(ZUUID). A UUID without a row is simply absent from the result.
std::map<std::string, PhotosDetails> query(const std::vector<std::string>& uuids, const Schema& s, SQLiteDatabase& db) {
    std::map<std::string, PhotosDetails> byUUID;
    std::map<int64_t, std::string> uuidByAsset;
    std::map<int64_t, std::string> uuidByAttributes;
    const std::string source(PhotosDatabaseDetailsReader::sourceName);

    auto main = db.prepare(mainStatement(s));
    main.bind(1, jsonText(nlohmann::json(uuids)));
    // Columns in the order the statement names them.
    const int scope0 = 3;
    // With two scope columns and both time zone columns, the scopes are 3 and 4, attrPK is 5,
    // title 6, tzName 7, tzOffset 8 and caption 9. With none of these optional columns, attrPK is
    // 3, title 4 and caption 5.
    const int attrPK = scope0 + static_cast<int>(s.scopeColumns.size());
    const int title = attrPK + 1;
    int next = title + 1;
    // `next` moves on only for a column the statement really contains; -1 marks one left out.
    const int tzName = s.timeZoneName ? next++ : -1;
    const int tzOffset = s.timeZoneOffset ? next++ : -1;
    const int caption = next;
    while (main.step()) {
        const auto uuid = textColumn(main, 1);
        if (!uuid) continue;
        // A repeated UUID leaves no way to tell which row is right, so the entry becomes
        // unavailable and stays so for a third row as well. Its keys from the first row remain in
        // the maps, hence the isCaptured() tests further down.
        if (const auto it = byUUID.find(*uuid); it != byUUID.end()) {
            it->second = unavailable("Photos' database lists this item more than once.");
            continue;
        }
        PhotosDetails d;
        d.status = PhotosDetails::Status::captured;
        d.source = source;
        d.title = textColumn(main, title);
        // An empty title is treated like NULL, so callers see just one form of "no title"; the
        // caption below follows the same rule.
        if (d.title && d.title->empty()) d.title.reset();
        d.caption = textColumn(main, caption);
        if (d.caption && d.caption->empty()) d.caption.reset();
        // Lets a caller tell an item without named people from a layout in which people can't be
        // read.
        d.peopleCaptured = s.faces.has_value();
        if (tzName >= 0) d.timeZoneName = textColumn(main, tzName);
        if (tzOffset >= 0) d.timeZoneOffsetSeconds = integerColumn(main, tzOffset);
        // One non-zero scope column is enough for shared; NULL and 0 both count as not shared.
        if (!s.scopeColumns.empty()) {
            bool shared = false;
            for (int i = 0; i < static_cast<int>(s.scopeColumns.size()); ++i)
                if (const auto v = integerColumn(main, scope0 + i); v && *v != 0) shared = true;
            d.libraryScope = shared ? PhotosDetails::LibraryScope::sharedLibrary : PhotosDetails::LibraryScope::personal;
        } else {
            // Without a scope column, the presence of the scope or share table decides: if either
            // exists the item might be shared, so the scope is unknown, and otherwise it can only
            // be personal.
            d.libraryScope =
                s.hasLibraryScopeFeature ? PhotosDetails::LibraryScope::unknown : PhotosDetails::LibraryScope::personal;
        }
        // The column counts seconds from 2001, so a stored 86400 becomes 978393600, which is
        // 2001-01-02 UTC.
        if (const auto modified = realColumn(main, 2)) d.observedModificationDate = Date(*modified + kReferenceDate);
        const auto attributesRow = integerColumn(main, attrPK);
        // Replaces the whole record, including the title and dates set above, because the LEFT
        // JOIN found no attributes row to take them from.
        if (!attributesRow) d = unavailable("Photos' database has no details record for this item.");
        byUUID.emplace(*uuid, std::move(d));
        if (const auto assetRow = integerColumn(main, 0)) uuidByAsset[*assetRow] = *uuid;
        if (attributesRow) uuidByAttributes[*attributesRow] = *uuid;
    }

    if (!uuidByAttributes.empty()) {
        // The keys travel as JSON integers, which json_each returns as integers, so they compare
        // directly with the key column.
        nlohmann::json rows = nlohmann::json::array();
        for (const auto& [pk, uuid] : uuidByAttributes) rows.push_back(pk);
        const auto& j = s.keywordJoin;
        // The inner JOIN drops links whose keyword row no longer exists.
        auto st = db.prepare("SELECT j." + j.attributes + " AS attr, k." + "ZTITLE" + " AS keyword FROM " + j.table +
                             " j\nJOIN " + s.keywordTable + " k ON k.Z_PK = j." + j.keyword + "\nWHERE j." +
                             j.attributes + " IN (SELECT value FROM json_each(?))");
        st.bind(1, jsonText(rows));
        while (st.step()) {
            const auto attr = integerColumn(st, 0);
            const auto keyword = textColumn(st, 1);
            if (!attr || !keyword || keyword->empty()) continue;
            const auto owner = uuidByAttributes.find(*attr);
            if (owner == uuidByAttributes.end()) continue;
            // The lookup inserts nothing: a UUID enters the key maps only after its entry was put
            // into byUUID.
            PhotosDetails& d = byUUID[owner->second];
            if (d.isCaptured()) d.keywords.push_back(*keyword);
        }
    }

    if (s.faces && !uuidByAsset.empty()) {
        nlohmann::json rows = nlohmann::json::array();
        for (const auto& [pk, uuid] : uuidByAsset) rows.push_back(pk);
        std::string names;
        // Gives for instance "p.ZFULLNAME, p.ZDISPLAYNAME". The asset key is selected before them,
        // so name i is read from column 1 + i.
        for (const std::string& column : s.personNames) names += (names.empty() ? "p." : ", p.") + column;
        auto st = db.prepare("SELECT f." + s.faces->asset + " AS asset, " + names + " FROM " + s.faces->table +
                             " f\nJOIN ZPERSON p ON p.Z_PK = f." + s.faces->person + "\nWHERE f." + s.faces->asset +
                             " IN (SELECT value FROM json_each(?))");
        st.bind(1, jsonText(rows));
        while (st.step()) {
            const auto asset = integerColumn(st, 0);
            if (!asset) continue;
            const auto owner = uuidByAsset.find(*asset);
            if (owner == uuidByAsset.end()) continue;
            PhotosDetails& d = byUUID[owner->second];
            if (!d.isCaptured()) continue;
            // Takes the first name that isn't blank, in the Schema's order of preference, and
            // stops there. A face therefore adds at most one name, and a person with a blank full
            // name appears under the display name.
            for (int i = 0; i < static_cast<int>(s.personNames.size()); ++i) {
                const auto name = textColumn(st, 1 + i);
                if (!name || isBlankName(*name)) continue;
                d.people.push_back(*name);
                break;
            }
        }
    }

    for (auto& [uuid, d] : byUUID) {
        if (!d.isCaptured()) continue;
        // Done once all rows are in, because several faces of one person repeat a name and the
        // statements promise no row order.
        d.keywords = distinctSorted(d.keywords);
        d.people = distinctSorted(d.people);
    }
    return byUUID;
}

SQLiteDatabase::Options copyOptions() {
    SQLiteDatabase::Options o;
    o.readOnly = true;
    o.create = false;
    o.untrustedFile = true;
    o.busyTimeoutMs = 5000;
    o.foreignKeys = false;
    return o;
}

// The helpers used by discover() catch their own SQLiteError, so this covers what the queue's read
// itself raises. Turning it into a SchemaError lets the constructor finish, and details() then
// gives that sentence to the items.
std::variant<Schema, SchemaError> discoverOnce(DatabaseQueue& queue) {
    try {
        return queue.read([](SQLiteDatabase& db) { return PhotosDatabaseDetailsReader::discover(db); });
    } catch (const SQLiteError&) {
        return SchemaError{std::string(PhotosDatabaseDetailsReader::unreadableReason)};
    }
}

} // namespace

// Items, titles, captions and keywords are required, and the first of them that can't be found
// decides the error sentence. Scope, people and time zones are optional: when absent they stay
// empty in the Schema and query() leaves them out.
std::variant<Schema, SchemaError> PhotosDatabaseDetailsReader::discover(SQLiteDatabase& db) {
    Schema s;
    // When both tables exist, ZASSET is used.
    if (tableExists(db, "ZASSET"))
        s.asset = "ZASSET";
    else if (tableExists(db, "ZGENERICASSET"))
        s.asset = "ZGENERICASSET";
    else
        return unrecognized("its items");

    const auto assetColumns = columnsOf(db, s.asset);
    for (const char* required : {"Z_PK", "ZUUID", "ZMODIFICATIONDATE"})
        if (!assetColumns.count(required)) return unrecognized("item identifiers");
    s.assetModified = "ZMODIFICATIONDATE";
    // The order found here is the order of the scope columns in the statement and in the loop that
    // reads them.
    for (const char* scope : {"ZACTIVELIBRARYSCOPEPARTICIPATIONSTATE", "ZLIBRARYSCOPESHARESTATE"})
        if (assetColumns.count(scope)) s.scopeColumns.emplace_back(scope);
    s.hasLibraryScopeFeature = tableExists(db, "ZLIBRARYSCOPE") || tableExists(db, "ZSHARE");

    s.attributes = "ZADDITIONALASSETATTRIBUTES";
    // A missing attributes table gives an empty set, so it is reported through the column test
    // below, as are the description and keyword tables.
    const auto attributeColumns = columnsOf(db, s.attributes);
    const auto link = firstOf(attributeColumns, {"ZASSET", "ZGENERICASSET"});
    if (!link || !attributeColumns.count("Z_PK") || !attributeColumns.count("ZTITLE")) return unrecognized("titles");
    s.attributesAsset = *link;
    s.titleColumn = "ZTITLE";

    s.description = "ZASSETDESCRIPTION";
    const auto descriptionColumns = columnsOf(db, s.description);
    if (!descriptionColumns.count("ZASSETATTRIBUTES") || !descriptionColumns.count("ZLONGDESCRIPTION"))
        return unrecognized("captions");
    s.descriptionAttributes = "ZASSETATTRIBUTES";
    s.descriptionText = "ZLONGDESCRIPTION";

    s.keywordTable = "ZKEYWORD";
    const auto keywordColumns = columnsOf(db, s.keywordTable);
    if (!keywordColumns.count("Z_PK") || !keywordColumns.count("ZTITLE")) return unrecognized("keywords");
    const auto join = findKeywordJoin(db);
    if (!join) return unrecognized("keywords");
    s.keywordJoin = *join;

    const auto faceColumns = columnsOf(db, "ZDETECTEDFACE");
    const auto personColumns = columnsOf(db, "ZPERSON");
    // The full name comes first, so the display name serves only as a fallback for each person.
    for (const char* name : {"ZFULLNAME", "ZDISPLAYNAME"})
        if (personColumns.count(name)) s.personNames.emplace_back(name);
    const auto faceAsset = firstOf(faceColumns, {"ZASSETFORFACE", "ZASSET"});
    const auto facePerson = firstOf(faceColumns, {"ZPERSONFORFACE", "ZPERSON"});
    // People are all or nothing: without both link columns, the person key and at least one name
    // column, `faces` stays empty and the item is marked as having no people captured.
    if (faceAsset && facePerson && personColumns.count("Z_PK") && !s.personNames.empty())
        s.faces = Schema::Faces{"ZDETECTEDFACE", *faceAsset, *facePerson};

    if (attributeColumns.count("ZTIMEZONENAME")) s.timeZoneName = "ZTIMEZONENAME";
    if (attributeColumns.count("ZTIMEZONEOFFSET")) s.timeZoneOffset = "ZTIMEZONEOFFSET";
    return s;
}

// Members are initialised in the order the class declares them, so queue_ must stay declared
// before schemaResult_, whose discovery already reads through it.
PhotosDatabaseDetailsReader::PhotosDatabaseDetailsReader(const std::filesystem::path& snapshot)
    : queue_(std::make_unique<DatabaseQueue>(std::make_unique<SQLiteDatabase>(snapshot, copyOptions()))),
      schemaResult_(discoverOnce(*queue_)) {}

std::optional<std::string> PhotosDatabaseDetailsReader::schemaProblem() const {
    if (const auto* e = std::get_if<SchemaError>(&schemaResult_)) return e->message;
    return std::nullopt;
}

// "ab12/L0/001" gives "AB12". Without a slash, find() returns npos and the whole text is used.
std::string PhotosDatabaseDetailsReader::uuid(std::string_view localIdentifier) {
    return upper(localIdentifier.substr(0, localIdentifier.find('/')));
}

// Works in three passes: split the UUIDs into known and unread, read the unread ones in batches,
// then build one answer per item with its date compared. With an unusable layout no statement runs
// and the items share the layout's sentence.
std::map<std::string, PhotosDetails> PhotosDatabaseDetailsReader::details(const std::vector<PhotosDetailsRequest>& items) {
    std::map<std::string, PhotosDetails> result;
    if (const auto* e = std::get_if<SchemaError>(&schemaResult_)) {
        for (const auto& item : items) result.insert_or_assign(item.id, unavailable(e->message));
        return result;
    }
    const Schema& schema = std::get<Schema>(schemaResult_);
    std::vector<std::string> uuids;
    uuids.reserve(items.size());
    // Runs parallel to `items`; the last loop relies on uuids[i] belonging to items[i].
    for (const auto& item : items) uuids.push_back(uuid(item.id));
    // This call's rows, so that the memory may start afresh while it reads.
    std::unordered_map<std::string, std::optional<PhotosDetails>> read;
    std::vector<std::string> unread;
    for (const std::string& u : uuids) {
        // Different ids can reduce to one UUID, as "ab/L0/001" and "AB" do. The row is read once
        // and each id still gets its own entry.
        if (read.contains(u)) continue;
        // A remembered nothing counts as known too, so an item the copy lacks isn't queried again.
        if (const auto kept = rows_.find(u); kept != rows_.end()) {
            read.emplace(u, kept->second);
        } else {
            // The empty placeholder stops a repeated UUID from being queued twice, and it
            // guarantees that the at() calls below find an entry.
            read.emplace(u, std::nullopt);
            unread.push_back(u);
        }
    }
    // 900 unread UUIDs give batches of 400, 400 and 100; min() cuts the last one short.
    for (std::size_t start = 0; start < unread.size(); start += batchSize) {
        const std::vector<std::string> batch(unread.begin() + static_cast<std::ptrdiff_t>(start),
                                             unread.begin() + static_cast<std::ptrdiff_t>(
                                                                  std::min(unread.size(), start + batchSize)));
        // When this throws, batches finished before it stay remembered, so another call resumes
        // after them.
        auto found = queue_->read([&](SQLiteDatabase& db) { return query(batch, schema, db); });
        for (const std::string& u : batch) {
            std::optional<PhotosDetails>& row = read.at(u);
            // The row has to be filled before remember() copies it, or the item would be kept as
            // missing.
            if (const auto it = found.find(u); it != found.end()) row = std::move(it->second);
            remember(u, row);
        }
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        const PhotosDetailsRequest& item = items[i];
        const std::optional<PhotosDetails>& row = read.at(uuids[i]);
        if (!row) {
            result.insert_or_assign(item.id, unavailable(notFoundReason));
            continue;
        }
        const PhotosDetails& d = *row;
        // Without a date in the request there is nothing to compare. Otherwise the two may differ
        // by up to the tolerance in either direction: 0.6 s apart is fresh, 1.5 s is not.
        const bool fresh = !item.modificationDate ||
                           (d.observedModificationDate &&
                            std::abs(item.modificationDate->timeIntervalSince(*d.observedModificationDate)) <=
                                freshnessTolerance);
        if (fresh) {
            result.insert_or_assign(item.id, d);
        } else {
            // Builds a new record with just the observed date, so old titles or keywords are never
            // handed out as current. The remembered row keeps its full details for a later request
            // whose date does match.
            PhotosDetails stale = unavailable(staleReason);
            stale.observedModificationDate = d.observedModificationDate;
            result.insert_or_assign(item.id, std::move(stale));
        }
    }
    return result;
}

// Estimates an entry's size from its texts and the fixed size of the record. An entry for a
// missing item is counted as well, so a long run of unknown ids also reaches the limits.
void PhotosDatabaseDetailsReader::remember(const std::string& uuid, const std::optional<PhotosDetails>& row) {
    std::size_t bytes = uuid.size() + sizeof(PhotosDetails);
    if (row) {
        for (const auto* text : {&row->title, &row->caption, &row->timeZoneName, &row->reason})
            bytes += text->has_value() ? (*text)->size() : 0;
        for (const auto* list : {&row->keywords, &row->people})
            for (const std::string& entry : *list) bytes += entry.size() + sizeof(std::string);
    }
    // An entry above 2 MiB (32 MiB / 16) isn't kept, so a single huge caption can't push out
    // everything else.
    if (bytes > rowBytesKept / 16) return;
    // Nothing is evicted singly: reaching either limit empties the memory. The map and its byte
    // count must be reset together, or the limit would drift away from what is held.
    if (rows_.size() >= rowsKept || rowBytes_ + bytes > rowBytesKept) {
        rows_.clear();
        rowBytes_ = 0;
    }
    // `second` is true only for a new key, so replacing an entry doesn't count its bytes twice.
    if (rows_.insert_or_assign(uuid, row).second) rowBytes_ += bytes;
}

} // namespace pelorin
