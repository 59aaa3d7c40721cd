/*
 * Keeps the index in a SQLite database that is created or brought up to date when it is opened.
 * The loaders return the state of the last scan, and `apply` writes the differences to a newer one
 * in a single transaction, so that photo rows, bookkeeping and scan stamp change together. An item
 * is never updated in place: its old rows are deleted and new ones inserted, with the generated
 * keys handed down from the asset to its attributes, caption, keywords and faces.
 */
#include "FolderPhotoLibrary/Index/LibraryIndex.h"

#include <cstdio>
#include <cstdlib>

namespace pelorin {

namespace {

// Run at every open, hence IF NOT EXISTS throughout. That clause leaves an existing table as it
// is, so a column added here later also needs a step of its own, as `addFactsVersionColumn` is for
// FACTSVERSION. Deleting a ZASSET row cascades to its attributes and faces, and from the
// attributes to the caption and keyword links. ZKEYWORD and ZPERSON rows are shared between items
// and stay.
constexpr const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS ZASSET (
  Z_PK INTEGER PRIMARY KEY, ZUUID TEXT NOT NULL UNIQUE, ZMODIFICATIONDATE REAL, ZDATECREATED REAL,
  ZKIND INTEGER, ZKINDSUBTYPE INTEGER, ZFAVORITE INTEGER, ZHIDDEN INTEGER, ZTRASHEDSTATE INTEGER DEFAULT 0,
  ZLATITUDE REAL, ZLONGITUDE REAL, ZWIDTH INTEGER, ZHEIGHT INTEGER, ZDURATION REAL,
  ZAVALANCHEUUID TEXT, ZDIRECTORY TEXT, ZFILENAME TEXT);
CREATE TABLE IF NOT EXISTS ZADDITIONALASSETATTRIBUTES (
  Z_PK INTEGER PRIMARY KEY, ZASSET INTEGER UNIQUE REFERENCES ZASSET(Z_PK) ON DELETE CASCADE,
  ZTITLE TEXT, ZTIMEZONENAME TEXT, ZTIMEZONEOFFSET INTEGER, ZORIGINALFILENAME TEXT);
CREATE TABLE IF NOT EXISTS ZASSETDESCRIPTION (
  Z_PK INTEGER PRIMARY KEY,
  ZASSETATTRIBUTES INTEGER UNIQUE REFERENCES ZADDITIONALASSETATTRIBUTES(Z_PK) ON DELETE CASCADE,
  ZLONGDESCRIPTION TEXT);
CREATE TABLE IF NOT EXISTS ZKEYWORD (Z_PK INTEGER PRIMARY KEY, ZTITLE TEXT NOT NULL UNIQUE);
CREATE TABLE IF NOT EXISTS Z_1KEYWORDS (
  Z_1ASSETATTRIBUTES INTEGER NOT NULL REFERENCES ZADDITIONALASSETATTRIBUTES(Z_PK) ON DELETE CASCADE,
  Z_38KEYWORDS INTEGER NOT NULL REFERENCES ZKEYWORD(Z_PK),
  PRIMARY KEY (Z_1ASSETATTRIBUTES, Z_38KEYWORDS));
CREATE TABLE IF NOT EXISTS ZPERSON (Z_PK INTEGER PRIMARY KEY, ZFULLNAME TEXT NOT NULL UNIQUE, ZDISPLAYNAME TEXT);
CREATE TABLE IF NOT EXISTS ZDETECTEDFACE (
  Z_PK INTEGER PRIMARY KEY, ZASSETFORFACE INTEGER REFERENCES ZASSET(Z_PK) ON DELETE CASCADE,
  ZPERSONFORFACE INTEGER REFERENCES ZPERSON(Z_PK));
CREATE INDEX IF NOT EXISTS ZDETECTEDFACE_ASSET ON ZDETECTEDFACE(ZASSETFORFACE);
CREATE INDEX IF NOT EXISTS ZASSET_UPPER_UUID ON ZASSET(UPPER(ZUUID));
CREATE TABLE IF NOT EXISTS PELORIN_ITEM (
  UUID TEXT PRIMARY KEY, ITEMKEY TEXT NOT NULL, MODIFIED REAL NOT NULL, SIGNATURE TEXT NOT NULL,
  FINGERPRINT TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS PELORIN_FILE (
  PATH TEXT PRIMARY KEY, SIZE INTEGER NOT NULL, MTIMENS INTEGER NOT NULL, INODE INTEGER NOT NULL,
  ITEM TEXT NOT NULL, FACTS TEXT NOT NULL, FACTSVERSION INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS PELORIN_META (KEY TEXT PRIMARY KEY, VALUE TEXT NOT NULL);
)SQL";

// Part of the stored data: under another key the stamp of an existing index would not be found,
// and `loadScanStamp` would return none.
constexpr const char* kScanStampKey = "scanStamp";

/// Indexes written before facts had versions lack the column; their facts
/// count as version 0.
void addFactsVersionColumn(SQLiteDatabase& db) {
    // SQLite's ADD COLUMN has no IF NOT EXISTS form, so the column is looked up first; adding it
    // twice would fail.
    auto columns = db.prepare("SELECT 1 FROM pragma_table_info('PELORIN_FILE') WHERE name = 'FACTSVERSION'");
    if (columns.step()) return;
    db.execute("ALTER TABLE PELORIN_FILE ADD COLUMN FACTSVERSION INTEGER NOT NULL DEFAULT 0");
}

SQLiteDatabase::Options indexOptions() {
    SQLiteDatabase::Options o;
    o.untrustedFile = false;
    // Milliseconds to wait for a lock held by another connection before a statement fails as busy.
    o.busyTimeoutMs = 5000;
    return o;
}

} // namespace

// Seconds beyond the whole minute are dropped. For -12600, `a` is 12600, which gives 3 hours and
// 1800 / 60 = 30 minutes, so "GMT-0330".
std::string LibraryIndex::timeZoneName(int offsetSeconds) {
    if (offsetSeconds == 0) return "GMT";
    const int a = std::abs(offsetSeconds);
    char buf[16];
    std::snprintf(buf, sizeof buf, "GMT%c%02d%02d", offsetSeconds < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    return buf;
}

LibraryIndex::LibraryIndex(const std::filesystem::path& file) : db_(file, indexOptions()) {
    // One transaction: a new index then costs one commit, not one per table.
    SQLiteTransaction tx(db_);
    db_.execute(kSchema);
    // Needs PELORIN_FILE to exist, so it follows the schema. In a new index the column is already
    // there and this does nothing.
    addFactsVersionColumn(db_);
    tx.commit();
}

std::unordered_map<std::string, IndexedFile> LibraryIndex::loadFiles() {
    std::unordered_map<std::string, IndexedFile> out;
    auto st = db_.prepare("SELECT PATH, SIZE, MTIMENS, INODE, ITEM, FACTS, FACTSVERSION FROM PELORIN_FILE");
    while (st.step()) {
        IndexedFile f;
        f.size = st.int64(1);
        f.mtimeNs = st.int64(2);
        // SQLite integers are signed 64-bit; `apply` stores the inode cast to signed, and this
        // cast restores the original value even above the signed range.
        f.inode = static_cast<uint64_t>(st.int64(3));
        f.item = st.text(4);
        f.facts = decodeMediaFacts(st.text(5));
        f.factsVersion = static_cast<int>(st.int64(6));
        out.emplace(st.text(0), std::move(f));
    }
    return out;
}

std::unordered_map<std::string, IndexedItem> LibraryIndex::loadItems() {
    std::unordered_map<std::string, IndexedItem> out;
    auto st = db_.prepare("SELECT UUID, ITEMKEY, MODIFIED, SIGNATURE, FINGERPRINT FROM PELORIN_ITEM");
    // The braces fill `IndexedItem` by position, so the columns after UUID must stay in the order
    // of its members.
    while (st.step())
        out.emplace(st.text(0), IndexedItem{st.text(1), st.real(2), st.text(3), st.text(4)});
    return out;
}

std::optional<std::string> LibraryIndex::loadScanStamp() {
    auto st = db_.prepare("SELECT VALUE FROM PELORIN_META WHERE KEY = ?");
    st.bindAll(std::string(kScanStampKey));
    if (!st.step()) return std::nullopt;
    return st.text(0);
}

// Deletions come before insertions for files and items alike, so a path or UUID in both lists ends
// up stored. Without changes no transaction is opened, but a stamp alone counts as a change.
void LibraryIndex::apply(const Changes& changes) {
    if (changes.empty()) return;
    SQLiteTransaction tx(db_);
    // Written in the same transaction as the rows, so a stored stamp cannot vouch for rows that
    // were not committed.
    if (changes.scanStamp)
        db_.prepare("INSERT OR REPLACE INTO PELORIN_META (KEY, VALUE) VALUES (?, ?)")
            .bindAll(std::string(kScanStampKey), *changes.scanStamp)
            .run();
    {
        auto del = db_.prepare("DELETE FROM PELORIN_FILE WHERE PATH = ?");
        for (const auto& path : changes.removeFiles) {
            del.bindAll(path).run();
            // SQLite refuses new bindings on a statement that has been stepped and not reset, so
            // each reused statement is reset after its run.
            del.reset();
        }
        auto put = db_.prepare("INSERT OR REPLACE INTO PELORIN_FILE (PATH, SIZE, MTIMENS, INODE, ITEM, FACTS, "
                               "FACTSVERSION) VALUES (?, ?, ?, ?, ?, ?, ?)");
        for (const auto& [path, f] : changes.upsertFiles) {
            put.bindAll(path, f.size, f.mtimeNs, static_cast<int64_t>(f.inode), f.item, encodeMediaFacts(f.facts),
                        f.factsVersion)
                .run();
            put.reset();
        }
    }
    auto delAsset = db_.prepare("DELETE FROM ZASSET WHERE ZUUID = ?");
    auto delItem = db_.prepare("DELETE FROM PELORIN_ITEM WHERE UUID = ?");
    // Names only two tables; the item's other rows go through ON DELETE CASCADE, which SQLite
    // follows only while foreign keys are enforced on the connection.
    const auto removeRows = [&](const std::string& uuid) {
        delAsset.bindAll(uuid).run();
        delAsset.reset();
        delItem.bindAll(uuid).run();
        delItem.reset();
    };
    for (const auto& uuid : changes.removeItems) removeRows(uuid);

    auto putItem = db_.prepare("INSERT INTO PELORIN_ITEM (UUID, ITEMKEY, MODIFIED, SIGNATURE, FINGERPRINT) "
                               "VALUES (?, ?, ?, ?, ?)");
    auto putAsset = db_.prepare(
        "INSERT INTO ZASSET (ZUUID, ZMODIFICATIONDATE, ZDATECREATED, ZKIND, ZKINDSUBTYPE, ZFAVORITE, ZHIDDEN, "
        "ZLATITUDE, ZLONGITUDE, ZWIDTH, ZHEIGHT, ZDURATION, ZAVALANCHEUUID, ZDIRECTORY, ZFILENAME) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    auto putAttributes = db_.prepare(
        "INSERT INTO ZADDITIONALASSETATTRIBUTES (ZASSET, ZTITLE, ZTIMEZONENAME, ZTIMEZONEOFFSET, ZORIGINALFILENAME) "
        "VALUES (?, ?, ?, ?, ?)");
    auto putDescription = db_.prepare("INSERT INTO ZASSETDESCRIPTION (ZASSETATTRIBUTES, ZLONGDESCRIPTION) VALUES (?, ?)");
    auto putKeyword = db_.prepare("INSERT OR IGNORE INTO ZKEYWORD (ZTITLE) VALUES (?)");
    auto findKeyword = db_.prepare("SELECT Z_PK FROM ZKEYWORD WHERE ZTITLE = ?");
    auto linkKeyword = db_.prepare("INSERT OR IGNORE INTO Z_1KEYWORDS (Z_1ASSETATTRIBUTES, Z_38KEYWORDS) VALUES (?, ?)");
    auto putPerson = db_.prepare("INSERT OR IGNORE INTO ZPERSON (ZFULLNAME, ZDISPLAYNAME) VALUES (?, ?)");
    auto findPerson = db_.prepare("SELECT Z_PK FROM ZPERSON WHERE ZFULLNAME = ?");
    auto putFace = db_.prepare("INSERT INTO ZDETECTEDFACE (ZASSETFORFACE, ZPERSONFORFACE) VALUES (?, ?)");

    for (const auto& [item, row] : changes.upsertItems) {
        // Makes room for the plain INSERTs below, which would otherwise fail on the unique UUID.
        // For a new item it deletes nothing. A rewritten item gets newly generated keys, so no
        // Z_PK should be kept outside the index as a lasting identity.
        removeRows(row.uuid);
        putItem.bindAll(row.uuid, item.key, item.modificationDate, item.signature, item.fingerprint).run();
        putItem.reset();
        // ZASSET counts dates from 2001, not 1970: 1000000000 becomes 21692800. An absent date
        // stays NULL. PELORIN_ITEM above gets its date unshifted.
        const auto refDate = [](std::optional<double> d) -> std::optional<double> {
            if (!d) return std::nullopt;
            return *d - referenceDateOffset;
        };
        putAsset.bindAll(row.uuid, row.modificationDate - referenceDateOffset, refDate(row.creationDate), row.kind,
                         row.kindSubtype, row.favorite, row.hidden, row.latitude, row.longitude, row.width,
                         row.height, row.duration, row.burstIdentifier, row.directory, row.filename)
            .run();
        putAsset.reset();
        // Has to be read before the next insert, which replaces the connection's last row ID.
        const int64_t assetPK = db_.lastInsertRowID();
        std::optional<std::string> tzName;
        // Without an offset both time zone columns stay NULL, which keeps an unknown zone apart
        // from "GMT" for offset 0.
        if (row.timeZoneOffsetSeconds) tzName = timeZoneName(*row.timeZoneOffsetSeconds);
        putAttributes.bindAll(assetPK, row.title, tzName, row.timeZoneOffsetSeconds, row.filename).run();
        putAttributes.reset();
        const int64_t attributesPK = db_.lastInsertRowID();
        if (row.caption) {
            putDescription.bindAll(attributesPK, *row.caption).run();
            putDescription.reset();
        }
        for (const auto& keyword : row.keywords) {
            // An ignored insert does not set the last row ID, so the key is looked up by title
            // whether the keyword is new or was there before.
            putKeyword.bindAll(keyword).run();
            putKeyword.reset();
            findKeyword.bindAll(keyword);
            if (findKeyword.step()) {
                // Copied out before the reset, after which the statement's columns can no longer
                // be read.
                const int64_t keywordPK = findKeyword.int64(0);
                findKeyword.reset();
                // The pair is the table's primary key, so a keyword listed twice for one item is
                // linked once.
                linkKeyword.bindAll(attributesPK, keywordPK).run();
                linkKeyword.reset();
            } else {
                findKeyword.reset();
            }
        }
        for (const auto& person : row.people) {
            putPerson.bindAll(person, person).run();
            putPerson.reset();
            findPerson.bindAll(person);
            if (findPerson.step()) {
                const int64_t personPK = findPerson.int64(0);
                findPerson.reset();
                // Nothing makes these rows unique, so unlike a keyword, a name listed twice in
                // `people` gives two face rows.
                putFace.bindAll(assetPK, personPK).run();
                putFace.reset();
            } else {
                findPerson.reset();
            }
        }
    }
    tx.commit();
}

} // namespace pelorin
