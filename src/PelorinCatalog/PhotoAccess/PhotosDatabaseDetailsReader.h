#pragma once
// Reads titles, captions, keywords, people, time zones and library scope from
// a private copy of the photo library's own database (or any file in the same
// table layout, such as the folder library's index), one `PhotosDetails` per
// item.
//
// The layout is not a published format, so the reader discovers once, when it
// opens the copy, which of the known tables and columns exist and which known
// alternative names apply; a layout it cannot use gives one sentence that
// every item then receives. The file is outside input: it is opened read-only
// and defensively, and a table or column name taken from the file is only ever
// written into a statement when it matches ^[A-Z0-9_]+$. Every other value
// reaches SQLite as a bound argument; lists travel as one JSON array read
// with json_each, so a statement's text does not grow with a batch.
//
// The copy never changes while a reader has it open, so what it holds for an
// item is read once: an item asked for again (a month's items are asked for
// together, then each alone as it is copied) is answered from memory, its
// date still compared afresh with the one asked about. Up to `rowsKept`
// items (and `rowBytesKept` of their text) are kept; more starts the memory
// afresh.
//
// Ownership: owned by one details service, which calls it under its own lock;
// the reader has no lock of its own beyond its serial database queue. Never
// writes to the file. Releasing it closes the connection.

#include "PelorinCatalog/Catalog/DatabaseQueue.h"
#include "PelorinCore/Foundation/Date.h"
#include "PelorinCore/Records/PhotosDetails.h"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace pelorin {

/// One item asked about: the photo library's local identifier and the last
/// change the library reports for it.
struct PhotosDetailsRequest {
    std::string id;
    std::optional<Date> modificationDate;
};

class PhotosDatabaseDetailsReader {
public:
    static constexpr std::string_view sourceName = "PhotosDatabaseSnapshot";
    static constexpr double freshnessTolerance = 1.0;
    static constexpr std::string_view notFoundReason =
        "This item isn't in the copy of Photos' database (a different library, or added after the copy was made).";
    static constexpr std::string_view staleReason = "The copy of Photos' database is older than this item's last change.";
    static constexpr std::string_view unreadableReason = "The Photos database copy could not be read.";
    static constexpr std::size_t batchSize = 400;

    /// The usable layout: every text is an identifier exactly as written into statements.
    struct Schema {
        std::string asset;
        std::string assetModified;
        std::vector<std::string> scopeColumns;
        bool hasLibraryScopeFeature = false;
        std::string attributes;
        std::string attributesAsset;
        std::string titleColumn;
        std::optional<std::string> timeZoneName;
        std::optional<std::string> timeZoneOffset;
        std::string description;
        std::string descriptionAttributes;
        std::string descriptionText;
        struct KeywordJoin {
            std::string table, attributes, keyword;
        } keywordJoin;
        std::string keywordTable;
        struct Faces {
            std::string table, asset, person;
        };
        std::optional<Faces> faces;
        std::vector<std::string> personNames;
    };
    struct SchemaError {
        std::string message;
    };

    /// Opens the copy read-only (busy timeout 5 s) and discovers its layout.
    /// Throws SQLiteError when it cannot be opened; an unusable layout or a
    /// failed discovery read never throws.
    explicit PhotosDatabaseDetailsReader(const std::filesystem::path& snapshot);

    /// One entry per distinct id, keyed by the id as given; a later duplicate
    /// wins. Items not read before are read in batches of `batchSize` with
    /// at most three statements per batch. Throws SQLiteError when a
    /// statement fails (no partial answer, nothing remembered of that batch).
    /// An empty list reads nothing.
    std::map<std::string, PhotosDetails> details(const std::vector<PhotosDetailsRequest>& items);

    /// The sentence of an unusable layout, or nothing.
    std::optional<std::string> schemaProblem() const;
    /// The text before the first "/", upper-cased.
    static std::string uuid(std::string_view localIdentifier);
    /// Runs discovery on an open database.
    static std::variant<Schema, SchemaError> discover(SQLiteDatabase& db);

    /// Items whose rows are kept at most, and their text in bytes.
    static constexpr std::size_t rowsKept = 16384;
    static constexpr std::size_t rowBytesKept = std::size_t{32} << 20;

private:
    /// Remembers what the copy holds for `uuid` (nothing: no row).
    void remember(const std::string& uuid, const std::optional<PhotosDetails>& row);

    std::unique_ptr<DatabaseQueue> queue_;
    std::variant<Schema, SchemaError> schemaResult_;
    /// By upper-cased UUID: the item's details as the copy holds them, before
    /// any date is compared, or nothing when the copy lacks the item.
    std::unordered_map<std::string, std::optional<PhotosDetails>> rows_;
    std::size_t rowBytes_ = 0;
};

} // namespace pelorin
