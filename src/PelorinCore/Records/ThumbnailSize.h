#pragma once
// The two thumbnail sizes the screens and the phone ask for. The value is the
// longest edge in pixels, which is also the size's raw text ("256", "1600")
// in paths and JSON.

#include "PelorinCore/Coding/JSONCodingFwd.h"

#include <array>
#include <optional>
#include <string_view>

namespace pelorin {

enum class ThumbnailSize : int { small = 256, large = 1600 };

inline constexpr std::array<ThumbnailSize, 2> allThumbnailSizes{ThumbnailSize::small, ThumbnailSize::large};

/// The longest edge of the thumbnail in pixels.
constexpr int pixels(ThumbnailSize size) { return static_cast<int>(size); }

std::string_view rawValue(ThumbnailSize size);
/// Only an exact "256" or "1600"; "0256", "1600 " or "small" give nothing.
std::optional<ThumbnailSize> thumbnailSizeFromRawValue(std::string_view text);

template <>
struct JsonCoding<ThumbnailSize> {
    static void encode(Json& out, ThumbnailSize value);
    static ThumbnailSize decode(const JsonReader& in);
};

} // namespace pelorin
