#pragma once
// One item of the photo library: identity, kind, dates and capture time zone,
// place, size, flags, names, its files (in a meaningful order: a file is named
// elsewhere by the item's `id` and its index in `resources`), the photo
// library's own metadata, the photo-database details and analysis results.
//
// A plain value, not validated when built or read; copy freely between
// threads. Equality takes every field in order; text compares under canonical
// equivalence, lists in order, doubles numerically (a NaN makes a record
// unequal to itself).

#include "PelorinCore/Foundation/Date.h"
#include "PelorinCore/Records/GeoLocation.h"
#include "PelorinCore/Coding/JSONCodingFwd.h"
#include "PelorinCore/Records/MediaKind.h"
#include "PelorinCore/Coding/MetadataValue.h"
#include "PelorinCore/Records/PhotosDetails.h"
#include "PelorinCore/Records/ResourceFile.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelorin {

struct AssetRecord {
    std::string id;
    MediaKind kind = MediaKind::unknown;
    std::optional<Date> creationDate;
    std::optional<Date> modificationDate;
    std::optional<std::string> timeZoneIdentifier;
    std::optional<GeoLocation> location;
    int64_t pixelWidth = 0;
    int64_t pixelHeight = 0;
    std::optional<double> duration;
    bool isFavorite = false;
    bool isHidden = false;
    std::optional<std::string> burstIdentifier;
    std::vector<std::string> albums;
    std::vector<std::string> keywords;
    std::vector<std::string> people;
    std::optional<std::string> title;
    std::optional<std::string> caption;
    std::optional<std::string> placeName;
    std::vector<ResourceFile> resources;
    std::optional<MetadataValue> photoKitMetadata;
    std::optional<PhotosDetails> photosDetails;
    std::optional<std::string> ocrText;
    std::vector<std::string> labels;
    std::optional<std::string> aiCaption;
    std::optional<uint64_t> perceptualHash;
    std::optional<std::string> eventID;

    /// The first `original` file, else the first file, else nothing.
    std::optional<ResourceFile> primaryResource() const;
    /// The first `edited` file, else the primary resource.
    std::optional<ResourceFile> displayResource() const;
    /// Sum of the known byte sizes (absent sizes add 0); saturates at the
    /// signed 64-bit limits instead of overflowing.
    int64_t totalBytes() const;

    /// Stores `details` (or clears them) and, for captured details, copies
    /// title, caption, keywords, people (when captured) and a known time zone
    /// into the record. Never fails.
    void apply(const std::optional<PhotosDetails>& details);

    friend bool operator==(const AssetRecord& a, const AssetRecord& b);
};

template <>
struct JsonCoding<AssetRecord> {
    static void encode(Json& out, const AssetRecord& value);
    static AssetRecord decode(const JsonReader& in);
    static AssetRecord readText(JsonTextReader& in);
};

} // namespace pelorin

template <>
struct std::hash<pelorin::AssetRecord> {
    size_t operator()(const pelorin::AssetRecord& v) const noexcept;
};
