#pragma once
// The full-text tokenizer the catalog's search index used before it moved to
// SQLite's own tokenizer over words folded in advance (migration
// "v11-standard-search-tokenizer"). It cuts and folds text with the
// keyword-search rule (`KeywordSearch::tokens`). Only a catalog still on it
// needs it: to be read, and to be migrated away from it.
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
