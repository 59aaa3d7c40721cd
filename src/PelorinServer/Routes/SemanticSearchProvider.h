#pragma once
// A source of search results by meaning, asked when a keyword search finds
// nothing. The program ships none; the search route works without one.
//
// Thread-safety: implementations may be called from several threads at once.

#include <string>
#include <vector>

namespace pelorin {

class SemanticSearchProvider {
public:
    virtual ~SemanticSearchProvider() = default;
    /// Item identifiers, best match first, at most `limit`. May throw.
    virtual std::vector<std::string> search(const std::string& query, int limit) = 0;
};

} // namespace pelorin
