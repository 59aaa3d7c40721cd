/*
 * Answers questions about UTF-8 text by handing it to ICU. The normalising and folding functions
 * convert to ICU's UTF-16 string, transform that and convert back, while the splitting, validating
 * and grapheme functions work on the UTF-8 bytes directly. Pure ASCII text takes a shortcut where
 * the answer is known without ICU: it is already in both normal forms, and its graphemes can be
 * counted by hand. Nothing is kept between calls apart from the normaliser instances, which ICU
 * owns.
 */
#include "PelorinCore/Foundation/Unicode.h"

#include <unicode/locid.h>
#include <unicode/ubrk.h>
#include <unicode/utext.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <stdexcept>

namespace pelorin::unicode {

namespace {

// The instance is a singleton that belongs to ICU, so callers borrow the reference and must not
// delete it.
const icu::Normalizer2& nfcInstance() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || !n) throw std::runtime_error("ICU NFC normaliser unavailable");
    return *n;
}

const icu::Normalizer2& nfdInstance() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status) || !n) throw std::runtime_error("ICU NFD normaliser unavailable");
    return *n;
}

icu::UnicodeString fromUTF8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUTF8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

// A failed normalisation hands the text back unchanged instead of throwing, so callers cannot tell
// it from text that was already normal.
icu::UnicodeString normalize(const icu::Normalizer2& n, const icu::UnicodeString& s) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString out = n.normalize(s, status);
    if (U_FAILURE(status)) return s;
    return out;
}

bool isASCII(std::string_view text) {
    for (const unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

/// Walks the grapheme boundaries of UTF-8 text, as byte offsets.
class GraphemeBreaks {
public:
    // The iterator reads the caller's bytes in place through the UText, so `text` must outlive
    // this object. ICU calls do nothing once `status` holds a failure, which is why a single check
    // after the three calls is enough.
    explicit GraphemeBreaks(std::string_view text) {
        UErrorCode status = U_ZERO_ERROR;
        text_ = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
        breaks_ = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
        if (U_SUCCESS(status)) ubrk_setUText(breaks_, text_, &status);
        if (U_FAILURE(status)) {
            // The destructor does not run for an object whose constructor throws, so whichever
            // handle did open has to be released here.
            close();
            throw std::runtime_error("ICU grapheme breaks unavailable");
        }
    }
    ~GraphemeBreaks() { close(); }
    GraphemeBreaks(const GraphemeBreaks&) = delete;
    GraphemeBreaks& operator=(const GraphemeBreaks&) = delete;
    /// The next boundary after the current one, or UBRK_DONE at the end.
    int32_t next() { return ubrk_next(breaks_); }

private:
    void close() {
        // The iterator goes first because it reads from the text.
        if (breaks_) ubrk_close(breaks_);
        if (text_) utext_close(text_);
        breaks_ = nullptr;
        text_ = nullptr;
    }
    UText* text_ = nullptr;
    UBreakIterator* breaks_ = nullptr;
};

} // namespace

std::string nfc(std::string_view text) {
    if (isASCII(text)) return std::string(text);
    return toUTF8(normalize(nfcInstance(), fromUTF8(text)));
}

std::string nfd(std::string_view text) {
    if (isASCII(text)) return std::string(text);
    return toUTF8(normalize(nfdInstance(), fromUTF8(text)));
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // ASCII normalises to itself, so two different ASCII texts can never be equivalent.
    if (isASCII(a) && isASCII(b)) return false;
    return nfc(a) == nfc(b);
}

std::string foldCase(std::string_view text) {
    icu::UnicodeString s = fromUTF8(text);
    s.foldCase(U_FOLD_CASE_DEFAULT);
    return toUTF8(s);
}

std::string foldCaseAndDiacritics(std::string_view text) {
    icu::UnicodeString decomposed = normalize(nfdInstance(), fromUTF8(text));
    icu::UnicodeString stripped;
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        // Decomposing has split "É" into "E" and U+0301; the mark has a non-zero combining class
        // and is dropped, which leaves "e" after folding. Marks of class 0 go only if they are
        // non-spacing, so spacing vowel signs stay.
        if (u_getCombiningClass(c) == 0 && u_charType(c) != U_NON_SPACING_MARK) stripped.append(c);
        // A code point beyond U+FFFF takes two UTF-16 units; stepping by one would land inside the
        // pair.
        i += U16_LENGTH(c);
    }
    stripped.foldCase(U_FOLD_CASE_DEFAULT);
    return toUTF8(normalize(nfcInstance(), stripped));
}

std::string lowercase(std::string_view text) {
    icu::UnicodeString s = fromUTF8(text);
    // The root locale keeps the result the same on every machine; under Turkish rules "I" would
    // become a dotless "ı".
    s.toLower(icu::Locale::getRoot());
    return toUTF8(s);
}

std::vector<std::string> splitAlphanumeric(std::string_view text) {
    std::vector<std::string> pieces;
    std::string current;
    int32_t i = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    while (i < length) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        // U8_NEXT gives a negative value for malformed bytes, so these separate pieces just as
        // punctuation does. The mask test adds marks and the number categories that u_isdigit
        // leaves out, such as Roman numerals and fractions.
        const bool alnum = c >= 0 && (u_isalpha(c) || u_isdigit(c) || u_getIntPropertyValue(c, UCHAR_GENERAL_CATEGORY_MASK) &
                                                         (U_GC_M_MASK | U_GC_N_MASK));
        if (alnum) {
            current.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
        } else if (!current.empty()) {
            pieces.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is cleared before the next piece
            // is gathered.
            current.clear();
        }
    }
    if (!current.empty()) pieces.push_back(std::move(current));
    return pieces;
}

bool isValidUTF8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

std::size_t graphemeCount(std::string_view text) {
    if (isASCII(text)) {
        // Only a carriage return before a line feed joins two ASCII characters.
        std::size_t count = text.size();
        // "a\r\nb" has four bytes and one such pair, which gives 3.
        for (std::size_t i = 1; i < text.size(); ++i)
            if (text[i] == '\n' && text[i - 1] == '\r') --count;
        return count;
    }
    GraphemeBreaks breaks(text);
    std::size_t count = 0;
    while (breaks.next() != UBRK_DONE) ++count;
    return count;
}

// The result is a view into `text`, not a copy, and a `count` of 0 gives an empty one. For "e",
// U+0301, "x" and a count of 1 the first boundary is byte 3, so the accent stays with its letter.
std::string_view graphemePrefix(std::string_view text, std::size_t count) {
    GraphemeBreaks breaks(text);
    std::size_t end = 0;
    for (std::size_t taken = 0; taken < count; ++taken) {
        const int32_t boundary = breaks.next();
        if (boundary == UBRK_DONE) return text;
        end = static_cast<std::size_t>(boundary);
    }
    return text.substr(0, end);
}

} // namespace pelorin::unicode
