/*
 * Converts media kinds to and from their raw text, with the JSON coding built on those two
 * functions.
 */
#include "PelorinCore/Records/MediaKind.h"

#include "PelorinCore/Coding/JSONCoding.h"

namespace pelorin {

std::string_view rawValue(MediaKind kind) {
    switch (kind) {
    case MediaKind::photo: return "photo";
    case MediaKind::video: return "video";
    case MediaKind::livePhoto: return "livePhoto";
    case MediaKind::unknown: return "unknown";
    }
    // Reached only by a value outside the declared cases, such as one made by a cast.
    return "unknown";
}

std::optional<MediaKind> mediaKindFromRawValue(std::string_view text) {
    // Searches allMediaKinds, so a case missing there could be written but not read back.
    for (const MediaKind k : allMediaKinds)
        if (rawValue(k) == text) return k;
    return std::nullopt;
}

void JsonCoding<MediaKind>::encode(Json& out, MediaKind value) {
    RawValueCoding<MediaKind, rawValue, mediaKindFromRawValue>::encode(out, value);
}

MediaKind JsonCoding<MediaKind>::decode(const JsonReader& in) {
    return RawValueCoding<MediaKind, rawValue, mediaKindFromRawValue>::decode(in);
}

} // namespace pelorin
