#pragma once
// The one byte range a file answer serves, and the content type of a file by
// its extension. Pure; thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelorin {

struct ByteRange {
    int64_t lower = 0;
    int64_t upper = 0;  ///< inclusive
    int64_t length() const { return upper - lower + 1; }
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

/// One "bytes=first-last", "bytes=first-" or "bytes=-suffix" range within a
/// file of `size` bytes, clamped to its end; nothing for anything else (more
/// than one range, another unit, white space, numbers beyond 64 bits, an
/// empty file, a range past the end). The caller answers nothing with 416.
std::optional<ByteRange> parseRange(std::string_view header, int64_t size);

/// The content type of a lower- or upper-case extension;
/// "application/octet-stream" for any other.
std::string mimeType(std::string_view extension);

} // namespace pelorin
