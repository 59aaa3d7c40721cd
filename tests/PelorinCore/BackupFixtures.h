#pragma once
// Small item records for the chunk, selection and plan tests.

#include "PelorinCore/Records/AssetRecord.h"
#include "PelorinCore/Backup/BackupChunkError.h"
#include "PelorinCore/Foundation/Date.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pelorin::test {

/// A photo as the library reader builds it: one original file, no stored copy.
inline AssetRecord plannedAsset(const std::string& id, std::optional<Date> created) {
    AssetRecord a;
    a.id = id;
    a.kind = MediaKind::photo;
    a.creationDate = created;
    a.modificationDate = created ? std::optional<Date>(created->adding(60)) : std::nullopt;
    a.pixelWidth = 4032;
    a.pixelHeight = 3024;
    ResourceFile original;
    original.role = ResourceRole::original;
    original.originalFilename = "IMG_" + std::to_string(id.size()) + ".HEIC";
    original.uti = "public.heic";
    original.photoKitResourceType = 1;
    a.resources.push_back(original);
    return a;
}

/// The same item after its files were copied and verified.
inline AssetRecord verifiedCopy(AssetRecord a) {
    a.photoKitMetadata = MetadataValue::object({{"mediaSubtypes", MetadataValue::integer(0)}});
    int n = 0;
    for (auto& r : a.resources) {
        r.relativePath = "Library/2024/" + std::to_string(n++) + "/" + r.originalFilename;
        r.byteSize = 1000;
        r.sha256 = std::string(64, 'a');
        r.embeddedMetadata = MetadataValue::object({{"Make", MetadataValue::string("Apple")}});
    }
    return a;
}

inline Date at(const char* iso) { return *Date::parseISO8601(iso, false); }

/// Expects `statement` to throw BackupChunkError with the given code value.
#define EXPECT_CHUNK_ERROR_CODE(statement, expected)                  \
    do {                                                              \
        try {                                                         \
            statement;                                                \
            ADD_FAILURE() << "no error from " #statement;             \
        } catch (const ::pelorin::BackupChunkError& e) {              \
            EXPECT_EQ(e.code(), (expected)) << #statement;            \
        }                                                             \
    } while (0)
#define EXPECT_CHUNK_ERROR(statement, code) \
    EXPECT_CHUNK_ERROR_CODE(statement, ::pelorin::BackupChunkError::Code::code)

} // namespace pelorin::test
