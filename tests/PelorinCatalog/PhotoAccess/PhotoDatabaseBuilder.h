#pragma once
// Writes small photo databases in the table layouts the details reader knows,
// one layout choice at a time, so that each variant and each refusal can be
// shown on a file of a few rows.

#include "PelorinCore/Foundation/SQLiteDatabase.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pelorin::test {

struct PhotoDatabaseLayout {
    /// "ZASSET", "ZGENERICASSET", or empty for no item table.
    std::string assetTable = "ZASSET";
    bool assetHasModificationDate = true;
    /// Column of the attributes table that points at the item; empty leaves it out.
    std::string attributesLink = "ZASSET";
    bool timeZoneColumns = true;
    bool descriptionTable = true;
    /// Item-table scope columns to create.
    std::vector<std::string> scopeColumns = {"ZACTIVELIBRARYSCOPEPARTICIPATIONSTATE", "ZLIBRARYSCOPESHARESTATE"};
    /// "ZSHARE", "ZLIBRARYSCOPE" or empty.
    std::string scopeFeatureTable = "ZSHARE";
    struct JoinTable {
        std::string name;
        std::string attributesColumn;
        std::string keywordColumn;
        /// A second column ending in "KEYWORDS", which makes the table ambiguous.
        std::optional<std::string> extraColumn;
    };
    /// Keyword join tables in creation order; the first usable one holds the rows.
    std::vector<JoinTable> keywordJoins = {{"Z_1KEYWORDS", "Z_1ASSETATTRIBUTES", "Z_38KEYWORDS", std::nullopt}};
    /// Face table columns; empty face asset column means no face table.
    std::string faceAsset = "ZASSETFORFACE";
    std::string facePerson = "ZPERSONFORFACE";
    std::vector<std::string> personNames = {"ZFULLNAME", "ZDISPLAYNAME"};
};

struct PhotoDatabaseItem {
    std::string uuid;
    /// Seconds since 1970.
    std::optional<double> modified;
    bool attributesRow = true;
    std::optional<std::string> title;
    std::optional<std::string> caption;
    std::vector<std::string> keywords;
    /// (full name, display name) per face.
    std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> faces;
    std::vector<std::optional<int64_t>> scopes;
    std::optional<std::string> timeZoneName;
    std::optional<int64_t> timeZoneOffset;
};

class PhotoDatabaseBuilder {
public:
    PhotoDatabaseBuilder(const std::filesystem::path& file, PhotoDatabaseLayout layout);
    void add(const PhotoDatabaseItem& item);
    /// Adds a second attributes row for an item already added.
    void addDuplicateAttributes(const std::string& uuid);
    SQLiteDatabase& database() { return db_; }

private:
    int64_t keywordRow(const std::string& title);
    int64_t personRow(const std::optional<std::string>& full, const std::optional<std::string>& display);
    PhotoDatabaseLayout layout_;
    SQLiteDatabase db_;
};

} // namespace pelorin::test
