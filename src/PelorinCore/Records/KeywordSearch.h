#pragma once
// The keyword-token rule of the library search: text folded in case and
// diacritics (no locale), cut at every character outside letters, marks and
// digits. The catalog's full-text query is built from these tokens; `search`
// applies the same rule to records held in memory. Pure; thread-safe.

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin {
struct AssetRecord;
}

namespace pelorin::KeywordSearch {

/// Non-empty tokens in order of appearance, repeats kept.
std::vector<std::string> tokens(std::string_view text);

/// The distinct tokens of the fields the catalog's full-text index holds:
/// title, caption, AI caption, place name, recognised text, albums,
/// keywords, people and labels. Nothing else (not ids, names or dates).
std::set<std::string> haystack(const AssetRecord& asset);

/// The records every query token prefixes some word of, best first: by the
/// number of words the query tokens prefix (repeated query tokens count
/// again), then newest first with undated last; ties keep their order. A
/// query without a token matches nothing.
std::vector<AssetRecord> search(std::string_view query, const std::vector<AssetRecord>& assets);

} // namespace pelorin::KeywordSearch
