#include "PelorinCatalog/Catalog/Catalog.h"

#include "PelorinCatalog/Catalog/CatalogQueryError.h"
#include "PelorinCatalog/Archives/FileSystemKind.h"
#include "PelorinCatalog/Catalog/KeywordTokenizer.h"
#include "PelorinCatalog/Catalog/StoredRecord.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Foundation/Unicode.h"
#include "PelorinCore/Records/KeywordSearch.h"
#include "Platform/Files/FileSystemError.h"
#include "Platform/Files/FileWrites.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace pelorin {

namespace {

constexpr const char* migrationTable = "CREATE TABLE IF NOT EXISTS schemaMigration (name TEXT PRIMARY KEY NOT NULL)";

void createV1(SQLiteDatabase& db) {
    db.execute(R"(CREATE TABLE asset (
    id TEXT PRIMARY KEY NOT NULL,
    kind TEXT NOT NULL,
    creationDate DATETIME,
    isFavorite BOOLEAN NOT NULL DEFAULT 0,
    isHidden BOOLEAN NOT NULL DEFAULT 0,
    sha256 TEXT,
    eventID TEXT,
    placeName TEXT,
    bytes INTEGER NOT NULL DEFAULT 0,
    record TEXT NOT NULL
);
CREATE INDEX asset_on_creationDate ON asset(creationDate);
CREATE INDEX asset_on_sha256 ON asset(sha256);
CREATE INDEX asset_on_eventID ON asset(eventID);
CREATE INDEX asset_on_placeName ON asset(placeName);
CREATE TABLE assetTag (
    assetID TEXT NOT NULL REFERENCES asset(id) ON DELETE CASCADE,
    kind TEXT NOT NULL,
    name TEXT NOT NULL,
    PRIMARY KEY (assetID, kind, name)
);
CREATE INDEX assetTag_by_name ON assetTag(kind, name);
CREATE TABLE exportJob (
    assetID TEXT PRIMARY KEY NOT NULL,
    state TEXT NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    lastError TEXT,
    nextAttemptAt DATETIME
);
CREATE INDEX exportJob_on_state ON exportJob(state);
CREATE TABLE event (id TEXT PRIMARY KEY NOT NULL, record TEXT NOT NULL);
CREATE TABLE device (
    id TEXT PRIMARY KEY NOT NULL,
    name TEXT NOT NULL,
    key BLOB NOT NULL,
    pairedAt DATETIME NOT NULL,
    lastSeenAt DATETIME
);
CREATE TABLE meta (key TEXT PRIMARY KEY NOT NULL, value TEXT);)");
}

void createV2(SQLiteDatabase& db) {
    db.execute("CREATE TABLE backupChunk (id TEXT PRIMARY KEY NOT NULL, record TEXT NOT NULL)");
    Catalog::installReceiptJournal(db);
}

void createV3(SQLiteDatabase& db) {
    db.execute("CREATE TABLE archiveIdentity (id INTEGER PRIMARY KEY, record TEXT NOT NULL)");
}

void createV4(SQLiteDatabase& db) {
    db.execute("CREATE TABLE storageLocation (id TEXT PRIMARY KEY NOT NULL, sourceID TEXT NOT NULL, "
               "record TEXT NOT NULL);\n"
               "CREATE INDEX storageLocation_on_sourceID ON storageLocation(sourceID);");
}

void createV8(SQLiteDatabase& db) {
    db.execute("CREATE TABLE backupPlan (id TEXT PRIMARY KEY NOT NULL, record TEXT NOT NULL)");
}

void createV9(SQLiteDatabase& db) {
    db.execute(R"(CREATE TABLE cleanupRun (id TEXT PRIMARY KEY NOT NULL, record TEXT NOT NULL);
CREATE TABLE cleanupLedger (
    runID TEXT NOT NULL,
    assetID TEXT NOT NULL,
    state TEXT NOT NULL,
    record TEXT NOT NULL,
    PRIMARY KEY (runID, assetID)
);
CREATE INDEX cleanupLedger_on_assetID ON cleanupLedger(assetID);
CREATE INDEX cleanupLedger_on_state ON cleanupLedger(state);)");
}

std::string termsExpression(std::string_view prefix) {
    static constexpr std::array<const char*, 9> fields{"title",   "caption",  "aiCaption", "placeName", "ocrText",
                                                        "albums",  "keywords", "people",    "labels"};
    std::string out;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) out += " || ' ' || ";
        out += "COALESCE(json_extract(";
        out += prefix;
        out += ".record, '$.";
        out += fields[i];
        out += "'), '')";
    }
    return out;
}

