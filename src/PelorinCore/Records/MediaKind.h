#pragma once
// The kind of a library item. Stored and sent as its raw text, which is the
// case name; an unknown text fails the decoding of whatever holds it.

#include "PelorinCore/Coding/JSONCodingFwd.h"

#include <array>
#include <optional>
#include <string_view>

namespace pelorin {

enum class MediaKind { photo, video, livePhoto, unknown };

/// All cases in declared order.
inline constexpr std::array<MediaKind, 4> allMediaKinds{MediaKind::photo, MediaKind::video, MediaKind::livePhoto,
                                                        MediaKind::unknown};

std::string_view rawValue(MediaKind kind);
/// The case whose raw text equals `text` exactly (case-sensitive, untrimmed).
std::optional<MediaKind> mediaKindFromRawValue(std::string_view text);

template <>
struct JsonCoding<MediaKind> {
    static void encode(Json& out, MediaKind value);
    static MediaKind decode(const JsonReader& in);
};

} // namespace pelorin
