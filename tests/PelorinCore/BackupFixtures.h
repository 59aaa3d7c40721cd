#pragma once
// Small item records for the chunk, selection and plan tests.

#include "PelorinCore/Records/AssetRecord.h"
#include "PelorinCore/Backup/BackupChunk.h"
#include "PelorinCore/Backup/BackupChunkError.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Foundation/Date.h"
#include "PelorinCore/Foundation/UUID.h"
#include "PelorinCore/Backup/BackupSelection.h"
#include "PelorinCore/Foundation/Calendar.h"
#include "Platform/Foundation/IdentifierSource.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pelorin::test {

/// The library and drive every chunk and plan of these tests belongs to.
inline const UUID library = *UUID::parse("11111111-2222-4333-8444-555555555555");
inline const UUID drive = *UUID::parse("66666666-7777-4888-9999-AAAAAAAAAAAA");
/// Identifiers for new chunks and plans, shared by the tests of the process;
/// no test depends on which ones it gets.
inline ScriptedIdentifierSource identifiers;

/// March 2024 in UTC, undated items left out unless asked for.
inline BackupSelection march(bool includeUndated = false) {
    return BackupSelection::days(at("2024-03-01T00:00:00Z"), at("2024-03-31T00:00:00Z"), Calendar::gregorianUTC(),
                                 includeUndated);
}

/// The chunk after a trip through its stored form.
inline BackupChunk roundTrip(const BackupChunk& c) {
    return JSONDecoder::pelorin().decode<BackupChunk>(JSONEncoder::pelorin().encode(c));
}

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