/// Builds the search table anew with our own tokenizer, which folds as the
/// queries do, and fills it from every item; the triggers, which refer to
/// the table by name, carry on unchanged.
void foldSearchLikeQueries(SQLiteDatabase& db) {
    db.execute("DROP TABLE assetSearch");
    db.execute(std::string("CREATE VIRTUAL TABLE assetSearch USING fts5(terms, tokenize='") + kKeywordTokenizerName +
               "', prefix='2 3 4')");
    db.execute("INSERT INTO assetSearch(rowid,terms) SELECT a.rowid," + termsExpression("a") + " FROM asset a");
}

/// Moves the search table onto a tokenizer every SQLite has, holding the
/// words already cut and folded by our rule: any tool a user restores with
/// reads and writes the catalog, and the words are found as before. Folding
/// cannot happen inside SQL, so the catalog writes an item's search row
/// itself (`indexForSearch`); the triggers only take out the row of an item
/// deleted or rewritten, by whatever tool.
void searchOnStandardTokenizer(SQLiteDatabase& db) {
    db.execute("DROP TRIGGER asset_search_insert;\n"
               "DROP TRIGGER asset_search_update;\n"
               "DROP TABLE assetSearch;\n"
               "CREATE TRIGGER asset_search_update AFTER UPDATE OF record ON asset BEGIN\n"
               "    DELETE FROM assetSearch WHERE rowid=OLD.rowid;\nEND;");
    // Our tokens hold letters, marks and digits only: the tokenizer keeps
    // marks inside words (Devanagari vowel signs) and leaves the folding alone.
    db.execute("CREATE VIRTUAL TABLE assetSearch USING fts5(terms, "
               "tokenize=\"unicode61 remove_diacritics 0 categories 'L* N* Co M*'\", prefix='2 3 4')");
    auto rows = db.prepare("SELECT a.rowid," + termsExpression("a") + " FROM asset a");
    auto insert = db.prepare("INSERT INTO assetSearch(rowid,terms) VALUES (?,?)");
    while (rows.step()) {
        insert.reset();
        insert.bindAll(rows.int64(0), Catalog::searchTerms(rows.text(1)));
        insert.run();
    }
}

using SchemaRows = std::vector<std::tuple<std::string, std::string, std::string, std::string>>;

/// The statistics tables ANALYZE creates, exactly as SQLite creates them. They
/// hold only figures for the query planner; a file analysed by any tool keeps
/// its schema, while another table under one of these names does not.
bool isSQLiteStatistics(const std::tuple<std::string, std::string, std::string, std::string>& row) {
    static const std::array<std::pair<const char*, const char*>, 2> tables{{
        {"sqlite_stat1", "CREATE TABLE sqlite_stat1(tbl,idx,stat)"},
        {"sqlite_stat4", "CREATE TABLE sqlite_stat4(tbl,idx,neq,nlt,ndlt,sample)"},
    }};
    const auto& [type, name, table, sql] = row;
    if (type != "table" || name != table) return false;
    return std::any_of(tables.begin(), tables.end(),
                       [&](const auto& known) { return name == known.first && sql == known.second; });
}

SchemaRows schemaRows(SQLiteDatabase& db) {
    SchemaRows rows;
    auto s = db.prepare("SELECT type, name, tbl_name, COALESCE(sql, '') FROM sqlite_master ORDER BY type, name");
    while (s.step()) {
        auto row = std::make_tuple(s.text(0), s.text(1), s.text(2), s.text(3));
        if (!isSQLiteStatistics(row)) rows.push_back(std::move(row));
    }
    return rows;
}

/// The schema our first `count` migrations produce, built once per count in a
/// scratch in-memory database.
const SchemaRows& referenceSchema(size_t count) {
    static std::mutex mutex;
    static std::vector<std::optional<SchemaRows>> cache(Catalog::migrator().size() + 1);
    std::lock_guard lock(mutex);
    if (!cache[count]) {
        SQLiteDatabase scratch(":memory:");
        scratch.setTrustedSchema(true);
        if (count > 0) Catalog::migrate(scratch, count);
        cache[count] = schemaRows(scratch);
    }
    return *cache[count];
}

bool tableExists(SQLiteDatabase& db, const char* name) {
    auto s = db.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?");
    s.bind(1, name);
    return s.step();
}

} // namespace

