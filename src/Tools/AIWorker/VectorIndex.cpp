/*
 * Stores picture descriptors in a SQLite table and mirrors them in memory, where all queries are
 * answered. The constructor creates the table and load fills items_ and byID_ from it; after that
 * the database is only written, by put, which saves a row first and then changes the memory. byID_
 * holds positions in items_, and these stay right because rows are appended or overwritten in
 * place, never removed. Both search and similar walk all rows, score them by descriptor similarity
 * and sort only as many as they return.
 */
#include "Tools/AIWorker/VectorIndex.h"

#include "PelorinCore/Records/KeywordSearch.h"
#include "PelorinMedia/Vision/ImageDescriptor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>

namespace pelorin {

namespace {

constexpr int kSchemaVersion = 1;

// Inverse of split for lists of non-empty parts without line breaks: {"red", "blue"} is stored as
// "red\nblue". Empty parts do not survive the round trip, and a part holding '\n' would come back
// as two.
std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += '\n';
        out += part;
    }
    return out;
}

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // The last part has no '\n' after it, so end falls back to text.size() and start then passes
    // it, which ends the loop. For "a\nb" start goes 0, 2, 4. An empty text gives an empty list.
    while (start <= text.size() && !text.empty()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::optional<std::vector<float>> vectorFromBlob(const std::vector<std::uint8_t>& blob) {
    // The exact size has to be settled before the memcpy, which would otherwise read or write past
    // a buffer.
    if (blob.size() != ImageDescriptor::kLength * sizeof(float)) return std::nullopt;
    std::vector<float> out(ImageDescriptor::kLength);
    std::memcpy(out.data(), blob.data(), blob.size());
    // A NaN or infinity could make a similarity NaN, and the sorts in search and similar need
    // scores that order consistently.
    if (!std::all_of(out.begin(), out.end(), [](float v) { return std::isfinite(v); })) return std::nullopt;
    return out;
}

// Needs kLength values in each item's vector, which load and put both check. No items give a zero
// vector.
std::vector<float> centroid(const std::vector<const VectorIndexEntry*>& items) {
    std::vector<float> sum(ImageDescriptor::kLength, 0.0f);
    for (const VectorIndexEntry* item : items)
        for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += item->vector[i];
    return sum;  // only compared by cosine, so its length does not matter
}

} // namespace

VectorIndex::VectorIndex(const std::filesystem::path& file) {
    SQLiteDatabase::Options options;
    options.untrustedFile = true;
    options.noFollow = true;
    options.busyTimeoutMs = 2000;
    db_ = std::make_unique<SQLiteDatabase>(file, options);
    db_->execute(
        "CREATE TABLE IF NOT EXISTS items ("
        " id TEXT PRIMARY KEY NOT NULL, fingerprint TEXT NOT NULL, date REAL, place TEXT,"
        " labels TEXT NOT NULL, colours TEXT NOT NULL, vector BLOB NOT NULL)");
    db_->execute("PRAGMA user_version = " + std::to_string(kSchemaVersion));
    load();
}

VectorIndex::~VectorIndex() = default;

void VectorIndex::load() {
    // Replacing a row through the upsert in put keeps its rowid, so this order gives items_ the
    // same sequence after reopening.
    auto rows = db_->prepare("SELECT id, fingerprint, date, place, labels, colours, vector FROM items ORDER BY rowid");
    while (rows.step()) {
        // CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so its columns may lack
        // the NOT NULL rules. Only date and place may be null.
        if (rows.isNull(0) || rows.isNull(1) || rows.isNull(4) || rows.isNull(5) || rows.isNull(6)) continue;
        std::optional<std::vector<float>> vector = vectorFromBlob(rows.blob(6));
        if (!vector) continue;
        VectorIndexEntry item;
        item.id = rows.text(0);
        item.fingerprint = rows.text(1);
        // A non-finite date costs the row its date but not its place in the index.
        if (!rows.isNull(2) && std::isfinite(rows.real(2))) item.date = rows.real(2);
        item.place = rows.optionalText(3);
        item.labels = split(rows.text(4));
        item.colours = split(rows.text(5));
        item.vector = std::move(*vector);
        // The first row with an id wins. A second one would show up twice in results while byID_
        // could reach only one of them.
        if (byID_.contains(item.id)) continue;
        byID_.emplace(item.id, items_.size());
        items_.push_back(makeRow(std::move(item)));
    }
}

VectorIndex::Row VectorIndex::makeRow(VectorIndexEntry item) {
    Row row{std::move(item), {}};
    auto add = [&](const std::string& text) {
        for (auto& token : KeywordSearch::tokens(text)) row.words.push_back(std::move(token));
    };
    for (const auto& label : row.item.labels) add(label);
    for (const auto& colour : row.item.colours) add(colour);
    if (row.item.place) add(*row.item.place);
    // Sorted and free of duplicates, because search looks words up by binary search.
    std::sort(row.words.begin(), row.words.end());
    row.words.erase(std::unique(row.words.begin(), row.words.end()), row.words.end());
    return row;
}

