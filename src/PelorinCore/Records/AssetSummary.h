#pragma once
// The list item of one library item, as pages of the library API carry it.
// A plain value; copy freely between threads.

#include "PelorinCore/Foundation/Date.h"
#include "PelorinCore/Coding/JSONCodingFwd.h"
#include "PelorinCore/Records/MediaKind.h"

#include <cstdint>
#include <optional>
#include <string>

namespace pelorin {

struct AssetRecord;

struct AssetSummary {
    std::string id;
    MediaKind kind = MediaKind::unknown;
    std::optional<Date> creationDate;
    int64_t pixelWidth = 0;
    int64_t pixelHeight = 0;
    std::optional<double> duration;
    bool isFavorite = false;

    AssetSummary() = default;
    /// Copies the same-named fields of the record; nothing else is read.
    explicit AssetSummary(const AssetRecord& record);

    friend bool operator==(const AssetSummary&, const AssetSummary&) = default;
};

template <>
struct JsonCoding<AssetSummary> {
    static void encode(Json& out, const AssetSummary& value);
    static AssetSummary decode(const JsonReader& in);
};

} // namespace pelorin

template <>
struct std::hash<pelorin::AssetSummary> {
    size_t operator()(const pelorin::AssetSummary& v) const noexcept;
};
