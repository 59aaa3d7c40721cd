#pragma once
// The order of identifiers and file names among the spatial records: texts
// compare by Unicode scalar values after canonical composition, which for
// UTF-8 is plain byte order of the composed texts (and plain byte order for
// ASCII). Pure; thread-safe.

#include <string_view>

namespace pelorin {

/// True when `a` sorts before `b`.
bool spatialTextLess(std::string_view a, std::string_view b);

} // namespace pelorin