void VectorIndex::put(VectorIndexEntry item) {
    if (item.vector.size() != ImageDescriptor::kLength) throw std::invalid_argument("descriptor of the wrong length");
    // Points into item's own buffer, so item may be moved from only after run() has finished.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(item.vector.data());
    db_->prepare(
           "INSERT INTO items (id, fingerprint, date, place, labels, colours, vector) VALUES (?, ?, ?, ?, ?, ?, ?)"
           " ON CONFLICT(id) DO UPDATE SET fingerprint = excluded.fingerprint, date = excluded.date,"
           " place = excluded.place, labels = excluded.labels, colours = excluded.colours, vector = excluded.vector")
        .bind(1, item.id)
        .bind(2, item.fingerprint)
        .bind(3, item.date)
        .bind(4, item.place)
        .bind(5, joined(item.labels))
        .bind(6, joined(item.colours))
        .bindBlob(7, std::span(bytes, item.vector.size() * sizeof(float)))
        .run();
    Row row = makeRow(std::move(item));
    if (auto found = byID_.find(row.item.id); found != byID_.end()) {
        // Same position as before, so byID_ needs no change.
        items_[found->second] = std::move(row);
    } else {
        byID_.emplace(row.item.id, items_.size());
        items_.push_back(std::move(row));
    }
}

// The pointer leads into items_, so a later put that appends a row may move the storage and leave
// it dangling.
const VectorIndexEntry* VectorIndex::find(const std::string& id) const {
    const auto found = byID_.find(id);
    return found == byID_.end() ? nullptr : &items_[found->second].item;
}

std::vector<std::string> VectorIndex::search(const SearchQuery& query) const {
    const std::vector<std::string> tokens = KeywordSearch::tokens(query.text);
    // Date bounds alone are no query: without a token or a tag nothing is returned.
    if (tokens.empty() && !query.tag) return {};
    struct Hit {
        const VectorIndexEntry* item;
        int matched;
        float score = 0;
    };
    std::vector<Hit> hits;
    int best = 0;
    for (const Row& row : items_) {
        const VectorIndexEntry& item = row.item;
        if (query.tag && std::find(item.labels.begin(), item.labels.end(), *query.tag) == item.labels.end()) continue;
        if (query.after && !(item.date && *item.date >= *query.after)) continue;
        if (query.before && !(item.date && *item.date < *query.before)) continue;
        int matched = 0;
        for (const auto& token : tokens) {
            // Words that begin with the token sort directly from the token's own position, so
            // checking the first word not less than it is enough. With the words "beach", "blue",
            // "sunset", the token "sun" lands on "sunset" and matches.
            const auto at = std::lower_bound(row.words.begin(), row.words.end(), token);
            if (at != row.words.end() && at->starts_with(token)) ++matched;
        }
        if (!tokens.empty() && matched == 0) continue;
        best = std::max(best, matched);
        hits.push_back({&item, matched});
    }
    // With match counts 2, 1, 2 only the first and third item shape the centre. A search by tag
    // alone leaves every count at 0, so all hits do, and the most typical pictures of the tag come
    // first.
    std::vector<const VectorIndexEntry*> bestMatched;
    for (const Hit& hit : hits)
        if (hit.matched == best) bestMatched.push_back(hit.item);
    const std::vector<float> centre = centroid(bestMatched);
    for (Hit& hit : hits) hit.score = ImageDescriptor::similarity(hit.item->vector, centre);
    // Keeps the middle iterator of partial_sort inside the range when the limit exceeds the hits.
    const std::size_t kept = std::min(query.limit, hits.size());
    std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(kept), hits.end(),
                      [](const Hit& a, const Hit& b) {
                          if (a.matched != b.matched) return a.matched > b.matched;
                          if (a.score != b.score) return a.score > b.score;
                          return a.item->id < b.item->id;
                      });
    std::vector<std::string> ids;
    ids.reserve(kept);
    for (std::size_t i = 0; i < kept; ++i) ids.push_back(hits[i].item->id);
    return ids;
}

std::vector<std::string> VectorIndex::similar(const std::string& id, std::size_t limit) const {
    const VectorIndexEntry* target = find(id);
    if (!target) return {};
    std::vector<std::pair<float, const VectorIndexEntry*>> scored;
    scored.reserve(items_.size());
    // Comparing addresses is enough to leave the item out, since find returns a pointer into these
    // same rows.
    for (const Row& row : items_)
        if (&row.item != target) scored.emplace_back(ImageDescriptor::similarity(row.item.vector, target->vector), &row.item);
    const std::size_t kept = std::min(limit, scored.size());
    std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(kept), scored.end(),
                      [](const auto& a, const auto& b) {
                          if (a.first != b.first) return a.first > b.first;
                          return a.second->id < b.second->id;
                      });
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < kept; ++i) ids.push_back(scored[i].second->id);
    return ids;
}

std::vector<VectorIndexEntry> VectorIndex::entries() const {
    std::vector<VectorIndexEntry> out;
    out.reserve(items_.size());
    for (const Row& row : items_) out.push_back(row.item);
    return out;
}

Connections VectorIndex::connections(float threshold) const {
    return findConnections(entries(), threshold, kMinimumCluster);
}

} // namespace pelorin
