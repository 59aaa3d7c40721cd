#pragma once
// The folder library's index, "Photos.sqlite": the item tables in the layout
// the photo-database reader expects (ZASSET, ZADDITIONALASSETATTRIBUTES,
// ZASSETDESCRIPTION, ZKEYWORD with its Z_1KEYWORDS join, ZDETECTEDFACE,
// ZPERSON), plus the library's own bookkeeping: one row per scanned file
// (size, mtime, inode, facts and the version they were read with) and one per item (key, modification date,
// fingerprint) so that a rescan only reads what changed.
//
// Thread-safety: none; the library calls it under its change lock.

#include "FolderPhotoLibrary/Scanning/MediaFacts.h"
#include "PelorinCore/Foundation/SQLiteDatabase.h"

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace pelorin {

struct IndexedFile {
    int64_t size = 0;
    int64_t mtimeNs = 0;
    uint64_t inode = 0;
    /// The item UUID the file belonged to at the last scan.
    std::string item;
    MediaFacts facts;
    /// The facts version `facts` were read with; 0 for an index from before
    /// versions were kept.
    int factsVersion = kMediaFactsVersion;
};

struct IndexedItem {
    std::string key;
    double modificationDate = 0;
    /// Identity of the item's files (inode, size, mtime); a change bumps the date.
    std::string signature;
    /// Everything the index rows hold; equal fingerprints need no rewrite.
    std::string fingerprint;
};

/// The values of one item's rows in the photo-database tables.
struct IndexRow {
    std::string uuid;
    double modificationDate = 0;
    std::optional<double> creationDate;
    int kind = 0;
    int kindSubtype = 0;
    bool favorite = false;
    bool hidden = false;
    std::optional<double> latitude, longitude;
    int64_t width = 0, height = 0;
    double duration = 0;
    std::optional<std::string> burstIdentifier;
    std::string directory, filename;
    std::optional<std::string> title, caption;
    std::optional<int> timeZoneOffsetSeconds;
    std::vector<std::string> keywords, people;
};

class LibraryIndex {
public:
    /// Opens or creates the index file and its tables.
    explicit LibraryIndex(const std::filesystem::path& file);

    std::unordered_map<std::string, IndexedFile> loadFiles();
    std::unordered_map<std::string, IndexedItem> loadItems();

    /// The stamp stored with the last changes applied; none for an index
    /// that has none yet.
    std::optional<std::string> loadScanStamp();

    struct Changes {
        std::vector<std::pair<std::string, IndexedFile>> upsertFiles;
        std::vector<std::string> removeFiles;
        std::vector<std::pair<IndexedItem, IndexRow>> upsertItems;
        std::vector<std::string> removeItems;
        /// Stored with the changes when given (see `scanStamp`).
        std::optional<std::string> scanStamp;
        bool empty() const {
            return upsertFiles.empty() && removeFiles.empty() && upsertItems.empty() && removeItems.empty() &&
                   !scanStamp;
        }
    };
    /// Applies every change in one transaction.
    void apply(const Changes& changes);

    /// Seconds between 1970 and the photo database's reference date (2001-01-01).
    static constexpr double referenceDateOffset = 978307200.0;
    /// "GMT+0200" style name of an offset.
    static std::string timeZoneName(int offsetSeconds);

private:
    SQLiteDatabase db_;
};

} // namespace pelorin
