#pragma once
// The two thumbnail sizes the screens and the phone ask for. The value is the
// longest edge in pixels, which is also the size's raw text ("256", "1600").

namespace pelorin {

enum class ThumbnailSize : int { small = 256, large = 1600 };

/// The longest edge of the thumbnail in pixels.
constexpr int pixels(ThumbnailSize size) { return static_cast<int>(size); }

} // namespace pelorin
