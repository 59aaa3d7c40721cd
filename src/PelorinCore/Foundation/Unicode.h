#pragma once
// Unicode normalisation and folding over ICU. Text is UTF-8 throughout;
// invalid UTF-8 is handled by ICU's replacement rules, never by a crash.
// Pure functions; thread-safe.

#include <string>
#include <string_view>
#include <vector>

namespace pelorin::unicode {

/// Canonical composition (NFC).
std::string nfc(std::string_view text);
/// Canonical decomposition (NFD).
std::string nfd(std::string_view text);
/// True when the two texts are canonically equivalent.
bool canonicallyEqual(std::string_view a, std::string_view b);
/// Full case folding (locale-independent).
std::string foldCase(std::string_view text);
/// Case- and diacritic-insensitive folding without a locale: decompose, drop
/// combining marks, fold case, recompose.
std::string foldCaseAndDiacritics(std::string_view text);
/// Lower-casing without a locale (root locale).
std::string lowercase(std::string_view text);
/// Splits at every code point that is not a letter, mark or digit
/// (the alphanumeric set); empty pieces are dropped, order kept.
std::vector<std::string> splitAlphanumeric(std::string_view text);
/// The number of user-perceived characters (extended grapheme clusters).
std::size_t graphemeCount(std::string_view text);
/// The text's first `count` user-perceived characters (all of it when it has
/// fewer).
std::string_view graphemePrefix(std::string_view text, std::size_t count);
/// True when the text is valid UTF-8.
bool isValidUTF8(std::string_view text);

} // namespace pelorin::unicode
