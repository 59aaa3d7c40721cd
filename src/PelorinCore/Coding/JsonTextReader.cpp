/*
 * Parses JSON text by hand, moving one pointer through it and throwing DecodingError at the first
 * fault. document() builds a whole tree; the typed calls let a decoder take values straight from
 * the text without one. Such a decoder calls begin(), reads one value and calls end(); inside an
 * object or array it calls nextMember() or nextElement() until it gives false, and reads exactly
 * one value after each true. The pointer, the nesting depth, the budget of values and the flag for
 * a container just opened are shared between the calls, so their order matters.
 */
#include "PelorinCore/Coding/JsonTextReader.h"

#include "PelorinCore/Coding/JSONCoding.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace pelorin {

// The library's own reader takes the text one character at a time and keeps
// a copy of each token for its messages, which a month's pretty-printed
// records, mostly spaces and short words, pay for many times over; this one
// does half the work for the same document.

namespace {

// Splits the code into six-bit groups from the low end: 0xE9 becomes C3 A9. parseString() joins
// surrogate pairs first, so no half of one arrives here.
void appendCodePoint(std::string& out, unsigned code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

bool isJsonDigit(char c) { return c >= '0' && c <= '9'; }

} // namespace

// Keeps pointers into the text, which must outlive the reader. `maxValues` is a budget for the
// whole reader, not for one container.
JsonTextReader::JsonTextReader(std::string_view text, std::size_t maxValues)
    : at_(text.data()), end_(text.data() + text.size()), start_(text.data()), valuesLeft_(maxValues) {}

Json JsonTextReader::document() {
    begin();
    Json whole = value();
    end();
    return whole;
}

void JsonTextReader::begin() {
    // No JSON value starts with 0xEF, so a text that does must carry the full mark EF BB BF or be
    // refused.
    if (end_ - at_ >= 3 && static_cast<unsigned char>(at_[0]) == 0xEF) {
        if (static_cast<unsigned char>(at_[1]) != 0xBB || static_cast<unsigned char>(at_[2]) != 0xBF)
            invalid("a broken byte-order mark");
        at_ += 3;
    }
}

void JsonTextReader::end() {
    skipSpace();
    // The library's reader takes a zero byte for the end of the text.
    if (at_ != end_ && *at_ != '\0') invalid("text after the value");
}

// Leaves the pointer on the value's first byte, which the readers that follow count on; only the
// space before it is consumed.
char JsonTextReader::peek() {
    skipSpace();
    if (at_ == end_) invalid("the end of the text where a value belongs");
    return *at_;
}

bool JsonTextReader::skipNull() {
    // Nothing but space is consumed when the answer is false, so the caller can go on to read the
    // value. Another word starting with n, such as nil, throws.
    if (peek() != 'n') return false;
    count();
    literal("null");
    return true;
}

void JsonTextReader::beginObject() {
    if (peek() != '{') refuse();
    enter();
}

// A comma is wanted before each member but the first, and justOpened_ tells which this is. One
// flag serves all levels: a nested container clears it on its own first step, so the outer one
// finds it false when its reading goes on.
bool JsonTextReader::nextMember(std::string& key) {
    skipSpace();
    if (justOpened_) {
        justOpened_ = false;
        if (at_ != end_ && *at_ == '}') return leave();
    } else {
        if (at_ == end_) invalid("an unfinished object");
        if (*at_ == '}') return leave();
        if (*at_ != ',') invalid("an object member not followed by a comma or a brace");
        ++at_;
        skipSpace();
    }
    // A name must follow a comma too, so {"a":1,} is refused here.
    if (at_ == end_ || *at_ != '"') invalid("a member without a quoted name");
    key.clear();
    parseString(key);
    skipSpace();
    if (at_ == end_ || *at_ != ':') invalid("a member name without a colon");
    ++at_;
    return true;
}

void JsonTextReader::beginArray() {
    if (peek() != '[') refuse();
    enter();
}

bool JsonTextReader::nextElement() {
    skipSpace();
    if (justOpened_) {
        justOpened_ = false;
        if (at_ != end_ && *at_ == ']') return leave();
        return true;
    }
    if (at_ == end_) invalid("an unfinished array");
    // What follows the comma is not looked at: [1,] gets true here, and reading the value then
    // fails on the bracket.
    if (*at_ == ',') {
        ++at_;
        return true;
    }
    if (*at_ != ']') invalid("an array element not followed by a comma or a bracket");
    return leave();
}

void JsonTextReader::string(std::string& out) {
    if (peek() != '"') refuse();
    count();
    out.clear();
    parseString(out);
}

// Each value is charged to the budget once: arrays and objects in enter(), strings in string(),
// the rest here. [1,"a"] costs three; member names cost nothing. The depth check in enter() bounds
// the recursion.
Json JsonTextReader::value() {
    switch (peek()) {
    case '{': {
        Json out = Json::object();
        auto& members = *out.get_ptr<Json::object_t*>();
        std::string key;
        beginObject();
        while (nextMember(key)) {
            Json member = value();
            // A repeated name keeps the last value: {"a":1,"a":2} gives 2. The name is copied in,
            // as nextMember() reuses the string.
            members.insert_or_assign(key, std::move(member));
        }
        return out;
    }
    case '[': {
        Json out = Json::array();
        auto& elements = *out.get_ptr<Json::array_t*>();
        beginArray();
        while (nextElement()) elements.push_back(value());
        return out;
    }
    case '"': {
        std::string text;
        string(text);
        return Json(std::move(text));
    }
    case 't': count(); literal("true"); return Json(true);
    case 'f': count(); literal("false"); return Json(false);
    case 'n': count(); literal("null"); return Json(nullptr);
    default: count(); return parseNumber();
    }
}

// For a value of another kind than the caller asked for, such as a number where beginArray() wants
// a bracket.
void JsonTextReader::refuse() const { invalid("a value the record cannot hold"); }

// Always throws, and the code after each call relies on that. The offset counts from the start of
// the text, a byte-order mark included, and shows where reading stopped: [1 2] reports byte 3.
void JsonTextReader::invalid(const char* what) const {
    throw DecodingError(DecodingError::Kind::dataCorrupted, "",
                        std::string("The given data was not valid JSON. ") + what + " at byte " +
                            std::to_string(at_ - start_));
}

void JsonTextReader::skipSpace() {
    // Pretty-printed text is mostly indentation: eight spaces at a time.
    constexpr std::uint64_t eightSpaces = 0x2020202020202020ULL;
    while (at_ != end_) {
        if (end_ - at_ >= 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, at_, sizeof word);
            if (word == eightSpaces) {
                at_ += 8;
                continue;
            }
        }
        if (*at_ != ' ' && *at_ != '\n' && *at_ != '\r' && *at_ != '\t') return;
        ++at_;
    }
}

