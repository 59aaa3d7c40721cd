#pragma once
// The AI worker's index of a library: one row per item (its descriptor,
// labels, dominant colours, capture date and place) kept in memory for
// search and saved in "ai-vectors.sqlite" under the library's ".pelorin"
// folder. That file lies on the backup drive, so it is opened as outside
// input (defensive mode, no trusted schema, no link followed) and rows that
// do not fit (a descriptor of the wrong size or with non-finite values) are
// skipped on load.
//
// Queries:
// - search: query tokens (the keyword-search rule) prefix the item's words
//   (labels, colour names, place); a tag must be one of the labels; dates
//   bound the capture date (items without one are left out when a bound is
//   given). Ranked by the number of query tokens matched, then by cosine to
//   the mean descriptor of the best-matched items, then by id.
// - similar: the nearest items by cosine, the item itself left out.
// - connections: related-picture clusters and the places they share
//   (`findConnections`), over a copy of the rows (`entries`) that can be
//   worked on without the index.
//
// Thread-safety: none; the worker serialises access.

#include "PelorinCore/Foundation/SQLiteDatabase.h"
#include "Tools/AIWorker/Connections.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace pelorin {

struct VectorIndexEntry {
    std::string id;
    std::string fingerprint;
    std::optional<double> date;  ///< seconds since 1970
    std::optional<std::string> place;
    std::vector<std::string> labels;
    std::vector<std::string> colours;
    std::vector<float> vector;  ///< ImageDescriptor::kLength values of length 1
};

struct SearchQuery {
    std::string text;
    std::optional<std::string> tag;
    std::optional<double> after;   ///< inclusive
    std::optional<double> before;  ///< exclusive
    std::size_t limit = 100;
};

class VectorIndex {
public:
    /// Cosine at which two pictures count as related: midway between the
    /// closest pair of pictures of different generated scenes (0.67) and
    /// the loosest link that still holds each scene together (0.73).
    static constexpr float kRelatedCosine = 0.70f;
    static constexpr std::size_t kMinimumCluster = 3;

    /// Opens or creates the index file; an empty path keeps it in memory.
    /// Throws SQLiteError.
    explicit VectorIndex(const std::filesystem::path& file);
    ~VectorIndex();
    VectorIndex(const VectorIndex&) = delete;
    VectorIndex& operator=(const VectorIndex&) = delete;

    /// Adds or replaces the item's row, in memory and in the file. Throws
    /// SQLiteError; the memory is unchanged then.
    void put(VectorIndexEntry item);
    /// The item's row, or null.
    const VectorIndexEntry* find(const std::string& id) const;
    std::size_t size() const { return items_.size(); }
    /// A copy of every row, in insertion order.
    std::vector<VectorIndexEntry> entries() const;

    std::vector<std::string> search(const SearchQuery& query) const;
    std::vector<std::string> similar(const std::string& id, std::size_t limit) const;
    Connections connections(float threshold = kRelatedCosine) const;

private:
    struct Row {
        VectorIndexEntry item;
        std::vector<std::string> words;  ///< folded tokens of labels, colours and place
    };
    void load();
    static Row makeRow(VectorIndexEntry item);

    std::unique_ptr<SQLiteDatabase> db_;
    std::vector<Row> items_;                              // insertion order
    std::unordered_map<std::string, std::size_t> byID_;  // into items_
};

} // namespace pelorin
