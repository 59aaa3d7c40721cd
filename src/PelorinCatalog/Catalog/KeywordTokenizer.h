#pragma once
// The full-text tokenizer of the catalog's search index. It cuts and folds
// text with the keyword-search rule (`KeywordSearch::tokens`), the same rule
// that turns a user's query into terms, so an item is always found by its own
// words: "Straße" by "strasse", "ﬁsh" by "fish", Devanagari with its vowel
// signs. SQLite's own unicode61 folds differently and missed such words.
//
// A tokenizer lives in the connection, not in the file: every connection that
// reads or writes the search table (item writes reach it through triggers)
// must have it installed first, or SQLite reports "no such tokenizer".
// The tokenizer keeps no state; it may run on any connection at once.

namespace pelorin {

class SQLiteDatabase;

/// The name the search table's schema refers to.
inline constexpr const char* kKeywordTokenizerName = "pelorin_keywords";

/// Installs the tokenizer on `db` (again is harmless). Throws SQLiteError when
/// the connection has no full-text module.
void installKeywordTokenizer(SQLiteDatabase& db);

} // namespace pelorin