void JsonTextReader::count() {
    // Tested before subtracting, so the budget cannot run below zero; a budget of 0 refuses the
    // first value.
    if (valuesLeft_ == 0) throw DecodingError(DecodingError::Kind::dataCorrupted, "", "JSON holds too many values");
    --valuesLeft_;
}

void JsonTextReader::literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word)
        invalid("an unknown word");
    at_ += word.size();
}

void JsonTextReader::enter() {
    count();
    // leave() takes the level off again, so containers side by side do not add up; only those
    // still open count.
    if (++depth_ > JSONDecoder::maxDepth)
        throw DecodingError(DecodingError::Kind::dataCorrupted, "", "JSON nested too deeply");
    ++at_;
    justOpened_ = true;
}

bool JsonTextReader::leave() {
    ++at_;
    --depth_;
    // False is the answer nextMember() and nextElement() give at the closing bracket, so they
    // return this call directly.
    return false;
}

unsigned JsonTextReader::hex4() {
    if (end_ - at_ < 4) invalid("a short \\u escape");
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = *at_++;
        value <<= 4;
        if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
        else invalid("a \\u escape that is not hexadecimal");
    }
    return value;
}


/// One well-formed UTF-8 sequence of two to four bytes, copied.
void JsonTextReader::copySequence(std::string& out) {
    const auto byte = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(at_[i]); };
    const unsigned char lead = byte(0);
    int length = 0;
    // Only the second byte's range depends on the lead: E0 and F0 raise the low end against
    // overlong forms, ED lowers the high end to keep out surrogates, and F4 does so to stay within
    // U+10FFFF. E0 80 80 fails because 80 is below A0.
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead == 0xE0) length = 3, low = 0xA0;
    else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) length = 3;
    else if (lead == 0xED) length = 3, high = 0x9F;
    else if (lead == 0xF0) length = 4, low = 0x90;
    else if (lead >= 0xF1 && lead <= 0xF3) length = 4;
    else if (lead == 0xF4) length = 4, high = 0x8F;
    else invalid("a string that is not UTF-8");
    if (end_ - at_ < length || byte(1) < low || byte(1) > high) invalid("a string that is not UTF-8");
    for (int i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF) invalid("a string that is not UTF-8");
    out.append(at_, static_cast<std::size_t>(length));
    at_ += length;
}

