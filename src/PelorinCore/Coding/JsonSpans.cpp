/*
 * Checks JSON text in one forward pass and hands back views of its parts instead of a tree. Each
 * public function wraps the text in a fresh Scanner, reads one value and then insists that only
 * space is left, so a valid value followed by other text gives none. The Scanner's readers share
 * one position that only moves forward; they call one another for nested values, and a false from
 * one is passed straight up. Reading a string with a null output checks it without copying, which
 * is how values that are merely spanned are handled.
 */
#include "PelorinCore/Coding/JsonSpans.h"

#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Coding/JsonTextReader.h"

#include <charconv>
#include <cstring>
#include <cstdint>
#include <system_error>

namespace pelorin {

// The header states the limit as a plain number and so needs no decoder include; a change to
// either limit alone stops the build here.
static_assert(JsonSpans::maximumDepth == JSONDecoder::maxDepth, "refuse exactly the nesting the decoder refuses");

namespace {

// The four whitespace characters JSON allows; std::isspace would also let through vertical tab and
// form feed.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// True for bytes a string may hold as they stand. Control characters, the quote, the backslash and
// the bytes of multi-byte sequences go to string() for a closer look; 0x7F counts as plain, since
// JSON does not forbid it.
bool plainAscii(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The lead byte tells the length and each later byte carries six bits: 0x20AC becomes E2 82 AC.
// Expects a code point up to 0x10FFFF that is not half a surrogate pair, which escape() has
// settled before calling.
void appendUtf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

/// One pass over a text, checking as it goes. Every reader returns false at
/// the first fault and leaves `at` somewhere inside the text.
class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    [[gnu::always_inline]] void skipSpace() {
        // Stored documents are indented: long runs of spaces go a word at a time.
        constexpr uint64_t spaces = 0x2020202020202020ULL;
        while (at_ < text_.size()) {
            if (text_.size() - at_ >= 8) {
                // Copied with memcpy because the position need not be aligned for a word read; all
                // eight bytes being equal, the comparison holds in either byte order.
                uint64_t word = 0;
                std::memcpy(&word, text_.data() + at_, sizeof word);
                if (word == spaces) {
                    at_ += 8;
                    continue;
                }
            }
            if (!isSpace(text_[at_])) return;
            ++at_;
        }
    }
    bool atEnd() const { return at_ == text_.size(); }
    bool peek(char c) const { return at_ < text_.size() && text_[at_] == c; }
    bool take(char c) {
        if (!peek(c)) return false;
        ++at_;
        return true;
    }
    size_t position() const { return at_; }
    std::string_view slice(size_t from) const { return text_.substr(from, at_ - from); }

    /// A whole value at `depth` (the outermost is 1).
    bool value(int depth) {
        // Depth is not checked here but where an array or object opens: 256 nested arrays may
        // still hold a number in the innermost, while a 257th bracket is refused. That also bounds
        // the recursion.
        if (at_ >= text_.size()) return false;
        switch (text_[at_]) {
        case '{': return object(depth);
        case '[': return array(depth);
        case '"': return string(nullptr);
        case 't': return literal("true");
        case 'f': return literal("false");
        case 'n': return literal("null");
        default: return number();
        }
    }

    /// A string, decoded into `out` when given.
    bool string(std::string* out) {
        // Decoded text is added to `out` without clearing it, and on failure a part may stay
        // behind; the callers pass an empty string and drop it when this returns false.
        if (!take('"')) return false;
        while (at_ < text_.size()) {
            // Runs of plain ASCII are the bulk of any stored text: eight
            // bytes at a time while none of them needs a closer look.
            const size_t run = at_;
            while (text_.size() - at_ >= 8 && plainJsonWord(text_.data() + at_)) at_ += 8;
            while (at_ < text_.size() && plainAscii(static_cast<unsigned char>(text_[at_]))) ++at_;
            if (out) out->append(text_.substr(run, at_ - run));
            if (at_ == text_.size()) return false;
            const auto c = static_cast<unsigned char>(text_[at_]);
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                if (!escape(out)) return false;
            } else {
                const size_t from = at_;
                if (!multibyte()) return false;
                if (out) out->append(text_.substr(from, at_ - from));
            }
        }
        return false;
    }

    bool object(int depth) {
        if (depth > JsonSpans::maximumDepth || !take('{')) return false;
        skipSpace();
        // An empty object is settled before the loop, because inside it a closing brace is
        // accepted only after a member; {"a":1,} therefore fails at the missing key.
        if (take('}')) return true;
        for (;;) {
            skipSpace();
            if (!string(nullptr)) return false;
            skipSpace();
            if (!take(':')) return false;
            skipSpace();
            if (!value(depth + 1)) return false;
            skipSpace();
            if (take('}')) return true;
            if (!take(',')) return false;
        }
    }

