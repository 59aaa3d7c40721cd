// Chunk records: revisioned saves under the identity and transition rules,
// imports into another catalog, and the replica rows kept in step.
//
// Stored form: `backupChunk.record` holds the manifest as of its last state
// change (or last fold); while the chunk runs, each accepted revision that
// only gains or replaces one receipt appends a row to `backupChunkReceipt`
// (revision, item id, receipt JSON) instead of rewriting the manifest. A read
// applies the rows in revision order to the stored manifest's JSON and then
// decodes the result, so every manifest rule is re-checked on the whole.
//
// Memory: a drive's record is decoded where SQLite holds its text, a member
// and a receipt at a time (JsonCoding<BackupChunk>::decodeText), never as one
// tree of the whole text, and each receipt straight into its place; a chunk
// is written a batch of items at a time (JsonCoding<BackupChunk>::encodeText).
// Reading costs the text once, the chunk being built and a few small trees.
// Measured in the sanitized build on a 100,000-member record of 136 MiB
// (bench/ChunkRecordMemoryBench.cpp): about 940 MiB at the peak, 6.9 times
// its bytes (1,026 MiB before the receipts were decoded in place, 1,467 MiB
// as one tree), of which the sanitizer's quarantine of freed blocks is about
// 280 MiB (665 MiB, 4.9 times, without it); the rest is nearly all the
// decoded chunk itself.
// Limit: a record is refused past BackupChunk::maximumManifestBytes of its
// member count, at most BackupChunk::maximumRecordBytes (256 MiB), by its
// readers (ChunkRecordLimitError, reading) and by every save here, which
// refuses to store what they would refuse (ChunkRecordLimitError, writing).

#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Catalog/StoredRecord.h"
#include "PelorinCore/Backup/BackupChunkError.h"
#include "PelorinCore/Backup/ChunkRecordLimitError.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Coding/JsonSpans.h"
#include "PelorinCore/Foundation/Error.h"

#include <algorithm>
#include <future>
#include <optional>
#include <string>
#include <string_view>