/// Refuses a file whose schema our migrations did not make: with its schema
/// proven, the file's triggers are ours and may run with trusted_schema on
/// (the search triggers write to a full-text table, which SQLite allows only
/// for a trusted schema).
void Catalog::verifySchema(SQLiteDatabase& db) {
    const auto applied = Catalog::appliedMigrations(db);
    const auto& all = Catalog::migrator();
    if (applied.size() > all.size())
        throw CatalogSchemaError("more migrations than this program knows");
    for (size_t i = 0; i < applied.size(); ++i)
        if (applied[i] != all[i].name) throw CatalogSchemaError("unknown migration \"" + applied[i] + "\"");
    if (schemaRows(db) != referenceSchema(applied.size()))
        throw CatalogSchemaError("tables, indexes or triggers differ from migration \"" +
                                 (applied.empty() ? std::string("none") : applied.back()) + "\"");
}

namespace {

/// Creates the catalog's missing parent folders (0700) and a missing catalog
/// file with mode 0600 (a hub catalog holds device keys). The catalog's own
/// folder is reached beneath its parent without following a link (a drive's
/// ".pelorin" that links elsewhere must not get a catalog created there), and
/// an existing file and its companions must be regular files.
void createFileIfMissing(FileSystem& files, const std::filesystem::path& path) {
    const std::filesystem::path parent = path.parent_path();
    const std::string folderName = parent.filename().string();
    const FileDescriptor folder =
        folderName.empty() || folderName == "." || folderName == ".."
            ? openOrMakeFolder(files, parent.empty() ? std::filesystem::path(".") : parent, 0700)
            : openOrMakeFolderBeneath(
                  files,
                  openOrMakeFolder(files, parent.has_parent_path() ? parent.parent_path() : std::filesystem::path("."),
                                   0700)
                      .get(),
                  folderName, 0700);
    const std::string name = path.filename().string();
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const auto st = files.statAt(folder.get(), name + suffix);
        if (st && !S_ISREG(st->st_mode)) throw FileSystemError("open", path.string() + suffix, EINVAL);
    }
    try {
        files.createExclusive(folder.get(), name, 0600);
    } catch (const FileSystemError& e) {
        if (e.code() != EEXIST) throw;
    }
}

} // namespace

void Catalog::installReceiptJournal(SQLiteDatabase& db) {
    db.execute(R"(CREATE TABLE backupChunkReceipt (
    chunkID TEXT NOT NULL REFERENCES backupChunk(id) ON DELETE CASCADE,
    revision INTEGER NOT NULL,
    assetID TEXT NOT NULL,
    record TEXT NOT NULL,
    PRIMARY KEY (chunkID, revision)
))");
}

const std::vector<Catalog::Migration>& Catalog::migrator() {
    static const std::vector<Migration> list{
        {"v1", createV1},
        {"v2-chunks", createV2},
        {"v3-archive-identity", createV3},
        {"v4-storage-registry", createV4},
        {"v5-indexed-search", installSearchIndex},
        {"v6-replica-index", installReplicaIndex},
        {"v7-export-path-reservations", installExportPaths},
        {"v8-backup-plans", createV8},
        {"v9-cleanup-ledger", createV9},
        {"v10-keyword-folding", foldSearchLikeQueries},
        {"v11-standard-search-tokenizer", searchOnStandardTokenizer},
    };
    return list;
}

std::vector<std::string> Catalog::appliedMigrations(SQLiteDatabase& db) {
    std::vector<std::string> names;
    if (!tableExists(db, "schemaMigration")) return names;
    auto s = db.prepare("SELECT name FROM schemaMigration ORDER BY rowid");
    while (s.step()) names.push_back(s.text(0));
    return names;
}

void Catalog::migrate(SQLiteDatabase& db, size_t count) {
    const auto& all = migrator();
    installKeywordTokenizer(db);
    for (size_t i = 0; i < count && i < all.size(); ++i) {
        SQLiteTransaction transaction(db, SQLiteTransaction::Kind::immediate);
        db.execute(migrationTable);
        auto recorded = db.prepare("SELECT 1 FROM schemaMigration WHERE name=?");
        recorded.bind(1, all[i].name);
        if (recorded.step()) continue;  // another connection applied it meanwhile
        all[i].apply(db);
        auto insert = db.prepare("INSERT INTO schemaMigration (name) VALUES (?)");
        insert.bind(1, all[i].name);
        insert.run();
        auto violations = db.prepare("PRAGMA foreign_key_check");
        if (violations.step()) throw SQLiteError(787, "Migration " + all[i].name + " left a foreign key unsatisfied");
        transaction.commit();
    }
}