    bool array(int depth) {
        if (depth > JsonSpans::maximumDepth || !take('[')) return false;
        skipSpace();
        if (take(']')) return true;
        for (;;) {
            skipSpace();
            if (!value(depth + 1)) return false;
            skipSpace();
            if (take(']')) return true;
            if (!take(',')) return false;
        }
    }

    /// An object at `depth`, each member put in `out`. The value of the
    /// first member keyed `listKey` (when given) that is an array is read
    /// element by element, each element's members put in `listed`, which is
    /// emptied of its value when an element is not an object.
    bool members(int depth, std::vector<JsonSpans::Member>& out, const std::string_view* listKey = nullptr,
                 std::optional<std::vector<std::vector<JsonSpans::Member>>>* listed = nullptr) {
        if (depth > JsonSpans::maximumDepth || !take('{')) return false;
        skipSpace();
        if (take('}')) return true;
        bool listRead = false;
        for (;;) {
            skipSpace();
            JsonSpans::Member member;
            if (!string(&member.key)) return false;
            skipSpace();
            if (!take(':')) return false;
            skipSpace();
            const size_t from = at_;
            // The list is read in place so that its text is not gone over twice. A member of that
            // name holding something else does not use up the chance: in {"r":1,"r":[{}]} the
            // second is read, and a third array under r would only be checked. `listed` must be
            // given whenever `listKey` is.
            if (listKey && !listRead && peek('[') && member.key == *listKey) {
                listRead = true;
                if (!list(depth + 1, *listed)) return false;
            } else if (!value(depth + 1)) {
                return false;
            }
            // Either branch stops right after the value's last character, so the span carries no
            // trailing space; a listed array keeps its whole text here as well.
            member.value = slice(from);
            out.push_back(std::move(member));
            skipSpace();
            if (take('}')) return true;
            if (!take(',')) return false;
        }
    }

private:
    /// An array at `depth` whose elements are read as objects into `listed`
    /// while they are objects.
    bool list(int depth, std::optional<std::vector<std::vector<JsonSpans::Member>>>& listed) {
        if (depth > JsonSpans::maximumDepth || !take('[')) return false;
        // Present from the start, so an empty array gives an empty list and not none.
        listed.emplace();
        skipSpace();
        if (take(']')) return true;
        for (;;) {
            skipSpace();
            // Once reset, `listed` stays without a value, so the elements after one that is not an
            // object are only checked: [{},1,{}] ends with none but is still accepted as text.
            if (listed && peek('{')) {
                listed->emplace_back();
                if (!members(depth + 1, listed->back())) return false;
            } else {
                listed.reset();
                if (!value(depth + 1)) return false;
            }
            skipSpace();
            if (take(']')) return true;
            if (!take(',')) return false;
        }
    }

