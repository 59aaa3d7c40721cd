#pragma once
// Reads JSON text, either whole into the document the JSON library's own
// parser builds from it (`document`), or a value at a time (the pull calls),
// so that a record can be decoded straight from its text without a document
// in between.
//
// Whole or pulled, it takes exactly the text the library takes: the same
// value kinds, numbers and strings; a byte-order mark at the start is
// skipped, and a zero byte after the value ends the text. It refuses what
// the library refuses and, besides, nesting deeper than
// `JSONDecoder::maxDepth` and more values than the cap given (every object,
// array and scalar counts one), as they are met, so deep input is stopped
// before any recursion goes deeper and a flood of values before it is
// built. Every refusal is a DecodingError (dataCorrupted) with an empty
// coding path.
//
// The pull calls leave to the caller what a repeated key means and whether
// what it reads suits it: a caller that meets anything it cannot decode calls
// `refuse`. One reader per text and thread; it must not outlive the text.

#include "PelorinCore/Coding/JSONCodingFwd.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

namespace pelorin {

/// Whether none of the eight bytes at `p` is a control character, a quote, a
/// backslash or part of a multibyte sequence: the plain run of a string
/// tested a word at a time. (It may answer no for a plain word, never yes
/// for another.)
inline bool plainJsonWord(const char* p) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, sizeof word);
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    const auto hasZeroByte = [&](std::uint64_t v) { return (v - ones) & ~v & highs; };
    // Bytes below 0x20 (the high bit set in word - 0x20.. where it was clear),
    // bytes from 0x80, quotes and backslashes.
    const std::uint64_t below = (word - ones * 0x20) & ~word & highs;
    return !(below | (word & highs) | hasZeroByte(word ^ (ones * '"')) | hasZeroByte(word ^ (ones * '\\')));
}

class JsonTextReader {
public:
    explicit JsonTextReader(std::string_view text, std::size_t maxValues = std::numeric_limits<std::size_t>::max());

    /// The whole text as one document.
    Json document();

    // ---- a value at a time ---------------------------------------------------
    // Start with `begin`, read exactly one value, end with `end`.

    /// Skips a byte-order mark.
    void begin();
    /// Refuses anything but white space (or a zero byte) after the value.
    void end();

    /// The first character of the next value ('{', '[', '"', 't', 'n', a
    /// digit...); refuses the end of the text.
    char peek();
    /// Reads a null when one is next.
    bool skipNull();
    /// Opens the object that must be next; then `nextMember` until false.
    void beginObject();
    /// The next member's name into `key`, its value next to read; false
    /// once the object is closed.
    bool nextMember(std::string& key);
    /// Opens the array that must be next; then `nextElement` until false.
    void beginArray();
    /// Whether an element is next to read; false once the array is closed.
    bool nextElement();
    /// The string that must be next, into `out` (replacing what it held).
    void string(std::string& out);
    /// The next value, whatever it is, as a document of its own.
    Json value();

    /// Refuses the text where the reader stands: for what the caller cannot decode.
    [[noreturn]] void refuse() const;

private:
    [[noreturn]] void invalid(const char* what) const;
    void skipSpace();
    void count();
    void literal(std::string_view word);
    /// Opens the object or array at hand, one level deeper.
    void enter();
    /// Closes the object or array at hand; false, for the caller to return.
    bool leave();
    unsigned hex4();
    void copySequence(std::string& out);
    void parseString(std::string& out);
    Json parseNumber();

    const char* at_;
    const char* end_;
    const char* start_;
    std::size_t valuesLeft_;
    int depth_ = 0;           // of the objects and arrays open
    bool justOpened_ = false; // a container was opened and nothing read in it yet
};

} // namespace pelorin