void Catalog::installSearchIndex(SQLiteDatabase& db) {
    db.execute("CREATE INDEX asset_visible_timeline ON asset(creationDate DESC, id DESC) WHERE isHidden=0");
    db.execute("CREATE VIRTUAL TABLE assetSearch USING fts5(terms, tokenize='unicode61 remove_diacritics 2', "
               "prefix='2 3 4')");
    db.execute("INSERT INTO assetSearch(rowid,terms) SELECT a.rowid," + termsExpression("a") + " FROM asset a");
    db.execute("CREATE TRIGGER asset_search_insert AFTER INSERT ON asset BEGIN\n"
               "    INSERT INTO assetSearch(rowid,terms) VALUES (NEW.rowid," +
               termsExpression("NEW") +
               ");\nEND;\n"
               "CREATE TRIGGER asset_search_update AFTER UPDATE OF record ON asset BEGIN\n"
               "    DELETE FROM assetSearch WHERE rowid=OLD.rowid;\n"
               "    INSERT INTO assetSearch(rowid,terms) VALUES (NEW.rowid," +
               termsExpression("NEW") +
               ");\nEND;\n"
               "CREATE TRIGGER asset_search_delete AFTER DELETE ON asset BEGIN\n"
               "    DELETE FROM assetSearch WHERE rowid=OLD.rowid;\nEND;");
}

std::string Catalog::searchTerms(std::string_view text) {
    std::string terms;
    for (const std::string& token : KeywordSearch::tokens(text)) {
        if (!terms.empty()) terms += ' ';
        terms += token;
    }
    return terms;
}

void Catalog::indexForSearch(SQLiteDatabase& db, const std::string& id) {
    static const std::string termsOfItem = "SELECT a.rowid," + termsExpression("a") + " FROM asset a WHERE a.id=?";
    auto row = db.prepare(termsOfItem);
    row.bind(1, id);
    if (!row.step()) return;
    const int64_t rowid = row.int64(0);
    auto remove = db.prepare("DELETE FROM assetSearch WHERE rowid=?");
    remove.bind(1, rowid);
    remove.run();
    auto insert = db.prepare("INSERT INTO assetSearch(rowid,terms) VALUES (?,?)");
    insert.bindAll(rowid, searchTerms(row.text(1)));
    insert.run();
}

std::optional<std::string> Catalog::searchText(const AssetRecord& record) {
    // The SQL reads the fields' JSON in this order: a text field as its
    // text, a missing one as nothing, a list as its JSON text, which for
    // entries without escaped characters is each entry quoted, comma-joined.
    const auto plain = [](const std::string& value) {
        return std::none_of(value.begin(), value.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\';
        });
    };
    std::string text;
    for (const auto* field : {&record.title, &record.caption, &record.aiCaption, &record.placeName, &record.ocrText}) {
        if (*field) {
            if (!plain(**field)) return std::nullopt;
            text += **field;
        }
        text += ' ';
    }
    bool first = true;
    for (const auto* list : {&record.albums, &record.keywords, &record.people, &record.labels}) {
        if (!first) text += ' ';
        first = false;
        text += '[';
        for (std::size_t i = 0; i < list->size(); ++i) {
            const std::string& entry = (*list)[i];
            if (!plain(entry)) return std::nullopt;
            if (i > 0) text += ',';
            text += '"';
            text += entry;
            text += '"';
        }
        text += ']';
    }
    return text;
}

void Catalog::indexForSearch(SQLiteDatabase& db, const AssetRecord& record, std::optional<int64_t> rowid) {
    const std::optional<std::string> text = searchText(record);
    if (!text) return indexForSearch(db, record.id);
    if (!rowid) {
        auto row = db.prepare("SELECT rowid FROM asset WHERE id=?");
        row.bind(1, record.id);
        if (!row.step()) return;
        rowid = row.int64(0);
    }
    auto remove = db.prepare("DELETE FROM assetSearch WHERE rowid=?");
    remove.bind(1, *rowid);
    remove.run();
    auto insert = db.prepare("INSERT INTO assetSearch(rowid,terms) VALUES (?,?)");
    insert.bindAll(*rowid, searchTerms(*text));
    insert.run();
}