namespace pelorin {

namespace {

using State = BackupChunk::State;

[[noreturn]] void refuse(BackupChunkError::Code code) { throw BackupChunkError(code); }

ChunkRecordLimitError chunkTooLong(std::size_t bytes, std::size_t cap) {
    return ChunkRecordLimitError::reading(static_cast<int64_t>(bytes), static_cast<int64_t>(cap));
}

/// Refuses to store a record of `bytes` for `chunk` that its readers would
/// refuse: the limit of its manifest file, which the stored row becomes.
void requireReadable(const BackupChunk& chunk, std::size_t bytes) {
    const int64_t limit = BackupChunk::maximumManifestBytes(static_cast<int64_t>(chunk.members().size()));
    if (static_cast<int64_t>(bytes) > limit)
        throw ChunkRecordLimitError::writing(chunk.name(), static_cast<int64_t>(bytes), limit);
}

/// What a journal needs to know of a stored manifest before it is applied:
/// how many members it lists, and whether its receipts are an object.
struct ManifestShape {
    int64_t members = 0;
    bool receiptsObject = false;
};

/// The shape of `manifest`, read without a tree; none when it is not one
/// JSON object. A key given twice counts with its last value.
std::optional<ManifestShape> shapeOf(std::string_view manifest) {
    const auto top = JsonSpans::objectMembers(manifest);
    if (!top) return std::nullopt;
    ManifestShape shape;
    for (const JsonSpans::Member& m : *top) {
        if (m.key == "members") {
            const auto elements = JsonSpans::arrayElements(m.value);
            shape.members = elements ? static_cast<int64_t>(elements->size()) : 0;
        } else if (m.key == "receipts") {
            shape.receiptsObject = !m.value.empty() && m.value.front() == '{';
        }
    }
    return shape;
}

/// Refuses what may not follow `stored`; reports the receipt a running step
/// added or replaced, if any. Compares only that receipt when `next` was made
/// from a copy of what is stored (see BackupChunk).
void checkTransition(const BackupChunk& stored, const BackupChunk& next, std::optional<std::string>& changed) {
    const State from = stored.state();
    const State to = next.state();
    const bool restart = (from == State::planned || from == State::paused || from == State::failed) && to == State::running;
    const bool stop = from == State::running && (to == State::paused || to == State::failed || to == State::complete);
    const bool step = from == State::running && to == State::running;
    if (!restart && !stop && !step) refuse(BackupChunkError::Code::invalidTransition);
    const auto advance = stored.receiptAdvance(next);
    if (!advance.allowed || (!step && advance.changedID)) refuse(BackupChunkError::Code::invalidTransition);
    changed = advance.changedID;
}

/// The receipt a journal row carries for a running step: the one added or
/// replaced, or, when a receipt was recorded again unchanged (only the
/// revision moved), any receipt, rewritten as it is.
std::optional<std::string> journalledID(const BackupChunk& next, const std::optional<std::string>& changed) {
    if (changed) return changed;
    if (next.receipts().empty()) return std::nullopt;
    return next.receipts().begin()->first;
}

/// Only the revision and at most one receipt differ: the change fits one
/// journal row.
bool isReceiptStep(const BackupChunk& stored, const BackupChunk& next, const std::optional<std::string>& journalled) {
    return journalled && stored.state() == State::running && next.state() == State::running &&
           stored.schemaVersion() == next.schemaVersion() &&
           stored.metadataSnapshotPath() == next.metadataSnapshotPath() &&
           stored.metadataSnapshot() == next.metadataSnapshot() && stored.completedAt() == next.completedAt();
}

/// The chunk from its stored manifest (column `column` of `row`, read with
/// storedChunkColumns()) and its journal rows. A drive's catalog is outside
/// input: the manifest and its journal together stay within the cap of the
/// chunk's member count, checked before each text is copied out of SQLite,
/// and the journal holds no more rows than the fold ever leaves (as many as
/// the chunk has members, at least 64). The manifest is decoded where SQLite
/// holds it, a record at a time (JsonCoding<BackupChunk>::decodeText).
BackupChunk assemble(const SQLiteStatement& row, int column, SQLiteStatement& journal,
                     const std::string& id, int64_t& rows) {
    const std::size_t cap = storedChunkCap(row, column);
    std::size_t total = row.byteLength(column);
    if (total > cap) throw chunkTooLong(total, cap);
    const std::string_view manifest = row.textView(column);
    const std::optional<ManifestShape> shape = shapeOf(manifest);
    // Not one JSON object: refused as its parse refuses it.
    if (!shape) return JsonCoding<BackupChunk>::decodeText(manifest);
    const int64_t maxRows = std::max<int64_t>(64, shape->members);
    journal.reset();
    journal.bind(1, id);
    rows = 0;
    JsonCoding<BackupChunk>::LaterReceipts later;
    while (journal.step()) {
        if (!shape->receiptsObject) refuse(BackupChunkError::Code::invalidManifest);
        if (++rows > maxRows) refuse(BackupChunkError::Code::invalidManifest);
        total += journal.byteLength(1) + journal.byteLength(2);
        if (total > cap) throw chunkTooLong(total, cap);
        later.revision = journal.int64(0);
        later.receipts.insert_or_assign(journal.text(1), journal.text(2));
    }
    return JsonCoding<BackupChunk>::decodeText(manifest, rows > 0 ? &later : nullptr);
}

/// Changes whenever another connection commits to the file.
int64_t dataVersionOf(SQLiteDatabase& db) {
    auto version = db.prepare("PRAGMA data_version");
    return version.step() ? version.int64(0) : 0;
}

constexpr const char* journalSQL =
    "SELECT revision, assetID, record FROM backupChunkReceipt WHERE chunkID=? ORDER BY revision";

void writeWhole(const BackupChunk& chunk, const std::string& json, SQLiteDatabase& db) {
    const std::string id = chunk.id().uuidString();
    auto update = db.prepare("UPDATE backupChunk SET record=? WHERE id=?");
    update.bindAll(json, id);
    update.run();
    auto clear = db.prepare("DELETE FROM backupChunkReceipt WHERE chunkID=?");
    clear.bind(1, id);
    clear.run();
}

} // namespace

std::size_t maxStoredChunkBytes(int64_t memberCount) {
    return std::max(Catalog::kMaxRecordBytes, static_cast<std::size_t>(BackupChunk::maximumManifestBytes(memberCount)));
}

const std::string& storedChunkColumns() {
    // The same lengths `assemble` adds up for each journal row.
    static const std::string columns =
        "record, (SELECT coalesce(sum(length(CAST(journal.assetID AS BLOB)) + "
        "length(CAST(journal.record AS BLOB))), 0) FROM backupChunkReceipt journal "
        "WHERE journal.chunkID = backupChunk.id)";
    return columns;
}

std::size_t storedChunkCap(const SQLiteStatement& row, int column) {
    const int64_t journalBytes = row.isNull(column + 1) ? 0 : std::max<int64_t>(0, row.int64(column + 1));
    if (row.byteLength(column) + static_cast<uint64_t>(journalBytes) <= Catalog::kMaxRecordBytes)
        return Catalog::kMaxRecordBytes;
    // Counted in the text the row already holds: asking SQLite would read the
    // manifest from the drive again for each JSON function, and parse it in
    // single calls a requested stop cannot cut short.
    int64_t members = 0;
    if (const auto top = JsonSpans::objectMembers(row.textView(column))) {
        const auto list = std::find_if(top->begin(), top->end(),
                                       [](const JsonSpans::Member& m) { return m.key == "members"; });
        if (list != top->end())
            if (const auto elements = JsonSpans::arrayElements(list->value))
                members = static_cast<int64_t>(elements->size());
    }
    return maxStoredChunkBytes(members);
}

BackupChunk decodeStoredChunk(const SQLiteStatement& row, int column) {
    const std::size_t bytes = row.byteLength(column);
    if (const std::size_t cap = storedChunkCap(row, column); bytes > cap) throw chunkTooLong(bytes, cap);
    return JsonCoding<BackupChunk>::decodeText(row.textView(column));
}

std::optional<Catalog::StoredChunk> Catalog::storedChunk(const UUID& id, SQLiteDatabase& db) {
    const std::string text = id.uuidString();
    auto s = db.prepare(std::string("SELECT ") + storedChunkColumns() + " FROM backupChunk WHERE id=?");
    s.bind(1, text);
    if (!s.step()) return std::nullopt;
    auto journal = db.prepare(journalSQL);
    int64_t rows = 0;
    const int64_t bytes = static_cast<int64_t>(s.byteLength(0)) + (s.isNull(1) ? 0 : std::max<int64_t>(0, s.int64(1)));
    BackupChunk chunk = assemble(s, 0, journal, text, rows);
    return StoredChunk{std::move(chunk), rows, nullptr, bytes};
}

void Catalog::checkIdentities(const BackupChunk& chunk, SQLiteDatabase& db) {
    if (const auto source = metadataSource(db); source && source->sourceLibraryID != chunk.sourceLibraryID())
        throw MetadataSourceError(MetadataSourceError::Kind::conflict);
    if (const auto identity = archiveIdentity(db);
        identity && (identity->sourceLibraryID != chunk.sourceLibraryID() ||
                     identity->destinationID != chunk.destinationID()))
        throw ArchiveIdentityError(ArchiveIdentityError::Kind::mismatch);
}

const Catalog::StoredChunk* Catalog::cachedChunk(const UUID& id, uint64_t writesSeen, int64_t dataVersion) const {
    if (chunkCache_ && chunkCache_->id == id && chunkCache_->writesBegun == writesSeen &&
        chunkCache_->dataVersion == dataVersion)
        return chunkCache_->stored.get();
    return nullptr;
}

const Catalog::StoredChunk* Catalog::currentChunk(const UUID& id, SQLiteDatabase& db) {
    const int64_t version = dataVersionOf(db);
    const uint64_t writes = db_->writesBegun();
    if (const StoredChunk* cached = cachedChunk(id, writes, version)) return cached;
    std::optional<StoredChunk> stored = storedChunk(id, db);
    if (!stored) return nullptr;
    chunkCache_ = ChunkCache{id, std::make_shared<StoredChunk>(std::move(*stored)), writes, version};
    return chunkCache_->stored.get();
}

std::optional<BackupChunk> Catalog::chunk(const UUID& id) {
    return db_->read([&](SQLiteDatabase& db) -> std::optional<BackupChunk> {
        const StoredChunk* stored = currentChunk(id, db);
        if (!stored) return std::nullopt;
        return stored->chunk;
    });
}

std::shared_ptr<const BackupChunk> Catalog::sharedChunk(const UUID& id) {
    return db_->read([&](SQLiteDatabase& db) -> std::shared_ptr<const BackupChunk> {
        if (!currentChunk(id, db)) return nullptr;
        // currentChunk leaves the chunk it gives in the cache.
        return std::shared_ptr<const BackupChunk>(chunkCache_->stored, &chunkCache_->stored->chunk);
    });
}

Catalog::ChunkWithManifest Catalog::sharedChunkWithManifest(const UUID& id) {
    return db_->read([&](SQLiteDatabase& db) -> ChunkWithManifest {
        if (!currentChunk(id, db)) return {};
        // currentChunk leaves the chunk it gives in the cache.
        const std::shared_ptr<StoredChunk>& stored = chunkCache_->stored;
        return {std::shared_ptr<const BackupChunk>(stored, &stored->chunk), stored->manifest};
    });
}

namespace {

/// A chunk row's stored bytes as `DecodedChunks` keeps them: the manifest,
/// then each journal row's fields with their lengths, so that no two
/// different journals read alike. Collected only within the cap a decode
/// would allow; `whole` is false past it (nothing is reused then, and the
/// decode refuses the chunk as it always does).
struct ChunkRowBytes {
    std::string stored;
    bool whole = false;
    bool journalled = false;
};

ChunkRowBytes chunkRowBytes(const SQLiteStatement& row, SQLiteStatement& journal,
                            const std::string& id) {
    ChunkRowBytes out;
    const std::size_t cap = storedChunkCap(row, 0);
    out.whole = row.byteLength(0) <= cap;
    if (!out.whole) return out;
    out.stored = row.text(0);
    std::size_t total = out.stored.size();
    journal.reset();
    journal.bind(1, id);
    while (journal.step()) {
        out.journalled = true;
        total += journal.byteLength(1) + journal.byteLength(2);
        if (total > cap) {
            out.whole = false;
            break;
        }
        for (const std::string& field : {std::to_string(journal.int64(0)), journal.text(1), journal.text(2)}) {
            out.stored += '\n';
            out.stored += std::to_string(field.size());
            out.stored += ':';
            out.stored += field;
        }
    }
    return out;
}

/// Whether `manifest` says, each once, that it is complete and of that
/// library and destination (their texts as stored).
bool completeOf(std::string_view manifest, std::string_view sourceLibraryID, std::string_view destinationID) {
    const auto top = JsonSpans::objectMembers(manifest);
    if (!top) return false;
    const auto says = [&](std::string_view key, std::string_view expected) {
        std::optional<std::string> found;
        for (const JsonSpans::Member& member : *top) {
            if (member.key != key) continue;
            if (found) return false;
            found = JsonSpans::stringValue(member.value);
            if (!found) return false;
        }
        return found == expected;
    };
    return says("state", "complete") && says("sourceLibraryID", sourceLibraryID) && says("destinationID", destinationID);
}

} // namespace

std::shared_ptr<const BackupChunk> Catalog::chunk(const UUID& id, DecodedChunks& decoded) {
    return db_->read([&](SQLiteDatabase& db) -> std::shared_ptr<const BackupChunk> {
        const std::string text = id.uuidString();
        auto s = db.prepare(std::string("SELECT ") + storedChunkColumns() + " FROM backupChunk WHERE id=?");
        s.bind(1, text);
        if (!s.step()) {
            decoded.entries_.erase(id);
            return nullptr;
        }
        auto journal = db.prepare(journalSQL);
        ChunkRowBytes bytes = chunkRowBytes(s, journal, text);
        const auto found = decoded.entries_.find(id);
        if (bytes.whole && found != decoded.entries_.end() && found->second.stored == bytes.stored)
            return found->second.chunk;
        std::shared_ptr<const BackupChunk> chunk;
        ++decoded.decodes_;
        try {
            int64_t rows = 0;
            chunk = std::make_shared<const BackupChunk>(assemble(s, 0, journal, text, rows));
        } catch (...) {
            decoded.entries_.erase(id);
            throw;
        }
        if (bytes.whole)
            decoded.entries_.insert_or_assign(id, DecodedChunks::Entry{std::move(bytes.stored), chunk});
        else
            decoded.entries_.erase(id);
        return chunk;
    });
}

std::map<UUID, std::shared_ptr<const BackupChunk>> Catalog::chunks(const std::vector<UUID>& ids,
                                                                    DecodedChunks& decoded,
                                                                    const ForEachIndex& forEach) {
    std::map<UUID, std::shared_ptr<const BackupChunk>> result;
    // A manifest stored whole (no journal rows), within its cap, is what
    // `assemble` would parse and decode as it stands: those are decoded after
    // the read, side by side. Anything else is decoded here, as `chunk` does.
    struct Pending {
        UUID id;
        std::string manifest;
        std::shared_ptr<const BackupChunk> chunk;
    };
    std::vector<Pending> pending;
    db_->read([&](SQLiteDatabase& db) {
        auto s = db.prepare(std::string("SELECT ") + storedChunkColumns() + " FROM backupChunk WHERE id=?");
        auto journal = db.prepare(journalSQL);
        for (const UUID& id : ids) {
            if (result.contains(id)) continue;
            const std::string text = id.uuidString();
            s.reset();
            s.bind(1, text);
            if (!s.step()) {
                decoded.entries_.erase(id);
                result.emplace(id, nullptr);
                continue;
            }
            ChunkRowBytes bytes = chunkRowBytes(s, journal, text);
            const auto found = decoded.entries_.find(id);
            if (bytes.whole && found != decoded.entries_.end() && found->second.stored == bytes.stored) {
                result.emplace(id, found->second.chunk);
                continue;
            }
            if (bytes.whole && !bytes.journalled) {
                result.emplace(id, nullptr);
                pending.push_back(Pending{id, std::move(bytes.stored), nullptr});
                continue;
            }
            ++decoded.decodes_;
            std::shared_ptr<const BackupChunk> chunk;
            try {
                int64_t rows = 0;
                chunk = std::make_shared<const BackupChunk>(assemble(s, 0, journal, text, rows));
            } catch (...) {
            }
            if (chunk && bytes.whole)
                decoded.entries_.insert_or_assign(id, DecodedChunks::Entry{std::move(bytes.stored), chunk});
            else
                decoded.entries_.erase(id);
            result.emplace(id, std::move(chunk));
        }
    });
    forEach(pending.size(), [&](std::size_t i) {
        try {
            pending[i].chunk = std::make_shared<const BackupChunk>(
                JsonCoding<BackupChunk>::decodeText(pending[i].manifest));
        } catch (...) {
        }
    });
    for (Pending& p : pending) {
        ++decoded.decodes_;
        if (p.chunk)
            decoded.entries_.insert_or_assign(p.id, DecodedChunks::Entry{std::move(p.manifest), p.chunk});
        else
            decoded.entries_.erase(p.id);
        result[p.id] = std::move(p.chunk);
    }
    return result;
}

std::vector<BackupChunk> Catalog::chunks() {
    return db_->read([](SQLiteDatabase& db) {
        auto s = db.prepare(std::string("SELECT id, ") + storedChunkColumns() + " FROM backupChunk ORDER BY id");
        auto journal = db.prepare(journalSQL);
        std::vector<BackupChunk> result;
        int64_t rows = 0;
        while (s.step()) result.push_back(assemble(s, 1, journal, s.text(0), rows));
        return result;
    });
}

std::vector<Catalog::ListedChunk> Catalog::chunksUnlessHeld(
    const ArchiveIdentity& identity, const std::function<bool(const UUID& id, const std::string& manifest)>& held) {
    return db_->read([&](SQLiteDatabase& db) {
        // The few facts that decide whether a chunk may be passed over are
        // read in one pass over the text, not through SQLite's JSON
        // functions, which parse a month's megabytes once for each; whether
        // it is passed over, the caller decides on the text.
        auto s = db.prepare(std::string("SELECT id, ") + storedChunkColumns() +
                            ", NOT EXISTS (SELECT 1 FROM backupChunkReceipt r WHERE r.chunkID = backupChunk.id) "
                            "FROM backupChunk ORDER BY id");
        const std::string sourceText = identity.sourceLibraryID.uuidString();
        const std::string destinationText = identity.destinationID.uuidString();
        auto journal = db.prepare(journalSQL);
        std::vector<ListedChunk> result;
        int64_t rows = 0;
        while (s.step()) {
            const std::string idText = s.text(0);
            if (s.int64(3) != 0 && s.byteLength(1) <= storedChunkCap(s, 1))
                if (const auto id = UUID::parse(idText); id && id->uuidString() == idText) {
                    const std::string manifest = s.text(1);
                    if (completeOf(manifest, sourceText, destinationText) && held(*id, manifest)) {
                        result.push_back(ListedChunk{*id, std::nullopt});
                        continue;
                    }
                }
            BackupChunk chunk = assemble(s, 1, journal, idText, rows);
            result.push_back(ListedChunk{chunk.id(), std::move(chunk)});
        }
        return result;
    });
}

bool Catalog::holdsStoredChunk(const UUID& id, const std::string& manifest, const std::string& mark) {
    return db_->read([&](SQLiteDatabase& db) {
        // Binding a month's text makes SQLite copy it: a chunk never
        // imported whole (its mark unwritten) is not compared at all.
        auto marked = db.prepare("SELECT 1 FROM meta WHERE key = ?");
        marked.bind(1, mark);
        if (!marked.step()) return false;
        auto s = db.prepare("SELECT 1 FROM backupChunk c WHERE c.id = ? AND c.record = ? "
                            "AND NOT EXISTS (SELECT 1 FROM backupChunkReceipt r WHERE r.chunkID = c.id) "
                            "AND EXISTS (SELECT 1 FROM meta WHERE key = ?)");
        s.bindAll(id.uuidString(), manifest, mark);
        return s.step();
    });
}

void Catalog::keepChunkCacheAcross() {
    // This write is counted already; the cache was current if it saw the one before.
    if (chunkCache_ && chunkCache_->writesBegun + 1 == db_->writesBegun()) ++chunkCache_->writesBegun;
}

void Catalog::saveChunk(const BackupChunk& c) { saveChunk(c, [] {}); }

void Catalog::saveChunk(const BackupChunk& c, const std::function<void()>& publishing) {
    saveChunkPublishing(c, [&](const std::string&) { publishing(); });
}

void Catalog::saveChunkPublishing(const BackupChunk& c, const std::function<void(const std::string&)>& publishing) {
    saveChunkPublishing(c, nullptr, publishing);
}

void Catalog::saveChunk(BackupChunk&& c) {
    saveChunkPublishing(c, &c, [](const std::string&) {});
}

void Catalog::saveChunkPublishing(BackupChunk&& c, const std::function<void(const std::string&)>& publishing) {
    saveChunkPublishing(c, &c, publishing);
}

void Catalog::saveChunkPublishing(const BackupChunk& c, BackupChunk* taken,
                                  const std::function<void(const std::string&)>& publishing) {
    // What the cache becomes once the transaction has committed.
    struct CacheUpdate {
        std::optional<ChunkCache> replacement;  // else the current cache, if still valid
        /// The text `c` was stored whole as, when the cache is to become `c`
        /// itself with that text: made after the commit, from `taken` if given.
        std::shared_ptr<const std::string> storedWhole;
        bool followed = false;                  // then brought up to `c` by one receipt
        int64_t journalRows = 0;
        int64_t recordBytes = 0;
        uint64_t writesBegun = 0;
        int64_t dataVersion = 0;
    };
    db_->writeThen(
        [&](SQLiteDatabase& db) -> CacheUpdate {
            checkIdentities(c, db);
            const std::string id = c.id().uuidString();
            CacheUpdate update;
            update.dataVersion = dataVersionOf(db);
            update.writesBegun = db_->writesBegun();
            // The manifest this handle stored or read last is reused only when
            // nothing else has written since: no other write on this queue
            // (this one is counted already) and no commit by another connection.
            std::optional<StoredChunk> loaded;
            const StoredChunk* stored = cachedChunk(c.id(), update.writesBegun - 1, update.dataVersion);
            if (!stored) {
                loaded = storedChunk(c.id(), db);
                if (loaded) stored = &*loaded;
            }
            if (!stored) {
                if (c.revision() != 0 || c.state() != State::planned) refuse(BackupChunkError::Code::staleRevision);
                auto text = std::make_shared<const std::string>(JsonCoding<BackupChunk>::encodeText(c));
                requireReadable(c, text->size());
                auto insert = db.prepare("INSERT INTO backupChunk (id,record) VALUES (?,?)");
                insert.bindAll(id, *text);
                insert.run();
                update.storedWhole = text;
                return update;
            }
            const BackupChunk& s = stored->chunk;
            if (!c.hasSameScope(s)) refuse(BackupChunkError::Code::changedScope);
            if (c == s) {
                if (loaded)
                    update.replacement =
                        ChunkCache{c.id(), std::make_shared<StoredChunk>(std::move(*loaded)), update.writesBegun,
                                   update.dataVersion};
                return update;  // without a replacement, the cache stays as it is, and stays valid
            }
            if (s.revision() == BackupChunk::maximumRevision || c.revision() != s.revision() + 1)
                refuse(BackupChunkError::Code::staleRevision);
            std::optional<std::string> changed;
            checkTransition(s, c, changed);

            // The journal is folded once it is as long as the chunk has members,
            // so a read never applies more rows than a whole rewrite would cost.
            const auto foldAt = std::max<int64_t>(64, static_cast<int64_t>(c.members().size()));
            const std::optional<std::string> journalled = journalledID(c, changed);
            const bool receiptStep = isReceiptStep(s, c, journalled);
            // A receipt is most often the record this handle has just stored
            // for the item: its text is not encoded again.
            const std::string receiptText =
                receiptStep ? recordText(*journalled, c.receipts().at(*journalled)) : std::string();
            const int64_t journalledBytes =
                stored->recordBytes + static_cast<int64_t>(journalled ? journalled->size() : 0) +
                static_cast<int64_t>(receiptText.size());
            // A journal that would take the stored bytes past the limit is
            // folded instead: the manifest written whole counts each receipt
            // once, and is refused only when it is itself too long.
            const bool journalRow =
                receiptStep && stored->journalRows < foldAt &&
                journalledBytes <= BackupChunk::maximumManifestBytes(static_cast<int64_t>(c.members().size()));
            const auto manifest =
                std::make_shared<const std::string>(journalRow ? std::string() : JsonCoding<BackupChunk>::encodeText(c));
            if (!journalRow) requireReadable(c, manifest->size());

            const auto storeRows = [&] {
                if (journalRow) {
                    auto append = db.prepare("INSERT INTO backupChunkReceipt (chunkID, revision, assetID, record) "
                                             "VALUES (?,?,?,?)");
                    append.bindAll(id, c.revision(), *journalled, receiptText);
                    append.run();
                    update.journalRows = stored->journalRows + 1;
                    update.recordBytes = journalledBytes;
                } else {
                    writeWhole(c, *manifest, db);
                    update.recordBytes = static_cast<int64_t>(manifest->size());
                }
                indexReplicas(c, db);
            };
            if (!journalRow && c.state() == State::complete) {
                // A completion's publishing reads every copy back and syncs
                // the drive, and its rows are a month of replicas: the rows
                // are written on another thread meanwhile, the connection
                // left to that thread alone, and only the commit, after
                // both, makes the completion count. The publisher keeps this
                // thread, so reaching into this catalog is refused as ever.
                auto rows = std::async(std::launch::async, storeRows);
                try {
                    publishing(*manifest);
                } catch (...) {
                    rows.wait();
                    throw;
                }
                rows.get();
            } else {
                publishing(*manifest);
                storeRows();
            }
            if (receiptStep) {
                // The stored manifest advances by the one receipt instead of
                // being replaced by a copy of the whole chunk.
                if (loaded)
                    update.replacement =
                        ChunkCache{c.id(), std::make_shared<StoredChunk>(std::move(*loaded)), update.writesBegun,
                                   update.dataVersion};
                update.followed = true;
            } else {
                // Written whole: the row holds exactly the text just encoded.
                update.storedWhole = manifest;
            }
            return update;
        },
        [&](CacheUpdate update) {
            if (update.storedWhole) {
                const UUID id = c.id();
                const auto bytes = static_cast<int64_t>(update.storedWhole->size());
                auto whole = taken ? std::make_shared<StoredChunk>(
                                         StoredChunk{std::move(*taken), 0, std::move(update.storedWhole), bytes})
                                   : std::make_shared<StoredChunk>(StoredChunk{c, 0, std::move(update.storedWhole), bytes});
                update.replacement = ChunkCache{id, std::move(whole), update.writesBegun, update.dataVersion};
            }
            if (update.replacement) chunkCache_ = std::move(update.replacement);
            if (!chunkCache_) return;
            // This write is accounted for, whether it changed the file or not.
            chunkCache_->writesBegun = update.writesBegun;
            if (!update.followed) return;
            try {
                // A chunk a reader shares never changes under it.
                if (chunkCache_->stored.use_count() > 1)
                    chunkCache_->stored = std::make_shared<StoredChunk>(*chunkCache_->stored);
                chunkCache_->stored->chunk.catchUp(c);
                chunkCache_->stored->journalRows = update.journalRows;
                chunkCache_->stored->recordBytes = update.recordBytes;
                chunkCache_->stored->manifest.reset();
            } catch (...) {
                // The save has committed; a cache that cannot follow is dropped
                // and the next save reads the stored manifest again.
                chunkCache_.reset();
            }
        });
}

bool Catalog::importChunk(const BackupChunk& c) { return importChunk(c, JsonCoding<BackupChunk>::encodeText(c)); }

bool Catalog::importChunk(const BackupChunk& c, const std::string& json) {
    return db_->write([&](SQLiteDatabase& db) {
        checkIdentities(c, db);
        // A chunk in memory is held in the form its manifest reads back as,
        // so what is stored is `c` itself, and a copy stored as these very
        // bytes (without journal rows) is `c` too: only another text is decoded.
        const std::string id = c.id().uuidString();
        std::optional<bool> same;
        {
            // Let go of before the insert, which binds its own copy of the text.
            auto query = db.prepare("SELECT record = ? AND NOT EXISTS (SELECT 1 FROM backupChunkReceipt WHERE "
                                    "chunkID = ?) FROM backupChunk WHERE id = ?");
            query.bindAll(json, id, id);
            if (query.step()) same = query.int64(0) == 1;
        }
        if (!same) {
            auto insert = db.prepare("INSERT INTO backupChunk (id,record) VALUES (?,?)");
            insert.bindAll(id, json);
            insert.run();
            indexReplicas(c, db);
            return true;
        }
        if (*same) return false;
        const auto stored = storedChunk(c.id(), db);
        if (!stored || !(stored->chunk == c)) refuse(BackupChunkError::Code::changedScope);
        return false;
    });
}

} // namespace pelorin
