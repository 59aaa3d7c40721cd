#pragma once
// One page of a list: its items in the producer's order and, when another
// page follows, the opaque cursor that asks for it. A plain value.

#include "PelorinCore/Coding/JSONCodingFwd.h"

#include <optional>
#include <string>
#include <vector>

namespace pelorin {

template <class T>
struct Page {
    std::vector<T> items;
    std::optional<std::string> nextCursor;
};

} // namespace pelorin

// The coding needs the full JSON library; it is defined in PageCoding.h,
// which sources that encode or decode pages include.
