/*
 * Creates the tables a layout asks for, then fills them one item at a time. The constructor turns
 * each layout choice into a table or column, and add consults the same layout so that its inserts
 * name only columns that were made. One item spreads over linked rows: the item row's key goes
 * into the face and attributes rows, and the attributes row's key into the caption and keyword
 * rows. Parents are therefore inserted first, and each new key is read from the connection
 * straight after its insert.
 */
#include "PhotoAccess/PhotoDatabaseBuilder.h"

namespace pelorin::test {

namespace {
// 2001-01-01 00:00 UTC in seconds since 1970. Items state 1970 times and the date column counts
// from 2001, so 1'700'000'000 is stored as 721'692'800.
constexpr double kReferenceDate = 978307200.0;

SQLiteDatabase::Options writable() {
    SQLiteDatabase::Options o;
    o.untrustedFile = false;
    o.foreignKeys = false;
    o.busyTimeoutMs = 5000;
    return o;
}

// The name itself must not contain a double quote, as none is escaped here.
std::string quoted(const std::string& name) { return "\"" + name + "\""; }
} // namespace

PhotoDatabaseBuilder::PhotoDatabaseBuilder(const std::filesystem::path& file, PhotoDatabaseLayout layout)
    : layout_(std::move(layout)), db_(file, writable()) {
    // A test file need not survive a power cut.
    db_.execute("PRAGMA synchronous=OFF");
    // The parameter was moved from in the initialiser list, so the body must read the member.
    const auto& l = layout_;
    // With no item table, add cannot be used, because its first insert names that table.
    if (!l.assetTable.empty()) {
        std::string sql = "CREATE TABLE " + l.assetTable + " (Z_PK INTEGER PRIMARY KEY, ZUUID TEXT";
        if (l.assetHasModificationDate) sql += ", ZMODIFICATIONDATE REAL";
        for (const auto& c : l.scopeColumns) sql += ", " + c + " INTEGER";
        db_.execute(sql + ")");
    }
    std::string attributes = "CREATE TABLE ZADDITIONALASSETATTRIBUTES (Z_PK INTEGER PRIMARY KEY, ZTITLE TEXT";
    if (!l.attributesLink.empty()) attributes += ", " + l.attributesLink + " INTEGER";
    if (l.timeZoneColumns) attributes += ", ZTIMEZONENAME TEXT, ZTIMEZONEOFFSET INTEGER";
    db_.execute(attributes + ")");
    if (l.descriptionTable)
        db_.execute("CREATE TABLE ZASSETDESCRIPTION (Z_PK INTEGER PRIMARY KEY, ZASSETATTRIBUTES INTEGER, "
                    "ZLONGDESCRIPTION TEXT)");
    db_.execute("CREATE TABLE ZKEYWORD (Z_PK INTEGER PRIMARY KEY, ZTITLE TEXT)");
    for (const auto& j : l.keywordJoins) {
        std::string sql = "CREATE TABLE " + quoted(j.name) + " (" + quoted(j.attributesColumn) + " INTEGER, " +
                          quoted(j.keywordColumn) + " INTEGER";
        // This column exists only to be found in the schema; add leaves it null.
        if (j.extraColumn) sql += ", " + quoted(*j.extraColumn) + " INTEGER";
        db_.execute(sql + ")");
    }
    // The table stays empty: its presence is all that the layout expresses.
    if (!l.scopeFeatureTable.empty()) db_.execute("CREATE TABLE " + l.scopeFeatureTable + " (Z_PK INTEGER PRIMARY KEY)");
    // An empty face column leaves out the person table as well, so facePerson and personNames then
    // have no effect.
    if (!l.faceAsset.empty()) {
        db_.execute("CREATE TABLE ZDETECTEDFACE (Z_PK INTEGER PRIMARY KEY, " + l.faceAsset + " INTEGER, " +
                    l.facePerson + " INTEGER)");
        std::string person = "CREATE TABLE ZPERSON (Z_PK INTEGER PRIMARY KEY";
        for (const auto& c : l.personNames) person += ", " + c + " TEXT";
        db_.execute(person + ")");
    }
}

// Looks the title up before inserting, so items that share a keyword share one row, as the join
// tables expect. The comparison is exact: "Alps" and "alps" get separate rows.
int64_t PhotoDatabaseBuilder::keywordRow(const std::string& title) {
    auto find = db_.prepare("SELECT Z_PK FROM ZKEYWORD WHERE ZTITLE = ?");
    find.bind(1, title);
    if (find.step()) return find.int64(0);
    db_.prepare("INSERT INTO ZKEYWORD (ZTITLE) VALUES (?)").bindAll(title).run();
    return db_.lastInsertRowID();
}

// Makes a new person for every call, even for a name seen before. ZFULLNAME takes the full name
// and any other listed column the display name; two columns give "ZFULLNAME, ZDISPLAYNAME" with
// "?, ?".
int64_t PhotoDatabaseBuilder::personRow(const std::optional<std::string>& full,
                                        const std::optional<std::string>& display) {
    std::string columns, values;
    for (std::size_t i = 0; i < layout_.personNames.size(); ++i) {
        columns += (i ? ", " : "") + layout_.personNames[i];
        values += i ? ", ?" : "?";
    }
    // SQLite does not accept an insert with empty column and value lists, so a table with no name
    // columns needs this form.
    if (columns.empty()) {
        db_.execute("INSERT INTO ZPERSON DEFAULT VALUES");
        return db_.lastInsertRowID();
    }
    auto insert = db_.prepare("INSERT INTO ZPERSON (" + columns + ") VALUES (" + values + ")");
    for (std::size_t i = 0; i < layout_.personNames.size(); ++i)
        insert.bind(static_cast<int>(i + 1), layout_.personNames[i] == "ZFULLNAME" ? full : display);
    insert.run();
    return db_.lastInsertRowID();
}

// Column names, placeholders and binds are built in three passes over the same layout choices.
// They must keep the same order, because index only counts upwards.
void PhotoDatabaseBuilder::add(const PhotoDatabaseItem& item) {
    const auto& l = layout_;
    std::string columns = "ZUUID", values = "?";
    if (l.assetHasModificationDate) columns += ", ZMODIFICATIONDATE", values += ", ?";
    for (const auto& c : l.scopeColumns) columns += ", " + c, values += ", ?";
    auto insert = db_.prepare("INSERT INTO " + l.assetTable + " (" + columns + ") VALUES (" + values + ")");
    int index = 1;
    insert.bind(index++, item.uuid);
    if (l.assetHasModificationDate) {
        std::optional<double> modified;
        if (item.modified) modified = *item.modified - kReferenceDate;
        insert.bind(index++, modified);
    }
    // Columns beyond the item's own scopes get null: two columns with scopes {1} store 1 and null.
    // Surplus scopes are ignored.
    for (std::size_t i = 0; i < l.scopeColumns.size(); ++i)
        insert.bind(index++, i < item.scopes.size() ? item.scopes[i] : std::optional<int64_t>());
    insert.run();
    // Must be read before the faces are added, since each of their inserts changes the
    // connection's last row id.
    const int64_t assetPK = db_.lastInsertRowID();

    // When the layout has no face table, the loop runs over an empty list of the same type and the
    // item's faces are dropped.
    for (const auto& [full, display] : l.faceAsset.empty() ? decltype(item.faces){} : item.faces) {
        const int64_t person = personRow(full, display);
        db_.prepare("INSERT INTO ZDETECTEDFACE (" + l.faceAsset + ", " + l.facePerson + ") VALUES (?, ?)")
            .bindAll(assetPK, person)
            .run();
    }
    // Leaves an item with its faces but no title, zone, caption or keywords, as all of these hang
    // on the attributes row.
    if (!item.attributesRow) return;
    std::string attrColumns = "ZTITLE", attrValues = "?";
    if (!l.attributesLink.empty()) attrColumns += ", " + l.attributesLink, attrValues += ", ?";
    if (l.timeZoneColumns) attrColumns += ", ZTIMEZONENAME, ZTIMEZONEOFFSET", attrValues += ", ?, ?";
    auto attributes =
        db_.prepare("INSERT INTO ZADDITIONALASSETATTRIBUTES (" + attrColumns + ") VALUES (" + attrValues + ")");
    index = 1;
    attributes.bind(index++, item.title);
    if (!l.attributesLink.empty()) attributes.bind(index++, assetPK);
    if (l.timeZoneColumns) {
        attributes.bind(index++, item.timeZoneName);
        attributes.bind(index++, item.timeZoneOffset);
    }
    attributes.run();
    const int64_t attrPK = db_.lastInsertRowID();
    if (l.descriptionTable && item.caption)
        db_.prepare("INSERT INTO ZASSETDESCRIPTION (ZASSETATTRIBUTES, ZLONGDESCRIPTION) VALUES (?, ?)")
            .bindAll(attrPK, *item.caption)
            .run();
    if (!l.keywordJoins.empty()) {
        // Rows go into the last join table of the layout; any listed before it stay empty. A
        // keyword repeated in one item gives two join rows that point at the same keyword row.
        const auto& j = l.keywordJoins.back();
        for (const auto& k : item.keywords)
            db_.prepare("INSERT INTO " + quoted(j.name) + " (" + quoted(j.attributesColumn) + ", " +
                        quoted(j.keywordColumn) + ") VALUES (?, ?)")
                .bindAll(attrPK, keywordRow(k))
                .run();
    }
}

// The item must have been added already, and the layout must have an attributes link, because both
// statements depend on them. Afterwards two attributes rows point at one item.
void PhotoDatabaseBuilder::addDuplicateAttributes(const std::string& uuid) {
    auto find = db_.prepare("SELECT Z_PK FROM " + layout_.assetTable + " WHERE ZUUID = ?");
    find.bind(1, uuid);
    find.step();
    const int64_t assetPK = find.int64(0);
    db_.prepare("INSERT INTO ZADDITIONALASSETATTRIBUTES (ZTITLE, " + layout_.attributesLink + ") VALUES ('again', ?)")
        .bindAll(assetPK)
        .run();
}

} // namespace pelorin::test
