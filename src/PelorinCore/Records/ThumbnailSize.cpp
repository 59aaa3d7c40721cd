/*
 * Converts a thumbnail size to its raw text and back, and codes it in JSON through that pair.
 */
#include "PelorinCore/Records/ThumbnailSize.h"

#include "PelorinCore/Coding/JSONCoding.h"

namespace pelorin {

std::string_view rawValue(ThumbnailSize size) {
    // These texts are spelled by hand and must equal the enum's numbers, which pixels() returns. A
    // further size would read as "256" until it had its own branch.
    return size == ThumbnailSize::large ? "1600" : "256";
}

std::optional<ThumbnailSize> thumbnailSizeFromRawValue(std::string_view text) {
    for (const ThumbnailSize s : allThumbnailSizes)
        if (rawValue(s) == text) return s;
    return std::nullopt;
}

void JsonCoding<ThumbnailSize>::encode(Json& out, ThumbnailSize value) {
    RawValueCoding<ThumbnailSize, rawValue, thumbnailSizeFromRawValue>::encode(out, value);
}

ThumbnailSize JsonCoding<ThumbnailSize>::decode(const JsonReader& in) {
    return RawValueCoding<ThumbnailSize, rawValue, thumbnailSizeFromRawValue>::decode(in);
}

} // namespace pelorin
