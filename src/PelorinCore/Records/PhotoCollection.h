/*
 * Declares the collection summary together with its equality, JSON coding and hash, so it can be
 * stored as JSON and serve as a key in unordered containers.
 */
#pragma once
// The summary of one album, person, place or event of the library. A plain
// value identified by `id`; copy freely between threads.

#include "PelorinCore/Foundation/Date.h"
#include "PelorinCore/Records/GeoLocation.h"
#include "PelorinCore/Coding/JSONCodingFwd.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelorin {

struct PhotoCollection {
    enum class Kind { album, person, place, event };
    // Has to name every case: kindFromRawValue finds only what is listed here.
    static constexpr std::array<Kind, 4> allKinds{Kind::album, Kind::person, Kind::place, Kind::event};
    static std::string_view rawValue(Kind kind);
    static std::optional<Kind> kindFromRawValue(std::string_view text);

    std::string id;
    Kind kind = Kind::album;
    std::string name;
    int64_t count = 0;
    std::optional<std::string> coverAssetID;
    std::optional<Date> start;
    std::optional<Date> end;
    std::optional<GeoLocation> location;

    // Compares all fields, not just the id, so two summaries of one album with different counts
    // are unequal.
    friend bool operator==(const PhotoCollection&, const PhotoCollection&) = default;
};

// Declared beside the type because a specialization must be seen before its first use.
template <>
struct JsonCoding<PhotoCollection::Kind> {
    static void encode(Json& out, PhotoCollection::Kind value);
    static PhotoCollection::Kind decode(const JsonReader& in);
};
template <>
struct JsonCoding<PhotoCollection> {
    static void encode(Json& out, const PhotoCollection& value);
    static PhotoCollection decode(const JsonReader& in);
};

} // namespace pelorin

template <>
struct std::hash<pelorin::PhotoCollection> {
    // Being noexcept, it ends the program if anything inside throws.
    size_t operator()(const pelorin::PhotoCollection& v) const noexcept;
};
