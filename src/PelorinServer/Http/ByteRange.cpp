/*
 * Turns a range header into offsets that lie inside a file of known size, and an extension into a
 * content type. parseRange cuts the header at its dash and hands both halves to readDigits, whose
 * true result with nothing stored marks an absent number. Which halves are absent then decides how
 * the range is worked out.
 */
#include "PelorinServer/Http/ByteRange.h"

#include <algorithm>
#include <charconv>

namespace pelorin {

namespace {

// Empty text is allowed (and gives nothing); anything but digits, or a
// number beyond 64 bits, refuses the whole header.
bool readDigits(std::string_view text, std::optional<int64_t>& out) {
    if (text.empty()) return true;
    // Also keeps out a minus sign, which from_chars would accept for a signed type.
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return false;
    out = value;
    return true;
}

} // namespace

std::optional<ByteRange> parseRange(std::string_view header, int64_t size) {
    constexpr std::string_view kUnit = "bytes=";
    if (size < 1 || header.substr(0, kUnit.size()) != kUnit) return std::nullopt;
    if (header.find(',') != std::string_view::npos) return std::nullopt;
    const std::string_view bounds = header.substr(kUnit.size());
    const size_t dash = bounds.find('-');
    if (dash == std::string_view::npos || bounds.find('-', dash + 1) != std::string_view::npos) return std::nullopt;
    std::optional<int64_t> first, last;
    if (!readDigits(bounds.substr(0, dash), first) || !readDigits(bounds.substr(dash + 1), last)) return std::nullopt;
    ByteRange range;
    // With a size of 1000, "200-" and "200-5000" both give 200 to 999.
    if (first) {
        range.lower = *first;
        range.upper = std::min(last.value_or(size - 1), size - 1);
    } else {
        // Refuses a lone "-" and a suffix of zero bytes.
        if (!last || *last < 1) return std::nullopt;
        // With a size of 1000, "-300" gives 700 to 999, while "-5000" starts at 0.
        range.lower = std::max(size - *last, int64_t(0));
        range.upper = size - 1;
    }
    // Catches reversed bounds such as "500-200", and a start at or past the end.
    if (range.upper < range.lower || range.lower >= size) return std::nullopt;
    return range;
}

std::string mimeType(std::string_view extension) {
    std::string lower(extension);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},      {"heic", "image/heic"},       {"heif", "image/heif"},
        {"png", "image/png"},  {"gif", "image/gif"},        {"tif", "image/tiff"},        {"tiff", "image/tiff"},
        {"dng", "image/x-adobe-dng"}, {"mov", "video/quicktime"}, {"mp4", "video/mp4"}, {"m4v", "video/mp4"},
    };
    for (const auto& [ext, type] : kTypes)
        if (ext == lower) return std::string(type);
    return "application/octet-stream";
}

} // namespace pelorin
