/*
 * Compares composed forms, so both spellings of "é" rank as equal.
 */
#include "PelorinCore/Spatial/SpatialTextOrder.h"

#include "PelorinCore/Foundation/Unicode.h"

namespace pelorin {

bool spatialTextLess(std::string_view a, std::string_view b) { return unicode::nfc(a) < unicode::nfc(b); }

} // namespace pelorin
