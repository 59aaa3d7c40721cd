#pragma once
// Builders shared by the catalog tests.

#include "PelorinCore/Foundation/SQLiteDatabase.h"
#include "PelorinCore/Foundation/UUID.h"
#include "PelorinCore/Records/AssetRecord.h"
#include "Platform/Foundation/IdentifierSource.h"

#include <optional>
#include <string>
#include <vector>

namespace pelorin::test {

/// The photo library the catalog tests back up.
inline const UUID libraryID = *UUID::parse("6C1F0C2E-8E0B-4D52-9A3B-2C9E5B7D1A40");

/// Identifiers for new chunks and plans, shared by the tests of the process;
/// no test depends on which ones it gets.
inline ScriptedIdentifierSource identifiers;

/// Every schema object as "<type> <name> <sql>", in a stable order.
inline std::vector<std::string> schemaOf(SQLiteDatabase& db) {
    std::vector<std::string> rows;
    auto s = db.prepare("SELECT type || ' ' || name || ' ' || COALESCE(sql,'') FROM sqlite_master ORDER BY type, name");
    while (s.step()) rows.push_back(s.text(0));
    return rows;
}

/// A photo with one original resource at "<id>.jpg" (relative path, size and
/// digest set) created at `seconds` since 1970 (undated when absent).
inline AssetRecord makeAsset(const std::string& id, std::optional<double> seconds) {
    AssetRecord r;
    r.id = id;
    r.kind = MediaKind::photo;
    if (seconds) r.creationDate = Date(*seconds);
    r.pixelWidth = 4032;
    r.pixelHeight = 3024;
    ResourceFile f;
    f.role = ResourceRole::original;
    f.originalFilename = id + ".jpg";
    f.relativePath = "photos/" + id + ".jpg";
    f.byteSize = 1000;
    f.sha256 = std::string(64, 'a');
    r.resources.push_back(f);
    return r;
}

} // namespace pelorin::test