    bool literal(std::string_view word) {
        // substr is cut short at the end of the text, so "tru" compares unequal without a read
        // past the end. "truex" matches here and is refused by the caller, which finds the x where
        // a comma, a bracket or the end belongs.
        if (text_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }

    size_t digits() {
        const size_t from = at_;
        while (at_ < text_.size() && isDigit(text_[at_])) ++at_;
        return at_ - from;
    }

    bool number() {
        const size_t from = at_;
        take('-');
        // After a leading zero no more digits are taken: 01 reads as 0, and the caller then
        // refuses the 1.
        if (take('0')) {
            // no leading zeros
        } else if (digits() == 0) {
            return false;
        }
        bool plainInteger = true;
        if (take('.')) {
            plainInteger = false;
            if (digits() == 0) return false;
        }
        if (peek('e') || peek('E')) {
            ++at_;
            plainInteger = false;
            if (!take('+')) take('-');
            if (digits() == 0) return false;
        }
        // A short integer is finite in every reader; anything else must read
        // as a finite double (out of range either way is refused, not judged).
        if (plainInteger && at_ - from <= 300) return true;
        // Integers of up to 300 characters do not get here, being well below the largest double of
        // about 1.8e308; 1e400 and 1e-400 both come back out of range and are refused.
        double parsed = 0;
        const auto [end, error] = std::from_chars(text_.data() + from, text_.data() + at_, parsed);
        return error == std::errc() && end == text_.data() + at_;
    }

    bool hex4(uint32_t& code) {
        // The position never passes the end of the text, so this difference cannot wrap below
        // zero.
        if (text_.size() - at_ < 4) return false;
        code = 0;
        for (int i = 0; i < 4; ++i) {
            const int v = hexValue(text_[at_++]);
            if (v < 0) return false;
            code = code * 16 + static_cast<uint32_t>(v);
        }
        return true;
    }

    bool escape(std::string* out) {
        ++at_;  // the backslash
        if (at_ >= text_.size()) return false;
        const char c = text_[at_++];
        char plain = 0;
        switch (c) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
            uint32_t code = 0;
            if (!hex4(code)) return false;
            if (code >= 0xDC00 && code <= 0xDFFF) return false;  // a low half alone
            if (code >= 0xD800 && code <= 0xDBFF) {
                uint32_t low = 0;
                if (!take('\\') || !take('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            }
            if (out) appendUtf8(*out, code);
            return true;
        }
        default: return false;
        }
        if (out) out->push_back(plain);
        return true;
    }

    /// One UTF-8 sequence of two to four bytes, no overlong form, no
    /// surrogate, nothing above U+10FFFF.
    bool multibyte() {
        const auto byte = [&](size_t i) { return static_cast<unsigned char>(text_[at_ + i]); };
        // Tests the bounds before the byte, so a sequence cut off by the end of the text is
        // refused. The loop below has checked each continuation byte before byte(1) is compared.
        const auto continuation = [&](size_t i) { return at_ + i < text_.size() && (byte(i) & 0xC0) == 0x80; };
        const unsigned char lead = byte(0);
        size_t length = 0;
        // C0 and C1 could only begin overlong forms, and F5 upwards would exceed U+10FFFF; a bare
        // continuation byte is no lead either.
        if (lead >= 0xC2 && lead <= 0xDF) length = 2;
        else if (lead >= 0xE0 && lead <= 0xEF) length = 3;
        else if (lead >= 0xF0 && lead <= 0xF4) length = 4;
        else return false;
        for (size_t i = 1; i < length; ++i)
            if (!continuation(i)) return false;
        if (lead == 0xE0 && byte(1) < 0xA0) return false;  // overlong
        if (lead == 0xED && byte(1) > 0x9F) return false;  // surrogate
        if (lead == 0xF0 && byte(1) < 0x90) return false;  // overlong
        if (lead == 0xF4 && byte(1) > 0x8F) return false;  // above U+10FFFF
        at_ += length;
        return true;
    }

    std::string_view text_;
    size_t at_ = 0;
};

} // namespace

std::optional<std::vector<JsonSpans::Member>> JsonSpans::objectMembers(std::string_view text) {
    Scanner scan(text);
    scan.skipSpace();
    std::vector<Member> members;
    if (!scan.members(1, members)) return std::nullopt;
    scan.skipSpace();
    if (!scan.atEnd()) return std::nullopt;
    return members;
}

std::optional<JsonSpans::Outline> JsonSpans::outline(std::string_view text, std::string_view listKey) {
    Scanner scan(text);
    scan.skipSpace();
    Outline outline;
    // When a later part of the text turns out to be invalid, a list already read is dropped with
    // the rest.
    if (!scan.members(1, outline.members, &listKey, &outline.listed)) return std::nullopt;
    scan.skipSpace();
    if (!scan.atEnd()) return std::nullopt;
    return outline;
}

std::optional<std::vector<std::string_view>> JsonSpans::arrayElements(std::string_view text) {
    Scanner scan(text);
    scan.skipSpace();
    if (!scan.take('[')) return std::nullopt;
    std::vector<std::string_view> elements;
    scan.skipSpace();
    if (!scan.take(']')) {
        for (;;) {
            scan.skipSpace();
            const size_t from = scan.position();
            // The outer bracket was taken above as depth 1, so the elements start at 2 and the
            // limit falls where it would for value(1).
            if (!scan.value(2)) return std::nullopt;
            elements.push_back(scan.slice(from));
            scan.skipSpace();
            if (scan.take(']')) break;
            if (!scan.take(',')) return std::nullopt;
        }
    }
    scan.skipSpace();
    if (!scan.atEnd()) return std::nullopt;
    return elements;
}

std::optional<std::string> JsonSpans::stringValue(std::string_view text) {
    Scanner scan(text);
    scan.skipSpace();
    std::string decoded;
    // The result is a decoded copy, so unlike the spans it does not depend on the caller's text.
    if (!scan.string(&decoded)) return std::nullopt;
    scan.skipSpace();
    if (!scan.atEnd()) return std::nullopt;
    return decoded;
}

} // namespace pelorin
