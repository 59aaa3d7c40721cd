/*
 * Trims UTF-8 text by decoding whole code points inward from each end until one fails the chosen
 * predicate. The result is a view into the caller's bytes, so it copies nothing and must not
 * outlive them.
 */
#include "PelorinCore/Foundation/TextTrimming.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace pelorin::unicode {

namespace {

bool isWhitespaceOrNewline(UChar32 c) {
    // ICU's decoding macros give a negative value for ill-formed bytes, so trimming stops there.
    if (c < 0) return false;
    if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
    const auto type = u_charType(c);
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

bool isWhitespace(UChar32 c) { return c == 0x09 || (c >= 0 && u_charType(c) == U_SPACE_SEPARATOR); }

std::string_view trimming(std::string_view text, bool (*trimmed)(UChar32)) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        if (!trimmed(c)) break;
        begin = next;
    }
    int32_t end = length;
    // Text that is trimmed entirely has already brought `begin` to `length`, so this loop is
    // skipped and the view is empty.
    while (end > begin) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV(s, begin, previous, c);
        if (!trimmed(c)) break;
        end = previous;
    }
    return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

} // namespace

std::string_view trimmingWhitespaceAndNewlines(std::string_view text) { return trimming(text, isWhitespaceOrNewline); }

std::string_view trimmingWhitespace(std::string_view text) { return trimming(text, isWhitespace); }

} // namespace pelorin::unicode
