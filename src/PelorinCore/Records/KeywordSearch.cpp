#include "PelorinCore/Records/KeywordSearch.h"

#include "PelorinCore/Foundation/Unicode.h"

namespace pelorin::KeywordSearch {

std::vector<std::string> tokens(std::string_view text) {
    return unicode::splitAlphanumeric(unicode::foldCaseAndDiacritics(text));
}

} // namespace pelorin::KeywordSearch
