#pragma once
// Trimming white space and line breaks from both ends of UTF-8 text: the
// Unicode space, line and paragraph separators plus tab, line feed, vertical
// tab, form feed, carriage return and next-line (U+0085). Pure; thread-safe.

#include <string_view>

namespace pelorin::unicode {

/// The text without leading and trailing white space and line breaks. Invalid
/// UTF-8 counts as other text and is never trimmed.
std::string_view trimmingWhitespaceAndNewlines(std::string_view text);

/// The text without leading and trailing tab and Unicode space separators;
/// line breaks stay.
std::string_view trimmingWhitespace(std::string_view text);

inline bool isBlank(std::string_view text) { return trimmingWhitespaceAndNewlines(text).empty(); }

} // namespace pelorin::unicode
