#pragma once
// The keyword-token rule of the library search: text folded in case and
// diacritics (no locale), cut at every character outside letters, marks and
// digits. The catalog's full-text query is built from these tokens. Pure;
// thread-safe.

#include <string>
#include <string_view>
#include <vector>

namespace pelorin::KeywordSearch {

/// Non-empty tokens in order of appearance, repeats kept.
std::vector<std::string> tokens(std::string_view text);

} // namespace pelorin::KeywordSearch