// Expects the pointer on the opening quote and adds to `out` without clearing it; string() and
// nextMember() clear it first.
void JsonTextReader::parseString(std::string& out) {
    ++at_;  // the opening quote
    for (;;) {
        const char* plain = at_;
        while (end_ - at_ >= 8 && plainJsonWord(at_)) at_ += 8;
        while (at_ != end_) {
            const auto c = static_cast<unsigned char>(*at_);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
            ++at_;
        }
        out.append(plain, static_cast<std::size_t>(at_ - plain));
        if (at_ == end_) invalid("an unfinished string");
        const auto c = static_cast<unsigned char>(*at_);
        if (c == '"') {
            ++at_;
            return;
        }
        if (c < 0x20) invalid("a control character in a string");
        if (c >= 0x80) {
            copySequence(out);
            continue;
        }
        ++at_;  // the backslash
        if (at_ == end_) invalid("an unfinished escape");
        switch (*at_++) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
            unsigned code = hex4();
            if (code >= 0xDC00 && code <= 0xDFFF) invalid("a lone low surrogate");
            if (code >= 0xD800 && code <= 0xDBFF) {
                if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u') invalid("a high surrogate alone");
                at_ += 2;
                const unsigned low = hex4();
                if (low < 0xDC00 || low > 0xDFFF) invalid("a high surrogate without its low one");
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            }
            appendCodePoint(out, code);
            break;
        }
        default: invalid("an unknown escape");
        }
    }
}


Json JsonTextReader::parseNumber() {
    const char* first = at_;
    if (at_ != end_ && *at_ == '-') ++at_;
    if (at_ == end_ || !isJsonDigit(*at_)) invalid("an unexpected character");
    // A leading zero stands alone: 01 is read as 0, and the 1 left over is refused by whichever
    // call comes next, being no comma, bracket or end.
    if (*at_ == '0') ++at_;
    else
        while (at_ != end_ && isJsonDigit(*at_)) ++at_;
    bool integral = true;
    if (at_ != end_ && *at_ == '.') {
        integral = false;
        ++at_;
        if (at_ == end_ || !isJsonDigit(*at_)) invalid("a number without digits after its point");
        while (at_ != end_ && isJsonDigit(*at_)) ++at_;
    }
    if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
        integral = false;
        ++at_;
        if (at_ != end_ && (*at_ == '+' || *at_ == '-')) ++at_;
        if (at_ == end_ || !isJsonDigit(*at_)) invalid("a number without digits in its exponent");
        while (at_ != end_ && isJsonDigit(*at_)) ++at_;
    }
    // Integers that fit are kept as integers, signed when negative;
    // anything else is read as the nearest double.
    if (integral) {
        // 18446744073709551615 still fits the unsigned type; one more, or -9223372036854775809,
        // falls through to the double below. -0 becomes the integer 0.
        if (*first == '-') {
            std::int64_t value = 0;
            if (std::from_chars(first, at_, value).ec == std::errc()) return Json(value);
        } else {
            std::uint64_t value = 0;
            if (std::from_chars(first, at_, value).ec == std::errc()) return Json(value);
        }
    }
    double value = 0;
    const auto read = std::from_chars(first, at_, value);
    if (read.ec == std::errc::result_out_of_range) {
        // Too small reads as the C library reads it (zero or a subnormal
        // number); too large is refused.
        static const locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
        // from_chars leaves `value` alone when out of range, hence the second reading. The C
        // locale keeps the point as decimal sign whatever the process has set, and the copy
        // supplies the closing zero byte strtod_l needs. 1e-400 gives 0; 1e400 gives infinity,
        // which the check below refuses.
        value = strtod_l(std::string(first, at_).c_str(), nullptr, c);
    } else if (read.ec != std::errc()) {
        invalid("an unreadable number");
    }
    if (!std::isfinite(value)) invalid("a number too large for a double");
    return Json(value);
}

} // namespace pelorin