std::string Catalog::pathKey(std::string_view path) { return unicode::lowercase(unicode::nfc(path)); }

void Catalog::installExportPaths(SQLiteDatabase& db) {
    db.execute("CREATE TABLE exportPath(pathKey TEXT PRIMARY KEY NOT NULL, path TEXT NOT NULL, ownerKey TEXT UNIQUE)");
    db.execute("CREATE TABLE exportPathNext(baseKey TEXT PRIMARY KEY NOT NULL, nextSuffix INTEGER NOT NULL "
               "CHECK(nextSuffix >= 0))");
    auto select = db.prepare("SELECT record FROM asset ORDER BY id");
    auto insert = db.prepare("INSERT OR IGNORE INTO exportPath(pathKey,path) VALUES (?,?)");
    while (select.step()) {
        const AssetRecord record = decode(select.text(0));
        for (const auto& resource : record.resources) {
            if (!resource.relativePath) continue;
            insert.reset();
            insert.bindAll(pathKey(*resource.relativePath), *resource.relativePath);
            insert.run();
        }
    }
}

Catalog::Catalog() {
    auto connection = std::make_unique<SQLiteDatabase>(":memory:", SQLiteDatabase::Options{});
    connection->setTrustedSchema(true);
    migrate(*connection, migrator().size());
    db_ = std::make_unique<DatabaseQueue>(std::move(connection));
}

Catalog::Catalog(FileSystem& files, const std::filesystem::path& path, Placement placement) {
    const auto folder = path.parent_path();
    createFileIfMissing(files, path);
    SQLiteDatabase::Options options;
    options.untrustedFile = true;
    options.busyTimeoutMs = 5000;
    options.noFollow = true;
    auto connection = std::make_unique<SQLiteDatabase>(path, options);
    // A new file takes 16 KiB pages: an item's record nearly fills a 4 KiB
    // page, so a group of stores wrote, and each checkpoint copied back, a
    // page or more an item, one system call each. A file that already has
    // pages keeps their size (SQLite ignores the setting then).
    connection->execute("PRAGMA page_size = 16384");
    // The write-ahead log needs shared memory between processes, which network
    // file systems do not provide reliably.
    const bool network = isOnNetworkFileSystem(folder.empty() ? std::filesystem::path(".") : folder);
    connection->execute(network ? "PRAGMA journal_mode = DELETE" : "PRAGMA journal_mode = WAL");
    // An unchanged backup reads every month's record of tens of thousands of
    // items, megabytes each: mapped, the pages are read where they lie.
    if (placement == Placement::local && !network)
        connection->execute("PRAGMA mmap_size = " + std::to_string(mappedBytes));
    // A library of tens of thousands of items keeps its indexes, its search
    // table and the month being stored in memory, rather than reading each
    // page back from the file at every store (64 MiB at most).
    connection->execute("PRAGMA cache_size = -65536");
    // A group's writes each run on a savepoint, and SQLite keeps the pages a
    // savepoint changes in a statement journal, a temporary file written two
    // calls a page. In memory it holds no more than the pages one store
    // changes.
    connection->execute("PRAGMA temp_store = MEMORY");
    verifySchema(*connection);
    connection->setTrustedSchema(true);
    migrate(*connection, migrator().size());
    db_ = std::make_unique<DatabaseQueue>(std::move(connection));
}

// ---- identities -----------------------------------------------------------

std::optional<ArchiveIdentity> Catalog::archiveIdentity(SQLiteDatabase& db) {
    auto s = db.prepare("SELECT record FROM archiveIdentity WHERE id=1");
    if (!s.step()) return std::nullopt;
    return decodeStoredRecord<ArchiveIdentity>(s.text(0));
}

std::optional<ArchiveIdentity> Catalog::archiveIdentity() {
    return db_->read([](SQLiteDatabase& db) { return archiveIdentity(db); });
}

std::optional<MetadataLibrarySource> Catalog::metadataSource(SQLiteDatabase& db) {
    auto s = db.prepare("SELECT value FROM meta WHERE key=?");
    s.bind(1, MetadataLibrarySource::metaKey);
    if (!s.step() || s.isNull(0)) return std::nullopt;
    return decodeStoredRecord<MetadataLibrarySource>(s.text(0));
}

std::optional<MetadataLibrarySource> Catalog::metadataSource() {
    return db_->read([](SQLiteDatabase& db) { return metadataSource(db); });
}

} // namespace pelorin
