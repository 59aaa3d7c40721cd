#pragma once
// The totals of a library as the library API reports them. A plain value.

#include "PelorinCore/Foundation/Date.h"
#include "PelorinCore/Coding/JSONCodingFwd.h"

#include <cstdint>
#include <optional>

namespace pelorin {

struct LibraryStats {
    int64_t photos = 0;  ///< items that are not videos
    int64_t videos = 0;
    int64_t bytes = 0;
    std::optional<Date> oldest;
    std::optional<Date> newest;
    std::optional<Date> lastBackup;

    friend bool operator==(const LibraryStats&, const LibraryStats&) = default;
};

template <>
struct JsonCoding<LibraryStats> {
    static void encode(Json& out, const LibraryStats& value);
    static LibraryStats decode(const JsonReader& in);
};

} // namespace pelorin
